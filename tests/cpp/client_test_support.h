// Shared fixture of the client tests: the environment with short time-outs, a log sink that
// fails nothing but keeps every line, the simulated server, a client, and a handler that
// records every callback with the thread it ran on. Test threads and library threads.
#ifndef WYQ_GATEWAY_TESTS_CLIENT_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_CLIENT_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MarketData.pb.h"
#include "base_define.h"
#include "base_test_support.h"
#include "log_define.h"
#include "message_handle.h"
#include "ssl_context.h"
#include "support/sim_server.h"
#include "wyq_gateway_client.h"

namespace wyq_test {

namespace gw = ::com::tazq::wyq::gateway;
namespace md = ::com::tazq::wyq::nembrix::model;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Longest wait of any single expectation in these tests.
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
};

// Records every callback. Thread-safe; waits are bounded.
class RecordingHandler : public gw::MessageHandle {
 public:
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

  // An event of the calling thread.
  static Event Make(const std::string& kind, const std::string& id = "", int code = 0,
                    bool success = false, const std::string& text = "") {
    Event e;
    e.kind = kind;
    e.thread = std::this_thread::get_id();
    e.id = id;
    e.code = code;
    e.success = success;
    e.text = text;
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

  // Forgets every event and hook.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    hooks_.clear();
  }

  // Waits until `count` events of `kind` were recorded.
  bool WaitFor(const std::string& kind, std::size_t count, milliseconds timeout = kWait) {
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

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;
};

// The fixture: environment with short time-outs, a capturing log sink, the simulator and
// one client. Each test starts the simulator with the options it needs.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw::init_env();
    gw::close_cout_log();
    gw::set_global_log(&log_);
    // Short time-outs so that failure paths run in seconds.
    SetProperty("connect_wait_time", 3);
    SetProperty("send_wait_timeout", 3);
    SetProperty("recv_wait_timeout", 3);
    SetProperty("discovery_server_wait_timeout", 3);
    SetProperty("heartbeat_sleep_time", 1);
    SetProperty("server_heartbeat_timeout", 30);
    SetProperty("subscribe_response_message_wait_time", 2);
    SetProperty("mdquery_response_message_wait_time", 2);
    SetProperty("playback_response_message_wait_time", 2);
    SetProperty("subscribe_try_count", 2);
    SetProperty("login_try_count", 1);
    SetProperty("login_discovery_try_count", 1);
    SetProperty("thread_pool_init_size", 3);
  }

  void TearDown() override {
    client_.reset();
    if (HasFailure() && sim_ && sim_->ok()) {
      std::cerr << "---- simulator events ----\n" << sim_->Control(R"({"cmd":"events"})") << "\n";
    }
    sim_.reset();
    gw::set_global_log(nullptr);
    if (HasFailure()) DumpLog();
    gw::init_config();
    gw::open_cout_log();
    gw::fini_env();
  }

  static void SetProperty(const char* name, int value) {
    ASSERT_EQ(0, gw::set_int_property_value(name, value)) << name;
  }

  // Starts the simulator; the test fails when it does not come up.
  void StartSim(std::vector<std::string> args) {
    sim_ = std::make_unique<SimServer>(std::move(args));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }
  int data_port(std::size_t i = 0) const { return sim_->data_ports().at(i); }

  // A port of 127.0.0.1 that nothing listens on (bound once, then released).
  static int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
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
  int LoginDirect(std::size_t index = 0) {
    EXPECT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port(index)));
    return client_->Login("alice", "secret");
  }

  // Discovery login over TLS with verification on (the test CA).
  int LoginDiscovery() {
    EXPECT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
    return client_->LoginByServiceDiscovery("127.0.0.1", sim_->discovery_port(), "alice", "secret",
                                            false);
  }

  std::string Control(const std::string& json) {
    const std::string reply = sim_->Control(json);
    EXPECT_TRUE(ReplyOk(reply)) << json << " -> " << reply;
    return reply;
  }
  // Merges a patch into the simulator's scenario.
  void Scenario(const std::string& patch) { Control(R"({"cmd":"set","scenario":)" + patch + "}"); }

  // Frames of one type the servers received, each as its JSON object text.
  std::vector<std::string> Frames(const std::string& type, long long since = 0) {
    const std::string reply = sim_->Control(R"({"cmd":"received","type":")" + type +
                                            R"(","since":)" + std::to_string(since) + "}");
    return JsonElements(JsonMember(reply, "frames"));
  }
  static long long InteractionId(const std::string& frame) {
    return JsonInt(JsonMember(frame, "body"), "interactionId");
  }
  static std::string Raw(const std::string& frame) { return JsonString(frame, "raw_b64"); }
  long long NextReceivedSeq() {
    return JsonInt(sim_->Control(R"({"cmd":"received","type":"none"})"), "next");
  }
  // Waits inside the simulator for `count` received frames of `type` (since `since`).
  bool WaitFrames(const std::string& type, int count, long long since = 0, double timeout = 10) {
    return sim_->Wait(R"("log":"received","type":")" + type + R"(","count":)" +
                          std::to_string(count) + R"(,"since":)" + std::to_string(since),
                      timeout);
  }
  bool WaitLoggedIn(int count) {
    return sim_->Wait(R"("log":"events","event":"logged_in","count":)" + std::to_string(count));
  }

  bool LogContains(const std::string& needle) const { return log_.contains(needle); }
  // Library log lines that contain `needle`.
  int CountLog(const std::string& needle) const {
    int n = 0;
    for (const std::string& line : log_.lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Waits (polling, bounded) until `count` library log lines contain `needle`.
  bool WaitLog(const std::string& needle, int count = 1, milliseconds timeout = kWait) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (CountLog(needle) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  // A by-id subscription part for `ids`, one kind each.
  static md::SubscribeByID ById(const std::vector<std::string>& ids,
                                md::EMarketDataType kind = md::MD_TICK) {
    md::SubscribeByID part;
    for (const std::string& id : ids) {
      md::SubscribeByIDDetail* detail = part.add_subscribebyiddetails();
      detail->set_tazqsecurityid(id);
      detail->add_marketdatatypes(kind);
    }
    return part;
  }

  // A stock record spec of the simulator.
  static std::string StockRecord(const std::string& id, int channel = 0) {
    std::string spec = R"({"marketDataType":"MD_TICK","mdStock":{"TAZQSecurityID":")" + id + "\"}";
    if (channel > 0) spec += R"(,"MessageChannelNumber":)" + std::to_string(channel);
    return spec + "}";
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
};

}  // namespace wyq_test

#endif  // WYQ_GATEWAY_TESTS_CLIENT_TEST_SUPPORT_H
