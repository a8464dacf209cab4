// WyqGatewayClient: construction and destruction, the login operations with their tries (also
// over backup discovery servers), Close, handler and log-sink registration, the handle-pool
// settings, and the request-frame helpers shared by the subscription, query and playback
// units. Runs on the application's threads; RedoSubscribe (other unit) runs on the session's.
#include "client/wyq_gateway_client.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base_define.h"
#include "log_define.h"
#include "pipeline/message_queue.h"
#include "pipeline/receive_pipeline.h"
#include "session/net_wrapper.h"

namespace com::tazq::wyq::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Pause after each failed login try.
constexpr std::chrono::seconds kLoginRetryPause(1);
// How long a login waits for another thread's pool start or stop before giving up.
constexpr std::chrono::seconds kPoolGateWait(10);
// How often the destructor reports operations it still waits for.
constexpr std::chrono::seconds kDrainReportGap(5);

// Results that end the tries on one server at once: another try would get the same answer.
bool EndsLoginTries(int code) {
  return code == 0 || code == SERVER_REJECT_LOGIN || code == INVALID_LOGIN_RESPONSE_MESSAGE ||
         code == SERVICE_DISCOVERY_RESPONSE_FAILURE || code == INVALID_INPUT_PASSWORD;
}

// A login try count read from the properties. A count below 1 makes no try: the login is
// refused with LOGIN_ALL_SERVERS_FAILED and a line naming the property (reporting success
// without a login would leave the application believing it is logged in).
int TryCount(const char* property) {
  const int tries = get_int_property_value(property);
  if (tries < 1) error_print("%s is %d: no login try is made", property, tries);
  return tries;
}

// Interaction ids are milliseconds; two requests built in the same millisecond (two threads,
// or a subscription retried at once) still need distinct ids, because replies are paired with
// requests by them. Each id is the current time, or one above the last id handed out.
std::int64_t NextInteractionId(std::int64_t proposed) {
  static std::atomic<std::int64_t> last_id{0};
  std::int64_t previous = last_id.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t next = proposed > previous ? proposed : previous + 1;
    if (last_id.compare_exchange_weak(previous, next, std::memory_order_relaxed)) return next;
  }
}

// One backup discovery server parsed from "host:port".
struct Backup {
  std::string host;
  int port = 0;
};

// Parses the backups in list order; entries that do not parse are logged and skipped.
std::vector<Backup> ParseBackups(const std::vector<std::string>& entries) {
  std::vector<Backup> parsed;
  for (const std::string& entry : entries) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) {
      error_print("parse %s failed", entry.c_str());
      continue;
    }
    // Leading blanks and a sign are allowed, anything after the digits is ignored.
    try {
      const int port = std::stoi(entry.substr(colon + 1));
      parsed.push_back(Backup{entry.substr(0, colon), port});
    } catch (const std::logic_error& e) {
      error_print("parse %s failed %s", entry.c_str(), e.what());
    }
  }
  return parsed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Threads in a client's code, and deletion from inside a callback
// ---------------------------------------------------------------------------------------------

namespace {

// The clients whose code the calling thread runs in, innermost last.
thread_local std::vector<const WyqGatewayClient*> t_clients;

// Deletions handed to DeleteLater and not yet complete. Never destroyed: a deleting thread may
// still signal it while the process exits.
struct LaterDeletions {
  std::mutex mutex;
  std::condition_variable done;
  int pending = 0;
};

LaterDeletions& later_deletions() {
  static LaterDeletions* deletions = new LaterDeletions();
  return *deletions;
}

// Around fork(): the deleting threads are the parent's, so the child counts none of them.
[[maybe_unused]] const bool later_deletions_fork_safe = [] {
  register_fork_lock(
      ForkLockRank::kLaterDeletions,
      {[] { later_deletions().mutex.lock(); }, [] { later_deletions().mutex.unlock(); },
       [] {
         LaterDeletions& deletions = later_deletions();
         new (&deletions.done) std::condition_variable();
         deletions.pending = 0;
         deletions.mutex.unlock();
       }});
  return true;
}();

}  // namespace

WyqGatewayClient::ThreadMark::ThreadMark(const WyqGatewayClient* client) {
  t_clients.push_back(client);
}

WyqGatewayClient::ThreadMark::~ThreadMark() {
  t_clients.pop_back();
}

