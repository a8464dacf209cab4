// NetWrapper: the session of one client. It owns the service-discovery and data connections,
// logs in (directly by password or token, or through service discovery), keeps what automatic
// re-login needs, runs the heartbeat and message threads and sends and receives whole frames.
// Entered by the application's threads (logins, Close, requests), the heartbeat thread
// (heartbeats, re-logins), the message thread (frame receive) and any thread whose send fails.
#pragma once

#include <ace/Thread.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MessageBody.pb.h"
#include "MessageHeader.pb.h"
#include "base/stop_signal.h"
#include "session/session_owner.h"
#include "transport/connection_owner.h"
#include "wire/frame_builder.h"
#include "wire/frame_sink.h"

namespace com::tazq::wyq::gateway {

class ConnectionWrapper;
class MessageHandle;
class NembrixMessage;

// The pause in seconds after the n-th failed re-login in a row: 3 when n > 3, else 1.
unsigned int reconnect_wait_time(unsigned int n);

// One client's session. Built and deleted by WyqGatewayClient; the owner and handler pointers
// are not owned, the two connections and the receive buffer are.
//
// Login steps (the logins and every re-login) hold quit_mutex_ and relogin_mutex_ from start
// to end, so a second login or a re-login that comes meanwhile fails at once with
// ACQUIRE_QUIT_MUTEX_FAILED (-2105). A login on a session whose link is up stops the message
// thread first, as a re-login does, so only one thread ever reads the data connection.
//
// Close may be called from any thread, also from a handler callback: it makes a running login
// or re-login end early (every wait in it is cut within about 100 ms; the step then returns
// STOP_LOGIN_FOR_QUIT, -2104), waits for it, and never joins the thread it runs on. Handler
// callbacks are never made under a lock that Close or a send needs, other than the session's
// own recursive login mutex.
class NetWrapper : public ConnectionOwner {
 public:
  using MessageHeader = ::com::tazq::wyq::nembrix::model::MessageHeader;
  using MessageBody = ::com::tazq::wyq::nembrix::model::MessageBody;
  using EMessageType = ::com::tazq::wyq::nembrix::model::EMessageType;

  // Size of the receive buffer: the largest frame accepted (33,554,432 bytes).
  static constexpr int MAX_LENGTH = 32 * 1024 * 1024;

  explicit NetWrapper(bool use_ssl);
  NetWrapper(const NetWrapper&) = delete;
  NetWrapper& operator=(const NetWrapper&) = delete;
  // Close() (waiting for a running login as long as it takes), then frees the connections and
  // the buffer.
  virtual ~NetWrapper();

  // ---- called by the client --------------------------------------------------------------------

  // The owner that paces reading and re-subscribes after a login (not owned). Set before the
  // first login.
  void SetClient(SessionOwner* client);
  // The taker of each received frame, on the message thread (not owned; null drops the
  // frames). Set before the first login.
  void SetFrameSink(FrameSink* sink);
  // Any thread: the owner's receive backlog has room again; wakes the message thread paused
  // while SessionOwner::ReceiveBacklogFull was true.
  void WakeReceive();
  // The handler of OnLoginSuccess, OnLoginFailed, OnReconnect, OnNoConnections (may be replaced
  // at any time; null silences them).
  void SetHandle(MessageHandle* handle);

  // Appends a data server: INVALID_INPUT_IP (-1022) for an empty ip, INVALID_INPUT_PORT (-1020)
  // for a port outside 1..65535, else 0.
  int AddServerInfo(const std::string& ip, int port);
  // Appends the primary discovery server, then each backup (the discovery list also holds the
  // preset addresses of the "node_auto" filter). Emptied only by Close.
  void setBackupDiscoveryService(std::string ip, int port, std::vector<std::string> backup_ips,
                                 std::vector<int> backup_ports);

