// The live link against the simulated data server: heartbeats at the configured period, the
// server time-out, dropped connections, frames cut at any point and out-of-range lengths; each
// fault leads to an automatic re-login on the heartbeat thread with the right callbacks and
// pauses. Also what a re-login logs in with, and Close during or from inside a re-login.
#include <future>
#include <thread>

#include "link_test_support.h"

namespace wyq_link_test {
namespace {

using wyq_test::JsonInt;
using wyq_test::JsonMember;
using wyq_test::JsonString;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class LinkHeartbeatTest : public LinkTest {
 protected:
  // Simulator with one data server and a client logged in directly by password.
  void LoggedIn(std::vector<std::string> args = {"--no-discovery"}) {
    StartSim(std::move(args));
    NewClient();
    ASSERT_EQ(0, LoginDirect());
    ASSERT_EQ(1u, handler_.Count("login_success"));
  }

  // Waits for the re-login that follows a fault: OnReconnect on a library thread, which also
  // ran the second OnLoginSuccess; the message thread reads again afterwards.
  void ExpectRelogin() {
    ASSERT_TRUE(handler_.WaitFor("reconnect", 1)) << "no re-login";
    const auto reconnects = handler_.Of("reconnect");
    const auto successes = handler_.Of("login_success");
    ASSERT_EQ(2u, successes.size());
    EXPECT_NE(std::this_thread::get_id(), reconnects[0].thread);
    EXPECT_EQ(reconnects[0].thread, successes[1].thread);  // the heartbeat thread
    EXPECT_EQ(0u, handler_.Count("no_connections"));
    EXPECT_TRUE(WaitEvents("logged_in", 2));
    Control(R"({"cmd":"push","form":"single","records":[{"marketDataType":"MD_TICK",)"
            R"("mdStock":{"TAZQSecurityID":"600000.SH"}}]})");
    EXPECT_TRUE(handler_.WaitFor("market_data", 1));
  }
};

TEST_F(LinkHeartbeatTest, HeartbeatsGoOutAtTheConfiguredPeriod) {
  struct Case {
    const char* name;
    int interval;
    double min_gap;
    double max_gap;
  };
  // A heartbeat goes out once the whole seconds advanced by more than the interval.
  const Case cases[] = {{"interval 1: every 2 s", 1, 1.0, 3.0},
                        {"interval 0: every second", 0, 0.05, 2.0},
                        {"negative interval: as 0, not every pass", -1, 0.5, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetProperty("heartbeat_sleep_time", c.interval);
    handler_.Clear();
    LoggedIn();
    ASSERT_TRUE(WaitFrames("HEARTBEAT_REQUEST", 4, 15));
    const auto beats = Frames("HEARTBEAT_REQUEST");
    for (std::size_t i = 1; i < 4; ++i) {
      const double gap = FrameTime(beats[i]) - FrameTime(beats[i - 1]);
      EXPECT_GE(gap, c.min_gap);
      EXPECT_LE(gap, c.max_gap);
    }
    const std::string header = JsonMember(beats[0], "header");
    EXPECT_EQ(1001, JsonInt(header, "messageClassification"));
    EXPECT_EQ(JsonInt(header, "sendingTime"),
              JsonInt(JsonMember(beats[0], "body"), "interactionId"));
    client_.reset();
    sim_.reset();
  }
}

TEST_F(LinkHeartbeatTest, ServerSilencePastTheTimeOutLeadsToARelogin) {
  SetProperty("server_heartbeat_timeout", 2);
  LoggedIn();
  Scenario(R"({"heartbeat":{"reply":false}})");  // nothing arrives any more
  EXPECT_TRUE(WaitLog("server heartbeat timeout!!! try to close stream!!!"));
  Scenario(R"({"heartbeat":{"interval":0.5}})");  // the new link gets server heartbeats
  ExpectRelogin();
}

TEST_F(LinkHeartbeatTest, AnyFrameFromTheServerKeepsTheLinkAlive) {
  SetProperty("server_heartbeat_timeout", 2);
  LoggedIn({"--no-discovery", "--heartbeat-interval", "0.5"});
  Scenario(R"({"heartbeat":{"reply":false}})");  // only the server's own heartbeats arrive
  std::this_thread::sleep_for(seconds(5));
  EXPECT_FALSE(LogContains("server heartbeat timeout"));
  EXPECT_EQ(0u, handler_.Count("reconnect"));
  EXPECT_EQ(1u, Frames("LOGIN_REQUEST").size());
}

TEST_F(LinkHeartbeatTest, DroppedConnectionLeadsToARelogin) {
  for (const char* how : {"close", "reset", "shutdown_write"}) {
    SCOPED_TRACE(how);
    handler_.Clear();
    LoggedIn();
    Control(std::string(R"({"cmd":"drop","how":")") + how + R"("})");
    ExpectRelogin();
    client_.reset();
    sim_.reset();
  }
}

// A frame cut at any point (inside the 8-byte prefix, right after it, inside the header,
// one byte short) stalls the stream mid-frame: it is dropped and the session logs in again
// instead of reading the next frame from the middle of this one.
TEST_F(LinkHeartbeatTest, FrameCutAtAnyPointLeadsToARelogin) {
  const std::string record =
      R"({"record":{"marketDataType":"MD_TICK","mdStock":{"TAZQSecurityID":"600000.SH"}}})";
  for (int at : {3, 6, 8, 20, 58}) {  // the frame has 59 bytes
    SCOPED_TRACE("cut after " + std::to_string(at) + " bytes");
    handler_.Clear();
    log_.clear();
    LoggedIn();
    // No heartbeat replies: nothing else arrives behind the cut frame.
    Scenario(R"({"heartbeat":{"reply":false}})");
    Control(R"({"cmd":"inject","fault":"cut","then":"none","at":)" + std::to_string(at) +
            R"(,"frame":)" + record + "}");
    ExpectRelogin();
    if (at < 8) {
      EXPECT_TRUE(LogContains("stream recv package total time out, recv[" + std::to_string(at) +
                              "] total[8]"));
    } else if (at == 8) {
      EXPECT_TRUE(LogContains("frame of 59 bytes cut after its first 8 bytes"));
    } else {
      EXPECT_TRUE(LogContains("stream recv package total time out, recv[" + std::to_string(at - 8) +
                              "] total[51]"));
    }
    EXPECT_EQ(1u, handler_.Count("market_data"));  // only the record pushed after re-login
    client_.reset();
    sim_.reset();
  }
}

TEST_F(LinkHeartbeatTest, OutOfRangeLengthLeadsToARelogin) {
  for (long long length : {0LL, 23LL, -1LL, 33554433LL}) {
    SCOPED_TRACE("total length " + std::to_string(length));
    handler_.Clear();
    log_.clear();
    LoggedIn();
    Control(R"({"cmd":"inject","fault":"total_length","value":)" + std::to_string(length) + "}");
    ExpectRelogin();
    EXPECT_TRUE(LogContains("invalid len size[" + std::to_string(static_cast<int>(length)) +
                            "] > max[33554432]"));
    client_.reset();
    sim_.reset();
  }
}

// Failed re-logins in a row pause 1, 1, 1, then 3 seconds; each failure reaches the handler.
TEST_F(LinkHeartbeatTest, FailedReloginsPauseLongerFromTheFourthOn) {
  LoggedIn();
  Scenario(R"({"login":{"mode":"refuse"}})");
  Control(R"({"cmd":"drop","how":"close"})");
  ASSERT_TRUE(handler_.WaitFor("no_connections", 5, seconds(40)));
  const auto rounds = handler_.Of("no_connections");
  std::vector<double> gaps;
  for (std::size_t i = 1; i < rounds.size(); ++i)
    gaps.push_back(Seconds(rounds[i].at - rounds[i - 1].at));
  // Each round is the login step's 1-second reconnect pause plus the pause after the failure.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(gaps[i], 1.9) << i;
    EXPECT_LT(gaps[i], 3.5) << i;
  }
  EXPECT_GE(gaps[3], gaps[0] + 1.5);
  for (const LinkEvent& e : rounds) EXPECT_NE(std::this_thread::get_id(), e.thread);
  const auto failures = handler_.Of("login_failed");
  ASSERT_GE(failures.size(), 5u);
  EXPECT_EQ(1001, failures[0].code);
  EXPECT_EQ(rounds[0].thread, failures[0].thread);

  Scenario(R"({"login":{"mode":"accept"}})");
  EXPECT_TRUE(handler_.WaitFor("reconnect", 1, seconds(20)));
}

// After a direct login by password every re-login logs in with the password again (there is
// no token to use), so it can succeed.
TEST_F(LinkHeartbeatTest, ReloginAfterAPasswordLoginUsesThePassword) {
  LoggedIn({"--no-discovery", "--user", "alice:secret-pw"});
  Control(R"({"cmd":"drop","how":"reset"})");
  ExpectRelogin();
  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(2u, logins.size());
  EXPECT_EQ("password", JsonString(Note(logins[1]), "credential"));
  EXPECT_EQ("secret-pw", JsonString(Note(logins[1]), "password"));
  EXPECT_EQ(3, JsonInt(Note(logins[1]), "login_type"));
}

TEST_F(LinkHeartbeatTest, ReloginAfterATokenLoginUsesTheToken) {
  StartSim({"--no-discovery", "--token", "tok-9"});
  NewClient();
  ASSERT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port()));
  ASSERT_EQ(0, client_->LoginByToken("alice", "tok-9"));
  Control(R"({"cmd":"drop","how":"close"})");
  ExpectRelogin();
  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(2u, logins.size());
  EXPECT_EQ("tok-9", JsonString(Note(logins[1]), "token"));
}

// A refused token makes no further token tries; a client that logged in through discovery
// then logs in through the primary discovery server, and when that fails, through a backup.
TEST_F(LinkHeartbeatTest, RefusedTokenReloginFallsBackToDiscoveryAndItsBackups) {
  StartSim({});
  SetProperty("login_try_count", 3);
  NewClient(true);
  ASSERT_EQ(0, LoginDiscoveryThroughBackup(ClosedPort()));
  handler_.Clear();
  Scenario(R"({"login":{"script":["refuse"]}})");  // the next data login only
  Control(R"({"cmd":"drop","how":"close"})");
  ASSERT_TRUE(handler_.WaitFor("reconnect", 1));
  EXPECT_TRUE(LogContains("relogin from token failed ...try to login by service discovery"));
  EXPECT_TRUE(
      LogContains("relogin from origin service discovery failed ...try to login by "
                  "service discovery backup list"));
  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(5u, logins.size());  // discovery, data; then data (refused), discovery, data
  EXPECT_EQ("data0", JsonString(logins[2], "server"));
  EXPECT_EQ("discovery", JsonString(logins[3], "server"));
  EXPECT_EQ(1, JsonInt(Note(logins[3]), "login_type"));
  EXPECT_EQ("secret-pw", JsonString(Note(logins[3]), "password"));
  EXPECT_EQ("data0", JsonString(logins[4], "server"));
  // Told: the refusal, the dead primary, then the reconnect.
  const auto failed = handler_.Of("login_failed");
  ASSERT_EQ(2u, failed.size());
  EXPECT_EQ(1001, failed[0].code);
  EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, failed[1].code);
  EXPECT_EQ(0u, handler_.Count("no_connections"));
}

