// NetWrapper, session part: construction, header and body builders, frame send and receive,
// the login request and reply, direct logins by password and token, service discovery with the
// node filter, thread start and Close. Logins run on the application's thread or, for a
// re-login, on the heartbeat thread; Close on any thread (also inside a handler callback).
#include "session/net_wrapper.h"

#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Thread_Manager.h>

#include <cxxabi.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <thread>

#include "Login.pb.h"
#include "ServiceDiscovery.pb.h"
#include "base/base_define_internal.h"
#include "base/base_utilities.h"
#include "base/link_settings.h"
#include "base/out_of_memory.h"
#include "base/thread_spawn.h"
#include "base/wait_time.h"
#include "base_define.h"
#include "log_define.h"
#include "message_handle.h"
#include "session/login_reply.h"
#include "transport/connection_wrapper.h"
#include "wire/nembrix_message.h"
#include "wire/wire_frame.h"

namespace com::tazq::wyq::gateway {

namespace model = ::com::tazq::wyq::nembrix::model;

namespace {

// The longest a Close waits for a running login or re-login to end. Close cuts every network
// wait of that login within about 100 ms, so only an application callback or a re-subscription
// waiting for its replies can take long.
constexpr std::chrono::seconds kCloseWaitForLogin{60};
// How long a login step waits for requests already past the gate to finish; they end at once
// on the dropped link, so only a stuck thread comes near it.
constexpr std::chrono::seconds kDrainBound{5};
// Pause between closing the data connection and connecting it again in a login step.
constexpr long kReconnectPauseMs = 1000;
// Width of the host-name part of the sender id.
constexpr std::size_t kHostNameChars = 64;

// Depth of login steps on this thread: a handler callback made inside a login step that starts
// another login on the same thread is refused instead of nesting.
thread_local int t_login_depth = 0;

class LoginDepthGuard {
 public:
  LoginDepthGuard() { ++t_login_depth; }
  LoginDepthGuard(const LoginDepthGuard&) = delete;
  LoginDepthGuard& operator=(const LoginDepthGuard&) = delete;
  ~LoginDepthGuard() { --t_login_depth; }
};

std::string MakeSenderId() {
  return get_host_name(kHostNameChars) + "_" + std::to_string(ACE_OS::getpid());
}

// Codes whose handler report the reply handling made already (or, for -1006 of a reply that is
// not a login response, deliberately did not make).
bool ReportedByReply(int code) {
  return code == SERVICE_DISCOVERY_RESPONSE_FAILURE || code == SERVER_REJECT_LOGIN ||
         code == INVALID_LOGIN_RESPONSE_MESSAGE;
}

// A password the cipher cannot take would go out as the empty text and draw the server's
// refusal instead of the real cause: it is refused here, before anything is sent.
int CheckPassword(const std::string& credential, bool is_token) {
  if (is_token || credential.size() <= MAX_ENCODABLE_PASSWORD_BYTES) return 0;
  error_print("password of %zu bytes is longer than the %zu bytes the cipher takes; not sent",
              credential.size(), MAX_ENCODABLE_PASSWORD_BYTES);
  return INVALID_INPUT_PASSWORD;
}

bool IsCurrentThread(ACE_thread_t id) {
  return id != ACE_thread_t{} && ACE_OS::thr_equal(ACE_OS::thr_self(), id) != 0;
}

// Counts one running Close (or login step) for the scope.
class ScopedCount {
 public:
  explicit ScopedCount(std::atomic<int>& counter) : counter_(counter) { counter_.fetch_add(1); }
  ScopedCount(const ScopedCount&) = delete;
  ScopedCount& operator=(const ScopedCount&) = delete;
  ~ScopedCount() { counter_.fetch_sub(1); }