  // One discovery login on (ip, port), then one token login on the data servers of the reply.
  // Reports failures to OnLoginFailed (all but -1001, -1006, -1009, reported by the reply
  // handling, and a reply that is not a login response). 0 or a negative code.
  int LoginByServiceDiscovery(const std::string& ip, int port, const std::string& user,
                              const std::string& credential, bool is_token);
  // The core data-server login step: replaces the link, exchanges the login request and reply,
  // starts the threads (StartThreads), calls OnLoginSuccess on this thread (requests made in
  // it get their replies) and then has the owner send its saved subscriptions again
  // (SessionOwner::RedoSubscribe). A step that fails once its link is up (a thread that does
  // not start, a saved subscription that gets no answer) closes that link and leaves a
  // re-login pending. Of failures it reports only what the reply handling reports.
  int Login(const std::string& user, const std::string& password, bool is_token);
  // Login(user, password, false); reports every failure but -1001, -1006, -1009.
  int Login(const std::string& user, const std::string& password);
  // Login(user, token, true); reports every failure but -1001, -1006, -1009.
  int LoginByToken(const std::string& user, const std::string& token);

  // Stops the message thread, then the heartbeat thread, closes the data connection and clears
  // the login state but for the data-server list and the last token. See the class comment.
  void Close();

  // ---- frames ----------------------------------------------------------------------------------

  // What the header of every frame sent carries about its sender: appType 101, the senderId
  // and the current traceId.
  FrameSender frame_sender() const;

  // Encodes and sends one frame on the discovery (true) or the data (false) connection.
  // `message` carries the address of the NembrixMessage (kept by the caller). 0 or a negative
  // code. While a login step replaces the data link and exchanges its login request and reply,
  // a frame for the data connection from any other thread waits for that exchange to end (at
  // most `timeout` seconds, then SEND_WAIT_TIMEOUT_ERROR; STREAM_INVALID when Close comes), so
  // the login request is the first frame on every new connection.
  int SendWyqMessage(const char* message, unsigned int timeout, bool on_discovery);
  int SendWyqMessage(const NembrixMessage* message, unsigned int timeout, bool on_discovery);

  // Receives one whole frame into `buffer` (MAX_LENGTH bytes) and its total length into
  // `length`. A frame of a declared length outside 24..MAX_LENGTH, or one that ends early or
  // stalls after its first bytes, marks the stream invalid and asks for a re-login.
  // 0 or a negative code.
  int RecvWyqMsg(int& length, char*& buffer, unsigned int timeout, bool on_discovery);

  // ---- threads ---------------------------------------------------------------------------------

  // Starts the heartbeat thread, then the message thread, each only when not running.
  // 0, START_HEARTBEAT_THREAD_FAILED (-2101) or START_MESSAGE_THREAD_FAILED (-2102).
  int StartThreads();
  static ACE_THR_FUNC_RETURN HeartbeatThreadFunc(void* arg);
  static ACE_THR_FUNC_RETURN MessageThreadFunc(void* arg);
  // Builds and sends one heartbeat request on the data connection; 0 or a negative code.
  int SendHeartbeat();
  // One complete automatic re-login (heartbeat thread); 0 or the last attempt's code.
  int Relogin();
  // Stops and joins the message thread (unless called on it).
  void CloseMessageThread();
  // The no-data line (tracing on): due every `gap` ms.
  void CheckNoData(int gap);
  // Counts one frame and writes the traffic line (tracing on) every `gap` ms.
  void LogTraffic(const ACE_Time_Value& time, int length, int gap);

  // Asks for a re-login (true: dropped while a login or re-login runs on another thread) or
  // withdraws the request (false).
  void set_need_relogin(bool value) override;

  // ---- state -----------------------------------------------------------------------------------

  bool quit() const { return quit_.load(std::memory_order_acquire); }
  // The stop flags wake every wait of the session (stop_signal_) when they change.
  void set_quit(bool value) {
    quit_.store(value, std::memory_order_release);
    WakeWaits();
  }
  bool message_thread_quit() const { return message_thread_quit_.load(std::memory_order_acquire); }
  void set_message_thread_quit(bool value) {
    message_thread_quit_.store(value, std::memory_order_release);
    WakeWaits();
  }
  bool need_relogin() const { return need_relogin_.load(std::memory_order_acquire); }
  bool heartbeat_thread_start() const { return heartbeat_thread_id_.load() != ACE_thread_t{}; }
  bool message_thread_start() const { return message_thread_id_.load() != ACE_thread_t{}; }
  bool use_discovery_service() const;
  // True while Close runs: every wait of a login, a send or a receive ends early.
  bool closing() const override { return closing_.load(std::memory_order_acquire) > 0; }

  ACE_Time_Value last_heartbeat_time_from_server() const;
  void set_last_heartbeat_time_from_server(const ACE_Time_Value& time);

