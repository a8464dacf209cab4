// QueryClientFactory: the process-wide owner of the query clients, one per (TLS switch, CA
// file). Any thread; the client table is guarded by the factory's mutex.
#include <cxxabi.h>

#include <exception>
#include <new>

#include "query_client_impl.h"
#include "query_log.h"

namespace com::tazq::wyq::query {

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
  TlsContext tls;
  if (ssl) {
    std::string error;
    tls = MakeTlsContext(cert_file, &error);
    if (!tls) {
      query_error("client not created: %s", error.c_str());
      return nullptr;
    }
  } else {
    cert_file.clear();  // unused by a plain client: every plain client is the same one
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