bool WyqGatewayClient::RunsOnThisThread() const {
  // The threads of an inherited client, and the callbacks it made, are the parent's.
  if (inherited()) return false;
  return std::find(t_clients.begin(), t_clients.end(), this) != t_clients.end() ||
         receive_pipeline_->RunsOnHandleThread();
}

bool WyqGatewayClient::RunsInAnyClient() {
  return !t_clients.empty() || ReceivePipeline::RunsOnAnyHandleThread();
}

bool WyqGatewayClient::DeleteLater(WyqGatewayClient* client, std::function<void()> before_delete) {
  if (client == nullptr) return true;
  LaterDeletions& deletions = later_deletions();
  {
    std::lock_guard<std::mutex> lock(deletions.mutex);
    ++deletions.pending;
  }
  auto delete_client = [client, &deletions, before_delete = std::move(before_delete)] {
    if (before_delete) before_delete();
    delete client;  // waits for the calling threads to leave the client's code
    std::lock_guard<std::mutex> lock(deletions.mutex);
    --deletions.pending;
    deletions.done.notify_all();
  };
  try {
    std::thread(std::move(delete_client)).detach();
    return true;
  } catch (const std::system_error& e) {
    // No thread to be had: the client stays (closed) rather than being freed under a caller.
    error_print("client deletion from a callback: no thread to delete it on (%s), client closed",
                e.what());
    client->Close();
    std::lock_guard<std::mutex> lock(deletions.mutex);
    --deletions.pending;
    deletions.done.notify_all();
    return false;
  }
}

void WyqGatewayClient::WaitForDeletionsLater() {
  LaterDeletions& deletions = later_deletions();
  std::unique_lock<std::mutex> lock(deletions.mutex);
  deletions.done.wait(lock, [&] { return deletions.pending == 0; });
}

void WyqGatewayClient::SessionHandle::OnLoginSuccess() {
  const ThreadMark mark(&client_);
  client_.handle()->OnLoginSuccess();
}

void WyqGatewayClient::SessionHandle::OnLoginFailed(int code, const std::string& text) {
  const ThreadMark mark(&client_);
  client_.handle()->OnLoginFailed(code, text);
}

void WyqGatewayClient::SessionHandle::OnNoConnections() {
  const ThreadMark mark(&client_);
  client_.handle()->OnNoConnections();
}

void WyqGatewayClient::SessionHandle::OnReconnect() {
  const ThreadMark mark(&client_);
  client_.handle()->OnReconnect();
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------------------------

WyqGatewayClient::WyqGatewayClient(bool use_ssl)
    : net_wrapper_(std::make_unique<NetWrapper>(use_ssl)),
      receive_pipeline_(std::make_unique<ReceivePipeline>(this)),
      login_response_queue_(std::make_unique<MessageQueue>()),
      subscribe_response_queue_(std::make_unique<MessageQueue>()),
      playback_response_queue_(std::make_unique<MessageQueue>()),
      mdquery_response_queue_(std::make_unique<MessageQueue>()),
      use_ssl_(use_ssl) {
  handle_.store(&default_handle_, std::memory_order_release);
  net_wrapper_->SetClient(this);
  // The session's message thread hands each frame straight to the pipeline.
  net_wrapper_->SetFrameSink(receive_pipeline_.get());
  net_wrapper_->SetHandle(&session_handle_);
  // The session's reader, paused while the receive backlog is full, is woken by the receive
  // threads once there is room (the pipeline's threads stop before the session is destroyed).
  receive_pipeline_->SetReaderWaker([this] { net_wrapper_->WakeReceive(); });
  login_response_queue_->set_name("login response");
  subscribe_response_queue_->set_name("subscribe response");
  playback_response_queue_->set_name("playback response");
  mdquery_response_queue_->set_name("mdquery response");
  count_live_client(1);
}

WyqGatewayClient::~WyqGatewayClient() {
  if (inherited()) {
    AbandonInheritedParts();
    return;
  }
  if (RunsOnThisThread()) {
    error_print(
        "client deleted from inside its own callback: delete it through the factory's "
        "Uninstance, which defers the deletion until the callback has returned");
  }
  // A Close running on another thread still uses the session, the pools and the queues: it
  // ends first (it may be stopping the very pools this Close would wait for).
  WaitForOtherCloses();
  // Close: it stops the session (waiting for a running login and its re-subscription) and the
  // pipeline threads, so nothing uses the saved subscriptions or the queues below.
  Close();
  WaitForOtherCloses();  // one begun meanwhile, e.g. from a callback
  WaitForOperations();
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(subscribe_mutex_);
    subscribe_messages_.clear();
  }
  net_wrapper_.reset();
  login_response_queue_.reset();
  subscribe_response_queue_.reset();
  playback_response_queue_.reset();
  mdquery_response_queue_.reset();
  count_live_client(-1);
}

