// ClientFactory::Uninstance called from inside the handler's callbacks: on a handle thread, on
// the thread that logs in and on the heartbeat thread of a re-login; and while other threads
// keep making requests through a ClientLease; CreateClientOfKind replacing the client while
// leases are taken. Real sockets against the simulated data server; run under ASan and TSan,
// which report any use of the deleted client.
#include <future>

#include "client/client_lease.h"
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

// Bug: a thread that had fetched the factory's client was still inside a request (or on its way
// in) when Uninstance deleted the client: it used the freed client and its locks. Under a
// lease the request is ended early by the close, the client is deleted only once the request is
// out, and a lease asked for during the Uninstance holds no client.
TEST_F(ClientUninstanceTest, UninstanceWaitsForTheRequestsThatHoldALease) {
  StartSim();
  Scenario(R"({"query":{"mode":"silent"}})");  // every synchronous query waits for its reply
  {
    const gw::ClientLease<gw::ClientFactory> lease(false, "");
    ASSERT_NE(nullptr, lease.get());
    lease.get()->RegistHandle(&handler_);
    ASSERT_EQ(0, lease.get()->AddServerInfo("127.0.0.1", data_port()));
    ASSERT_EQ(0, lease.get()->Login("alice", "secret"));
  }
  constexpr int kThreads = 4;
  const long long since = NextReceivedSeq();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const gw::ClientLease<gw::ClientFactory> lease(false, "");
        if (lease.get() == nullptr) continue;  // an Uninstance is under way
        md::MDQueryRequest request;
        request.set_querytype(gw::QUERY_TYPE_LATEST_BASE_INFORMATION);
        request.add_tazqsecurityids("600000.SH");
        std::vector<md::MDQueryResponse*>* result = nullptr;
        const int code = lease.get()->RequestMDQuery(&request, result);
        lease.get()->ReleaseQueryResult(result);
        ++answered;
        if (code == 0) ++succeeded;
      }
    });
  }
  // Every thread waits inside its request when the client goes.
  const bool all_waiting = WaitFrames("MD_QUERY_REQUEST", kThreads, since);
  EXPECT_TRUE(all_waiting);
  // The close ends the waits at once (not after the 2 s reply time-out).
  EXPECT_TRUE(RunsWithin([] { gw::ClientFactory::Uninstance(); }, kWait)) << "Uninstance hung";
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(answered.load(), kThreads);
  EXPECT_EQ(0, succeeded.load());   // nothing was answered: each request ended with a code
  gw::ClientFactory::Uninstance();  // the client a lease made after the first one, if any
}

// CreateClientOfKind keeps a client of the asked kind, makes one when there is none and replaces
// one of the other kind; a missing certificate folder leaves no client.
TEST_F(ClientUninstanceTest, CreateClientOfKindKeepsMakesOrReplacesTheFactorysClient) {
  StartSim();
  const char* certs = sim_->cert_dir().c_str();
  gw::WyqGatewayClient* tls = gw::CreateClientOfKind<gw::ClientFactory>(true, certs);
  ASSERT_NE(nullptr, tls);
  EXPECT_TRUE(tls->use_ssl());
  EXPECT_EQ(tls, gw::CreateClientOfKind<gw::ClientFactory>(true, certs));  // kept
  EXPECT_EQ(tls, gw::ClientFactory::Instance()->CreateClient(false, ""));  // the factory's

  gw::WyqGatewayClient* plain = gw::CreateClientOfKind<gw::ClientFactory>(false, "");
  ASSERT_NE(nullptr, plain);
  EXPECT_FALSE(plain->use_ssl());
  EXPECT_EQ(plain, gw::ClientFactory::Instance()->CreateClient(true, certs));

  // A replacement that cannot make its client leaves none: the next lease makes a new one.
  EXPECT_EQ(nullptr, gw::CreateClientOfKind<gw::ClientFactory>(true, "/nonexistent-certs"));
  EXPECT_TRUE(LogContains("local SSL certification failed"));
  {
    const gw::ClientLease<gw::ClientFactory> lease(false, "");
    ASSERT_NE(nullptr, lease.get());
    EXPECT_FALSE(lease.get()->use_ssl());
  }
  gw::ClientFactory::Uninstance();
}

// Bug: a client was replaced in two steps (Uninstance, then CreateClient), and a lease taken in
// between made a client without TLS, which CreateClient then returned to the caller that asked
// for TLS (whose discovery login went out in plain). The replacement is one step: leases asked
// for during it hold no client, and those after it hold the new one.
TEST_F(ClientUninstanceTest, CreateClientOfKindNeverReturnsALeasesClientOfTheOtherKind) {
  StartSim();
  const std::string certs = sim_->cert_dir();
  constexpr int kThreads = 3;
  constexpr int kRounds = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> leases_held{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const gw::ClientLease<gw::ClientFactory> lease(false, "");
        if (lease.get() != nullptr) ++leases_held;
      }
    });
  }
  int wrong_kind = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Let a lease make a client without TLS first, then replace it.
    gw::ClientFactory::Uninstance();
    const int held = leases_held;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (leases_held == held && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    gw::WyqGatewayClient* client = gw::CreateClientOfKind<gw::ClientFactory>(true, certs.c_str());
    if (client == nullptr || !client->use_ssl()) ++wrong_kind;
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong_kind) << "replacements that gave no client with TLS, of " << kRounds;
  EXPECT_GT(leases_held.load(), kRounds);
  gw::ClientFactory::Uninstance();
}

}  // namespace
}  // namespace wyq_test
