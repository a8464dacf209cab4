// A process whose factory client is logged in and receiving forks: the child inherits the
// client, whose threads and connections are the parent's. The child uninstalls it (after a
// request, or a login of a client of its own) and ends; it must neither crash nor hang, and the
// parent's session goes on untouched. A process forked once its client was deleted logs in and
// receives as any process does. Real sockets against the simulated data server.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

#include "client_test_support.h"
#include "fork_test_support.h"
#include "wyq_client_factory.h"

namespace wyq_test {
namespace {

using ClientForkTest = ClientTest;

// Exit statuses of the child beside 0.
constexpr int kWrongResult = 2;

// Runs `in_child` in a forked child, which ends with _exit(its result); the child's status.
std::optional<int> RunInForkedChild(const std::function<int()>& in_child) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The capturing sink may have been inside a line of a parent's thread at the fork.
    gw::set_global_log(nullptr);
    _exit(in_child());
  }
  if (pid < 0) return std::nullopt;
  return WaitForChild(pid, kWait * 3);
}

// Bug: the child died with SIGSEGV in Uninstance, which closed the inherited client and joined
// its threads (ACE's thread manager, NetWrapper::JoinThread), which exist only in the parent.
TEST_F(ClientForkTest, ForkedChildUninstancesTheInheritedClientAndTheParentKeepsItsSession) {
  if (!kAllocatorForkSafe) GTEST_SKIP() << "the sanitizer's allocator is not safe across fork()";
  StartSim();
  gw::WyqGatewayClient* client = gw::ClientFactory::Instance()->CreateClient(false, "");
  ASSERT_NE(nullptr, client);
  client->RegistHandle(&handler_);
  ASSERT_EQ(0, client->AddServerInfo("127.0.0.1", data_port()));
  ASSERT_EQ(0, client->Login("alice", "secret"));
  md::SubscribeByID by_id = ById({"600000.SH"});
  ASSERT_EQ(0, client->SubscribeByID(md::ADD, &by_id));
  const std::string push = R"({"cmd":"push","records":[)" + StockRecord("600000.SH") + "]}";
  Control(push);
  ASSERT_TRUE(handler_.WaitFor("market_data", 1));

  struct Case {
    const char* name;
    std::function<int()> in_child;
  };
  const std::vector<Case> cases = {
      {"Uninstance",
       [] {
         gw::ClientFactory::Uninstance();
         return 0;
       }},
      {"requests, then Uninstance",
       [] {
         gw::WyqGatewayClient* inherited = gw::ClientFactory::Instance()->CreateClient(false, "");
         md::SubscribeByID part = ById({"000001.SZ"});
         md::MDQueryRequest query;
         query.set_querytype(gw::QUERY_TYPE_LATEST_BASE_INFORMATION);
         std::vector<md::MDQueryResponse*>* result = nullptr;
         const bool refused = inherited->SubscribeByID(md::ADD, &part) == gw::INVALID_CLIENT &&
                              inherited->RequestMDQuery(&query, result) == gw::INVALID_CLIENT &&
                              inherited->Login("alice", "secret") == gw::INVALID_CLIENT;
         inherited->ReleaseQueryResult(result);
         inherited->Close();
         gw::ClientFactory::Uninstance();
         return refused ? 0 : kWrongResult;
       }},
      {"Uninstance, then a login of a client of the child's own",
       [this] {
         gw::ClientFactory::Uninstance();
         gw::WyqGatewayClient* own = gw::ClientFactory::Instance()->CreateClient(false, "");
         own->AddServerInfo("127.0.0.1", data_port());
         const int login = own->Login("alice", "secret");
         gw::ClientFactory::Uninstance();
         return login == gw::INVALID_CLIENT ? 0 : kWrongResult;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<int> status = RunInForkedChild(c.in_child);
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(*status)) << "the child was killed by signal " << WTERMSIG(*status);
    if (WIFEXITED(*status)) {
      EXPECT_EQ(0, WEXITSTATUS(*status));
    }
    // The parent's session goes on: records arrive and requests are answered.
    const std::size_t before = handler_.Count("market_data");
    Control(push);
    EXPECT_TRUE(handler_.WaitFor("market_data", before + 1));
    md::SubscribeByID more = ById({"000001.SZ"});
    EXPECT_EQ(0, client->SubscribeByID(md::ADD, &more));
  }
  // Nothing from the children reached the parent's connection (a shutdown there would have cut
  // it, and the parent would have logged in again).
  EXPECT_EQ(std::string::npos, Control(R"({"cmd":"events"})").find(R"("event": "disconnect")"));
  EXPECT_EQ(client, gw::ClientFactory::Instance()->CreateClient(false, ""));
  gw::ClientFactory::Uninstance();
}

// A process forked after its client was deleted holds no copy of a client's threads: a client
// of its own logs in there, receives, and the process ends with status 0. The parent logs in
// again afterwards.
TEST_F(ClientForkTest, ChildForkedAfterTheClientWasDeletedLogsInAndReceives) {
  StartSim();
  const std::string push = R"({"cmd":"push","records":[)" + StockRecord("600000.SH") + "]}";
  Scenario(R"({"subscribe":{"after_subscribe":[)" + push + "]}}");
  // A session of the factory's client in this process: log-in, subscription, a record, deletion.
  auto session = [this](RecordingHandler& handler) {
    gw::WyqGatewayClient* client = gw::ClientFactory::Instance()->CreateClient(false, "");
    if (client == nullptr) return false;
    client->RegistHandle(&handler);
    md::SubscribeByID by_id = ById({"600000.SH"});
    const bool received = client->AddServerInfo("127.0.0.1", data_port()) == 0 &&
                          client->Login("alice", "secret") == 0 &&
                          client->SubscribeByID(md::ADD, &by_id) == 0 &&
                          handler.WaitFor("market_data", 1);
    gw::ClientFactory::Uninstance();
    return received;
  };
  ASSERT_TRUE(session(handler_));

  const std::optional<int> status = RunInForkedChild([&session] {
    // The lines of the child's own library threads reach a sink of its own.
    CaptureSink own_log;
    gw::set_global_log(&own_log);
    RecordingHandler own;
    const bool received = session(own);
    gw::set_global_log(nullptr);
    gw::fini_env();
    return received && own_log.contains("pool thread[") ? 0 : kWrongResult;
  });
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "the child was killed by signal " << WTERMSIG(*status);
  EXPECT_EQ(0, WEXITSTATUS(*status));
  EXPECT_TRUE(WaitLoggedIn(2));  // the child's session

  handler_.Reset();
  EXPECT_TRUE(session(handler_));
  EXPECT_TRUE(WaitLoggedIn(3));
}

}  // namespace
}  // namespace wyq_test
