// Client logins against the simulated servers: every form with its tries, the backup
// discovery servers, the stop codes, two logins at once, requests made before any login, null
// arguments, and the factories.
#include <algorithm>
#include <future>

#include "client_test_support.h"
#include "wyq_client_factory.h"
#include "wyq_tazq_client_factory.h"

namespace wyq_test {
namespace {

using ClientLoginTest = ClientTest;

// Each case logs a fresh client in through one login form. It then checks one login_success
// callback, the three handle-pool threads the login started, and the login_type the data server
// noted on the last LOGIN_REQUEST it received. WaitLoggedIn gets the running total logged_in
// because every case logs in to the same simulator.
TEST_F(ClientLoginTest, EveryLoginFormLogsInAndStartsThePools) {
  StartSim({});
  struct Case {
    const char* name;
    bool tls;
    std::function<int(gw::WyqGatewayClient&)> login;
    int login_type;  // of the last LOGIN_REQUEST the data server received
  };
  // Every case expects login_type 3, so password, token and discovery logins all note the same
  // value in the data server's record.
  const std::vector<Case> cases = {
      {"direct by password", false,
       [&](gw::WyqGatewayClient& c) {
         // The direct forms need a data-server address added before Login. The discovery forms get
         // their data server from the discovery login instead.
         c.AddServerInfo("127.0.0.1", data_port());
         return c.Login("alice", "secret");
       },
       3},
      {"direct by token", false,
       [&](gw::WyqGatewayClient& c) {
         c.AddServerInfo("127.0.0.1", data_port());
         return c.LoginByToken("alice", "some-token");
       },
       3},
      {"discovery by password", true,
       [&](gw::WyqGatewayClient& c) {
         // EXPECT rather than ASSERT because a gtest ASSERT cannot return from a lambda that must
         // yield an int. A failed TLS setup then shows up as a failed login below.
         EXPECT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
         return c.LoginByServiceDiscovery("127.0.0.1", sim_->discovery_port(), "alice", "secret",
                                          false);
       },
       3},
      {"discovery by token", true,
       [&](gw::WyqGatewayClient& c) {
         EXPECT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
         return c.LoginByServiceDiscovery("127.0.0.1", sim_->discovery_port(), "alice",
                                          "third-party-token", true);
       },
       3},
      {"discovery with backups", true,
       [&](gw::WyqGatewayClient& c) {
         EXPECT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
         // The backup entry is written as "host:port" and names the same discovery server as the
         // primary. This case exercises the overload that takes a backup list on a login that
         // otherwise succeeds.
         return c.LoginByServiceDiscovery("127.0.0.1", sim_->discovery_port(), "alice", "secret",
                                          false,
                                          {"127.0.0.1:" + std::to_string(sim_->discovery_port())});
       },
       3},
  };
  int logged_in = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.Reset();
    gw::WyqGatewayClient& client = NewClient(c.tls);
    // Zero here and three after the login show that the login itself starts the handle-pool
    // threads.
    EXPECT_EQ(0u, client.handle_pool_thread_count());
    EXPECT_EQ(0, c.login(client));
    ++logged_in;
    EXPECT_TRUE(WaitLoggedIn(logged_in));
    EXPECT_EQ(1u, handler_.Count("login_success"));
    EXPECT_EQ(3u, client.handle_pool_thread_count());
    const std::vector<std::string> logins = Frames("LOGIN_REQUEST");
    ASSERT_FALSE(logins.empty());
    // "note" is a JSON object inside the frame record, and login_type is read out of it.
    EXPECT_EQ(c.login_type, JsonInt(JsonMember(logins.back(), "note"), "login_type"));
    // Deleting the client before the next case keeps clients from overlapping on the shared
    // simulator.
    client_.reset();
  }
}

// Every try goes to a port from ClosedPort, so each one fails to connect. The elapsed time must
// reach one second per try. Example: by token with 3 tries takes at least 3 s, logs "[3/3]" and
// calls OnLoginFailed three times. The password form logs no try line and calls it never, and
// discovery with 2 tries calls it twice.
TEST_F(ClientLoginTest, FailedTriesRepeatOneSecondApartUpToTheTryCount) {
  struct Case {
    const char* name;
    const char* property;
    int tries;
    std::function<int(gw::WyqGatewayClient&)> login;
    const char* try_line;  // null: the form logs no try line
    std::size_t login_failed_calls;
  };
  const int port = ClosedPort();
  const std::vector<Case> cases = {
      {"by token", "login_try_count", 3,
       [&](gw::WyqGatewayClient& c) {
         c.AddServerInfo("127.0.0.1", port);
         return c.LoginByToken("alice", "token");
       },
       "===  try to LoginByToken [3/3] ... ===", 3},
      {"by password", "login_try_count", 2,
       [&](gw::WyqGatewayClient& c) {
         c.AddServerInfo("127.0.0.1", port);
         return c.Login("alice", "secret");
       },
       nullptr, 0},
      {"discovery", "login_discovery_try_count", 2,
       [&](gw::WyqGatewayClient& c) {
         return c.LoginByServiceDiscovery("127.0.0.1", port, "alice", "secret", false);
       },
       "===  try to LoginByServiceDiscovery [2/2] ... ===", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.Reset();
    // Clearing the captured log makes LogContains see only this case's lines, since all three
    // cases log similar try lines.
    log_.clear();
    // The try count is set before NewClient, and each case sets its own property name: discovery
    // reads a separate count.
    SetProperty(c.property, c.tries);
    gw::WyqGatewayClient& client = NewClient(false);
    const auto start = std::chrono::steady_clock::now();
    const int result = c.login(client);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, result);
    // One pause of a second after each failed try.
    EXPECT_GE(elapsed, seconds(c.tries));
    if (c.try_line != nullptr) {
      EXPECT_TRUE(LogContains(c.try_line));
    }
    EXPECT_EQ(c.login_failed_calls, handler_.Count("login_failed"));
    // Each OnLoginFailed event carries LOGIN_ALL_SERVERS_FAILED, the same code the login call
    // returns.
    for (const Event& e : handler_.Of("login_failed")) {
      EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, e.code);
    }
    client_.reset();
  }
}

