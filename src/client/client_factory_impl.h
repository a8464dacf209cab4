// The bodies of ClientFactoryBase, included only by the source unit of each factory class, which
// names its own log line and instantiates the template for its class. Instance, CreateClient and
// Uninstance run under the class's process-wide recursive lock; any application thread.
#pragma once

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

#include "base/base_utilities.h"
#include "base_define.h"
#include "client/wyq_gateway_client.h"
#include "client_factory_base.h"
#include "log_define.h"
#include "transport/ssl_context.h"

namespace com::tazq::wyq::gateway {

// What differs between the factory classes; each source unit specializes it for its class with
// `static constexpr const char* kSslFailureLine`: the debug line logged when the TLS context
// cannot be set up for a new client, or null for none.
template <class Factory>
struct ClientFactoryTraits;

namespace client_factory_detail {

// The lock of the factory class `Factory`: built on first use, destroyed at process exit.
template <class Factory>
ACE_Recursive_Thread_Mutex& mutex() {
  static ACE_Recursive_Thread_Mutex instance;
  return instance;
}

}  // namespace client_factory_detail

template <class Factory>
Factory* ClientFactoryBase<Factory>::factory_ = nullptr;
template <class Factory>
WyqGatewayClient* ClientFactoryBase<Factory>::client_ = nullptr;

template <class Factory>
ClientFactoryBase<Factory>::~ClientFactoryBase() = default;

template <class Factory>
Factory* ClientFactoryBase<Factory>::Instance() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(client_factory_detail::mutex<Factory>());
  if (factory_ == nullptr) {
    factory_ = new Factory();
    factory_->InitConfig();
  }
  return factory_;
}

template <class Factory>
void ClientFactoryBase<Factory>::Uninstance() {
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(client_factory_detail::mutex<Factory>());
    delete factory_;
    factory_ = nullptr;
    WyqGatewayClient* client = client_;
    client_ = nullptr;
    if (client != nullptr && client->RunsOnThisThread()) {
      // From inside one of the client's callbacks: deleting it here would wait for this very
      // thread, or free what it uses once the callback returns.
      debug_print("Uninstance from a callback: the client is deleted once the callback returns");
      WyqGatewayClient::DeleteLater(client);
    } else {
      delete client;
    }
  }
  // Outside every callback, Uninstance returns once every client it was asked for is gone.
  if (!WyqGatewayClient::RunsInAnyClient()) WyqGatewayClient::WaitForDeletionsLater();
}

template <class Factory>
WyqGatewayClient* ClientFactoryBase<Factory>::CreateClient(bool use_ssl, const char* cert_folder) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(client_factory_detail::mutex<Factory>());
  if (client_ != nullptr) return client_;
  client_ = new WyqGatewayClient(use_ssl);
  if (use_ssl && InitSslContext(cert_folder) < 0) {
    if (const char* line = ClientFactoryTraits<Factory>::kSslFailureLine) debug_print("%s", line);
    delete client_;
    client_ = nullptr;
  }
  return client_;
}

template <class Factory>
TazqClientInterface* ClientFactoryBase<Factory>::CreateClientInterface(bool use_ssl,
                                                                       const char* cert_folder) {
  return CreateClient(use_ssl, cert_folder);
}

template <class Factory>
int ClientFactoryBase<Factory>::GetIntPropertyValue(const char* name) {
  return get_int_property_value(name);
}

template <class Factory>
int ClientFactoryBase<Factory>::SetIntPropertyValue(const char* name, int value) {
  return set_int_property_value(name, value);
}

template <class Factory>
int ClientFactoryBase<Factory>::SetEncodeKey(const unsigned char* key) {
  return set_key(key);
}

}  // namespace com::tazq::wyq::gateway
