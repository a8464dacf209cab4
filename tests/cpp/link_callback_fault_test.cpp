// Session callbacks that throw: an exception from OnLoginSuccess, OnLoginFailed, OnReconnect or
// OnNoConnections is caught and logged by the session, on the application's thread (it never
// escapes a login call) and on the heartbeat thread (the process goes on, the link recovers).
// Against the simulated data server.
#include <atomic>
#include <stdexcept>
#include <string>

#include "link_test_support.h"

namespace wyq_link_test {
namespace {

// Records like LinkHandler, then throws from the callbacks armed by the test (a standard
// exception, or an int for the "anything else" case).
class ThrowingHandler : public LinkHandler {
 public:
  std::atomic<bool> throw_login_success{false};
  std::atomic<bool> throw_login_failed{false};
  std::atomic<bool> throw_reconnect{false};
  std::atomic<bool> throw_no_connections{false};
  std::atomic<bool> throw_non_standard{false};

  void OnLoginSuccess() override {
    LinkHandler::OnLoginSuccess();
    if (throw_login_success.load()) Throw("OnLoginSuccess");
  }
  void OnLoginFailed(int code, const std::string& text) override {
    LinkHandler::OnLoginFailed(code, text);
    if (throw_login_failed.load()) Throw("OnLoginFailed");
  }
  void OnReconnect() override {
    LinkHandler::OnReconnect();
    if (throw_reconnect.load()) Throw("OnReconnect");
  }
  void OnNoConnections() override {
    LinkHandler::OnNoConnections();
    if (throw_no_connections.load()) Throw("OnNoConnections");
  }

 private:
  void Throw(const std::string& where) {
    if (throw_non_standard.load()) throw 42;
    throw std::runtime_error("test handler fails in " + where);
  }
};

class LinkCallbackFaultTest : public LinkTest {
 protected:
  gw::WyqGatewayClient& NewThrowingClient() {
    NewClient();
    client_->RegistHandle(&thrower_);
    return *client_;
  }
  void PushTick() {
    Control(R"({"cmd":"push","form":"single","records":[{"marketDataType":"MD_TICK",)"
            R"("mdStock":{"TAZQSecurityID":"600000.SH"}}]})");
  }

  ThrowingHandler thrower_;
};

// On the application's thread: the login call returns its code instead of throwing.
TEST_F(LinkCallbackFaultTest, ThrowingLoginCallbackDoesNotEscapeTheLogin) {
  struct Case {
    const char* name;
    std::atomic<bool> ThrowingHandler::*arm;
    bool non_standard;
    bool by_token;  // a token login reports local failures too
    std::vector<std::string> sim_args;
    int want;
    const char* logged;
  };
  // clang-format off
  const Case cases[] = {
      {"OnLoginSuccess", &ThrowingHandler::throw_login_success, false, false,
       {"--no-discovery"}, 0,
       "handler callback OnLoginSuccess threw: test handler fails in OnLoginSuccess"},
      {"OnLoginSuccess, not a standard exception", &ThrowingHandler::throw_login_success, true,
       false, {"--no-discovery"}, 0, "handler callback OnLoginSuccess threw"},
      {"OnLoginFailed after a refusal", &ThrowingHandler::throw_login_failed, false, false,
       {"--no-discovery", "--user", "alice:other-pw"}, gw::SERVER_REJECT_LOGIN,
       "handler callback OnLoginFailed threw: test handler fails in OnLoginFailed"},
      {"OnLoginFailed after a local failure", &ThrowingHandler::throw_login_failed, false, true,
       {"--no-discovery", "--scenario", R"({"connect":{"mode":"refuse"}})"},
       gw::LOGIN_ALL_SERVERS_FAILED, "handler callback OnLoginFailed threw"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    StartSim(c.sim_args);
    NewThrowingClient();
    thrower_.Clear();
    thrower_.throw_non_standard.store(c.non_standard);
    (thrower_.*c.arm).store(true);
    int result = 1;
    if (c.by_token) {
      ASSERT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port()));
      EXPECT_NO_THROW(result = client_->LoginByToken("alice", "tok"));
    } else {
      EXPECT_NO_THROW(result = LoginDirect());
    }
    EXPECT_EQ(c.want, result);
    EXPECT_TRUE(LogContains(c.logged));
    (thrower_.*c.arm).store(false);
    client_.reset();
    sim_.reset();
  }
}

// On the heartbeat thread: every callback of a re-login may throw; the thread goes on, the
// link comes back and delivers data again.
TEST_F(LinkCallbackFaultTest, ThrowingReloginCallbacksKeepTheHeartbeatThreadAlive) {
  StartSim({"--no-discovery"});
  NewThrowingClient();
  ASSERT_EQ(0, LoginDirect());
  thrower_.throw_login_success.store(true);
  thrower_.throw_login_failed.store(true);
  thrower_.throw_reconnect.store(true);
  thrower_.throw_no_connections.store(true);

  // A failing round: OnLoginFailed and OnNoConnections throw.
  Scenario(R"({"login":{"mode":"refuse"}})");
  Control(R"({"cmd":"drop","how":"close"})");
  ASSERT_TRUE(thrower_.WaitFor("no_connections", 2));
  EXPECT_TRUE(WaitLog("handler callback OnLoginFailed threw"));
  EXPECT_TRUE(WaitLog("handler callback OnNoConnections threw"));

  // A successful round: OnLoginSuccess and OnReconnect throw.
  Scenario(R"({"login":{"mode":"accept"}})");
  ASSERT_TRUE(thrower_.WaitFor("reconnect", 1));
  EXPECT_TRUE(WaitLog("handler callback OnLoginSuccess threw"));
  EXPECT_TRUE(WaitLog("handler callback OnReconnect threw"));
  PushTick();
  EXPECT_TRUE(thrower_.WaitFor("market_data", 1));

  // Heartbeats still go out after all that.
  const std::size_t beats = Frames("HEARTBEAT_REQUEST").size();
  EXPECT_TRUE(WaitFrames("HEARTBEAT_REQUEST", static_cast<int>(beats) + 1));
}

}  // namespace
}  // namespace wyq_link_test