// The simulator refuses every login. Although three tries are allowed, only one LOGIN_REQUEST
// arrives, so a server refusal stops the tries instead of pausing and repeating.
TEST_F(ClientLoginTest, RefusalEndsTheTriesAtOnce) {
  StartSim({"--login-mode", "refuse"});
  SetProperty("login_try_count", 3);
  gw::WyqGatewayClient& client = NewClient();
  EXPECT_EQ(gw::SERVER_REJECT_LOGIN, LoginDirect());
  EXPECT_EQ(1u, Frames("LOGIN_REQUEST").size());
  ASSERT_EQ(1u, handler_.Count("login_failed"));
  const Event failed = handler_.Of("login_failed").front();
  EXPECT_EQ(1001, failed.code);  // the server's own code and text
  EXPECT_NE(std::string::npos, failed.text.find("login refused by wyq_sim"));
  EXPECT_EQ(3u, client.handle_pool_thread_count());  // a failed login leaves the pools running
}

// A 496-byte password fails at once with INVALID_INPUT_PASSWORD, under two seconds and with no
// LOGIN_REQUEST frame. So the length is rejected before anything is sent, not on every try.
TEST_F(ClientLoginTest, PasswordTooLongForTheCipherEndsTheTriesAtOnce) {
  StartSim();
  SetProperty("login_try_count", 3);
  NewClient();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(gw::INVALID_INPUT_PASSWORD, LoginDirect(0, std::string(496, 'p')));
  // Every try would fail the same way: not the three tries with two pauses of a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  EXPECT_TRUE(Frames("LOGIN_REQUEST").empty());
}

