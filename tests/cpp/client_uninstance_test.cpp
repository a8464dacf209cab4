// ClientFactory::Uninstance called from inside the handler's callbacks: on a handle thread, on
// the thread that logs in and on the heartbeat thread of a re-login. Real sockets against the
// simulated data server; run under ASan, which reports any use of the deleted client.
#include <future>

#include "client_test_support.h"
#include "wyq_client_factory.h"

namespace wyq_test {
namespace {

using ClientUninstanceTest = ClientTest;

// Runs `work` on a thread of its own; false when it did not return within `timeout` (the
// thread is then left behind, so that the test still ends).
bool RunsWithin(std::function<void()> work, milliseconds timeout) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread thread([work = std::move(work), done] {
    work();
    done->set_value();
  });
  if (finished.wait_for(timeout) != std::future_status::ready) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

// Bug: from OnMarketData the deletion freed the handle thread's state and the record recycler
// it used once the callback returned (heap use after free); from OnLoginSuccess on the thread
// that logs in it waited for ever for that very login to end.
TEST_F(ClientUninstanceTest, UninstanceFromACallbackDeletesTheClientOnceTheCallbackReturns) {
  StartSim();
  struct Case {
    const char* name;
    const char* callback;
    bool login_first;
    std::function<void()> trigger;
  };
  const std::vector<Case> cases = {
      {"OnMarketData on a handle thread", "market_data", true,
       [&] { Control(R"({"cmd":"push","records":[)" + StockRecord("600000.SH") + "]}"); }},
      {"OnReconnect on the heartbeat thread", "reconnect", true,
       [&] { Control(R"({"cmd":"drop","how":"reset"})"); }},
      {"OnLoginSuccess on the thread that logs in", "login_success", false, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.Reset();
    gw::WyqGatewayClient* client = gw::ClientFactory::Instance()->CreateClient(false, "");
    ASSERT_NE(nullptr, client);
    client->RegistHandle(&handler_);
    ASSERT_EQ(0, client->AddServerInfo("127.0.0.1", data_port()));
    std::promise<void> uninstanced;
    std::future<void> hook_ran = uninstanced.get_future();
    handler_.OnNext(c.callback, [&] {
      gw::ClientFactory::Uninstance();
      uninstanced.set_value();
    });
    if (c.login_first) {
      ASSERT_EQ(0, client->Login("alice", "secret"));
      c.trigger();
    } else {
      // The login returns (the client is deleted right after it): it must not hang.
      ASSERT_TRUE(RunsWithin([client] { client->Login("alice", "secret"); }, kWait))
          << "the login hung";
    }
    ASSERT_EQ(std::future_status::ready, hook_ran.wait_for(kWait));
    // From here on the client is the deleting thread's; Uninstance outside every callback
    // returns once that deletion is complete.
    EXPECT_TRUE(RunsWithin([] { gw::ClientFactory::Uninstance(); }, kWait));
    EXPECT_TRUE(
        LogContains("Uninstance from a callback: the client is deleted once the callback "
                    "returns"));
  }
}

}  // namespace
}  // namespace wyq_test