 private:
  std::atomic<int>& counter_;
};

}  // namespace

unsigned int reconnect_wait_time(unsigned int n) {
  return n > 3 ? 3 : 1;
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

NetWrapper::NetWrapper(bool use_ssl)
    : discovery_connection_(std::make_unique<ConnectionWrapper>(this, use_ssl)),
      data_connection_(std::make_unique<ConnectionWrapper>(this, false)),
      sender_id_(MakeSenderId()),
      app_type_(APP_TYPE_NEMBRIX),
      recv_buffer_(new (std::nothrow) char[MAX_LENGTH]) {
  if (!recv_buffer_) log_out_of_memory();
}

NetWrapper::~NetWrapper() {
  if (IsCurrentThread(heartbeat_thread_id_.load()) || IsCurrentThread(message_thread_id_.load())) {
    error_print("the session is deleted on its own heartbeat or message thread: not supported");
  }
  // Nothing may be freed while a login still uses it: wait as long as it takes, in rounds.
  while (!CloseWithin(kCloseWaitForLogin)) {
    warning_print("session deletion waits for a running login or re-login to end");
  }
}

void NetWrapper::SetClient(SessionOwner* client) {
  gateway_client_.store(client);
}

void NetWrapper::SetFrameSink(FrameSink* sink) {
  frame_sink_.store(sink);
}

void NetWrapper::SetHandle(MessageHandle* handle) {
  message_handle_.store(handle);
}

int NetWrapper::AddServerInfo(const std::string& ip, int port) {
  if (ip.empty()) return INVALID_INPUT_IP;
  if (port < 1 || port > kMaxPort) return INVALID_INPUT_PORT;
  std::lock_guard<std::mutex> lock(state_mutex_);
  data_server_ips_.push_back(ip);
  data_server_ports_.push_back(port);
  return 0;
}

void NetWrapper::setBackupDiscoveryService(std::string ip, int port,
                                           std::vector<std::string> backup_ips,
                                           std::vector<int> backup_ports) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  discovery_ips_.push_back(ip);
  discovery_ports_.push_back(port);
  const std::size_t count = std::min(backup_ips.size(), backup_ports.size());
  for (std::size_t i = 0; i < count; ++i) {
    discovery_ips_.push_back(backup_ips[i]);
    discovery_ports_.push_back(backup_ports[i]);
  }
}

bool NetWrapper::use_discovery_service() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return !discovery_ips_.empty();
}

std::vector<std::pair<std::string, int>> NetWrapper::data_servers() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::vector<std::pair<std::string, int>> servers;
  for (std::size_t i = 0; i < data_server_ips_.size(); ++i) {
    servers.emplace_back(data_server_ips_[i], data_server_ports_[i]);
  }
  return servers;
}

std::string NetWrapper::trace_id() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return trace_id_;
}

ACE_Time_Value NetWrapper::last_heartbeat_time_from_server() const {
  const std::int64_t us = last_heartbeat_time_from_server_us_.load(std::memory_order_acquire);
  return ACE_Time_Value(static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000));
}