TEST_F(ClientLoginTest, BackupDiscoveryServersAreTriedInOrderAfterThePrimary) {
  StartSim({});
  ASSERT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
  const int good_port = sim_->discovery_port();
  const std::string good = "127.0.0.1:" + std::to_string(good_port);
  const int closed_port = ClosedPort();

  struct Case {
    const char* name;
    int primary_port;
    std::vector<std::string> backups;
    const char* scenario;  // patch applied first, or ""
    int want;
    std::vector<std::string> want_lines;
    std::size_t want_discovery_logins;
  };
  const std::vector<Case> cases = {
      {"unparsable entries are skipped",
       closed_port,
       {"no-colon-here", "127.0.0.1:abc", good},
       "",
       0,
       {"parse no-colon-here failed", "parse 127.0.0.1:abc failed stoi",
        "start to login by backup discovery server list"},
       1},
      {"no backup parses: the primary's code",
       closed_port,
       {"nocolon", "127.0.0.1:xyz"},
       "",
       gw::LOGIN_ALL_SERVERS_FAILED,
       {"backup list is empty, login discovery service failed!"},
       0},
      {"a refusing primary gets one try, then the backup",
       good_port,
       {good},
       R"({"discovery":{"script":["refuse"]}})",
       0,
       {"start to login by backup discovery server list"},
       2},
  };
  // Two discovery tries are allowed for all cases. The refusing primary still shows one login,
  // which shows a refusal is not repeated.
  SetProperty("login_discovery_try_count", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Only the third case patches the simulator; an empty scenario string is detected by its first
    // character.
    if (*c.scenario != '\0') Scenario(c.scenario);
    // The simulator's next sequence number, taken before the login, limits Frames below to this
    // case's frames.
    const long long since = NextReceivedSeq();
    gw::WyqGatewayClient& client = NewClient(true);
    EXPECT_EQ(c.want, client.LoginByServiceDiscovery("127.0.0.1", c.primary_port, "alice", "secret",
                                                     false, c.backups));
    for (const std::string& line : c.want_lines) EXPECT_TRUE(LogContains(line)) << line;
    std::size_t discovery_logins = 0;
    // Only frames the discovery server received are counted; the data server's login that follows
    // a successful discovery is left out.
    for (const std::string& f : Frames("LOGIN_REQUEST", since)) {
      discovery_logins += JsonString(f, "server") == "discovery" ? 1 : 0;
    }
    EXPECT_EQ(c.want_discovery_logins, discovery_logins);
    client_.reset();
  }
}

// An explicitly empty backup list is refused with INVALID_INPUT_IP even though the primary port is
// good. No pool thread starts and no login frame is sent, so the list is checked before any
// connection.
TEST_F(ClientLoginTest, EmptyBackupListIsRefusedAndStartsNothing) {
  StartSim({});
  gw::WyqGatewayClient& client = NewClient(true);
  EXPECT_EQ(gw::INVALID_INPUT_IP, client.LoginByServiceDiscovery(
                                      "127.0.0.1", sim_->discovery_port(), "a", "b", false, {}));
  EXPECT_TRUE(LogContains("backup list is empty, please check again"));
  EXPECT_EQ(0u, client.handle_pool_thread_count());
  EXPECT_TRUE(Frames("LOGIN_REQUEST").empty());
}

// Bug: two logins at once both found the pools stopped and started them twice.
TEST_F(ClientLoginTest, TwoLoginsAtOnceStartThePoolsOnce) {
  StartSim({});
  // Five tries leave the second login room to retry after its first attempt meets the login
  // already running.
  SetProperty("login_try_count", 5);
  gw::WyqGatewayClient& client = NewClient();
  client.AddServerInfo("127.0.0.1", data_port());
  // A shared future released by one set_value lets both threads call Login at nearly the same
  // moment.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto login = [&] {
    start.wait();
    return client.Login("alice", "secret");
  };
  std::future<int> first = std::async(std::launch::async, login);
  std::future<int> second = std::async(std::launch::async, login);
  go.set_value();
  EXPECT_EQ(0, first.get());
  EXPECT_EQ(0, second.get());  // the second waits out the first (-2105) and tries again
  // Each pool logs its start line once; a count of two would mean both logins started it.
  EXPECT_EQ(1, CountLog("=== decompressor pool starts successfully!"));
  EXPECT_EQ(1, CountLog("=== dispatch pool starts successfully!"));
  EXPECT_EQ(1, CountLog("=== threadPool starts successfully!"));
  EXPECT_EQ(3u, client.handle_pool_thread_count());
}