void WyqGatewayClient::AbandonInheritedParts() {
  debug_print(
      "client inherited through fork() deleted: its parent's threads and connections "
      "are left alone");
  // Kept reachable for good: never freed, and no leak check reports them.
  static auto* const abandoned = new std::vector<const void*>();
  abandoned->insert(
      abandoned->end(),
      {net_wrapper_.release(), receive_pipeline_.release(), login_response_queue_.release(),
       subscribe_response_queue_.release(), playback_response_queue_.release(),
       mdquery_response_queue_.release(),
       new std::list<std::shared_ptr<NembrixMessage>>(std::move(subscribe_messages_))});
  new (&subscribe_messages_) std::list<std::shared_ptr<NembrixMessage>>();
  new (&subscribe_mutex_) ACE_Recursive_Thread_Mutex();
  new (&pool_mutex_) std::mutex();
  new (&pool_cv_) std::condition_variable();
  new (&operation_mutex_) std::mutex();
  new (&operation_cv_) std::condition_variable();
}

bool WyqGatewayClient::UsableHere(const char* operation, bool logs_in) const {
  if (inherited()) {
    error_print(
        "%s refused: the client was made before this process was forked from its parent, whose "
        "threads and connections it uses; log out in the parent",
        operation);
    return false;
  }
  if (logs_in && forked_from_live_clients()) {
    error_print(
        "%s refused: this process was forked from one with a live client; log in from a "
        "process that was not",
        operation);
    return false;
  }
  return true;
}

std::uint64_t WyqGatewayClient::BeginOperation() {
  std::lock_guard<std::mutex> lock(operation_mutex_);
  ++operations_in_flight_;
  return close_generation_.load(std::memory_order_acquire);
}

void WyqGatewayClient::EndOperation() {
  std::lock_guard<std::mutex> lock(operation_mutex_);
  --operations_in_flight_;
  operation_cv_.notify_all();
}

// Every operation ends by itself within its own time-outs, and Close() makes the login
// tries stop early, so this wait ends; it reports what it still waits for.
void WyqGatewayClient::WaitForOperations() {
  std::unique_lock<std::mutex> lock(operation_mutex_);
  while (!operation_cv_.wait_for(lock, kDrainReportGap,
                                 [this] { return operations_in_flight_ == 0; })) {
    warning_print("client deletion waits for %d running operation(s) to return",
                  operations_in_flight_);
  }
}

// ---------------------------------------------------------------------------------------------
// Registration and settings
// ---------------------------------------------------------------------------------------------

void WyqGatewayClient::RegistHandle(MessageHandle* handler) {
  if (handler == nullptr) {
    error_print("RegistHandle: null handler refused, the default handler is used");
    handler = &default_handle_;
  }
  handle_.store(handler, std::memory_order_release);
}

void WyqGatewayClient::RegistLogHandle(LogInterface* sink) {
  if (sink != nullptr) set_global_log(sink);
}

void WyqGatewayClient::set_handle_pool_thread_count(short count) {
  if (!UsableHere("set_handle_pool_thread_count")) return;
  receive_pipeline_->set_handle_thread_count(count);
}

unsigned int WyqGatewayClient::handle_pool_thread_count() const {
  return static_cast<unsigned int>(receive_pipeline_->handle_thread_count());
}

void WyqGatewayClient::clear_expire_message() {
  if (!UsableHere("clear_expire_message")) return;
  receive_pipeline_->ClearExpireMessage();
}

int WyqGatewayClient::AddServerInfo(const std::string& ip, int port) {
  if (!UsableHere("AddServerInfo")) return INVALID_CLIENT;
  return net_wrapper_->AddServerInfo(ip, port);
}

// ---------------------------------------------------------------------------------------------
// Pools and Close
// ---------------------------------------------------------------------------------------------

bool WyqGatewayClient::EnterPoolGate() {
  std::unique_lock<std::mutex> lock(pool_mutex_);
  if (!pool_cv_.wait_for(lock, kPoolGateWait, [this] { return !pools_busy_; })) return false;
  pools_busy_ = true;
  return true;
}

void WyqGatewayClient::LeavePoolGate() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pools_busy_ = false;
  pool_cv_.notify_all();
}

