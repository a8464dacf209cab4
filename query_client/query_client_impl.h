// QueryClientImpl: the query client behind QueryClient. Made by QueryClientFactory, which owns
// it. Login and Query run on the callers' threads, one at a time (session_mutex_); the settings
// may change from any thread meanwhile and count from the next operation on. No exception
// leaves a public function: each ends the call in progress as a failure. A client inherited
// through fork() belongs to the parent, whose connection and session it holds: in the child its
// Login and Query fail at once, taking no lock that a thread of the parent may have held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "QueryWire.pb.h"
#include "query_channel.h"
#include "query_fork.h"
#include "wyq_query_client.h"

namespace com::tazq::wyq::query {

// Frees a TLS context (SSL_CTX_free).
struct TlsContextFree {
  void operator()(ssl_ctx_st* context) const;
};
using TlsContext = std::shared_ptr<ssl_ctx_st>;

// A TLS client context that trusts only the CA certificates of the PEM file `ca_file`, or null
// with `error` set when the file cannot be read or holds no certificate.
TlsContext MakeTlsContext(const std::string& ca_file, std::string* error);

class QueryClientImpl final : public QueryClient {
 public:
  // A client for TLS (`tls` not null) or plain TCP (`tls` null).
  explicit QueryClientImpl(TlsContext tls);
  ~QueryClientImpl() override;

  // Replaces the TLS context used by the next Login (TLS clients only).
  void set_tls_context(TlsContext tls);

  // True in a process forked from the one that made this client.
  bool inherited() const { return made_in_fork_generation_ != query_fork_generation(); }

  // Around fork(), called by the factory's fork handler with the factory's lock held: takes the
  // settings' lock before, releases it after (in the parent and in the child).
  void LockSettingsForFork() { settings_mutex_.lock(); }
  void UnlockSettingsAfterFork() { settings_mutex_.unlock(); }

  void set_limits(const QueryLimits& limits) override;
  QueryLimits limits() const override;
  bool Login(std::string user, std::string password, std::string address) override;
  bool Query(std::vector<NembrixQueryResponse*>*& responses, int query_type,
             std::map<std::string, std::string>*& params,
             std::vector<SecuritySourceType>* source_types, std::vector<std::string>* security_ids,
             std::string application) override;
  void ReleaseQueryResult(std::vector<NembrixQueryResponse*>*& responses) override;

 private:
  // Sends one message on the open channel by `deadline`. Caller holds session_mutex_.
  bool Send(const wire::ClientMessage& message, std::uint32_t max_frame_bytes,
            Clock::time_point deadline, std::string* error);
  // Reads the prefix of the next frame from the open channel by `deadline` into `length`,
  // refusing a length of 0 or over `max_frame_bytes`. Caller holds session_mutex_.
  bool ReceiveLength(std::uint32_t max_frame_bytes, Clock::time_point deadline,
                     std::uint32_t* length, std::string* error);
  // Reads the `length` payload bytes of a frame by `deadline` and parses them into `message`.
  // Caller holds session_mutex_.
  bool ReceivePayload(std::uint32_t length, Clock::time_point deadline,
                      wire::ServiceMessage* message, std::string* error);
  // ReceiveLength, then ReceivePayload. Caller holds session_mutex_.
  bool Receive(wire::ServiceMessage* message, std::uint32_t max_frame_bytes,
               Clock::time_point deadline, std::string* error);
  // Collects the answer of a query just sent into `responses`, within the answer's bounds.
  // True when the answer ended in order; `success` then holds the service's verdict. Caller
  // holds session_mutex_.
  bool CollectAnswer(std::vector<NembrixQueryResponse*>* responses, const QueryLimits& limits,
                     Clock::time_point query_deadline, bool* success, std::string* error);
  // False, with an error line naming `operation`, when the client is inherited.
  bool UsableHere(const std::string& operation) const;
  // Takes session_mutex_ into `session`, trying in short turns; false when the calling
  // thread's interrupt check asked to give up first.
  static bool LockSession(std::unique_lock<std::mutex>* session);
  // Login and Query proper; they may throw (memory), which the public functions catch.
  bool LoginOrThrow(const std::string& user, std::string* password, const std::string& address);
  bool QueryOrThrow(std::vector<NembrixQueryResponse*>*& responses, int query_type,
                    std::map<std::string, std::string>* params,
                    std::vector<SecuritySourceType>* source_types,
                    std::vector<std::string>* security_ids, const std::string& application);
  // Exchanges a query message whose text was checked, under the session lock; closes the
  // connection when the answer fails (a thrown exception included).
  bool Exchange(const wire::ClientMessage& message, int query_type, const QueryLimits& limits,
                std::vector<NembrixQueryResponse*>* responses);

  const bool ssl_;
  // The fork generation of the process that made the client (inherited()).
  const std::uint64_t made_in_fork_generation_ = query_fork_generation();
  mutable std::mutex settings_mutex_;  // guards limits_ and tls_
  QueryLimits limits_;
  TlsContext tls_;
  std::mutex session_mutex_;  // serialises Login and Query; guards channel_ and address_
  std::unique_ptr<QueryChannel> channel_;  // null while not logged in
  std::string address_;                    // service of the open channel, for log lines
};

}  // namespace com::tazq::wyq::query
