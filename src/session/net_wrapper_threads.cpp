// NetWrapper, thread part: the heartbeat thread (heartbeats, server time-out, automatic
// re-login), the message thread (each frame received to the frame sink), the traffic and
// no-data lines, and re-login requests from the connections. The thread functions run on their
// own threads; set_need_relogin on any thread whose send or receive fails.
#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_sys_time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "base/base_define_internal.h"
#include "base/base_utilities.h"
#include "base/link_settings.h"
#include "base/local_time.h"
#include "base/log_timestamp.h"
#include "base_define.h"
#include "log_define.h"
#include "session/net_wrapper.h"
#include "transport/connection_wrapper.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

namespace model = ::com::tazq::wyq::nembrix::model;

namespace {

// Pause between two passes of the heartbeat thread.
constexpr std::chrono::milliseconds kHeartbeatTick{100};
// Pause after a failed token try of a re-login.
constexpr long kReloginTryPauseMs = 1000;
// The message thread's longest idle wait per pass while a re-login is pending.
constexpr std::int64_t kMessageIdleBoundMs = 999;
// The message thread's frame wait when "recv_wait_timeout" is 0 or less: a wait of 0 would make
// it spin on an idle link.
constexpr unsigned int kMinMessageWaitSeconds = 1;
// While the receive backlog is full: the longest single sleep of the message thread (WakeReceive
// ends it once there is room; at this pace it keeps the time of the server's last sign fresh),
// after how long a pause is reported, and how often afterwards while it lasts.
constexpr std::chrono::milliseconds kBacklogRefresh{250};
constexpr std::chrono::seconds kBacklogFirstWarning{1};
constexpr std::chrono::seconds kBacklogWarningGap{10};
// A gap of 0 or less is taken as this many milliseconds.
constexpr int kDefaultCheckGapMs = 10000;
// Size of the buffer a time stamp is formatted into.
constexpr std::size_t kTimeTextBytes = 64;

std::int64_t ToMillis(const ACE_Time_Value& time) {
  return static_cast<std::int64_t>(time.sec()) * 1000 + time.usec() / 1000;
}

// `time` as the time stamp of a log line.
std::string TimeText(const ACE_Time_Value& time) {
  std::tm local{};
  to_local_time(time.sec(), &local);
  char text[kTimeTextBytes] = {};
  format_log_timestamp(local, static_cast<long>(time.usec()), text, sizeof(text));
  return text;
}

int GapOrDefault(const char* name) {
  const int gap = get_int_property_value(name);
  return gap > 0 ? gap : kDefaultCheckGapMs;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Re-login requests
// ---------------------------------------------------------------------------------------------

void NetWrapper::set_need_relogin(bool value) {
  if (!value) {
    std::lock_guard<std::recursive_mutex> relogin_lock(relogin_mutex_);
    need_relogin_.store(false);
    return;
  }
  std::unique_lock<std::recursive_mutex> relogin_lock(relogin_mutex_, std::try_to_lock);
  if (!relogin_lock.owns_lock()) {
    warning_print("can not acquire relogin mutex, doing relogin now...");
    return;
  }
  debug_print("acquire relogin_mutex_ success in net relogin!!!\n");
  QuitLock quit_lock(*this);
  if (!quit_lock.owns_lock()) {
    relogin_lock.unlock();
    warning_print("acquire quit_mutex_ failed in net relogin\n");
    return;
  }
  debug_print("acquire quit_mutex_ success in net relogin!!!\n");
  need_relogin_.store(true);
}

// ---------------------------------------------------------------------------------------------
// Heartbeat thread
// ---------------------------------------------------------------------------------------------

ACE_THR_FUNC_RETURN NetWrapper::HeartbeatThreadFunc(void* arg) {
  debug_print("=== heartbeat thread[%ld] start....\n", get_tid());
  if (arg == nullptr) {
    error_print("invalid client... heartbeat thread quit....\n");
    return 0;
  }
  static_cast<NetWrapper*>(arg)->HeartbeatLoop();
  return 0;
}

bool NetWrapper::SleepUnlessQuit(long ms) {
  return !stop_signal_.WaitFor(std::chrono::milliseconds(ms),
                               [this] { return quit() || closing(); });
}

void NetWrapper::HeartbeatLoop() {
  { std::lock_guard<std::mutex> started(spawn_mutex_); }  // our id is stored
  ACE_Time_Value last_send = ACE_OS::gettimeofday();
  unsigned int failures = 0;
  // 0: a heartbeat whenever the whole second changes. A negative interval counts as 0 (it
  // would send one on every pass, ten a second).
  const long interval = link_wait_seconds("heartbeat_sleep_time", HEARTBEAT_SLEEP_TIME);
  // 0: the link counts as lost once the server was silent for a whole second. A negative
  // time-out counts as 0 (it would drop every link at once, however lively).
  const long server_timeout =
      link_wait_seconds("server_heartbeat_timeout", SERVER_HEARTBEAT_TIMEOUT);

  for (;;) {
    if (quit()) {
      debug_print("heartbeat thread quit...\n");
      break;
    }
    ACE_Time_Value now = ACE_OS::gettimeofday();
    if (now.sec() < last_send.sec()) {
      warning_print("time error, current < last send, set last send to current!\n");
      last_send = now;
    }
    if (now.sec() < last_heartbeat_time_from_server().sec()) {
      warning_print(
          "time error, current < last_heartbeat_time_from_server, set "
          "last_heartbeat_time_from_server to current!\n");
      set_last_heartbeat_time_from_server(now);
    }

    if (need_relogin() || !data_connection_->stream_valid()) {
      bool skipped = false;
      const int result = ReloginIfFree(&skipped);
      if (skipped) {
        // A login, re-login or Close holds the session; it settles the link.
      } else if (result < 0) {
        error_print("relogin failed...ret=%d", result);
        ++failures;
        SleepUnlessQuit(static_cast<long>(reconnect_wait_time(failures)) * 1000);
      } else {
        failures = 0;
      }
    }

    if (now.sec() - last_send.sec() > interval && login_steps_running_.load() == 0) {
      SendHeartbeat();
      last_send = ACE_OS::gettimeofday();
    }

    // Not while a login step runs on another thread: its new link must not be judged by the
    // silence of the old one (the step sets the time once it has connected).
    const ACE_Time_Value last_server = last_heartbeat_time_from_server();
    if (now.sec() - last_server.sec() > server_timeout && !quit() &&
        login_steps_running_.load() == 0) {
      error_print(
          "server heartbeat timeout!!! try to close stream!!! last server heartbeat time[%s]",
          TimeText(last_server).c_str());
      data_connection_->SetStreamInvalid(false);
    }
    stop_signal_.WaitFor(kHeartbeatTick, [this] { return quit(); });
  }
}

int NetWrapper::SendHeartbeat() {
  const std::unique_ptr<NembrixMessage> message =
      BuildFrame(frame_sender(), MESSAGE_CLASSIFICATION_SYSTEM, model::HEARTBEAT_REQUEST,
                 FrameTimeNow(), [](MessageBody*) { return true; });
  if (!message) return OUT_OF_MEMORY;

  // A login exchange running on another thread owns the new link: the heartbeat is skipped
  // (SEND_WAIT_TIMEOUT_ERROR) instead of waiting for it.
  const unsigned int timeout = link_wait_seconds("send_wait_timeout", SEND_WAIT_TIMEOUT);
  const int result = SendFrame(message.get(), timeout, false, LoginWait::kFailAtOnce);
  if (result != 0) {
    if (is_heartbeat_trace()) error_print("send heartbeat failed! ret=%d\n", result);
    return result;
  }
  if (is_heartbeat_trace()) debug_print("send heartbeat msg success!");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Re-login
// ---------------------------------------------------------------------------------------------

int NetWrapper::Relogin() {
  bool skipped = false;
  return ReloginIfFree(&skipped);
}

int NetWrapper::ReloginIfFree(bool* skipped) {
  // The whole re-login holds the session, so an application login or a Close that comes
  // meanwhile does not slip in between its tries (a Close cuts it short instead).
  QuitLock quit_lock(*this);
  if (!quit_lock.owns_lock()) {
    *skipped = true;
    return ACQUIRE_QUIT_MUTEX_FAILED;
  }
  *skipped = false;
  const std::uint64_t generation = close_generation_.load(std::memory_order_acquire);
  auto stopped = [&] { return quit() || closing() || closed_since(generation); };

  CloseMessageThread();

  std::string user;
  std::string credential;
  std::string token;
  bool is_token = false;
  std::vector<std::string> discovery_ips;
  std::vector<int> discovery_ports;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    user = login_user_;
    credential = login_credential_;
    token = login_token_;
    is_token = login_is_token_;
    discovery_ips = discovery_ips_;
    discovery_ports = discovery_ports_;
  }
  // The data servers are logged in to with the stored token (of the discovery reply, of the
  // last token login, or handed back after a password login); after a direct login by password
  // without a token, with the password again.
  const bool by_token = !token.empty() || is_token;
  const std::string& data_credential = token.empty() ? credential : token;

  const int configured_tries = get_int_property_value("login_try_count");
  const int tries = configured_tries > 0 ? configured_tries : 1;
  int result = STOP_LOGIN_FOR_QUIT;
  for (int i = 1; i <= tries && !stopped(); ++i) {
    debug_print("===  try to relogin [%d/%d] ... ===", i, tries);
    result = ReportingLogin(user, data_credential, by_token, Origin::kRelogin);
    if (result == 0) break;
    if (result == SERVICE_DISCOVERY_RESPONSE_FAILURE || result == SERVER_REJECT_LOGIN ||
        result == INVALID_LOGIN_RESPONSE_MESSAGE) {
      break;
    }
    SleepUnlessQuit(kReloginTryPauseMs);
  }

  if (result != 0 && !discovery_ips.empty() && !stopped()) {
    debug_print("relogin from token failed ...try to login by service discovery");
    for (std::size_t j = 0; j < discovery_ips.size() && !stopped(); ++j) {
      if (j > 0) {
        debug_print(
            "relogin from origin service discovery failed ...try to login by service discovery "
            "backup list");
      }
      result = DiscoveryLogin(discovery_ips[j], discovery_ports[j], user, credential, is_token,
                              Origin::kRelogin);
      if (result == 0) break;
    }
  }
  quit_lock.unlock();

  // A session closed meanwhile hears nothing more.
  if (closed_since(generation) || closing()) return result == 0 ? STOP_LOGIN_FOR_QUIT : result;
  if (result != 0) {
    NotifyNoConnections();
  } else {
    NotifyReconnect();
  }
  return result;
}

void NetWrapper::CloseMessageThread() {
  QuitLock quit_lock(*this);
  if (!quit_lock.owns_lock()) {
    error_print("acquire quit mutex failed in CloseMessageThread!!!\n");
    return;
  }
  set_message_thread_quit(true);
  JoinThread(message_thread_id_);
  set_message_thread_quit(false);
}

// ---------------------------------------------------------------------------------------------
// Message thread
// ---------------------------------------------------------------------------------------------

ACE_THR_FUNC_RETURN NetWrapper::MessageThreadFunc(void* arg) {
  debug_print("=== message thread[%ld] start....\n", get_tid());
  if (arg == nullptr) {
    error_print("invalid client... message thread quit....\n");
    return 0;
  }
  static_cast<NetWrapper*>(arg)->MessageLoop();
  return 0;
}

void NetWrapper::MessageLoop() {
  { std::lock_guard<std::mutex> started(spawn_mutex_); }  // our id is stored
  const unsigned int receive_timeout =
      std::max(link_wait_seconds("recv_wait_timeout", RECV_WAIT_TIMEOUT), kMinMessageWaitSeconds);
  const int traffic_gap = GapOrDefault("traffic_check_gap");
  const int nodata_gap = GapOrDefault("nodata_check_gap");

  for (;;) {
    if (quit() || message_thread_quit()) {
      debug_print("message thread quit...\n");
      break;
    }
    if (SessionOwner* client = gateway_client_.load()) PauseWhileBacklogFull(client);
    int length = 0;
    const int result =
        RecvFrame(length, recv_buffer_.get(), receive_timeout, false, &message_thread_quit_);
    if (result == 0) {
      const ACE_Time_Value now = ACE_OS::gettimeofday();
      set_last_heartbeat_time_from_server(now);
      if (FrameSink* sink = frame_sink_.load()) sink->OnFrame(recv_buffer_.get(), length);
      if (is_trace()) LogTraffic(now, length, traffic_gap);
      continue;
    }
    // Nothing read: while a re-login is pending, wait for it (at most about a second per pass)
    // instead of spinning on a dead stream. The login step that restores the link, and every
    // stop, wake the wait.
    stop_signal_.WaitFor(std::chrono::milliseconds(kMessageIdleBoundMs), [this] {
      return !(need_relogin() || !data_connection_->stream_valid()) || quit() ||
             message_thread_quit();
    });
    if (is_trace()) CheckNoData(nodata_gap);
  }
}

void NetWrapper::WakeReceive() {
  stop_signal_.Wake();
}

void NetWrapper::PauseWhileBacklogFull(SessionOwner* client) {
  if (!client->ReceiveBacklogFull()) return;
  const auto started = std::chrono::steady_clock::now();
  auto next_warning = started + kBacklogFirstWarning;
  bool full = true;
  while (full && !quit() && !message_thread_quit()) {
    // The server is not silent: this side does not read. Its heartbeat replies wait in the
    // socket behind the data, so the silence check must not count this pause.
    set_last_heartbeat_time_from_server(ACE_OS::gettimeofday());
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_warning) {
      const double paused = std::chrono::duration<double>(now - started).count();
      warning_print("%s", client->ReceiveBacklogLine(paused).c_str());
      next_warning = now + kBacklogWarningGap;
    }
    // The receive path calls WakeReceive once there is room; each stop wakes the wait too.
    stop_signal_.WaitFor(kBacklogRefresh, [&] {
      full = client->ReceiveBacklogFull();
      return !full || quit() || message_thread_quit();
    });
  }
  const double paused =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (paused >= std::chrono::duration<double>(kBacklogFirstWarning).count()) {
    warning_print("receive resumed after a pause of %.1f s", paused);
  }
}

// ---------------------------------------------------------------------------------------------
// Traffic and no-data lines (message thread only; counts of this session)
// ---------------------------------------------------------------------------------------------

void NetWrapper::LogTraffic(const ACE_Time_Value& time, int length, int gap) {
  ++traffic_total_count_;
  traffic_total_size_ += static_cast<std::uint64_t>(length > 0 ? length : 0);
  if (traffic_last_ms_ == 0) traffic_last_ms_ = ToMillis(ACE_OS::gettimeofday());
  const std::int64_t now_ms = ToMillis(time);
  const std::int64_t elapsed = now_ms - traffic_last_ms_;
  if (elapsed <= 0 || elapsed < gap) return;

  const std::uint64_t frames = traffic_total_count_ - traffic_last_count_;
  const std::uint64_t bytes = traffic_total_size_ - traffic_last_size_;
  SessionOwner* client = gateway_client_.load();
  const unsigned long long queued =
      client != nullptr ? static_cast<unsigned long long>(client->dispatch_queue_count()) : 0;
  debug_print(
      "\n       \t\t\t\t\t\t=============== traffic log ===============\n"
      "       \t\t\t\t\t\t= data       : %f (KB/s) \n"
      "       \t\t\t\t\t\t= tps        : %f \n"
      "       \t\t\t\t\t\t= size/total : %llu/%llu (KB) \n"
      "       \t\t\t\t\t\t= time cost  : %lld (ms) \n"
      "       \t\t\t\t\t\t= no/total   : %llu/%llu \n"
      "       \t\t\t\t\t\t= queue size : %llu \n"
      "       \t\t\t\t\t\t=============== traffic log ===============",
      static_cast<double>(bytes / static_cast<std::uint64_t>(elapsed)) * 0.9765625,
      (static_cast<double>(frames) + 0.00000001) / (static_cast<double>(elapsed) + 0.00000001) *
          1000,
      static_cast<unsigned long long>(bytes / 1000),
      static_cast<unsigned long long>(traffic_total_size_ / 1000), static_cast<long long>(elapsed),
      static_cast<unsigned long long>(frames),
      static_cast<unsigned long long>(traffic_total_count_), queued);
  traffic_last_ms_ = now_ms;
  traffic_last_count_ = traffic_total_count_;
  traffic_last_size_ = traffic_total_size_;
}

void NetWrapper::CheckNoData(int gap) {
  const ACE_Time_Value now = ACE_OS::gettimeofday();
  const std::int64_t now_ms = ToMillis(now);
  if (nodata_last_ms_ == 0) nodata_last_ms_ = now_ms;
  if (now_ms <= nodata_last_ms_ || now_ms - nodata_last_ms_ < gap) return;
  const ACE_Time_Value last_server = last_heartbeat_time_from_server();
  const std::int64_t silent_ms = now_ms - ToMillis(last_server);
  if (silent_ms > 0 && silent_ms >= gap) {
    debug_print("did not receive data for last %lld(ms) from last heartbeat(%s) ...",
                static_cast<long long>(silent_ms), TimeText(last_server).c_str());
  }
  nodata_last_ms_ = now_ms;
}

}  // namespace com::tazq::wyq::gateway