// Bug: OnLoginSuccess ran before the receive threads started, so a request made in it waited
// for a reply nothing could deliver: the subscription failed (and was not saved), the query
// and the playback request timed out.
TEST_F(ClientLoginTest, RequestsFromOnLoginSuccessGetTheirReplies) {
  StartSim({});
  struct Case {
    const char* name;
    bool tls;
    std::function<int()> login;
  };
  const std::vector<Case> cases = {
      {"direct by password", false, [&] { return LoginDirect(); }},
      {"discovery by password", true, [&] { return LoginDiscovery(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.Reset();
    gw::WyqGatewayClient& client = NewClient(c.tls);
    const long long since = NextReceivedSeq();
    md::SubscribeByID first = ById({"600000.SH"});
    md::MDQueryRequest query;
    query.set_querytype(gw::QUERY_TYPE_BASE_INFORMATION);
    query.add_tazqsecurityids("600000.SH");
    md::PlaybackRequest playback;
    playback.set_taskid("task-1");
    playback.add_tazqsecurityids("600000.SH");
    playback.set_starttime("20240102093000000");
    playback.set_stoptime("20240102100000000");
    // Every field starts at a value the checks below do not expect, so a callback that never ran
    // cannot pass.
    struct Results {
      int subscribe = 1;
      int query = 1;
      std::size_t query_parts = 0;
      int playback = 1;
      int nested_login = 1;
    } got;
    // OnNext installs the action for the next login_success only; the re-login below installs its
    // own.
    handler_.OnNext("login_success", [&] {
      // The response callback is switched on around the subscription, so its reply reaches
      // OnRspSubscribe, which the check below relies on.
      gw::open_response_callback();
      got.subscribe = client.SubscribeByID(md::ADD, &first);
      gw::close_response_callback();  // the synchronous query form needs it off
      std::vector<md::MDQueryResponse*>* result = nullptr;
      got.query = client.RequestMDQuery(&query, result);
      // The result may be null, so the part count falls back to 0. ReleaseQueryResult then frees
      // whatever came back.
      got.query_parts = result != nullptr ? result->size() : 0;
      client.ReleaseQueryResult(result);
      got.playback = client.RequestPlayback(&playback);
      // A login started here would nest inside the running one: still refused.
      got.nested_login = client.Login("alice", "secret");
    });
    std::future<int> login = std::async(std::launch::async, c.login);
    ASSERT_EQ(std::future_status::ready, login.wait_for(kWait * 3)) << "the login hung";
    EXPECT_EQ(0, login.get());
    const std::vector<Event> logins = handler_.Of("login_success");
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ(0, got.subscribe);
    EXPECT_EQ(0, got.query);
    EXPECT_EQ(1u, got.query_parts);
    EXPECT_EQ(0, got.playback);
    EXPECT_EQ(gw::ACQUIRE_QUIT_MUTEX_FAILED, got.nested_login);
    // The reply's callback ran on the requesting thread, the one that logged in.
    const std::vector<Event> responses = handler_.Of("subscribe_response");
    ASSERT_EQ(1u, responses.size());
    EXPECT_TRUE(responses[0].success);
    EXPECT_EQ(logins[0].thread, responses[0].thread);
    // Saved once; the login's re-subscription, which follows OnLoginSuccess, sends the saved
    // list again, so the one frame goes out twice.
    const std::vector<std::string> sent = Frames("MD_SUBSCRIBE_REQUEST", since);
    // One subscription request from the callback and one from the login's re-subscription,
    // byte-identical because the saved list holds just that request.
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(Raw(sent[0]), Raw(sent[1]));

    // A re-login: the subscription made in its OnLoginSuccess (on the heartbeat thread) goes
    // out and is saved after the first; the re-subscription then sends both, in the order
    // accepted, and OnReconnect comes last.
    md::SubscribeByID second = ById({"000001.SZ"});
    // Reset to a value the check does not expect, as in Results above.
    int second_result = 1;
    handler_.OnNext("login_success",
                    [&] { second_result = client.SubscribeByID(md::ADD, &second); });
    const long long before_drop = NextReceivedSeq();
    Control(R"({"cmd":"drop","how":"reset"})");
    ASSERT_TRUE(handler_.WaitFor("reconnect", 1));
    EXPECT_EQ(0, second_result);
    const std::vector<std::string> again = Frames("MD_SUBSCRIBE_REQUEST", before_drop);
    // Three frames: the callback's new subscription (000001.SZ) first. Then the re-subscription
    // sends the saved first request (equal to sent[0]) and the new one (equal to again[0]).
    ASSERT_EQ(3u, again.size());
    EXPECT_NE(std::string::npos, JsonMember(again[0], "body").find("000001.SZ"));
    EXPECT_EQ(Raw(sent[0]), Raw(again[1]));
    EXPECT_EQ(Raw(again[0]), Raw(again[2]));
    const std::vector<Event> successes = handler_.Of("login_success");
    ASSERT_EQ(2u, successes.size());
    // OnLoginSuccess of the re-login happened no later than OnReconnect.
    EXPECT_LE(successes[1].at, handler_.Of("reconnect").front().at);

    // Both are saved, in the order accepted.
    const long long before_second_drop = NextReceivedSeq();
    Control(R"({"cmd":"drop","how":"reset"})");
    ASSERT_TRUE(handler_.WaitFor("reconnect", 2));
    // No callback is installed for this re-login, so only the two saved requests go out, in the
    // same order as before.
    const std::vector<std::string> third = Frames("MD_SUBSCRIBE_REQUEST", before_second_drop);
    ASSERT_EQ(2u, third.size());
    EXPECT_EQ(Raw(again[1]), Raw(third[0]));
    EXPECT_EQ(Raw(again[2]), Raw(third[1]));
    client_.reset();
  }
}

// No simulator is started and no login is made. Every request kind must return its failure code
// within two seconds, without waiting for a reply.
TEST_F(ClientLoginTest, RequestsBeforeLoginFailAtOnceWithTheSendCode) {
  gw::WyqGatewayClient& client = NewClient();
  md::SubscribeByID by_id = ById({"600000.SH"});
  md::MDQueryRequest query;
  query.set_querytype(gw::QUERY_TYPE_BASE_INFORMATION);
  md::PlaybackRequest playback;
  playback.add_tazqsecurityids("600000.SH");

  struct Case {
    const char* name;
    std::function<int()> call;
    int want;
  };
  const std::vector<Case> cases = {
      {"SubscribeByID", [&] { return client.SubscribeByID(md::ADD, &by_id); },
       gw::SUBSCRIBE_FAILED},
      {"Subscribe", [&] { return client.Subscribe(new md::MDSubscribeRequest()); },
       gw::STREAM_INVALID},
      {"RequestMDQuery",
       [&] {
         std::vector<md::MDQueryResponse*>* result = nullptr;
         const int r = client.RequestMDQuery(&query, result);
         // Even on failure the query hands back a non-null result that is empty.
         EXPECT_NE(nullptr, result);
         EXPECT_TRUE(result == nullptr || result->empty());
         client.ReleaseQueryResult(result);
         return r;
       },
       gw::STREAM_INVALID},
      {"RequestPlayback", [&] { return client.RequestPlayback(&playback); }, gw::STREAM_INVALID},
      {"RequestPlayback list form",
       [&] {
         return client.RequestPlayback({"600000.SH"}, "20240102093000", "20240102100000",
                                       md::MD_TICK, md::NO_EXRIGHTS, true);
       },
       gw::STREAM_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.want, c.call());
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2)) << "no wait for a reply";
  }
}

// Each null argument is rejected with its own code before anything is sent; the final checks find
// no request frame at the simulator.
TEST_F(ClientLoginTest, NullHandlerAndNullRequestsGiveErrorCodes) {
  StartSim({});
  gw::WyqGatewayClient& client = NewClient();
  // Because the null handler is refused and a default one is used, handler_ records no
  // login_success below.
  client.RegistHandle(nullptr);  // refused: the default handler takes over
  EXPECT_TRUE(LogContains("RegistHandle: null handler refused"));
  ASSERT_EQ(0, LoginDirect());
  EXPECT_EQ(0u, handler_.Count("login_success")) << "the recording handler was replaced";

  std::vector<md::MDQueryResponse*>* result = nullptr;
  struct Case {
    const char* name;
    std::function<int()> call;
    int want;
  };
  const std::vector<Case> cases = {
      {"SubscribeAll", [&] { return client.SubscribeAll(md::ADD, nullptr); },
       gw::INVALID_SUBSCRIBE_INPUT},
      {"SubscribeBySourceType", [&] { return client.SubscribeBySourceType(md::ADD, nullptr); },
       gw::INVALID_SUBSCRIBE_INPUT},
      {"SubscribeByID", [&] { return client.SubscribeByID(md::ADD, nullptr); },
       gw::INVALID_SUBSCRIBE_INPUT},
      {"Subscribe", [&] { return client.Subscribe(nullptr); }, gw::INVALID_SUBSCRIBE_INPUT},
      {"SubscribeByMessage", [&] { return client.SubscribeByMessage(nullptr); },
       gw::NULL_MESSAGE_POINTER},
      {"RequestMDQuery", [&] { return client.RequestMDQuery(nullptr, result); },
       gw::NULL_MESSAGE_POINTER},
      {"RequestPlayback", [&] { return client.RequestPlayback(nullptr); },
       gw::NULL_MESSAGE_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.call());
  }
  // Whatever the null-query call left in result is released here, and the pointer comes back null.
  client.ReleaseQueryResult(result);
  EXPECT_EQ(nullptr, result);
  gw::open_response_callback();
  // The one-argument query form is checked with the response callback switched on.
  EXPECT_EQ(gw::NULL_MESSAGE_POINTER, client.RequestMDQuery(nullptr));
  gw::close_response_callback();
  EXPECT_TRUE(Frames("MD_SUBSCRIBE_REQUEST").empty());
  EXPECT_TRUE(Frames("MD_QUERY_REQUEST").empty());
  EXPECT_TRUE(Frames("PLAYBACK_REQUEST").empty());
}

// Zero and 101 are refused and 2 is kept. The count still reads 0 until the login starts the pool
// with 2 threads instead of the 3 seen in other tests.
TEST_F(ClientLoginTest, HandlePoolSettingsApplyBeforeTheFirstLogin) {
  StartSim({});
  gw::WyqGatewayClient& client = NewClient();
  client.set_handle_pool_thread_count(0);    // ignored
  client.set_handle_pool_thread_count(101);  // above "thread_pool_max_size": ignored
  client.set_handle_pool_thread_count(2);
  EXPECT_EQ(0u, client.handle_pool_thread_count());
  ASSERT_EQ(0, LoginDirect());
  EXPECT_EQ(2u, client.handle_pool_thread_count());
  client.clear_expire_message();  // returns at once
}

// ReleaseQueryResult takes the vector pointer by reference. It accepts a null vector and null
// elements, frees each non-null response and the vector, and sets the caller's pointer to null.
TEST_F(ClientLoginTest, ReleaseQueryResultDeletesEveryElement) {
  gw::WyqGatewayClient& client = NewClient();
  std::vector<md::MDQueryResponse*>* none = nullptr;
  client.ReleaseQueryResult(none);
  EXPECT_EQ(nullptr, none);
  auto* result = new std::vector<md::MDQueryResponse*>{new md::MDQueryResponse(), nullptr,
                                                       new md::MDQueryResponse()};
  client.ReleaseQueryResult(result);  // leaks show under ASan
  EXPECT_EQ(nullptr, result);
}

class ClientFactoryTest : public ClientTest {
 protected:
  // Both singleton factories are uninstalled before the base teardown, so no factory client
  // outlives the test.
  void TearDown() override {
    gw::ClientFactory::Uninstance();
    gw::TazqClientFactory::Uninstance();
    ClientTest::TearDown();
  }
};

// Instance returns one object per factory. CreateClient returns the same client whatever its
// arguments, and CreateClientInterface returns that client as the interface type. The second
// factory keeps a separate client. A repeated Uninstance does nothing, and a later Instance
// creates a new client.
TEST_F(ClientFactoryTest, EachFactoryKeepsOneClient) {
  gw::ClientFactory* factory = gw::ClientFactory::Instance();
  ASSERT_NE(nullptr, factory);
  EXPECT_EQ(factory, gw::ClientFactory::Instance());
  gw::WyqGatewayClient* client = factory->CreateClient(false, nullptr);
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(client, factory->CreateClient(true, "/nonexistent"));  // arguments ignored now
  EXPECT_EQ(static_cast<gw::TazqClientInterface*>(client),
            factory->CreateClientInterface(false, nullptr));
  gw::WyqGatewayClient* other = gw::TazqClientFactory::Instance()->CreateClient(false, nullptr);
  ASSERT_NE(nullptr, other);
  EXPECT_NE(client, other);

  gw::ClientFactory::Uninstance();
  gw::ClientFactory::Uninstance();  // nothing left: nothing happens
  EXPECT_NE(nullptr, gw::ClientFactory::Instance()->CreateClient(false, nullptr));
}

// With TLS and a missing certificate directory, creation returns null and logs the certificate
// failure. The second factory also returns null, without that log line. A later non-TLS call on
// the first factory still creates a client.
TEST_F(ClientFactoryTest, MissingCertificatesGiveNoClientAndALaterCallTriesAgain) {
  EXPECT_EQ(nullptr, gw::ClientFactory::Instance()->CreateClient(true, "/nonexistent-certs"));
  EXPECT_TRUE(LogContains("local SSL certification failed"));
  log_.clear();
  EXPECT_EQ(nullptr, gw::TazqClientFactory::Instance()->CreateClient(true, "/nonexistent-certs"));
  EXPECT_FALSE(LogContains("local SSL certification failed"));
  EXPECT_NE(nullptr, gw::ClientFactory::Instance()->CreateClient(false, nullptr));
}

// An unknown property name gives UNKNOWN_PROPERTY_NAME for both get and set, while a known one
// reads back the value set.
TEST_F(ClientFactoryTest, PropertyAndKeyFunctions) {
  gw::ClientFactory* factory = gw::ClientFactory::Instance();
  EXPECT_EQ(0, factory->SetIntPropertyValue("login_try_count", 7));
  EXPECT_EQ(7, factory->GetIntPropertyValue("login_try_count"));
  EXPECT_EQ(gw::UNKNOWN_PROPERTY_NAME, factory->GetIntPropertyValue("no_such_property"));
  EXPECT_EQ(gw::UNKNOWN_PROPERTY_NAME, factory->SetIntPropertyValue("no_such_property", 1));
  const unsigned char short_key[] = "too-short";
  const unsigned char key16[] = "0123456789abcdef";
  // The nine-character key returns 0 and each sixteen-character key returns 1.
  EXPECT_EQ(0, factory->SetEncodeKey(short_key));
  EXPECT_EQ(1, factory->SetEncodeKey(key16));
  const unsigned char default_key[] = "wembalt_4_zbnw_8";
  EXPECT_EQ(1, factory->SetEncodeKey(default_key));
}

}  // namespace
}  // namespace wyq_test
