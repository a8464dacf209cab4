// The query library, libwyq_query_client.so: a client of the financial-information query
// service. A client logs in to the service over TCP (TLS when asked for), sends one query at a
// time and collects the responses of its answer in order. Also the library's own log, with its
// file and console switches. Every function may be called from any thread.
//
// Exchange with the query service (QueryWire.proto). Every frame is
//   4 bytes  payload length N, unsigned, big-endian, 1 <= N <= QueryLimits::max_frame_bytes
//   N bytes  one serialized ClientMessage (client to service) or ServiceMessage (service to client)
// and the conversation is:
//   client: ClientMessage{login: user, password}
//   service: ServiceMessage{loginReply: accepted, error}          refused: the service closes
//   then, any number of times, one query at a time:
//   client: ClientMessage{query: type, params, sourceTypes?, securityIds?, application}
//   service: ServiceMessage{response} x k, then ServiceMessage{end: isSuccess, responseCount=k}
// A frame over the size cap, a payload that does not parse, a message of the wrong kind, an end
// whose count differs from the responses received, an answer over its bounds, a closed stream,
// a time-out or an interrupt (ScopedInterruptCheck) fail the login or query in progress and
// close the connection; the client then needs a new Login. No function lets an exception out:
// memory that cannot be had fails the call in progress with an error line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NembrixQueryResponse.pb.h"
#include "SecuritySourceType.pb.h"

#if defined(__GNUC__)
#define WYQ_QUERY_PRINTF_FORMAT(fmt_index, first_arg) \
  __attribute__((format(printf, fmt_index, first_arg)))
#else
#define WYQ_QUERY_PRINTF_FORMAT(fmt_index, first_arg)
#endif

namespace com::tazq::wyq::query {

using nembrix::model::SecuritySourceType;
using nembrix::model::gservice::NembrixQueryResponse;

// Waits and sizes of one client. The defaults suit a production service; a wait of zero or
// less times out at once.
struct QueryLimits {
  // TCP connect plus TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Longest wait for one whole frame from the service: the login reply, or the next frame of
  // an answer.
  std::chrono::milliseconds frame_timeout{std::chrono::seconds(30)};
  // Longest time one query may take, from sending it to the end of its answer.
  std::chrono::milliseconds query_timeout{std::chrono::seconds(300)};
  // Largest payload of one frame, either way.
  std::uint32_t max_frame_bytes = 64u << 20;
  // Most responses one answer may hold, and most payload bytes its frames may carry in all.
  // An answer that goes over either fails its query with the connection closed, keeping the
  // responses that came within the bounds; so a service cannot grow the process without end.
  std::uint64_t max_answer_responses = 2000000;
  std::uint64_t max_answer_bytes = std::uint64_t{256} << 20;
};

// A query client. Made and owned by QueryClientFactory: the caller never destroys it. Login and
// Query of one client are serialised (one runs at a time); a client may be shared by threads.
class QueryClient {
 public:
  virtual ~QueryClient() = default;

  // Waits and sizes of the next Login and Query.
  virtual void set_limits(const QueryLimits& limits) = 0;
  virtual QueryLimits limits() const = 0;

  // Connects to `address` ("host:port", or "[IPv6]:port"), over TLS when the client was created
  // with TLS (the service's certificate must chain to the client's certificate file and name
  // `host`), and logs in. Any connection held before is closed first. True: logged in and ready
  // for Query. False: refused by the service, or the address, connection, handshake or reply
  // failed; the reason is logged (never the password).
  virtual bool Login(std::string user, std::string password, std::string address) = 0;