TEST_F(LinkHeartbeatTest, LoginTryCountZeroMakesOneTry) {
  LoggedIn();
  SetProperty("login_try_count", 0);
  SetProperty("recv_wait_timeout", 1);
  Scenario(R"({"login":{"mode":"silent"}})");
  Control(R"({"cmd":"drop","how":"close"})");
  ASSERT_TRUE(handler_.WaitFor("no_connections", 1));
  EXPECT_EQ(2u, Frames("LOGIN_REQUEST").size());  // the first login, then one try
  EXPECT_EQ(0u, handler_.Count("reconnect"));
}

TEST_F(LinkHeartbeatTest, CloseFromAReloginCallbackOnTheHeartbeatThread) {
  for (const char* callback : {"reconnect", "no_connections"}) {
    SCOPED_TRACE(callback);
    handler_.Clear();
    LoggedIn();
    if (std::string(callback) == "no_connections") Scenario(R"({"login":{"mode":"refuse"}})");
    std::promise<void> closed;
    handler_.OnNext(callback, [&] {
      client_->Close();
      closed.set_value();
    });
    Control(R"({"cmd":"drop","how":"close"})");
    auto done = closed.get_future();
    ASSERT_EQ(std::future_status::ready, done.wait_for(kWait));
    const auto start = Clock::now();
    client_.reset();  // joins the heartbeat thread that ran the Close
    EXPECT_LT(Clock::now() - start, seconds(10));
    sim_.reset();
  }
}

TEST_F(LinkHeartbeatTest, CloseDuringAReloginEndsItWithoutFurtherCallbacks) {
  LoggedIn();
  SetProperty("recv_wait_timeout", 20);
  Scenario(R"({"login":{"mode":"silent"}})");
  Control(R"({"cmd":"drop","how":"close"})");
  ASSERT_TRUE(WaitFrames("LOGIN_REQUEST", 2));  // the re-login waits for its reply
  const auto start = Clock::now();
  client_->Close();
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_FALSE(session().heartbeat_thread_start());
  EXPECT_EQ(0u, handler_.Count("no_connections"));
  EXPECT_EQ(0u, handler_.Count("reconnect"));
}

}  // namespace
}  // namespace wyq_link_test