void NetWrapper::set_last_heartbeat_time_from_server(const ACE_Time_Value& time) {
  const std::int64_t us = static_cast<std::int64_t>(time.sec()) * 1000000 + time.usec();
  last_heartbeat_time_from_server_us_.store(us, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Handler callbacks
// ---------------------------------------------------------------------------------------------

namespace {

// Runs one handler callback. An exception it throws is logged and goes no further: it would
// escape a login call (documented not to throw) or end the heartbeat thread, and the process.
template <typename Callback>
void RunCallback(const char* name, const Callback& callback) {
  try {
    callback();
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended inside the callback (pthread_exit): let it unwind
  } catch (const std::exception& e) {
    error_print("handler callback %s threw: %s", name, e.what());
  } catch (...) {
    error_print("handler callback %s threw an exception that is not a std::exception", name);
  }
}

}  // namespace

void NetWrapper::NotifyLoginSuccess() {
  MessageHandle* handle = message_handle_.load();
  if (handle != nullptr) RunCallback("OnLoginSuccess", [&] { handle->OnLoginSuccess(); });
}
void NetWrapper::NotifyLoginFailed(int code, const std::string& text) {
  MessageHandle* handle = message_handle_.load();
  if (handle != nullptr) {
    RunCallback("OnLoginFailed", [&] { handle->OnLoginFailed(code, text); });
  }
}
void NetWrapper::NotifyReconnect() {
  MessageHandle* handle = message_handle_.load();
  if (handle != nullptr) RunCallback("OnReconnect", [&] { handle->OnReconnect(); });
}
void NetWrapper::NotifyNoConnections() {
  MessageHandle* handle = message_handle_.load();
  if (handle != nullptr) RunCallback("OnNoConnections", [&] { handle->OnNoConnections(); });
}

// ---------------------------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------------------------

FrameSender NetWrapper::frame_sender() const {
  return FrameSender{app_type_, sender_id_, trace_id()};
}

int NetWrapper::SendWyqMessage(const char* message, unsigned int timeout, bool on_discovery) {
  return SendWyqMessage(reinterpret_cast<const NembrixMessage*>(message), timeout, on_discovery);
}

int NetWrapper::SendWyqMessage(const NembrixMessage* message, unsigned int timeout,
                               bool on_discovery) {
  return SendFrame(message, timeout, on_discovery, LoginWait::kWait);
}

int NetWrapper::SendFrame(const NembrixMessage* message, unsigned int timeout, bool on_discovery,
                          LoginWait login_wait) {
  if (message == nullptr) return NULL_MESSAGE_POINTER;
  // The logging-in thread itself (its login request, the re-subscription, frames sent from
  // its callbacks) is the one the gate is closed for.
  const bool gated = !on_discovery && t_login_depth == 0;
  if (gated) {
    const int entered = EnterRequestGate(timeout, login_wait);
    if (entered != 0) return entered;
  }
  struct GateExit {
    NetWrapper* session;
    bool gated;
    ~GateExit() {
      if (gated) session->LeaveRequestGate();
    }
  } gate_exit{this, gated};
  const int length = message->message_length();
  char* buffer = nullptr;
  const int encoded = message->Encode(buffer);
  DescDeleteCharArray buffer_guard(buffer);
  if (encoded != 0) return encoded;
  ConnectionWrapper* connection =
      on_discovery ? discovery_connection_.get() : data_connection_.get();
  const int sent = connection->Send(buffer, static_cast<unsigned int>(length), timeout);
  return sent < 0 ? sent : 0;
}

int NetWrapper::EnterRequestGate(unsigned int timeout, LoginWait login_wait) {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  if (gate_closed_) {
    if (login_wait == LoginWait::kFailAtOnce) return SEND_WAIT_TIMEOUT_ERROR;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(seconds_to_wait_ms(timeout));
    gate_cv_.wait_until(lock, deadline, [this] { return !gate_closed_ || closing(); });
    if (closing()) return STREAM_INVALID;
    if (gate_closed_) return SEND_WAIT_TIMEOUT_ERROR;
  }
  ++requests_in_flight_;
  return 0;
}

void NetWrapper::LeaveRequestGate() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  if (--requests_in_flight_ == 0) gate_cv_.notify_all();
}

void NetWrapper::CloseRequestGate() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  gate_closed_ = true;
}

void NetWrapper::OpenRequestGate() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  gate_closed_ = false;
  gate_cv_.notify_all();
}

int NetWrapper::DrainRequests() {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
  gate_cv_.wait_until(lock, deadline, [this] { return requests_in_flight_ == 0 || closing(); });
  if (requests_in_flight_ == 0) return 0;
  if (closing()) return STOP_LOGIN_FOR_QUIT;
  error_print("%d request(s) still sending on the dropped link, login not started",
              requests_in_flight_);
  return SEND_WAIT_TIMEOUT_ERROR;
}

int NetWrapper::RecvWyqMsg(int& length, char*& buffer, unsigned int timeout, bool on_discovery) {
  return RecvFrame(length, buffer, timeout, on_discovery, nullptr);
}