  // Sends one query and collects its answer. `responses` receives the responses in the order the
  // service sent them: a new list when it is null on entry, else they are appended to the list
  // given; it is never null on return (unless the memory for the list itself ran out). `params`
  // null counts as an empty map. `source_types` and `security_ids` are optional: null sends no
  // list, which the service tells apart from an empty one. `application` names the calling
  // application to the service. True: the service answered in full and reported success. False: the
  // service reported failure; or the client is not logged in; or the query was refused before
  // sending (a text that is not UTF-8, a query over the frame cap); or the answer was cut,
  // malformed, late, over its bounds or interrupted, or memory ran out (then the connection is
  // closed and a new Login is needed). In every case `responses` holds what arrived. Release the
  // list with ReleaseQueryResult.
  virtual bool Query(std::vector<NembrixQueryResponse*>*& responses, int query_type,
                     std::map<std::string, std::string>*& params,
                     std::vector<SecuritySourceType>* source_types,
                     std::vector<std::string>* security_ids, std::string application) = 0;

  // Frees every response of the list and the list, and sets `responses` to null. Null: nothing.
  virtual void ReleaseQueryResult(std::vector<NembrixQueryResponse*>*& responses) = 0;
};

// Lets a caller give up a Login or Query of its own thread early (an interactive user pressing
// Ctrl-C). While one lives on a thread, every wait of that thread's Login and Query (connect,
// handshake, send, receive, and the wait for another thread's call on the same client) asks
// `check(context)` at least every 100 ms, and between frames of an answer; once it answers
// true, the call gives up as a failure with an error line, closing the connection it used,
// and interrupted() stays true. The check runs on the calling thread and must not call the
// library. Checks nest: the innermost one of the thread is asked.
class ScopedInterruptCheck {
 public:
  using Check = bool (*)(void* context);
  ScopedInterruptCheck(Check check, void* context);
  ~ScopedInterruptCheck();
  ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
  ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

  // True once the check has answered true.
  bool interrupted() const { return interrupted_; }

  // Used by the library's waits: Ask asks the check (at most once per 20 ms) and keeps a true
  // answer; Current is the innermost check of the calling thread, or null.
  bool Ask();
  static ScopedInterruptCheck* Current();

 private:
  Check check_;
  void* context_;
  ScopedInterruptCheck* outer_;
  bool interrupted_ = false;
  std::chrono::steady_clock::time_point last_asked_{};
};

// The process-wide maker of query clients. In a process made by fork() the clients made before
// the fork belong to the parent, whose connections they hold: CreateClient returns such a client
// as it is, and its Login and Query fail at once with an error line.
class QueryClientFactory {
 public:
  // The factory; made on first use, it lives until the process ends.
  static QueryClientFactory* Instance();

  // A client for TLS (`ssl` true, trusting only the CA certificates in the PEM file `cert_file`)
  // or plain TCP (`ssl` false, `cert_file` unused). Null, with an error line, when the TLS
  // context cannot be made from `cert_file` (or memory runs out). The factory keeps one client per
  // (ssl, cert_file) and returns it again on later calls; each call with TLS reads `cert_file`
  // anew, and the client uses what it read from its next Login on.
  QueryClient* CreateClient(bool ssl, std::string cert_file);

  QueryClientFactory(const QueryClientFactory&) = delete;
  QueryClientFactory& operator=(const QueryClientFactory&) = delete;

 private:
  QueryClientFactory() = default;
  ~QueryClientFactory() = default;
  QueryClient* CreateClientOrThrow(bool ssl, std::string cert_file);

  friend struct QueryClientFactoryForkLocks;  // takes mutex_ and the clients' locks around fork()

  std::mutex mutex_;  // guards clients_
  std::map<std::pair<bool, std::string>, std::unique_ptr<QueryClient>> clients_;
};

// The library's own log: lines "<time> pid[<pid>] <SEVERITY>: query <text>\n" written to
// standard output (on at load) and to the file "query_pid_<pid>.log" in the working directory
// (off at load; opened on the first line written while on, then kept open).
void open_query_file_log();
void close_query_file_log();
void open_query_cout_log();
void close_query_cout_log();

// printf-style debug line of the query library's log. A format that cannot be expanded drops
// the line; nothing is filtered by level.
void debug_query_print(const char* format, ...) WYQ_QUERY_PRINTF_FORMAT(1, 2);

}  // namespace com::tazq::wyq::query
