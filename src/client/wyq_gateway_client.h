// WyqGatewayClient: the one implementation of the client interfaces. It owns the session
// (NetWrapper), the receive pipeline (ReceivePipeline) and the reply queues, and runs the
// logins, subscriptions, queries and playback requests on the application's calling threads.
// Other threads enter it too: the message thread (the pause of reading; its frames go straight
// to the pipeline), the dispatch thread (RouteOf, the pipeline's DispatchSink) and the
// logging-in thread or the heartbeat thread (RedoSubscribe).
#pragma once

#include <ace/Recursive_Thread_Mutex.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/process_fork.h"
#include "client_interface.h"
#include "log_define.h"
#include "message_handle.h"
#include "pipeline/dispatch_sink.h"
#include "session/session_owner.h"
#include "wire/frame_builder.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

class MessageQueue;
class NetWrapper;
class ReceivePipeline;

// Created by ClientFactory / TazqClientFactory (or directly, after init_env()); destroyed by
// the factory's Uninstance or by its owner. The destructor waits for a Close running on
// another thread, closes the client and waits for the operations still running on other
// threads (logins, requests, re-subscriptions) to return. It must not run on a thread that is
// in the client's code (RunsOnThisThread): the factory's Uninstance defers such a deletion.
//
// Thread rules: every public operation may be called from any application thread. Handler
// callbacks are never made under a lock of this class. Close() may be called from a handler
// callback (handle thread, or the thread that logs in); every reply wait ends as soon as a
// Close begins. Parked records ("forbid_destruct") stay valid until clear_expire_message or
// the destructor.
class WyqGatewayClient : public TazqClientInterface, public SessionOwner, public DispatchSink {
 public:
  explicit WyqGatewayClient(bool use_ssl);
  WyqGatewayClient(const WyqGatewayClient&) = delete;
  WyqGatewayClient& operator=(const WyqGatewayClient&) = delete;
  ~WyqGatewayClient() override;

  // ---- registration and settings ------------------------------------------------------------

  // The handler of every callback from now on. Null is refused with an error line: the
  // client falls back to its default (logging) handler, so nothing is ever called through a
  // null pointer. Handle threads started before keep the handler they started with.
  void RegistHandle(MessageHandle* handler) override;
  // A non-null sink becomes the process-wide log sink; null changes nothing.
  // Returns at once (set_global_log): the sink it replaces may still receive lines under way on
  // other threads; destroy that one only once log_sink_in_use() is false for it.
  void RegistLogHandle(LogInterface* sink) override;

  void set_handle_pool_thread_count(short count) override;
  unsigned int handle_pool_thread_count() const override;
  void clear_expire_message() override;

  // ---- logins (wyq_gateway_client.cpp) --------------------------------------------------------

  int LoginByServiceDiscovery(const std::string& ip, int port, const std::string& user,
                              const std::string& credential, bool is_token) override;
  int LoginByServiceDiscovery(const std::string& ip, int port, const std::string& user,
                              const std::string& credential, bool is_token,
                              std::vector<std::string> backups) override;
  int AddServerInfo(const std::string& ip, int port) override;
  int Login(const std::string& user, const std::string& password) override;
  int LoginByToken(const std::string& user, const std::string& token) override;

  // Stops the session, then the handle, dispatch and decompression threads. A login operation
  // running on another thread stops after its current try. Queued messages stay queued.
  void Close() override;

  // ---- subscription (wyq_gateway_client_subscribe.cpp) ---------------------------------------

  int SubscribeAll(wyq_model::ESubscribeActionType action, wyq_model::SubscribeAll* part) override;
  int SubscribeBySourceType(wyq_model::ESubscribeActionType action,
                            wyq_model::SubscribeBySourceType* part) override;
  int SubscribeByID(wyq_model::ESubscribeActionType action,
                    wyq_model::SubscribeByID* part) override;
  int Subscribe(wyq_model::MDSubscribeRequest* request) override;