int NetWrapper::RecvFrame(int& length, char* buffer, unsigned int timeout, bool on_discovery,
                          const std::atomic<bool>* stop) {
  if (buffer == nullptr) {
    error_print("invalid receive buffer, %s(%d)", "src/net_wrapper", __LINE__);
    return OUT_OF_MEMORY;
  }
  ConnectionWrapper* connection =
      on_discovery ? discovery_connection_.get() : data_connection_.get();
  constexpr unsigned int kPrefix = wire::kStreamPrefixBytes;
  int result = connection->Receive(buffer, kPrefix, timeout, true, stop);
  if (result != 0) {
    if (result != RECEIVE_WAIT_TIMEOUT_ERROR && result != STREAM_INVALID) {
      error_print("receive message header failed! ret=%d", result);
    }
    return result;
  }
  const std::int32_t total = wire::LoadTotalLength(buffer);
  if (!wire::IsAcceptableStreamLength(total)) {
    error_print("invalid len size[%d] > max[%d]!!!!!\n", total, MAX_LENGTH);
    connection->SetStreamInvalid(false);
    return INVALID_PACKAGE_SIZE;
  }
  length = total;
  result = connection->Receive(buffer + kPrefix, static_cast<unsigned int>(total) - kPrefix,
                               timeout, !on_discovery, nullptr);
  if (result != 0) {
    if (result != RECEIVE_WAIT_TIMEOUT_ERROR && result != STREAM_INVALID) {
      error_print("receive message body failed! ret=%d", result);
    }
    // The frame's first bytes are consumed: the next read would start inside this frame, so
    // the stream is of no further use and the session logs in again.
    if (connection->stream_valid()) {
      error_print("frame of %d bytes cut after its first %u bytes, dropping the stream", total,
                  kPrefix);
      connection->SetStreamInvalid(false);
    }
    return result == RECEIVE_WAIT_TIMEOUT_ERROR ? STREAM_INVALID : result;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Login request and reply
// ---------------------------------------------------------------------------------------------

std::unique_ptr<NembrixMessage> NetWrapper::BuildLoginRequest(const std::string& user,
                                                              const std::string& credential,
                                                              bool is_token, bool on_discovery) {
  auto attach = [&](MessageBody* body) {
    auto request = std::make_unique<model::LoginRequest>();
    model::DeviceInfo* device = create_allocated_device_info();
    if (device == nullptr) {
      log_out_of_memory();
      return false;
    }
    request->set_apptype(app_type_);
    request->set_appversion(get_dll_version());
    request->set_allocated_deviceinfo(device);
    if (is_token) {
      model::UserWithToken* uwt = request->mutable_uwt();
      uwt->set_username(user);
      uwt->set_token(credential);
    } else {
      model::UserWithPassword* uwp = request->mutable_uwp();
      uwp->set_username(user);
      uwp->set_password(encode_by_aes_ecb_pkcs5padding(credential));
    }
    if (!on_discovery) {
      request->set_logintype(model::LOGIN_FOR_SERVICE);
    } else {
      request->set_logintype(is_token ? model::THRID_PARTY_LOGIN_FOR_DISCOVERY
                                      : model::NEMBRIX_LOGIN_FOR_DISCOVERY);
    }
    body->set_allocated_loginrequest(request.release());
    return true;
  };
  return BuildFrame(frame_sender(), MESSAGE_CLASSIFICATION_SYSTEM, model::LOGIN_REQUEST,
                    FrameTimeNow(), attach);
}

int NetWrapper::LoginExchange(const std::string& user, const std::string& credential, bool is_token,
                              bool on_discovery) {
  const std::unique_ptr<NembrixMessage> request =
      BuildLoginRequest(user, credential, is_token, on_discovery);
  if (!request) return OUT_OF_MEMORY;

  // 0 (or below): the send fails at once; the login fails with it.
  const unsigned int send_timeout = link_wait_seconds("send_wait_timeout", SEND_WAIT_TIMEOUT);
  int result = SendWyqMessage(request.get(), send_timeout, on_discovery);
  if (result != 0) {
    error_print("send wyq msg failed! ret=%d\n", result);
    return result;
  }

  // The data connection's reply goes into the session buffer (its reader, the message thread,
  // is stopped during a login step); a discovery reply into a buffer of its own, so a
  // discovery login never shares a buffer with a running message thread.
  std::unique_ptr<char[]> discovery_buffer;
  char* buffer = recv_buffer_.get();
  if (on_discovery) {
    discovery_buffer.reset(new (std::nothrow) char[MAX_LENGTH]);
    buffer = discovery_buffer.get();
  }
  // 0 (or below): no wait for the reply, the login fails with RECEIVE_WAIT_TIMEOUT_ERROR.
  const unsigned int recv_timeout =
      on_discovery
          ? link_wait_seconds("discovery_server_wait_timeout", DISCOVERY_SERVER_WAIT_TIMEOUT)
          : link_wait_seconds("recv_wait_timeout", RECV_WAIT_TIMEOUT);
  int length = 0;
  result = RecvFrame(length, buffer, recv_timeout, on_discovery, nullptr);
  // The reply is in (or will not come): requests of other threads may go out again.
  if (!on_discovery) OpenRequestGate();
  if (result != 0) {
    error_print("receive wyq msg failed in receive login reply and parse");
    return result;
  }

  NembrixMessage reply(true);
  result = reply.Decode(buffer, length);
  if (result != 0) {
    error_print("message decode failed in receive login reply and parse");
    return result;
  }
  result = ParseWyqMsgForLogin(&reply, on_discovery, is_token);
  if (result != 0) {
    error_print("receive login reply failed in send login msg and wait reply");
    return result;
  }
  return 0;
}

int NetWrapper::ParseWyqMsgForLogin(NembrixMessage* message, bool on_discovery, bool is_token) {
  const LoginReplyReading reading = ReadLoginReply(*message, on_discovery);
  if (reading.server_accepted) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    trace_id_ = reading.trace_id;
    // After a login by password, a token the data server hands back is what re-logins use;
    // without one, they use the password again.
    if (!on_discovery && !is_token) login_token_ = reading.token;
  }
  if (reading.result != 0) {
    if (reading.report) NotifyLoginFailed(reading.code, reading.text);
    return reading.result;
  }
  if (!on_discovery) return 0;
  std::vector<std::string> preset_ips;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    preset_ips = discovery_ips_;
  }
  auto servers =
      SelectDataServers(message->const_message_body()->loginresponse().servicediscoveryresponse(),
                        preset_ips, is_node_auto());
  std::lock_guard<std::mutex> lock(state_mutex_);
  data_server_ips_.clear();
  data_server_ports_.clear();
  for (auto& server : servers) {
    data_server_ips_.push_back(std::move(server.first));
    data_server_ports_.push_back(server.second);
  }
  login_token_ = reading.token;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Logins
// ---------------------------------------------------------------------------------------------

void NetWrapper::WakeWaits() {
  stop_signal_.Wake();
  std::lock_guard<std::mutex> lock(gate_mutex_);
  gate_cv_.notify_all();
}

bool NetWrapper::SleepUnlessClosing(long ms) {
  return !stop_signal_.WaitFor(std::chrono::milliseconds(ms), [this] { return closing(); });
}

int NetWrapper::LoginStep(const std::string& user, const std::string& credential, bool is_token,
                          Origin origin) {
  // Checked before anything changes, so a live link stays as it is.
  if (const int refused = CheckPassword(credential, is_token)) return refused;
  // A login started from a handler callback inside another login on this thread would nest
  // (the mutex is recursive): it is refused like any login that meets a running one.
  QuitLock quit_lock(*this);
  if (!quit_lock.owns_lock() || t_login_depth > 0) {
    error_print("tryacquire login mutex failed in Login!!! login or relogin now...\n");
    return ACQUIRE_QUIT_MUTEX_FAILED;
  }
  std::unique_lock<std::recursive_mutex> relogin_lock(relogin_mutex_, std::try_to_lock);
  if (!relogin_lock.owns_lock()) {
    error_print("tryacquire relogin mutex failed in Login!!! login or relogin now...\n");
    return ACQUIRE_QUIT_MUTEX_FAILED;
  }
  LoginDepthGuard depth;
  std::optional<ScopedCount> running(std::in_place, login_steps_running_);
  const std::uint64_t generation = close_generation_.load(std::memory_order_acquire);
  if (closing()) return STOP_LOGIN_FOR_QUIT;
  ReapOrphans();
  // Only one thread reads the data connection: a login on a live session stops its reader
  // first, as a re-login does.
  if (message_thread_start() && !IsCurrentThread(message_thread_id_.load())) {
    set_message_thread_quit(true);
    JoinThread(message_thread_id_);
    set_message_thread_quit(false);
  }

  need_relogin_.store(true);
  data_connection_->ClearServerInfos();
  for (const auto& server : data_servers()) {
    data_connection_->AddServerInfo(server.first, server.second);
  }
  // Requests of other threads wait from here until the login exchange ends; those already
  // sending end on the dropped link before the new one is made.
  CloseRequestGate();
  struct GateOpener {
    NetWrapper* session;
    ~GateOpener() { session->OpenRequestGate(); }
  } gate_opener{this};
  data_connection_->Close();
  int result = DrainRequests();
  if (result != 0) return result;
  if (!SleepUnlessClosing(kReconnectPauseMs)) return STOP_LOGIN_FOR_QUIT;
  // A Close cuts the waits of this step short; what then fails is the close, not the link.
  auto stopped = [&] { return quit() || closing() || closed_since(generation); };
  result = data_connection_->Start();
  if (result != 0) {
    error_print("data server connection failed!!!");
    return stopped() ? STOP_LOGIN_FOR_QUIT : result;
  }
  if (stopped()) return STOP_LOGIN_FOR_QUIT;
  // A fresh link: the server's silence is counted from now, not from before an outage.
  set_last_heartbeat_time_from_server(ACE_OS::gettimeofday());

  result = LoginExchange(user, credential, is_token, false);
  OpenRequestGate();
  if (result != 0) {
    error_print("login failed after receive login reply");
    return stopped() && !ReportedByReply(result) ? STOP_LOGIN_FOR_QUIT : result;
  }
  // Another thread may have closed the session meanwhile.
  if (closing() || closed_since(generation)) return STOP_LOGIN_FOR_QUIT;
  set_message_thread_quit(false);
  set_quit(false);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (origin == Origin::kApplication && discovery_ips_.empty()) {
      login_is_token_ = is_token;
      login_user_ = user;
      login_credential_ = credential;
    }
    if (is_token) login_token_ = credential;
  }
  set_last_heartbeat_time_from_server(ACE_OS::gettimeofday());
  need_relogin_.store(false);
  WakeWaits();  // the message thread waits for the new link

  // From here on the link is up: a step that fails drops it again, so that no half session
  // stays behind and the heartbeat thread's re-login cycle goes on.
  result = StartThreads();
  if (result != 0) return DropLink(result);
  // The new link is set up: heartbeats may go out on it again while the login callback and
  // the re-subscription run.
  running.reset();
  // The threads read the link already, so a request made in the callback gets its reply
  // (a login it starts is still refused: the depth guard above).
  NotifyLoginSuccess();
  // The callback may have closed the session.
  if (closing() || closed_since(generation)) return STOP_LOGIN_FOR_QUIT;
  debug_print("redo subscribe...");
  SessionOwner* client = gateway_client_.load();
  result = client != nullptr ? client->RedoSubscribe() : 0;
  if (closing() || closed_since(generation)) return STOP_LOGIN_FOR_QUIT;
  // A saved subscription the server refuses does not fail the login; one that got no answer
  // does: the server is not serving this link.
  if (result < 0 && result != SUBSCRIBE_RESPONSE_REJECT) return DropLink(result);
  return 0;
}

