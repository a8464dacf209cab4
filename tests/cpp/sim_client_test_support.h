// What the client tests and the link tests share: a handler that records every callback with
// the thread it ran on, and a fixture base with the environment, a log sink that keeps every
// line, the simulated server and one client. Test threads and library threads (the handler is
// called on the handle threads, the logging-in thread and the heartbeat thread).
#ifndef WYQ_GATEWAY_TESTS_SIM_CLIENT_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_SIM_CLIENT_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MarketData.pb.h"
#include "base_define.h"
#include "base_test_support.h"
#include "client/wyq_gateway_client.h"
#include "log_define.h"
#include "message_handle.h"
#include "support/reserved_port.h"
#include "support/sim_server.h"
#include "transport/ssl_context.h"

namespace wyq_test {

namespace gw = ::com::tazq::wyq::gateway;
namespace md = ::com::tazq::wyq::nembrix::model;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Longest wait of any single expectation in the client tests.
constexpr seconds kWait(10);

// One callback as the handler saw it.
struct Event {
  std::string kind;  // "market_data", "subscribe_response", "login_success", ...
  std::thread::id thread;
  std::string id;  // security id, task id, ...
  int code = 0;    // error code, serial, status ...
  bool success = false;
  std::string text;
  int records = 0;  // records carried (payloads, query replies, service messages)
  std::chrono::steady_clock::time_point at;  // when the callback ran
};

// Records every callback. Thread-safe; waits are bounded (by `wait` unless given). A hook may
// run inside the next callback of a kind, on the callback's thread, outside the lock.
class RecordingHandler : public gw::MessageHandle {
 public:
  explicit RecordingHandler(milliseconds wait = kWait) : wait_(wait) {}

  void OnMarketData(const md::MarketData& data) override {
    Add(Make("market_data", SecurityId(data), data.marketdatatype()));
  }
  void OnPlaybackPayload(const md::PlaybackPayload& payload) override {
    Event e = Make("playback_payload", payload.taskid(), payload.marketdatastream().serial(),
                   payload.marketdatastream().iscompressed());
    e.records = payload.marketdatastream().marketdatalist().marketdatas_size();
    Add(std::move(e));
  }
  void OnPlaybackStatus(const md::PlaybackStatus& status) override {
    Add(Make("playback_status", status.taskid(), status.taskstatus()));
  }
  void OnPlaybackResponse(const md::PlaybackResponse& response) override {
    Add(Make("playback_response", response.taskid(), response.errorcontext().errorcode(),
             response.issuccess()));
  }
  void OnPlaybackControlResponse(const md::PlaybackControlResponse& response) override {
    Add(Make("playback_control_response", response.taskid(), response.errorcontext().errorcode(),
             response.issuccess()));
  }
  void OnServiceMessage(const md::MarketDataStream& stream) override {
    Event e = Make("service_message");
    e.records = stream.marketdatalist().marketdatas_size();
    Add(std::move(e));
  }
  void OnSubscribeResponse(const md::MDSubscribeResponse& response) override {
    Add(Make("subscribe_response", "", response.errorcontext().errorcode(), response.issuccess(),
             response.errorcontext().message()));
  }
  void OnQueryResponse(const md::MDQueryResponse& response) override {
    Event e =
        Make("query_response", "", response.marketdatastream().serial(), response.issuccess());
    e.records = response.marketdatastream().marketdatalist().marketdatas_size();
    Add(std::move(e));
  }
  void OnGeneralError(const md::NembrixErrorContext& error) override {
    Add(Make("general_error", "", error.errorcode(), false, error.message()));
  }
  void OnLoginSuccess() override { Add(Make("login_success")); }
  void OnLoginFailed(int code, const std::string& text) override {
    Add(Make("login_failed", "", code, false, text));
  }
  void OnNoConnections() override { Add(Make("no_connections")); }
  void OnReconnect() override { Add(Make("reconnect")); }