  // Sends one subscription frame (the caller keeps it) and waits for the reply carrying its
  // interactionId. 0, SUBSCRIBE_RESPONSE_REJECT, WAIT_SUBSCRIBE_RESPONSE_TIMEOUT,
  // INVALID_SUBSCRIBE_MESSAGE_BODY, NULL_MESSAGE_POINTER or the send's code.
  int SubscribeByMessage(NembrixMessage* message);
  // Sends every saved subscription again, in the order accepted, each frame unchanged. A
  // rejection by the server is logged with its code and text (and given to OnSubscribeResponse
  // when "response_callback" is on) and the next saved subscription is sent all the same.
  // 0 when all were accepted; SUBSCRIBE_RESPONSE_REJECT when some were rejected and none
  // failed otherwise; the last code of a subscription that failed all its tries otherwise.
  int RedoSubscribe() override;
  // Appends an accepted subscription frame to the saved list, which takes ownership. A saved
  // frame whose request equals this one's goes: replaying the list then makes the same
  // subscriptions as replaying both, and the list holds each request once.
  void add_subscribe(NembrixMessage* message);

  // ---- query and playback (wyq_gateway_client_mdquery.cpp, _playback.cpp) -------------------

  int RequestMDQuery(wyq_model::MDQueryRequest* request,
                     std::vector<wyq_model::MDQueryResponse*>*& result) override;
  int RequestMDQuery(wyq_model::MDQueryRequest* request) override;
  int RequestPlayback(wyq_model::PlaybackRequest* request) override;
  int RequestPlayback(std::vector<std::string> security_ids, std::string start_time,
                      std::string stop_time, wyq_model::EMarketDataType replay_data_type,
                      wyq_model::EPlaybackExrightsType exrights_type, bool sort_flag) override;

  // ---- receive side (wyq_gateway_client_receive.cpp) -----------------------------------------

  // Dispatch thread (the pipeline's DispatchSink): whether a message is a reply for one of the
  // reply queues, one for the handler, or one to free.
  Route RouteOf(const NembrixMessage& message, MessageQueue** reply_queue) override;
  // Messages waiting in the dispatch queue, for the traffic line of the message thread.
  std::size_t dispatch_queue_count() const override;
  // Message thread: the receive pipeline's bound on what it holds (ReceivePipeline).
  bool ReceiveBacklogFull() override;
  std::string ReceiveBacklogLine(double paused_seconds) override;
  // What the receive pipeline holds (ReceivePipeline::queued_record_count and
  // queued_frame_bytes); any thread.
  std::size_t queued_record_count() const;
  std::size_t queued_frame_bytes() const;

  // The current handler (never null).
  MessageHandle* handle() const { return handle_.load(std::memory_order_acquire); }

  // True when the calling thread runs in this client's code: one of its handle threads, an
  // operation of it (a login, a request, a re-subscription), or a session callback it makes.
  // Deleting the client on such a thread would wait for the thread itself, or free what it
  // uses once the callback returns.
  bool RunsOnThisThread() const;
  // True when the calling thread runs in the code of any client.
  static bool RunsInAnyClient();
  // Deletes `client` on a thread of its own, which runs `before_delete` (when given) and then
  // waits until the callers' threads are out of the client's code. For a deletion asked for
  // from inside a callback (ClientFactory's Uninstance). False when no thread could be had: the
  // client is then closed and kept, and `before_delete` is not run.
  static bool DeleteLater(WyqGatewayClient* client, std::function<void()> before_delete = {});
  // Waits until every deletion handed to DeleteLater has completed. REQUIRES: the calling
  // thread runs in no client's code (RunsInAnyClient() false).
  static void WaitForDeletionsLater();
  // The session; valid for the client's lifetime.
  NetWrapper* net_wrapper() const { return net_wrapper_.get(); }
  // Whether the client was made with TLS towards the discovery servers (its constructor's
  // `use_ssl`).
  bool use_ssl() const { return use_ssl_; }

  // True in a process forked from the one that made this client: its threads and connections
  // are that process's. Here the client is only closed and deleted, and neither joins, signals
  // nor frees what those threads use, nor sends on those connections; every other operation
  // fails at once with INVALID_CLIENT and an error line.
  bool inherited() const { return made_in_fork_generation_ != fork_generation(); }

 private:
  // Marks the calling thread as running in a client's code for the scope (RunsOnThisThread).
  class ThreadMark {
   public:
    explicit ThreadMark(const WyqGatewayClient* client);
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;
    ~ThreadMark();
  };

  // Keeps an operation registered for the destructor, which waits for it to return.
  class OperationScope {
   public:
    explicit OperationScope(WyqGatewayClient& client)
        : client_(client), mark_(&client), generation_(client.BeginOperation()) {}
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
    ~OperationScope() { client_.EndOperation(); }
    // The close generation the operation runs under (see closed_since).
    std::uint64_t generation() const { return generation_; }