int NetWrapper::DropLink(int result) {
  error_print("login step failed after its link was set up (ret=%d): the link is closed", result);
  set_message_thread_quit(true);
  JoinThread(message_thread_id_);
  set_message_thread_quit(false);
  data_connection_->Close();
  need_relogin_.store(true);
  WakeWaits();
  return result;
}

int NetWrapper::ReportingLogin(const std::string& user, const std::string& credential,
                               bool is_token, Origin origin) {
  debug_print(is_token ? "begin to login data server by TOKEN!"
                       : "begin to login data server by password!");
  const int result = LoginStep(user, credential, is_token, origin);
  if (result == 0) {
    debug_print(is_token ? "login data server by TOKEN successfully ...!"
                         : "login data server by PASSWORD successfully!");
    return 0;
  }
  if (!ReportedByReply(result)) NotifyLoginFailed(result, get_error_code_value(result));
  debug_print(is_token ? "login data server by TOKEN failed  ret=%d (%s)"
                       : "login data server by PASSWORD failed! ret=%d (%s)",
              result, get_error_code_value(result).c_str());
  return result;
}

int NetWrapper::Login(const std::string& user, const std::string& password, bool is_token) {
  return LoginStep(user, password, is_token, Origin::kApplication);
}

int NetWrapper::Login(const std::string& user, const std::string& password) {
  return ReportingLogin(user, password, false, Origin::kApplication);
}

