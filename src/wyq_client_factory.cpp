// ClientFactory: the singleton factory of one WyqGatewayClient, under a process-wide recursive lock
// of its own (Instance, CreateClient, Uninstance); any application thread.
#include "wyq_client_factory.h"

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
  // This is a function-local static, so the mutex is built on the first call from any thread,
  // whatever the order of static initialisation across units.
  static ACE_Recursive_Thread_Mutex instance;
  return instance;
}

}  // namespace

// Both pointers are freed only in Uninstance. The client is not owned by the factory object, so
// deleting the factory alone leaves the client alive.
ClientFactory* ClientFactory::factory_ = nullptr;
WyqGatewayClient* ClientFactory::client_ = nullptr;

ClientFactory::~ClientFactory() = default;

// Creation happens under the lock, so threads racing on the first call all get the same factory.
// InitConfig runs once for each factory built.
ClientFactory* ClientFactory::Instance() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
  if (factory_ == nullptr) {
    factory_ = new ClientFactory();
    factory_->InitConfig();
  }
  return factory_;
}

void ClientFactory::Uninstance() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
  delete factory_;
  factory_ = nullptr;
  delete client_;
  client_ = nullptr;
}

// An existing client is returned whatever use_ssl and cert_folder are now, so only the arguments
// of the creating call count. On SSL set-up failure the new client is deleted and null returned,
// so a later call tries again.
WyqGatewayClient* ClientFactory::CreateClient(bool use_ssl, const char* cert_folder) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex());
  if (client_ != nullptr) return client_;
  client_ = new WyqGatewayClient(use_ssl);
  if (use_ssl && InitSslContext(cert_folder) < 0) {
    debug_print("local SSL certification failed");
    delete client_;
    client_ = nullptr;
  }
  return client_;
}

TazqClientInterface* ClientFactory::CreateClientInterface(bool use_ssl, const char* cert_folder) {
  return CreateClient(use_ssl, cert_folder);
}

int ClientFactory::GetIntPropertyValue(const char* name) {
  return get_int_property_value(name);
}

int ClientFactory::SetIntPropertyValue(const char* name, int value) {
  return set_int_property_value(name, value);
}

int ClientFactory::SetEncodeKey(const unsigned char* key) {
  return set_key(key);
}

}  // namespace com::tazq::wyq::gateway