   private:
    WyqGatewayClient& client_;
    ThreadMark mark_;
    const std::uint64_t generation_;
  };

  // The handler the session calls (OnLoginSuccess, OnLoginFailed, OnReconnect,
  // OnNoConnections): marks the thread as in this client's code and forwards to handle().
  class SessionHandle : public MessageHandle {
   public:
    explicit SessionHandle(WyqGatewayClient& client) : client_(client) {}
    void OnLoginSuccess() override;
    void OnLoginFailed(int code, const std::string& text) override;
    void OnNoConnections() override;
    void OnReconnect() override;

   private:
    WyqGatewayClient& client_;
  };

  // False, with an error line naming `operation`, when the client cannot be used in this
  // process: it was inherited through fork(), or, for an operation that logs in (`logs_in`),
  // the process was forked from one in which clients lived (copies of their threads' state are
  // around, and no thread may be started here safely).
  bool UsableHere(const char* operation, bool logs_in = false) const;
  // The destructor of an inherited client: what the parent's threads use (the session and its
  // connections, the pipeline, the reply queues, the saved subscriptions) is left untouched and
  // never freed, and the client's own locks and conditions are made anew, since a thread of the
  // parent may have held or waited on them when the process was copied.
  void AbandonInheritedParts();

  // Starts each pool of the pipeline that is not running (decompression, dispatch, handle),
  // under pool_mutex_ so that two logins at once never start a pool twice. STOP_LOGIN_FOR_QUIT when
  // Close() ran since `generation`. 0 or the failing Start's code.
  int StartPools(std::uint64_t generation);
  // The tries of one login operation on one server: `try_once` is one session call. Ends on
  // 0 and on the stop codes (-1001, -1006, -1009); pauses 1 s after any other failure. Close()
  // ends the tries early (STOP_LOGIN_FOR_QUIT when no try was made). `operation` names the
  // debug line of each try; null logs none.
  template <typename TryOnce>
  int RunLoginTries(int tries, const char* operation, std::uint64_t generation,
                    const TryOnce& try_once);
  // Takes the pool gate, waiting at most kPoolGateWait; false when it stayed busy.
  bool EnterPoolGate();
  void LeavePoolGate();
  // Waits `pause` unless Close() runs meanwhile. True: the client was closed.
  bool WaitOrClosed(std::chrono::seconds pause, std::uint64_t generation);
  bool closed_since(std::uint64_t generation) const {
    return close_generation_.load(std::memory_order_acquire) != generation;
  }
  // True while a Close runs, or once one ran since `generation`: a request, a re-subscription
  // or a login try of that generation then stops.
  bool stopping(std::uint64_t generation) const {
    return closes_running_.load(std::memory_order_acquire) > 0 || closed_since(generation);
  }
  // Takes the reply carrying `interaction_id` from `queue`, waiting up to `timeout_ms`; the wait
  // also ends (false) as soon as stopping(generation), within the time a thread needs to wake.
  bool TakeReply(MessageQueue* queue, NembrixMessage*& message, std::int64_t interaction_id,
                 int timeout_ms, std::uint64_t generation);
  // Wakes every reply wait, so that the waits of stopped operations end.
  void WakeReplyWaits();

  // Operations in flight (logins, requests, re-subscriptions): the destructor waits for them
  // to return before it frees what they use. Begin returns the close generation.
  std::uint64_t BeginOperation();
  void EndOperation();
  void WaitForOperations();
  // Close() calls of other threads: the destructor waits for them to return.
  void EndClose();
  void WaitForOtherCloses();

  // The sender fields of the session, for the header of a request frame.
  FrameSender RequestSender() const;
  // A new interaction id: the current time in milliseconds, or one above the last id handed
  // out, so that ids stay unique within the process (replies are paired with requests by them).
  static std::int64_t NextRequestId();
  static std::int64_t InteractionIdOf(const NembrixMessage& message);
  // Sends `message` (kept by the caller) on the data connection with "send_wait_timeout".
  int SendFrame(NembrixMessage* message);