int NetWrapper::LoginByToken(const std::string& user, const std::string& token) {
  return ReportingLogin(user, token, true, Origin::kApplication);
}

int NetWrapper::DiscoveryStep(const std::string& ip, int port, const std::string& user,
                              const std::string& credential, bool is_token) {
  if (const int refused = CheckPassword(credential, is_token)) return refused;
  // A login started from a handler callback inside another login on this thread would nest
  // (the mutex is recursive): it is refused like any login that meets a running one.
  QuitLock quit_lock(*this);
  if (!quit_lock.owns_lock() || t_login_depth > 0) {
    error_print(
        "tryacquire login mutex failed in LoginByServiceDiscovery!!! login or relogin now...\n");
    return ACQUIRE_QUIT_MUTEX_FAILED;
  }
  std::unique_lock<std::recursive_mutex> relogin_lock(relogin_mutex_, std::try_to_lock);
  if (!relogin_lock.owns_lock()) {
    error_print(
        "tryacquire relogin mutex failed in LoginByServiceDiscovery!!! login or relogin "
        "now...\n");
    return ACQUIRE_QUIT_MUTEX_FAILED;
  }
  LoginDepthGuard depth;
  const std::uint64_t generation = close_generation_.load(std::memory_order_acquire);
  if (closing()) return STOP_LOGIN_FOR_QUIT;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    login_user_ = user;
    login_credential_ = credential;
    login_is_token_ = is_token;
    data_server_ips_.clear();
    data_server_ports_.clear();
    login_token_.clear();
  }
  discovery_connection_->ClearServerInfos();
  int result = discovery_connection_->AddServerInfo(ip, port);
  if (result != 0) return result;
  auto stopped = [&] { return closing() || closed_since(generation); };
  discovery_connection_->Close();
  result = discovery_connection_->Start();
  if (result != 0) return stopped() ? STOP_LOGIN_FOR_QUIT : result;
  result = LoginExchange(user, credential, is_token, true);
  discovery_connection_->Close();
  if (result != 0) return stopped() && !ReportedByReply(result) ? STOP_LOGIN_FOR_QUIT : result;
  if (stopped()) return STOP_LOGIN_FOR_QUIT;

  std::lock_guard<std::mutex> lock(state_mutex_);
  if (data_server_ips_.empty() || data_server_ports_.empty()) {
    debug_print("discovery service response empty service list!");
    return VALID_SERVER_NOT_EXIST;
  }
  if (login_token_.empty()) {
    debug_print("discovery service response empty user token!");
    return VALID_SERVER_NOT_EXIST;
  }
  return 0;
}