int WyqGatewayClient::StartPools(std::uint64_t generation) {
  if (!EnterPoolGate()) {
    error_print("start pools: another thread starts or stops them, giving up");
    return ACQUIRE_QUIT_MUTEX_FAILED;
  }
  // A Close() that ran since the login began wins: nothing is started behind it.
  const int result =
      closed_since(generation) ? STOP_LOGIN_FOR_QUIT : receive_pipeline_->Start(handle());
  LeavePoolGate();
  return result < 0 ? result : 0;
}

void WyqGatewayClient::WakeReplyWaits() {
  subscribe_response_queue_->WakeReplyWaiters();
  playback_response_queue_->WakeReplyWaiters();
  mdquery_response_queue_->WakeReplyWaiters();
}

bool WyqGatewayClient::TakeReply(MessageQueue* queue, NembrixMessage*& message,
                                 std::int64_t interaction_id, int timeout_ms,
                                 std::uint64_t generation) {
  const MessageQueue::StopCondition stop = [this, generation] { return stopping(generation); };
  return queue->GetAMessageByMessageId(message, interaction_id, timeout_ms, &stop);
}

void WyqGatewayClient::EndClose() {
  std::lock_guard<std::mutex> lock(operation_mutex_);
  closes_running_.fetch_sub(1, std::memory_order_acq_rel);
  operation_cv_.notify_all();
}

void WyqGatewayClient::WaitForOtherCloses() {
  std::unique_lock<std::mutex> lock(operation_mutex_);
  if (closes_running_.load(std::memory_order_acquire) == 0) return;
  warning_print("client deletion waits for a Close on another thread to return");
  operation_cv_.wait(lock, [this] { return closes_running_.load(std::memory_order_acquire) == 0; });
}

void WyqGatewayClient::Close() {
  // The parent's threads keep running there; its connections stay open there (nothing is sent
  // or shut down from here).
  if (inherited()) {
    debug_print("Close of a client inherited through fork(): nothing to stop in this process");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(operation_mutex_);
    closes_running_.fetch_add(1, std::memory_order_acq_rel);
  }
  struct CloseScope {
    WyqGatewayClient& client;
    ~CloseScope() { client.EndClose(); }
  } close_scope{*this};
  // Login tries, requests and re-subscriptions begun before this point stop at their next
  // step; their reply waits end now (a re-subscription holds the session, which the session's
  // Close below waits for).
  close_generation_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> lock(operation_mutex_);
    operation_cv_.notify_all();
  }
  WakeReplyWaits();
  net_wrapper_->Close();
  // Bounded: a Close made from a handle thread's callback while another thread's Close joins
  // that very thread must not wait for ever; the other Close stops the pools then.
  if (!EnterPoolGate()) {
    error_print("Close: the pools are being started or stopped by another thread");
    return;
  }
  receive_pipeline_->Close();
  LeavePoolGate();
}

bool WyqGatewayClient::WaitOrClosed(std::chrono::seconds pause, std::uint64_t generation) {
  std::unique_lock<std::mutex> lock(operation_mutex_);
  return operation_cv_.wait_for(lock, pause, [&] { return closed_since(generation); });
}

// ---------------------------------------------------------------------------------------------
// Logins
// ---------------------------------------------------------------------------------------------

template <typename TryOnce>
int WyqGatewayClient::RunLoginTries(int tries, const char* operation, std::uint64_t generation,
                                    const TryOnce& try_once) {
  if (tries < 1) return LOGIN_ALL_SERVERS_FAILED;  // logged by TryCount
  int result = STOP_LOGIN_FOR_QUIT;
  for (int i = 1; i <= tries; ++i) {
    if (closed_since(generation)) break;
    if (operation != nullptr) debug_print("===  try to %s [%d/%d] ... ===", operation, i, tries);
    result = try_once();
    if (EndsLoginTries(result)) break;
    if (WaitOrClosed(kLoginRetryPause, generation)) break;
  }
  return result;
}

int WyqGatewayClient::LoginByServiceDiscovery(const std::string& ip, int port,
                                              const std::string& user,
                                              const std::string& credential, bool is_token) {
  if (!UsableHere("LoginByServiceDiscovery", true)) return INVALID_CLIENT;
  OperationScope operation(*this);
  const int started = StartPools(operation.generation());
  if (started < 0) return started;
  net_wrapper_->setBackupDiscoveryService(ip, port, {}, {});
  return RunLoginTries(
      TryCount(TAZQ_NEMBRIX_CONFIG_LOGIN_DISCOVERY_TRY_COUNT), "LoginByServiceDiscovery",
      operation.generation(),
      [&] { return net_wrapper_->LoginByServiceDiscovery(ip, port, user, credential, is_token); });
}

