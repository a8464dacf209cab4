// QueryClientFactory: the process-wide owner of the query clients, one per (TLS switch, CA
// file). Any thread; the client table is guarded by the factory's mutex.
#include "query_client_impl.h"
#include "query_log.h"

namespace com::tazq::wyq::query {

QueryClientFactory* QueryClientFactory::Instance() {
  // Destroyed at exit, after which no client may be used.
  static QueryClientFactory factory;
  return &factory;
}

QueryClient* QueryClientFactory::CreateClient(bool ssl, std::string cert_file) {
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