int NetWrapper::DiscoveryLogin(const std::string& ip, int port, const std::string& user,
                               const std::string& credential, bool is_token, Origin origin) {
  debug_print("begin to login discovery service! ip=\"%s\" ,port=%d", ip.c_str(), port);
  int result = DiscoveryStep(ip, port, user, credential, is_token);
  if (result != 0) {
    if (!ReportedByReply(result)) NotifyLoginFailed(result, get_error_code_value(result));
    error_print("login discovery service failed! ret=%d (%s)", result,
                get_error_code_value(result).c_str());
    return result;
  }
  debug_print("login discovery service successfully!");
  std::string token;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    token = login_token_;
  }
  result = ReportingLogin(user, token, true,
                          origin == Origin::kRelogin ? Origin::kRelogin : Origin::kDiscovery);
  return result;
}

int NetWrapper::LoginByServiceDiscovery(const std::string& ip, int port, const std::string& user,
                                        const std::string& credential, bool is_token) {
  return DiscoveryLogin(ip, port, user, credential, is_token, Origin::kApplication);
}

// ---------------------------------------------------------------------------------------------
// Threads and Close
// ---------------------------------------------------------------------------------------------

int NetWrapper::StartThreads() {
  std::lock_guard<std::mutex> spawn_lock(spawn_mutex_);
  if (!heartbeat_thread_start()) {
    ACE_thread_t id{};
    const int result = SpawnAceThread(&NetWrapper::HeartbeatThreadFunc, this,
                                      THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, &id);
    if (result == -1) {
      error_print("start heartbeat thread failed! ret=%d\n", result);
      return START_HEARTBEAT_THREAD_FAILED;
    }
    heartbeat_thread_id_.store(id);
  } else {
    debug_print("the heartbeat thread is running");
  }
  if (!message_thread_start()) {
    ACE_thread_t id{};
    const int result = SpawnAceThread(&NetWrapper::MessageThreadFunc, this,
                                      THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, &id);
    if (result == -1) {
      error_print("start message thread failed! ret=%d\n", result);
      return START_MESSAGE_THREAD_FAILED;
    }
    message_thread_id_.store(id);
  } else {
    debug_print("the message thread is running");
  }
  return 0;
}

