// The client interfaces an application holds: ClientInterface (logins through service
// discovery, subscriptions, queries, playback, shut-down) and TazqClientInterface (adds direct
// logins on data servers). Obtain one from ClientFactory or TazqClientFactory. Every operation
// may be called from any application thread; see each contract for what blocks.
#ifndef WYQ_GATEWAY_CLIENT_INTERFACE_H
#define WYQ_GATEWAY_CLIENT_INTERFACE_H

#include <string>
#include <vector>

#include "EMarketDataType.pb.h"
#include "MDPlayback.pb.h"
#include "MDQuery.pb.h"
#include "MDSubscribe.pb.h"
#include "log_define.h"
#include "message_handle.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// The generated message classes of the requests and replies.
namespace wyq_model = ::com::tazq::wyq::nembrix::model;

// A market-data client. Results are 0 on success or a negative code of base_define.h
// (get_error_code_value() gives its text). Nothing here throws.
class ClientInterface {
 public:
  virtual ~ClientInterface() {}

  // The handler that receives market data and events from now on. It is not owned and must
  // outlive the client's use of it. Register it before the first login: the handle threads
  // keep the handler they were started with. Null is refused (logged); the client then uses
  // its default handler, which only logs.
  virtual void RegistHandle(MessageHandle* handler) = 0;
  // Makes a non-null sink the process-wide log sink; null changes nothing.
  // Returns at once (set_global_log): the sink it replaces may still receive lines under way on
  // other threads; destroy that one only once log_sink_in_use() is false for it.
  virtual void RegistLogHandle(LogInterface* sink) = 0;

  // Logs in through the service-discovery server ip:port with a password (is_token false) or
  // a token, then on the data servers it names. Makes up to "login_discovery_try_count" tries,
  // 1 s apart; a refusal (-1001), an invalid reply (-1006) or a failed discovery (-1009) ends
  // them at once. Blocks the caller for all its tries. 0 or the last try's code; every failed
  // try also reaches the handler's OnLoginFailed.
  virtual int LoginByServiceDiscovery(const std::string& ip, int port, const std::string& user,
                                      const std::string& credential, bool is_token) = 0;
  // The same, falling back on `backups` ("host:port" each, in order) when the primary fails.
  // An empty list gives -1022 and starts nothing; unparsable entries are logged and skipped.
  virtual int LoginByServiceDiscovery(const std::string& ip, int port, const std::string& user,
                                      const std::string& credential, bool is_token,
                                      std::vector<std::string> backups) = 0;

  // Subscriptions. The part stays the caller's (a copy is sent). Up to "subscribe_try_count"
  // tries; 0 accepted, -2107 refused by the server (no further try), -2121 null part, -2120
  // out of memory, -2122 every try failed otherwise (e.g. -1011 before login). An accepted
  // subscription is saved and sent again after every later login.
  virtual int SubscribeAll(wyq_model::ESubscribeActionType action,
                           wyq_model::SubscribeAll* part) = 0;
  virtual int SubscribeBySourceType(wyq_model::ESubscribeActionType action,
                                    wyq_model::SubscribeBySourceType* part) = 0;
  virtual int SubscribeByID(wyq_model::ESubscribeActionType action,
                            wyq_model::SubscribeByID* part) = 0;
  // Sends a whole request once. The request passes to the client with the call, whatever the
  // outcome: do not use or free it afterwards. 0, -2107, -2301 (no reply in time), -2309
  // (invalid reply), -2120, -2121 (null request) or the send's code.
  virtual int Subscribe(wyq_model::MDSubscribeRequest* request) = 0;

  // Playback of history. The request stays the caller's. Only sortType 0 and 2 are sent
  // (else -2305). Waits up to "playback_response_message_wait_time" s for the server's answer:
  // 0 accepted, -2305 / -2402 refused, -2303 no answer, -2113 invalid answer, -2111 null
  // request, or the send's code. Payloads and status reports then reach the handler's
  // OnPlaybackPayload / OnPlaybackStatus on a handle thread.
  virtual int RequestPlayback(wyq_model::PlaybackRequest* request) = 0;
  // Builds the request: the ids in order, a new task id (ending in "_"), the two time texts,
  // the kinds given, sortType 0 when sort_flag is true and 1 when false, replayFuncType 3.
  virtual int RequestPlayback(std::vector<std::string> security_ids, std::string start_time,
                              std::string stop_time, wyq_model::EMarketDataType replay_data_type,
                              wyq_model::EPlaybackExrightsType exrights_type, bool sort_flag) = 0;

  // Synchronous market-data query; refused with -2403 while "response_callback" is on (then
  // `result` is left untouched). Otherwise `result` receives a new vector that the caller owns
  // on EVERY return and frees with ReleaseQueryResult; it holds a copy of each part received,
  // in arrival order. Results:
  //   0      the answer is complete (a finished first part, or all parts up to the finished
  //          part's serial);
  //   -2304  no part came within "mdquery_response_message_wait_time" s, OR parts came but
  //          the wait for the rest ran out: the parts received are still in `result`;
  //   -2307  a part reported failure (earlier parts stay in `result`);
  //   -2306  a part without query response; -2120 out of memory (then `result` is null);
  //   -2111  null request; or the send's code (e.g. -1011 before login).
  // Answers of query type 1031 never reach this call: they go to the handler's
  // OnServiceMessage, so such a query ends with -2304.
  virtual int RequestMDQuery(wyq_model::MDQueryRequest* request,
                             std::vector<wyq_model::MDQueryResponse*>*& result) = 0;
  // Callback form, only while "response_callback" is on (else -2404): sends and returns; the
  // parts reach the handler's OnQueryResponse on the first handle thread. 0, -2111 null
  // request, -2120 or the send's code.
  virtual int RequestMDQuery(wyq_model::MDQueryRequest* request) = 0;

  // Frees a result of the synchronous query: deletes each non-null element and the vector and
  // sets `result` to null. A null `result` is ignored.
  virtual void ReleaseQueryResult(std::vector<wyq_model::MDQueryResponse*>*& result);

  // Stops the session and every library thread of this client. Safe from a handler callback.
  // Queued messages stay; a later login starts the client again.
  virtual void Close() = 0;

  // Handle threads for the next start of the handle pool (before the first login); a count
  // below 1 or above "thread_pool_max_size" is ignored.
  virtual void set_handle_pool_thread_count(short count) = 0;
  // Handle threads started (0 before the first login).
  virtual unsigned int handle_pool_thread_count() const = 0;
  // Asks the handle threads to free the records parked while "forbid_destruct" is on.
  virtual void clear_expire_message() = 0;
};

// A client that can also log in directly on data servers.
class TazqClientInterface : public ClientInterface {
 public:
  void ReleaseQueryResult(std::vector<wyq_model::MDQueryResponse*>*& result) override;

  // Appends a data server for the direct logins (tried in the order added). 0, -1022 for an
  // empty ip, -1020 for a port outside 1..65535.
  virtual int AddServerInfo(const std::string& ip, int port) = 0;
  // Direct login by password on the data servers added; up to "login_try_count" tries, 1 s
  // apart. The handler hears only a refusal by the server; other failures are returned.
  virtual int Login(const std::string& user, const std::string& password) = 0;
  // Direct login by token; failures also reach OnLoginFailed.
  virtual int LoginByToken(const std::string& user, const std::string& token) = 0;
};

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_CLIENT_INTERFACE_H