  // An event of the calling thread, now.
  static Event Make(const std::string& kind, const std::string& id = "", int code = 0,
                    bool success = false, const std::string& text = "") {
    Event e;
    e.kind = kind;
    e.thread = std::this_thread::get_id();
    e.id = id;
    e.code = code;
    e.success = success;
    e.text = text;
    e.at = std::chrono::steady_clock::now();
    return e;
  }

  // Events of one kind, in arrival order.
  std::vector<Event> Of(const std::string& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::size_t Count(const std::string& kind) const { return Of(kind).size(); }

  // Forgets every event (hooks stay).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Forgets every event and hook.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    hooks_.clear();
  }

  // Waits until `count` events of `kind` were recorded.
  bool WaitFor(const std::string& kind, std::size_t count) { return WaitFor(kind, count, wait_); }
  bool WaitFor(const std::string& kind, std::size_t count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(kind) >= count; });
  }

  // Runs `hook` inside the next callback of `kind` (once), on the callback's thread.
  void OnNext(const std::string& kind, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.emplace_back(kind, std::move(hook));
  }

  static std::string SecurityId(const md::MarketData& data) {
    if (data.has_mdstock()) return data.mdstock().tazqsecurityid();
    if (data.has_mdconstant()) return data.mdconstant().tazqsecurityid();
    return "";
  }

 private:
  std::size_t CountLocked(const std::string& kind) const {
    std::size_t n = 0;
    for (const Event& e : events_) n += e.kind == kind ? 1 : 0;
    return n;
  }
  void Add(Event event) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (it->first == event.kind) {
          hook = std::move(it->second);
          hooks_.erase(it);
          break;
        }
      }
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  const milliseconds wait_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;
};

// The fixture base: environment with short time-outs, a capturing log sink, the simulator and
// one client. Each test starts the simulator with the options it needs.
class SimClientTest : public ::testing::Test {
 protected:
  // What differs between the test families.
  struct Settings {
    std::string password;  // of LoginDirect and LoginDiscovery
    milliseconds wait;     // default wait of the handler and of WaitLog
    bool raw_frames;       // Frames() carries each frame's bytes ("raw_b64")
  };
  using Property = std::pair<const char*, int>;

  explicit SimClientTest(Settings settings)
      : handler_(settings.wait), settings_(std::move(settings)) {}

  // The environment with a capturing sink, TLS verification on and `properties` set.
  void SetUpEnvironment(std::initializer_list<Property> properties) {
    gw::init_env();
    gw::close_cout_log();
    gw::set_global_log(&log_);
    gw::set_tls_verify_peer(true);
    for (const Property& property : properties) SetProperty(property.first, property.second);
  }

  void TearDown() override {
    client_.reset();
    if (HasFailure() && sim_ && sim_->ok()) {
      std::cerr << "---- simulator events ----\n" << sim_->Control(R"({"cmd":"events"})") << "\n";
    }
    sim_.reset();
    gw::set_global_log(nullptr);
    // A line under way on a thread the test left may still be inside the sink.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (gw::log_sink_in_use(&log_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (HasFailure()) DumpLog();
    gw::set_tls_verify_peer(true);
    gw::init_config();
    gw::open_cout_log();
    gw::fini_env();
  }

  static void SetProperty(const char* name, int value) {
    ASSERT_EQ(0, gw::set_int_property_value(name, value)) << name;
  }

  // Starts the simulator; the test fails when it does not come up.
  void StartSim(std::vector<std::string> args = {}) {
    sim_ = std::make_unique<SimServer>(std::move(args));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }
  int data_port(std::size_t i = 0) const { return sim_->data_ports().at(i); }

  // A port of 127.0.0.1 that refuses connections; it stays reserved until the test ends, so
  // no other test's listener can take it meanwhile.
  int ClosedPort() {
    reserved_ports_.emplace_back();
    const int port = reserved_ports_.back().port();
    EXPECT_NE(0, port) << "no port of 127.0.0.1 could be reserved";
    return port;
  }

