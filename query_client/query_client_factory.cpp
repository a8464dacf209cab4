// QueryClientFactory: the process-wide owner of the query clients, one per (TLS switch, CA
// file). Any thread; the client table is guarded by the factory's mutex, which the fork handler
// takes (with each client's settings lock) around fork().
#include <cxxabi.h>

#include <exception>
#include <new>

#include "query_client_impl.h"
#include "query_fork.h"
#include "query_log.h"

namespace com::tazq::wyq::query {

// Around fork(): no other thread is half-way through the client table or a client's settings
// while the process is copied. The forking thread takes those locks before fork() and releases
// them after it, in the parent and in the child alike (whose one thread is its copy).
struct QueryClientFactoryForkLocks {
  static void Prepare() {
    QueryClientFactory* factory = QueryClientFactory::Instance();
    factory->mutex_.lock();
    for (auto& entry : factory->clients_) Impl(entry.second)->LockSettingsForFork();
  }
  static void Release() {
    QueryClientFactory* factory = QueryClientFactory::Instance();
    for (auto& entry : factory->clients_) Impl(entry.second)->UnlockSettingsAfterFork();
    factory->mutex_.unlock();
  }
  // Every client of the table is a QueryClientImpl.
  static QueryClientImpl* Impl(const std::unique_ptr<QueryClient>& client) {
    return static_cast<QueryClientImpl*>(client.get());
  }
};

namespace {
[[maybe_unused]] const bool g_factory_fork_safe = [] {
  register_query_fork_lock(QueryForkLockRank::kFactory, {&QueryClientFactoryForkLocks::Prepare,
                                                         &QueryClientFactoryForkLocks::Release,
                                                         &QueryClientFactoryForkLocks::Release});
  return true;
}();
}  // namespace

QueryClientFactory* QueryClientFactory::Instance() {
  // Made on first use and never destroyed: threads may still be inside its clients (and their
  // connections) while the process exits and runs its static destructors.
  static QueryClientFactory* const factory = new QueryClientFactory();
  return factory;
}

QueryClient* QueryClientFactory::CreateClient(bool ssl, std::string cert_file) {
  try {
    return CreateClientOrThrow(ssl, std::move(cert_file));
  } catch (abi::__forced_unwind&) {
    throw;  // a thread's cancellation unwind passes on
  } catch (const std::exception& e) {
    query_error("client not created: %s",
                dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what());
  } catch (...) {
    query_error("client not created: unexpected failure");
  }
  return nullptr;
}

QueryClient* QueryClientFactory::CreateClientOrThrow(bool ssl, std::string cert_file) {
  if (!ssl) cert_file.clear();  // unused by a plain client: every plain client is the same one
  {
    // A client inherited through fork() is the parent's: returned as it is (its calls fail at
    // once), without a TLS context made for it here.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = clients_.find({ssl, cert_file});
    if (found != clients_.end() && QueryClientFactoryForkLocks::Impl(found->second)->inherited()) {
      return found->second.get();
    }
  }
  TlsContext tls;
  if (ssl) {
    std::string error;
    tls = MakeTlsContext(cert_file, &error);
    if (!tls) {
      query_error("client not created: %s", error.c_str());
      return nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto& client = clients_[{ssl, cert_file}];
  if (!client) {
    client = std::make_unique<QueryClientImpl>(std::move(tls));
  } else if (ssl) {
    static_cast<QueryClientImpl*>(client.get())->set_tls_context(std::move(tls));
  }
  return client.get();
}

}  // namespace com::tazq::wyq::query