  ConnectionWrapper* data_connection() const { return data_connection_.get(); }
  ConnectionWrapper* discovery_connection() const { return discovery_connection_.get(); }
  // The data servers a direct login tries, in order (a copy).
  std::vector<std::pair<std::string, int>> data_servers() const;
  // The traceId sent in every header (that of the last accepted login reply).
  std::string trace_id() const;

 private:
  // Who asked for a login step: the application directly, the token login that follows a
  // discovery, or the heartbeat thread's re-login. Only the first stores the credential.
  enum class Origin { kApplication, kDiscovery, kRelogin };

  // quit_mutex_, tried for a scope. Its release wakes the session's waits: a Close waits for a
  // running login or re-login to let go of it.
  class QuitLock {
   public:
    explicit QuitLock(NetWrapper& session)
        : session_(session), lock_(session.quit_mutex_, std::try_to_lock) {}
    QuitLock(const QuitLock&) = delete;
    QuitLock& operator=(const QuitLock&) = delete;
    ~QuitLock() { unlock(); }
    bool owns_lock() const { return lock_.owns_lock(); }
    // Never blocks: safe under the stop signal's lock (every taker of quit_mutex_ only tries).
    bool try_lock() { return lock_.try_lock(); }
    void unlock() {
      if (!lock_.owns_lock()) return;
      lock_.unlock();
      session_.WakeWaits();
    }

   private:
    NetWrapper& session_;
    std::unique_lock<std::recursive_mutex> lock_;
  };

  // Close with a bound on the wait for a running login; false when it did not end in time.
  bool CloseWithin(std::chrono::milliseconds bound);
  // RecvWyqMsg whose wait for the first byte also ends when `stop` becomes true.
  int RecvFrame(int& length, char* buffer, unsigned int timeout, bool on_discovery,
                const std::atomic<bool>* stop);

  // What a frame for the data connection does while a login exchange runs on another thread.
  enum class LoginWait { kWait, kFailAtOnce };
  int SendFrame(const NembrixMessage* message, unsigned int timeout, bool on_discovery,
                LoginWait login_wait);
  // The request gate: closed by a login step from before it drops the old link until its
  // login exchange ends. Requests pass it one by one (counted while they send); a login step
  // lets the requests already past it finish before it connects.
  int EnterRequestGate(unsigned int timeout, LoginWait login_wait);
  void LeaveRequestGate();
  void CloseRequestGate();
  void OpenRequestGate();
  // Waits until no request that passed the gate is still sending; 0, STOP_LOGIN_FOR_QUIT when
  // Close comes, SEND_WAIT_TIMEOUT_ERROR after a bound.
  int DrainRequests();

  int LoginStep(const std::string& user, const std::string& credential, bool is_token,
                Origin origin);
  // Ends a login step that failed after its link was set up: stops the message thread, closes
  // the data connection and asks for a re-login, so that nothing more is received on a link
  // reported as lost. Returns `result`.
  int DropLink(int result);
  int ReportingLogin(const std::string& user, const std::string& credential, bool is_token,
                     Origin origin);
  int DiscoveryStep(const std::string& ip, int port, const std::string& user,
                    const std::string& credential, bool is_token);
  int DiscoveryLogin(const std::string& ip, int port, const std::string& user,
                     const std::string& credential, bool is_token, Origin origin);
  // Builds the login request frame; null when memory runs out.
  std::unique_ptr<NembrixMessage> BuildLoginRequest(const std::string& user,
                                                    const std::string& credential, bool is_token,
                                                    bool on_discovery);
  int LoginExchange(const std::string& user, const std::string& credential, bool is_token,
                    bool on_discovery);
  int ParseWyqMsgForLogin(NembrixMessage* message, bool on_discovery, bool is_token);

  // Joins a thread (not the caller's own) and clears its id.
  void JoinThread(std::atomic<ACE_thread_t>& id);
  // Joins threads left running by a Close made on the heartbeat thread itself.
  void ReapOrphans();
  // Wakes every wait of the session (stop_signal_ and the request gate), so that each checks
  // its condition again: called after every change of quit_, message_thread_quit_, closing_ and
  // of the link's state that a wait observes.
  void WakeWaits();
  // Sleeps `ms`; false when Close started meanwhile (the sleep then ends at once).
  bool SleepUnlessClosing(long ms);
  bool closed_since(std::uint64_t generation) const {
    return close_generation_.load(std::memory_order_acquire) != generation;
  }

