// The bodies of ClientFactoryBase, included only by the source unit of each factory class, which
// names its own log line and instantiates the templates for its class. Instance, CreateClient,
// Uninstance and the taking of a ClientLease run under the class's process-wide recursive lock;
// any application thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

#include "base/base_utilities.h"
#include "base/process_fork.h"
#include "base_define.h"
#include "client/client_lease.h"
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

// The lock of the factory class `Factory`: built on first use, never destroyed, since threads
// the application leaves running (daemon threads at interpreter exit) may still take it while
// the process exits.
template <class Factory>
ACE_Recursive_Thread_Mutex& mutex() {
  static ACE_Recursive_Thread_Mutex* instance = new ACE_Recursive_Thread_Mutex();
  return *instance;
}

// The leases of the factory class's client, and the Uninstance calls that wait for them.
struct Leases {
  std::mutex mutex;
  std::condition_variable released;
  int held = 0;      // leases that hold a client now
  int draining = 0;  // Uninstance calls between taking the client and deleting it
};

// The leases of `Factory`: never destroyed, since a thread may still end a lease while the
// process exits.
template <class Factory>
Leases& leases() {
  static Leases* instance = new Leases();
  return *instance;
}

// Waits until no lease holds a client. Called while an Uninstance is under way (no new lease
// then takes one) and after the client was closed, so that every held lease ends promptly.
inline void WaitForLeases(Leases& leases) {
  std::unique_lock<std::mutex> lock(leases.mutex);
  leases.released.wait(lock, [&leases] { return leases.held == 0; });
}

inline void EndDraining(Leases& leases) {
  std::lock_guard<std::mutex> lock(leases.mutex);
  --leases.draining;
}

// Around fork(), the factory's lock (`lock_rank`) and its leases (`leases_rank`): taken before,
// released after in the parent, made anew (the recursive lock) or released (the leases' lock)
// in the child, where no lease is held and no Uninstance drains (those threads are the
// parent's). Called once per factory class at load.
template <class Factory>
bool RegisterForkHandlers(ForkLockRank lock_rank, ForkLockRank leases_rank) {
  register_fork_lock(lock_rank,
                     {[] { mutex<Factory>().acquire(); }, [] { mutex<Factory>().release(); },
                      [] {
                        mutex<Factory>().release();  // refused; see ForkLockHandlers
                        new (&mutex<Factory>()) ACE_Recursive_Thread_Mutex();
                      }});
  register_fork_lock(leases_rank, {[] { leases<Factory>().mutex.lock(); },
                                   [] { leases<Factory>().mutex.unlock(); },
                                   [] {
                                     Leases& state = leases<Factory>();
                                     new (&state.released) std::condition_variable();
                                     state.held = 0;
                                     state.draining = 0;
                                     state.mutex.unlock();
                                   }});
  return true;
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
  client_factory_detail::Leases& leases = client_factory_detail::leases<Factory>();
  WyqGatewayClient* client = nullptr;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(client_factory_detail::mutex<Factory>());
    delete factory_;
    factory_ = nullptr;
    client = client_;
    client_ = nullptr;
    if (client != nullptr) {
      std::lock_guard<std::mutex> lock(leases.mutex);
      ++leases.draining;  // from here on no lease takes a client
    }
  }
  // Outside the factory's lock: a callback that Close waits for may ask for a lease meanwhile
  // (and is refused at once instead of waiting for this lock).
  if (client != nullptr) {
    // Ends the reply waits of the calls that hold a lease, so that they return promptly.
    client->Close();
    if (client->RunsOnThisThread()) {
      // From inside one of the client's callbacks: deleting it here would wait for this very
      // thread, or free what it uses once the callback returns.
      debug_print("Uninstance from a callback: the client is deleted once the callback returns");
      const bool deferred = WyqGatewayClient::DeleteLater(client, [&leases] {
        client_factory_detail::WaitForLeases(leases);
        client_factory_detail::EndDraining(leases);
      });
      if (!deferred) client_factory_detail::EndDraining(leases);  // kept closed, never freed
    } else {
      client_factory_detail::WaitForLeases(leases);
      delete client;
      client_factory_detail::EndDraining(leases);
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

template <class Factory>
WyqGatewayClient* CreateClientOfKind(bool use_ssl, const char* cert_folder) {
  client_factory_detail::Leases& leases = client_factory_detail::leases<Factory>();
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(client_factory_detail::mutex<Factory>());
    WyqGatewayClient* client = Factory::Instance()->CreateClient(use_ssl, cert_folder);
    if (client == nullptr || client->use_ssl() == use_ssl) return client;
    std::lock_guard<std::mutex> lock(leases.mutex);
    ++leases.draining;  // no lease takes a client until the new one is made below
  }
  // Outside the factory's lock, as Uninstance needs: the closing of the old client waits for
  // callbacks, which may ask for leases meanwhile (refused at once).
  Factory::Uninstance();
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(client_factory_detail::mutex<Factory>());
  WyqGatewayClient* client = Factory::Instance()->CreateClient(use_ssl, cert_folder);
  client_factory_detail::EndDraining(leases);
  return client;
}

template <class Factory>
ClientLease<Factory>::ClientLease(bool use_ssl, const char* cert_folder) {
  client_factory_detail::Leases& leases = client_factory_detail::leases<Factory>();
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(client_factory_detail::mutex<Factory>());
  {
    std::lock_guard<std::mutex> lock(leases.mutex);
    if (leases.draining > 0) return;
  }
  WyqGatewayClient* client = Factory::Instance()->CreateClient(use_ssl, cert_folder);
  if (client == nullptr) return;
  std::lock_guard<std::mutex> lock(leases.mutex);
  ++leases.held;
  client_ = client;
}

template <class Factory>
ClientLease<Factory>::~ClientLease() {
  if (client_ == nullptr) return;
  client_factory_detail::Leases& leases = client_factory_detail::leases<Factory>();
  std::lock_guard<std::mutex> lock(leases.mutex);
  --leases.held;
  leases.released.notify_all();
}

}  // namespace com::tazq::wyq::gateway
