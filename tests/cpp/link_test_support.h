// Shared pieces of the link tests (connection, session, heartbeat, re-login): the environment
// with short time-outs, a log sink that keeps every line, a handler that records the session's
// callbacks with their threads, the simulated server and a client. Test threads and library
// threads (the handler is called on the logging-in thread and on the heartbeat thread).
#ifndef WYQ_GATEWAY_TESTS_LINK_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_LINK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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
#include "log_define.h"
#include "message_handle.h"
#include "net_wrapper.h"
#include "ssl_context.h"
#include "support/sim_server.h"
#include "wyq_gateway_client.h"

namespace wyq_link_test {

namespace gw = ::com::tazq::wyq::gateway;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using wyq_test::CaptureSink;
using wyq_test::SimServer;

// Longest wait of any single expectation.
constexpr seconds kWait(20);

// One session callback as the handler saw it.
struct LinkEvent {
  std::string kind;  // "login_success", "login_failed", "reconnect", "no_connections"
  std::thread::id thread;
  int code = 0;
  std::string text;
  Clock::time_point at;
};

// Records OnLoginSuccess, OnLoginFailed, OnReconnect and OnNoConnections. Thread-safe; a hook
// may run inside the next callback of a kind, on the callback's thread, outside the lock.
class LinkHandler : public gw::MessageHandle {
 public:
  void OnMarketData(const ::com::tazq::wyq::nembrix::model::MarketData& data) override {
    (void)data;
    Add("market_data");
  }
  void OnLoginSuccess() override { Add("login_success"); }
  void OnLoginFailed(int code, const std::string& text) override {
    Add("login_failed", code, text);
  }
  void OnNoConnections() override { Add("no_connections"); }
  void OnReconnect() override { Add("reconnect"); }

  std::vector<LinkEvent> Of(const std::string& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LinkEvent> out;
    for (const LinkEvent& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::size_t Count(const std::string& kind) const { return Of(kind).size(); }
  bool WaitFor(const std::string& kind, std::size_t count, milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const LinkEvent& e : events_) n += e.kind == kind ? 1 : 0;
      return n >= count;
    });
  }
  void OnNext(const std::string& kind, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.emplace_back(kind, std::move(hook));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void Add(const std::string& kind, int code = 0, const std::string& text = "") {
    LinkEvent event;
    event.kind = kind;
    event.thread = std::this_thread::get_id();
    event.code = code;
    event.text = text;
    event.at = Clock::now();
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
  std::vector<LinkEvent> events_;
  std::vector<std::pair<std::string, std::function<void()>>> hooks_;
};

// Environment with time-outs shrunk to seconds, a capturing sink, the simulator, one client.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw::init_env();
    gw::close_cout_log();
    gw::set_global_log(&log_);
    gw::set_tls_verify_peer(true);
    SetProperty("connect_wait_time", 2);
    SetProperty("send_wait_timeout", 2);
    SetProperty("recv_wait_timeout", 2);
    SetProperty("recv_n_timeout", 1);
    SetProperty("discovery_server_wait_timeout", 2);
    SetProperty("heartbeat_sleep_time", 1);
    SetProperty("server_heartbeat_timeout", 30);
    SetProperty("subscribe_response_message_wait_time", 2);
    SetProperty("login_try_count", 1);
    SetProperty("login_discovery_try_count", 1);
    SetProperty("thread_pool_init_size", 1);
  }

  void TearDown() override {
    client_.reset();
    sim_.reset();
    gw::set_global_log(nullptr);
    if (HasFailure()) DumpLog();
    gw::set_tls_verify_peer(true);
    gw::init_config();
    gw::open_cout_log();
  }

  static void SetProperty(const char* name, int value) {
    ASSERT_EQ(0, gw::set_int_property_value(name, value)) << name;
  }

  void StartSim(std::vector<std::string> args = {}) {
    sim_ = std::make_unique<SimServer>(std::move(args));
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }
  int data_port(std::size_t i = 0) const { return sim_->data_ports().at(i); }

  gw::WyqGatewayClient& NewClient(bool use_ssl = false) {
    client_ = std::make_unique<gw::WyqGatewayClient>(use_ssl);
    client_->RegistHandle(&handler_);
    return *client_;
  }
  gw::NetWrapper& session() { return *client_->net_wrapper(); }

  // Direct login by password on data server `index`.
  int LoginDirect(std::size_t index = 0, const std::string& password = "secret-pw") {
    EXPECT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port(index)));
    return client_->Login("alice", password);
  }
  // Discovery login over TLS with verification on (the test CA of the simulator).
  int LoginDiscovery(const std::string& host = "127.0.0.1") {
    EXPECT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
    return client_->LoginByServiceDiscovery(host, sim_->discovery_port(), "alice", "secret-pw",
                                            false);
  }

  std::string Control(const std::string& json) {
    const std::string reply = sim_->Control(json);
    EXPECT_TRUE(wyq_test::ReplyOk(reply)) << json << " -> " << reply;
    return reply;
  }
  void Scenario(const std::string& patch) { Control(R"({"cmd":"set","scenario":)" + patch + "}"); }

  // Frames of `type` received by the servers (each a JSON object text).
  std::vector<std::string> Frames(const std::string& type, long long since = 0) {
    const std::string reply = sim_->Control(R"({"cmd":"received","raw":false,"type":")" + type +
                                            R"(","since":)" + std::to_string(since) + "}");
    return wyq_test::JsonElements(wyq_test::JsonMember(reply, "frames"));
  }
  bool WaitFrames(const std::string& type, int count, double timeout = 20) {
    return sim_->Wait(
        R"("log":"received","type":")" + type + R"(","count":)" + std::to_string(count), timeout);
  }
  bool WaitEvents(const std::string& event, int count, double timeout = 20) {
    return sim_->Wait(
        R"("log":"events","event":")" + event + R"(","count":)" + std::to_string(count), timeout);
  }
  // The "note" of a received login request: user, credential kind, password or token.
  static std::string Note(const std::string& frame) { return wyq_test::JsonMember(frame, "note"); }

  bool LogContains(const std::string& needle) const { return log_.contains(needle); }
  // Waits until a log line contains `needle`.
  bool WaitLog(const std::string& needle, milliseconds timeout = kWait) const {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (log_.contains(needle)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return log_.contains(needle);
  }

  void DumpLog() const {
    const std::vector<std::string> lines = log_.lines();
    const std::size_t first = lines.size() > 200 ? lines.size() - 200 : 0;
    std::cerr << "---- last library log lines ----\n";
    for (std::size_t i = first; i < lines.size(); ++i) std::cerr << lines[i];
  }

  CaptureSink log_;
  LinkHandler handler_;
  std::unique_ptr<SimServer> sim_;
  std::unique_ptr<gw::WyqGatewayClient> client_;  // destroyed before the simulator
};

}  // namespace wyq_link_test

#endif  // WYQ_GATEWAY_TESTS_LINK_TEST_SUPPORT_H
