// Client lifecycle against the simulated servers: create, log in, subscribe, receive, close,
// delete, over and over (run under ASan and TSan); a closed client logging in again; Close
// from handler callbacks; deletion while a login runs on another thread.
#include <future>

#include "client_test_support.h"

namespace wyq_test {
namespace {

using ClientLifecycleTest = ClientTest;

TEST_F(ClientLifecycleTest, CreateLoginSubscribeReceiveCloseDeleteRepeated) {
  StartSim({});
  const std::string records = "[" + StockRecord("600000.SH") + "," + StockRecord("000001.SZ") +
                              "," + StockRecord("600000.SH") + "]";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    handler_.Reset();
    gw::WyqGatewayClient& client = NewClient(true);
    ASSERT_EQ(0, LoginDiscovery());
    ASSERT_TRUE(WaitLoggedIn(round));
    md::SubscribeByID by_id = ById({"600000.SH", "000001.SZ"});
    ASSERT_EQ(0, client.SubscribeByID(md::ADD, &by_id));
    Control(R"({"cmd":"push","records":)" + records + "}");
    Control(R"({"cmd":"push","form":"single","records":)" + records + "}");
    ASSERT_TRUE(handler_.WaitFor("market_data", 6));
    client.Close();
    // Each client sends its own subscription once; nothing carries over between clients.
    EXPECT_EQ(static_cast<std::size_t>(round), Frames("MD_SUBSCRIBE_REQUEST").size());
    client_.reset();  // deletion after Close
  }
}

TEST_F(ClientLifecycleTest, ClosedClientLogsInAgainAndReceives) {
  StartSim({});
  gw::WyqGatewayClient& client = NewClient();
  ASSERT_EQ(0, LoginDirect());
  md::SubscribeByID by_id = ById({"600000.SH"});
  ASSERT_EQ(0, client.SubscribeByID(md::ADD, &by_id));
  client.Close();
  const long long since = NextReceivedSeq();
  // The data-server list is kept: a direct login works again, re-sending the subscription.
  ASSERT_EQ(0, client.Login("alice", "secret"));
  ASSERT_TRUE(WaitFrames("MD_SUBSCRIBE_REQUEST", 1, since));
  EXPECT_EQ(3u, client.handle_pool_thread_count());
  Control(R"({"cmd":"push","records":[)" + StockRecord("600000.SH") + "]}");
  ASSERT_TRUE(handler_.WaitFor("market_data", 1));
}

TEST_F(ClientLifecycleTest, CloseFromHandlerCallbacksDoesNotDeadlock) {
  StartSim({});
  struct Case {
    const char* name;
    const char* callback;
    std::function<void()> trigger;
  };
  const std::vector<Case> cases = {
      {"from OnMarketData (handle thread)", "market_data",
       [&] { Control(R"({"cmd":"push","records":[)" + StockRecord("600000.SH") + "]}"); }},
      {"from OnLoginSuccess of a re-login (heartbeat thread)", "login_success",
       [&] { Control(R"({"cmd":"drop","how":"reset"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.Reset();
    gw::WyqGatewayClient& client = NewClient();
    ASSERT_EQ(0, LoginDirect());
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    handler_.OnNext(c.callback, [&] {
      client.Close();
      closed.set_value();
    });
    c.trigger();
    ASSERT_EQ(std::future_status::ready, done.wait_for(kWait)) << "Close did not return";
    client_.reset();
  }
}

TEST_F(ClientLifecycleTest, DeletionWaitsForALoginRunningOnAnotherThread) {
  StartSim({"--login-mode", "silent"});
  SetProperty("login_try_count", 3);
  gw::WyqGatewayClient& client = NewClient();
  client.AddServerInfo("127.0.0.1", data_port());
  std::future<int> login = std::async(std::launch::async, [&] { return client.Login("a", "b"); });
  ASSERT_TRUE(WaitFrames("LOGIN_REQUEST", 1));
  const auto start = std::chrono::steady_clock::now();
  client_.reset();  // Close makes the running login stop at its next step
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
  ASSERT_EQ(std::future_status::ready, login.wait_for(seconds(1)));
  EXPECT_NE(0, login.get());
  EXPECT_LE(Frames("LOGIN_REQUEST").size(), 2u) << "no further try after the deletion";
}

}  // namespace
}  // namespace wyq_test