  // A sealed request frame (BuildFrame): the body's interactionId = the header's sendingTime =
  // messageId = NextRequestId(). `attach` puts the request into the body it is given and may
  // throw std::bad_alloc. Null, with the out-of-memory line at the caller's position, when
  // memory runs out.
  template <typename Attach>
  std::unique_ptr<NembrixMessage> BuildRequestFrame(int classification,
                                                    wyq_model::EMessageType type,
                                                    const Attach& attach,
                                                    const char* file = __builtin_FILE(),
                                                    int line = __builtin_LINE()) {
    return BuildFrame(
        RequestSender(), classification, type, NextRequestId(),
        [&](NembrixMessage::MessageBody* body) {
          attach(body);
          return true;
        },
        file, line);
  }
  // SendFrame of a request named `what` ("mdquery", "playback"): a negative result is logged
  // ("send <what> request message failed! ret=%d\n") and returned; else the debug line "send
  // <what> request message SUCCESS!" and 0.
  int SendRequestFrame(NembrixMessage* message, const char* what);

  // Runs a reply callback of the application's handler on this thread. What it throws is
  // caught and logged, so a request (or the re-login calling RedoSubscribe) is never ended
  // by it. Never called under a lock of this class.
  template <typename Callback>
  static void CallHandler(const char* callback_name, const Callback& callback) {
    try {
      callback();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended inside the callback (pthread_exit): let it unwind
    } catch (const std::exception& e) {
      error_print("handler %s threw: %s", callback_name, e.what());
    } catch (...) {
      error_print("handler %s threw an unknown exception", callback_name);
    }
  }

  // SubscribeByMessage handing out the server's error code and text of a rejection, for an
  // operation of `generation`.
  int SubscribeByMessageDetailed(NembrixMessage* message, std::uint64_t generation,
                                 int* reject_code, std::string* reject_text);
  // Shared body of the three Subscribe* part operations.
  template <typename Part, typename Attach>
  int SubscribeWithPart(const char* name, wyq_model::ESubscribeActionType action, const Part* part,
                        const Attach& attach);
  // A query frame carrying a copy of `request`; null when memory runs out.
  std::unique_ptr<NembrixMessage> BuildMDQueryFrame(const wyq_model::MDQueryRequest& request);
  // The send-and-wait of both playback forms; the request passes to the frame.
  int PlaybackExchange(std::unique_ptr<wyq_model::PlaybackRequest> request);

  // ---- members: the first twelve are the client's documented state ---------------------------

  MessageHandle default_handle_;                       // logs only; the handler until RegistHandle
  SessionHandle session_handle_{*this};                // what the session calls
  std::unique_ptr<NetWrapper> net_wrapper_;            // the session, built with the TLS flag
  std::unique_ptr<ReceivePipeline> receive_pipeline_;  // handle, dispatch, decompression
  std::atomic<MessageHandle*> handle_{nullptr};        // not owned; the current handler
  // Reply queues: the dispatch thread is their one producer. Waiters take replies by
  // interaction id; several waiters may share a queue (MessageQueue hands each reply to the
  // waiter whose id it carries).
  std::unique_ptr<MessageQueue> login_response_queue_;  // filled, never taken
  std::unique_ptr<MessageQueue> subscribe_response_queue_;
  std::unique_ptr<MessageQueue> playback_response_queue_;  // playback and control replies
  std::unique_ptr<MessageQueue> mdquery_response_queue_;   // synchronous query parts
  // Owned; guarded by subscribe_mutex_. Shared, so that a frame replaced while a
  // re-subscription sends it from its snapshot stays alive until that send is done.
  std::list<std::shared_ptr<NembrixMessage>> subscribe_messages_;
  ACE_Recursive_Thread_Mutex subscribe_mutex_;

  const bool use_ssl_;  // the TLS switch the session was built with

  // ---- members added for thread safety ---------------------------------------------------------

  // Serialises StartPools and the pool stops of Close: pools_busy_ is the gate, taken with a
  // bounded wait (a plain mutex and condition: GCC's ThreadSanitizer does not model the timed
  // lock of std::timed_mutex).
  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  bool pools_busy_ = false;  // guarded by pool_mutex_
  // Incremented by every Close(): operations begun under an older value stop early.
  std::atomic<std::uint64_t> close_generation_{0};
  // Close() calls running now; changed under operation_mutex_, read without it.
  std::atomic<int> closes_running_{0};
  std::mutex operation_mutex_;            // guards operations_in_flight_ and closes_running_
  std::condition_variable operation_cv_;  // signalled by Close, EndClose and EndOperation
  int operations_in_flight_ = 0;          // login operations running now
  // The fork generation of the process that made the client (inherited()).
  const std::uint64_t made_in_fork_generation_ = fork_generation();
};

}  // namespace com::tazq::wyq::gateway