void NetWrapper::JoinThread(std::atomic<ACE_thread_t>& id) {
  const ACE_thread_t thread = id.load();
  if (thread == ACE_thread_t{} || IsCurrentThread(thread)) return;
  JoinAceThread(thread);
  id.store(ACE_thread_t{});
}

void NetWrapper::ReapOrphans() {
  if (!heartbeat_orphaned_.load() || IsCurrentThread(heartbeat_thread_id_.load())) return;
  set_quit(true);
  JoinThread(heartbeat_thread_id_);
  heartbeat_orphaned_.store(false);
  set_quit(false);
}

void NetWrapper::Close() {
  CloseWithin(kCloseWaitForLogin);
}

bool NetWrapper::CloseWithin(std::chrono::milliseconds bound) {
  const bool on_session_thread =
      IsCurrentThread(heartbeat_thread_id_.load()) || IsCurrentThread(message_thread_id_.load());
  // A Close from a callback on our own thread while another thread closes: that Close waits
  // for this thread and does the work; waiting for it here would only stall both.
  if (on_session_thread && closing()) return true;
  ScopedCount closing_guard(closing_);
  WakeWaits();
  // A running login or re-login sees closing() and ends within about 100 ms of its current
  // wait; its release of the lock wakes this wait, which ends when the lock is free or `bound`
  // has passed.
  QuitLock quit_lock(*this);
  if (!quit_lock.owns_lock() &&
      !stop_signal_.WaitFor(bound, [&quit_lock] { return quit_lock.try_lock(); })) {
    error_print("acquire quit mutex failed in Close!!!\n");
    return false;
  }
  debug_print("acquire quit mutex success in Close!!!\n");
  const bool on_heartbeat = IsCurrentThread(heartbeat_thread_id_.load());
  const bool on_message = IsCurrentThread(message_thread_id_.load());

  set_message_thread_quit(true);
  JoinThread(message_thread_id_);  // never the calling thread
  set_quit(true);
  JoinThread(heartbeat_thread_id_);
  if (!on_heartbeat) heartbeat_orphaned_.store(false);
  // Closed from a callback on the heartbeat thread: that thread ends by itself once it returns
  // and sees quit_, and the next login step or Close joins it.
  if (on_heartbeat) heartbeat_orphaned_.store(true);

  data_connection_->Close();
  need_relogin_.store(false);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    discovery_ips_.clear();
    discovery_ports_.clear();
    login_user_.clear();
    login_credential_.clear();
    trace_id_.clear();
    login_is_token_ = false;
  }
  close_generation_.fetch_add(1, std::memory_order_acq_rel);
  if (!on_heartbeat) set_quit(false);
  if (!on_message) set_message_thread_quit(false);
  return true;
}

}  // namespace com::tazq::wyq::gateway
