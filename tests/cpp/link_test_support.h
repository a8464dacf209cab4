// Shared pieces of the link tests (connection, session, heartbeat, re-login): the environment
// with short time-outs, a log sink that keeps every line, a handler that records the session's
// callbacks with their threads, the simulated server and a client. Test threads and library
// threads (the handler is called on the logging-in thread and on the heartbeat thread).
#ifndef WYQ_GATEWAY_TESTS_LINK_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_LINK_TEST_SUPPORT_H

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/net_wrapper.h"
#include "sim_client_test_support.h"

namespace wyq_link_test {

namespace gw = ::com::tazq::wyq::gateway;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using wyq_test::CaptureSink;
using wyq_test::SimServer;

// Longest wait of any single expectation.
constexpr seconds kWait(20);

// One callback as the handler saw it ("login_success", "login_failed", "reconnect",
// "no_connections", "market_data", ...), with its thread and time.
using LinkEvent = wyq_test::Event;
// Records every callback. Thread-safe; a hook may run inside the next callback of a kind, on
// the callback's thread, outside the lock.
using LinkHandler = wyq_test::RecordingHandler;

// Environment with time-outs shrunk to seconds, a capturing sink, the simulator, one client.
class LinkTest : public wyq_test::SimClientTest {
 protected:
  LinkTest() : SimClientTest({"secret-pw", kWait, false}) {}

  void SetUp() override {
    SetUpEnvironment({{"connect_wait_time", 2},
                      {"send_wait_timeout", 2},
                      {"recv_wait_timeout", 2},
                      {"recv_n_timeout", 1},
                      {"discovery_server_wait_timeout", 2},
                      {"heartbeat_sleep_time", 1},
                      {"server_heartbeat_timeout", 30},
                      {"subscribe_response_message_wait_time", 2},
                      {"login_try_count", 1},
                      {"login_discovery_try_count", 1},
                      {"thread_pool_init_size", 1}});
  }

  gw::NetWrapper& session() { return *client_->net_wrapper(); }

  // Discovery login over verified TLS whose primary server is `dead_port` (where nothing
  // listens) and whose one backup is the simulator's discovery server.
  int LoginDiscoveryThroughBackup(int dead_port) {
    EXPECT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
    return client_->LoginByServiceDiscovery(
        "127.0.0.1", dead_port, "alice", "secret-pw", false,
        {"127.0.0.1:" + std::to_string(sim_->discovery_port())});
  }

  // Waits inside the simulator for `count` received frames of `type`.
  bool WaitFrames(const std::string& type, int count, double timeout = 20) {
    return SimClientTest::WaitFrames(type, count, 0, timeout);
  }
  // The "note" of a received login request: user, credential kind, password or token.
  static std::string Note(const std::string& frame) { return wyq_test::JsonMember(frame, "note"); }
  // Time stamp (seconds) of a received frame.
  static double FrameTime(const std::string& frame) {
    return std::atof(wyq_test::JsonMember(frame, "time").c_str());
  }
};

}  // namespace wyq_link_test

#endif  // WYQ_GATEWAY_TESTS_LINK_TEST_SUPPORT_H