  // Handler callbacks through the current handler, outside every lock but the login mutex.
  void NotifyLoginSuccess();
  void NotifyLoginFailed(int code, const std::string& text);
  void NotifyReconnect();
  void NotifyNoConnections();

  // Relogin, unless a login, a re-login or a Close holds the session: then `skipped` is set and
  // nothing is tried (that holder settles the link).
  int ReloginIfFree(bool* skipped);
  // Sleeps `ms`; false when quit_ was set or Close started meanwhile (the sleep then ends at
  // once).
  bool SleepUnlessQuit(long ms);
  void HeartbeatLoop();
  void MessageLoop();
  // Message thread: reads nothing while the owner's receive backlog is full (TCP then holds
  // the server back), keeping the server-silence check quiet, with a warning line naming the
  // slow consumer once a pause lasts a second and every ten seconds after. It sleeps until
  // WakeReceive (or a stop) wakes it.
  void PauseWhileBacklogFull(SessionOwner* client);

  std::atomic<SessionOwner*> gateway_client_{nullptr};
  std::atomic<FrameSink*> frame_sink_{nullptr};
  std::atomic<MessageHandle*> message_handle_{nullptr};
  std::unique_ptr<ConnectionWrapper> discovery_connection_;
  std::unique_ptr<ConnectionWrapper> data_connection_;

  std::atomic<bool> quit_{false};                 // heartbeat thread: stop
  std::atomic<bool> message_thread_quit_{false};  // message thread: stop
  std::atomic<bool> need_relogin_{false};
  // Held by every login step, by Close and by CloseMessageThread (through QuitLock); only ever
  // tried. Close tries again each time a holder lets go, within a bound.
  std::recursive_mutex quit_mutex_;
  // Held by every login step; guards need_relogin_ updates.
  std::recursive_mutex relogin_mutex_;
  std::atomic<int> closing_{0};  // number of Close calls in progress
  // Every sleep and wait of the session's threads and logins observes it (WakeWaits).
  StopSignal stop_signal_;
  std::atomic<std::uint64_t> close_generation_{0};  // incremented by every finished Close
  // Number of login steps setting up their link (until their threads are started). The
  // heartbeat thread sends no heartbeat meanwhile: on a freshly connected stream it could
  // arrive before the login request and draw a heartbeat reply where the login reply is
  // expected.
  std::atomic<int> login_steps_running_{0};
  // Set when Close ran on the heartbeat thread: that thread ends by itself and is joined by
  // the next login step or Close.
  std::atomic<bool> heartbeat_orphaned_{false};
  // The request gate (see EnterRequestGate); both fields guarded by gate_mutex_.
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool gate_closed_ = false;
  int requests_in_flight_ = 0;

  // Login state, guarded by state_mutex_ (login steps change it while they hold quit_mutex_).
  mutable std::mutex state_mutex_;
  std::vector<std::string> discovery_ips_;
  std::vector<int> discovery_ports_;
  std::string login_user_;
  std::string login_credential_;
  bool login_is_token_ = false;
  std::vector<std::string> data_server_ips_;
  std::vector<int> data_server_ports_;
  std::string login_token_;
  std::string trace_id_;
  const std::string sender_id_;
  const int app_type_;

  std::atomic<std::int64_t> last_heartbeat_time_from_server_us_{0};
  std::atomic<ACE_thread_t> heartbeat_thread_id_{};
  std::atomic<ACE_thread_t> message_thread_id_{};
  // Held while a thread is spawned and its id stored; each new thread takes it once before it
  // starts, so it never runs without its id in place.
  std::mutex spawn_mutex_;
  std::unique_ptr<char[]> recv_buffer_;

  // Traffic and no-data statistics of this session (message thread only).
  std::uint64_t traffic_total_count_ = 0;
  std::uint64_t traffic_total_size_ = 0;
  std::uint64_t traffic_last_count_ = 0;
  std::uint64_t traffic_last_size_ = 0;
  std::int64_t traffic_last_ms_ = 0;
  std::int64_t nodata_last_ms_ = 0;
};

}  // namespace com::tazq::wyq::gateway