  // A client with the recording handler registered.
  gw::WyqGatewayClient& NewClient(bool use_ssl = false) {
    client_ = std::make_unique<gw::WyqGatewayClient>(use_ssl);
    client_->RegistHandle(&handler_);
    return *client_;
  }

  // Direct login by password on data server `index` (the simulator accepts any password
  // unless started with --user).
  int LoginDirect(std::size_t index = 0) { return LoginDirect(index, settings_.password); }
  int LoginDirect(std::size_t index, const std::string& password) {
    EXPECT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port(index)));
    return client_->Login("alice", password);
  }
  // Discovery login over TLS with verification on (the test CA of the simulator).
  int LoginDiscovery(const std::string& host = "127.0.0.1") {
    EXPECT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
    return client_->LoginByServiceDiscovery(host, sim_->discovery_port(), "alice",
                                            settings_.password, false);
  }

  std::string Control(const std::string& json) {
    const std::string reply = sim_->Control(json);
    EXPECT_TRUE(ReplyOk(reply)) << json << " -> " << reply;
    return reply;
  }
  // Merges a patch into the simulator's scenario.
  void Scenario(const std::string& patch) { Control(R"({"cmd":"set","scenario":)" + patch + "}"); }

  // Frames of one type the servers received (since `since`), each as its JSON object text.
  std::vector<std::string> Frames(const std::string& type, long long since = 0) {
    const std::string raw = settings_.raw_frames ? "" : R"("raw":false,)";
    const std::string reply = sim_->Control(R"({"cmd":"received",)" + raw + R"("type":")" + type +
                                            R"(","since":)" + std::to_string(since) + "}");
    return JsonElements(JsonMember(reply, "frames"));
  }
  // Waits inside the simulator for `count` received frames of `type` (since `since`).
  bool WaitFrames(const std::string& type, int count, long long since = 0, double timeout = 10) {
    return sim_->Wait(R"("log":"received","type":")" + type + R"(","count":)" +
                          std::to_string(count) + R"(,"since":)" + std::to_string(since),
                      timeout);
  }
  // Waits inside the simulator for `count` events of kind `event` ("logged_in", "tls", ...).
  bool WaitEvents(const std::string& event, int count, double timeout = 20) {
    return sim_->Wait(
        R"("log":"events","event":")" + event + R"(","count":)" + std::to_string(count), timeout);
  }
  bool WaitLoggedIn(int count) { return WaitEvents("logged_in", count, 10); }

  bool LogContains(const std::string& needle) const { return log_.contains(needle); }
  // Library log lines that contain `needle`.
  int CountLog(const std::string& needle) const {
    int n = 0;
    for (const std::string& line : log_.lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Waits (polling, bounded) until `count` library log lines contain `needle`.
  bool WaitLog(const std::string& needle, int count = 1) const {
    return WaitLog(needle, count, settings_.wait);
  }
  bool WaitLog(const std::string& needle, milliseconds timeout) const {
    return WaitLog(needle, 1, timeout);
  }
  bool WaitLog(const std::string& needle, int count, milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (CountLog(needle) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  void DumpLog() const {
    const std::vector<std::string> lines = log_.lines();
    const std::size_t first = lines.size() > 300 ? lines.size() - 300 : 0;
    std::cerr << "---- last library log lines ----\n";
    for (std::size_t i = first; i < lines.size(); ++i) std::cerr << lines[i];
  }

  CaptureSink log_;
  RecordingHandler handler_;
  std::unique_ptr<SimServer> sim_;
  std::unique_ptr<gw::WyqGatewayClient> client_;  // destroyed before the simulator

 private:
  const Settings settings_;
  std::vector<ReservedPort> reserved_ports_;  // of ClosedPort()
};

}  // namespace wyq_test

#endif  // WYQ_GATEWAY_TESTS_SIM_CLIENT_TEST_SUPPORT_H
