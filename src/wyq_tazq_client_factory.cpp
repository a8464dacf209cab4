// TazqClientFactory: the singleton factory of one WyqGatewayClient, under a process-wide recursive
// lock of its own (Instance, CreateClient, Uninstance); any application thread.
#include "wyq_tazq_client_factory.h"

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

#include "base_define.h"
#include "base_utilities.h"
#include "log_define.h"
#include "ssl_context.h"
#include "wyq_gateway_client.h"

namespace com::tazq::wyq::gateway {

namespace {

// The class's lock: built on first use, destroyed at process exit.
ACE_Recursive_Thread_Mutex& mutex() {
  // This is a function-local static: it is built on first use from any thread and does not depend
  // on the order of static initialisation between units.
  static ACE_Recursive_Thread_Mutex instance;
  return instance;
}

}  // namespace

// Instance and CreateClient create these two pointers lazily; only Uninstance frees them, each
// separately.
TazqClientFactory* TazqClientFactory::factory_ = nullptr;
WyqGatewayClient* TazqClientFactory::client_ = nullptr;

TazqClientFactory::~TazqClientFactory() = default;

// The lock makes creation happen once even when threads race on the first call. InitConfig runs on
// each newly built factory, including after an Uninstance.
TazqClientFactory* TazqClientFactory::Instance() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
  if (factory_ == nullptr) {
    factory_ = new TazqClientFactory();
    factory_->InitConfig();
  }
  return factory_;
}

void TazqClientFactory::Uninstance() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
  delete factory_;
  factory_ = nullptr;
  delete client_;
  client_ = nullptr;
}

// A client that already exists is returned whatever use_ssl and cert_folder are now. When
// InitSslContext fails, the new client is deleted and null returned silently, so a later call
// builds and tries again.
WyqGatewayClient* TazqClientFactory::CreateClient(bool use_ssl, const char* cert_folder) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
  if (client_ != nullptr) return client_;
  client_ = new WyqGatewayClient(use_ssl);
  if (use_ssl && InitSslContext(cert_folder) < 0) {
    delete client_;
    client_ = nullptr;
  }
  return client_;
}

TazqClientInterface* TazqClientFactory::CreateClientInterface(bool use_ssl,
                                                              const char* cert_folder) {
  return CreateClient(use_ssl, cert_folder);
}

int TazqClientFactory::GetIntPropertyValue(const char* name) {
  return get_int_property_value(name);
}

int TazqClientFactory::SetIntPropertyValue(const char* name, int value) {
  return set_int_property_value(name, value);
}

int TazqClientFactory::SetEncodeKey(const unsigned char* key) {
  return set_key(key);
}

}  // namespace com::tazq::wyq::gateway