int WyqGatewayClient::LoginByServiceDiscovery(const std::string& ip, int port,
                                              const std::string& user,
                                              const std::string& credential, bool is_token,
                                              std::vector<std::string> backups) {
  if (!UsableHere("LoginByServiceDiscovery", true)) return INVALID_CLIENT;
  if (backups.empty()) {
    error_print("backup list is empty, please check again");
    return INVALID_INPUT_IP;
  }
  OperationScope operation(*this);
  const std::vector<Backup> parsed = ParseBackups(backups);
  std::vector<std::string> hosts;
  std::vector<int> ports;
  for (const Backup& backup : parsed) {
    hosts.push_back(backup.host);
    ports.push_back(backup.port);
  }
  net_wrapper_->setBackupDiscoveryService(ip, port, hosts, ports);

  const int started = StartPools(operation.generation());
  if (started < 0) return started;

  const int tries = TryCount(TAZQ_NEMBRIX_CONFIG_LOGIN_DISCOVERY_TRY_COUNT);
  auto login_on = [&](const std::string& host, int host_port) {
    return RunLoginTries(tries, "LoginByServiceDiscovery", operation.generation(), [&] {
      return net_wrapper_->LoginByServiceDiscovery(host, host_port, user, credential, is_token);
    });
  };
  int result = login_on(ip, port);
  if (result == 0) return 0;
  if (parsed.empty()) {
    error_print("backup list is empty, login discovery service failed!");
    return result;
  }
  debug_print("start to login by backup discovery server list");
  for (const Backup& backup : parsed) {
    if (closed_since(operation.generation())) break;
    result = login_on(backup.host, backup.port);
    if (result == 0) return 0;
  }
  return result;
}

int WyqGatewayClient::Login(const std::string& user, const std::string& password) {
  if (!UsableHere("Login", true)) return INVALID_CLIENT;
  OperationScope operation(*this);
  const int started = StartPools(operation.generation());
  if (started < 0) return started;
  // The direct login by password has no try line of its own: the session logs each try.
  return RunLoginTries(TryCount(TAZQ_NEMBRIX_CONFIG_LOGIN_TRY_COUNT), nullptr,
                       operation.generation(),
                       [&] { return net_wrapper_->Login(user, password, false); });
}

int WyqGatewayClient::LoginByToken(const std::string& user, const std::string& token) {
  if (!UsableHere("LoginByToken", true)) return INVALID_CLIENT;
  OperationScope operation(*this);
  const int started = StartPools(operation.generation());
  if (started < 0) return started;
  return RunLoginTries(TryCount(TAZQ_NEMBRIX_CONFIG_LOGIN_TRY_COUNT), "LoginByToken",
                       operation.generation(),
                       [&] { return net_wrapper_->LoginByToken(user, token); });
}

// ---------------------------------------------------------------------------------------------
// Request frames
// ---------------------------------------------------------------------------------------------

FrameSender WyqGatewayClient::RequestSender() const {
  return net_wrapper_->frame_sender();
}

std::int64_t WyqGatewayClient::NextRequestId() {
  return NextInteractionId(FrameTimeNow());
}

int WyqGatewayClient::SendFrame(NembrixMessage* message) {
  // Seconds; a negative value counts as 0 (no time to send) rather than turning into an
  // unsigned wait of many years.
  const int timeout = std::max(get_int_property_value(TAZQ_NEMBRIX_CONFIG_SEND_WAIT_TIMEOUT), 0);
  return net_wrapper_->SendWyqMessage(message, static_cast<unsigned int>(timeout), false);
}

int WyqGatewayClient::SendRequestFrame(NembrixMessage* message, const char* what) {
  const int sent = SendFrame(message);
  if (sent < 0) {
    error_print("send %s request message failed! ret=%d\n", what, sent);
    return sent;
  }
  debug_print("send %s request message SUCCESS!", what);
  return 0;
}

std::int64_t WyqGatewayClient::InteractionIdOf(const NembrixMessage& message) {
  const NembrixMessage::MessageBody* body = message.const_message_body();
  return body == nullptr ? 0 : body->interactionid();
}

}  // namespace com::tazq::wyq::gateway
