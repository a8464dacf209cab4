// Session logins through the client against the simulated servers: direct by password and by
// token, service discovery over verified TLS, every failure form of the login replies with its
// code and callback, backup discovery servers, the node filter, try counts, a second login on
// a live link, and Close or deletion while a login runs.
#include <atomic>
#include <future>
#include <thread>

#include "base/base_utilities.h"
#include "link_test_support.h"

namespace wyq_link_test {
namespace {

using wyq_test::JsonInt;
using wyq_test::JsonMember;
using wyq_test::JsonString;

class LinkSessionTest : public LinkTest {
 protected:
  // Pushes one tick `count` times: the handler sees each once, over a single reader (no record
  // arrives twice after the wait).
  void ExpectEachPushedTickOnce(int count) {
    // The "repeat" member makes the simulator send the same record `count` times, so with a count
    // of 3 the wait below needs three market_data events before it returns.
    Control(R"({"cmd":"push","form":"single","records":[{"marketDataType":"MD_TICK",)"
            R"("mdStock":{"TAZQSecurityID":"600000.SH"}}],"repeat":)" +
            std::to_string(count) + "}");
    EXPECT_TRUE(handler_.WaitFor("market_data", static_cast<std::size_t>(count)));
    // The pause gives a second reader time to deliver late duplicates; without it, a copy arriving
    // after the wait would be missed and the count check would still pass.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(static_cast<std::size_t>(count), handler_.Count("market_data"));
  }
  // No log line carries a secret (password, its cipher text, a token), traced or not.
  void ExpectNoSecretsLogged(const std::vector<std::string>& secrets) {
    // Only lines the log capture already holds are checked, so call this after the work whose
    // logging is under test; every line is compared against every secret.
    for (const std::string& line : log_.lines()) {
      for (const std::string& secret : secrets) {
        EXPECT_EQ(std::string::npos, line.find(secret)) << "secret in log line: " << line;
      }
    }
  }
};

TEST_F(LinkSessionTest, DirectLoginByPassword) {
  StartSim({"--no-discovery", "--user", "alice:secret-pw"});
  NewClient();
  // The password given here matches the simulator's --user entry, so the data server accepts the
  // first try.
  EXPECT_EQ(0, LoginDirect(0, "secret-pw"));
  ASSERT_EQ(1u, handler_.Count("login_success"));
  // OnLoginSuccess runs on the thread that called the login, not on one of the library's threads.
  EXPECT_EQ(std::this_thread::get_id(), handler_.Of("login_success")[0].thread);
  EXPECT_EQ(0u, handler_.Count("login_failed"));

  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(1u, logins.size());
  const std::string note = Note(logins[0]);
  // The simulator notes login_type 3 for logins on a data server; the discovery tests below expect
  // 1 for a password and 2 for a token on the discovery server.
  EXPECT_EQ(3, JsonInt(note, "login_type"));
  EXPECT_EQ("password", JsonString(note, "credential"));
  EXPECT_EQ("alice", JsonString(note, "user"));
  EXPECT_EQ("secret-pw", JsonString(note, "password"));
  // After a successful login both library threads run; the Close tests below expect both stopped.
  EXPECT_TRUE(session().heartbeat_thread_start());
  EXPECT_TRUE(session().message_thread_start());
  EXPECT_EQ("wyq-sim-trace", session().trace_id());
  // The cipher text comes from the library's own encoding function, so the check covers the
  // encoded form of the password as well as the clear one.
  ExpectNoSecretsLogged({"secret-pw", gw::encode_by_aes_ecb_pkcs5padding("secret-pw")});
}

TEST_F(LinkSessionTest, DirectLoginByToken) {
  StartSim({"--no-discovery", "--token", "tok-4711"});
  NewClient();
  // A token login needs a server list, and --no-discovery gives no discovery step to supply one,
  // so the single data server is added by hand.
  ASSERT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port()));
  EXPECT_EQ(0, client_->LoginByToken("alice", "tok-4711"));
  EXPECT_EQ(1u, handler_.Count("login_success"));
  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(1u, logins.size());
  const std::string note = Note(logins[0]);
  EXPECT_EQ(3, JsonInt(note, "login_type"));
  EXPECT_EQ("token", JsonString(note, "credential"));
  EXPECT_EQ("tok-4711", JsonString(note, "token"));
  ExpectNoSecretsLogged({"tok-4711"});
}

TEST_F(LinkSessionTest, DiscoveryLoginOverVerifiedTlsThenTokenLoginOnTheListedServers) {
  StartSim({"--data-servers", "2", "--user", "alice:secret-pw"});
  NewClient(/*use_ssl=*/true);
  EXPECT_EQ(0, LoginDiscovery());
  EXPECT_EQ(1u, handler_.Count("login_success"));

  const std::vector<std::pair<std::string, int>> want = {{"127.0.0.1", data_port(0)},
                                                         {"127.0.0.1", data_port(1)}};
  // The session keeps the data servers of the discovery reply in the order listed.
  EXPECT_EQ(want, session().data_servers());
  EXPECT_TRUE(session().use_discovery_service());

  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(2u, logins.size());
  EXPECT_EQ("discovery", JsonString(logins[0], "server"));
  EXPECT_EQ(1, JsonInt(Note(logins[0]), "login_type"));
  EXPECT_EQ("secret-pw", JsonString(Note(logins[0]), "password"));
  // The data login goes to data0, the first listed server, using the token from the discovery
  // reply rather than the password.
  EXPECT_EQ("data0", JsonString(logins[1], "server"));
  EXPECT_EQ(3, JsonInt(Note(logins[1]), "login_type"));
  EXPECT_EQ("wyq-sim-token", JsonString(Note(logins[1]), "token"));
  // The simulator records one TLS handshake, and verification stays on, as the absence of the
  // warning line shows.
  EXPECT_TRUE(WaitEvents("tls", 1));
  EXPECT_FALSE(LogContains("verification is switched off"));
  ExpectNoSecretsLogged({"secret-pw", "wyq-sim-token"});
}

TEST_F(LinkSessionTest, DiscoveryLoginByTokenSendsLoginType2) {
  StartSim({"--token", "tok-77"});
  NewClient(true);
  // Loading the simulator's certificate directory lets the TLS client verify the simulated
  // discovery server.
  ASSERT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
  // With the last argument true, the credential is sent as a token: the discovery request below
  // carries login_type 2 and the token.
  EXPECT_EQ(0, client_->LoginByServiceDiscovery("127.0.0.1", sim_->discovery_port(), "alice",
                                                "tok-77", true));
  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(2u, logins.size());
  EXPECT_EQ(2, JsonInt(Note(logins[0]), "login_type"));
  EXPECT_EQ("tok-77", JsonString(Note(logins[0]), "token"));
}

// Every failure form of the reply tables: the result, and what the handler hears.
TEST_F(LinkSessionTest, EachLoginFailureGivesItsCodeAndCallback) {
  StartSim({});
  ASSERT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
  // kNone marks "no callback" and works only while no case expects a callback code of 1.
  constexpr int kNone = 1;  // no OnLoginFailed expected
  struct Case {
    const char* name;
    const char* scenario;  // scenario patch for the case
    bool discovery;        // discovery login (else a token login on data0)
    int want;
    int callback_code;  // kNone: no callback
    std::string callback_text;
  };
  // These are the library's own texts; a callback carries them when the server's reply has no
  // error record, as with error_code 0 and an empty message.
  const std::string text_1001 = gw::get_error_code_value(gw::SERVER_REJECT_LOGIN);
  const std::string text_1006 = gw::get_error_code_value(gw::INVALID_LOGIN_RESPONSE_MESSAGE);
  const std::string text_1009 = gw::get_error_code_value(gw::SERVICE_DISCOVERY_RESPONSE_FAILURE);
  const std::string text_1010 = gw::get_error_code_value(gw::VALID_SERVER_NOT_EXIST);
  // Cases where the server sends an error record report its code and text, for example 1001 with
  // "login refused by wyq_sim". Without a record, the library's code and text are used. A
  // malformed data reply returns INVALID_LOGIN_RESPONSE_MESSAGE with no callback, while a
  // discovery reply missing its discovery part does call back.
  const Case cases[] = {
      {"data: refused", R"({"login":{"mode":"refuse"}})", false, gw::SERVER_REJECT_LOGIN, 1001,
       "login refused by wyq_sim"},
      {"data: refused without error record",
       R"({"login":{"mode":"refuse","error_code":0,"error_message":""}})", false,
       gw::SERVER_REJECT_LOGIN, gw::SERVER_REJECT_LOGIN, text_1001},
      {"data: reply of another type", R"({"login":{"mode":"wrong_type"}})", false,
       gw::INVALID_LOGIN_RESPONSE_MESSAGE, kNone, ""},
      {"data: reply without loginResponse", R"({"login":{"mode":"no_payload"}})", false,
       gw::INVALID_LOGIN_RESPONSE_MESSAGE, kNone, ""},
      {"data: frame without body", R"({"login":{"mode":"no_body"}})", false,
       gw::INVALID_LOGIN_RESPONSE_MESSAGE, kNone, ""},
      {"data: no reply", R"({"login":{"mode":"silent"}})", false, gw::RECEIVE_WAIT_TIMEOUT_ERROR,
       gw::RECEIVE_WAIT_TIMEOUT_ERROR, gw::get_error_code_value(gw::RECEIVE_WAIT_TIMEOUT_ERROR)},
      {"data: connection closed", R"({"login":{"mode":"close"}})", false, gw::STREAM_RECV_ERROR,
       gw::STREAM_RECV_ERROR, gw::get_error_code_value(gw::STREAM_RECV_ERROR)},
      {"data: connection refused", R"({"servers":{"data0":{"connect":{"mode":"refuse"}}}})", false,
       gw::LOGIN_ALL_SERVERS_FAILED, gw::LOGIN_ALL_SERVERS_FAILED,
       gw::get_error_code_value(gw::LOGIN_ALL_SERVERS_FAILED)},
      {"discovery: refused", R"({"discovery":{"mode":"refuse"}})", true, gw::SERVER_REJECT_LOGIN,
       1002, "discovery refused by wyq_sim"},
      {"discovery: discovery part reports failure", R"({"discovery":{"mode":"sd_failure"}})", true,
       gw::SERVICE_DISCOVERY_RESPONSE_FAILURE, 1002, "discovery refused by wyq_sim"},
      {"discovery: failure without error record",
       R"({"discovery":{"mode":"sd_failure","error_code":0,"error_message":""}})", true,
       gw::SERVICE_DISCOVERY_RESPONSE_FAILURE, gw::SERVICE_DISCOVERY_RESPONSE_FAILURE, text_1009},
      {"discovery: no discovery part", R"({"discovery":{"mode":"no_sd"}})", true,
       gw::INVALID_LOGIN_RESPONSE_MESSAGE, gw::INVALID_LOGIN_RESPONSE_MESSAGE, text_1006},
      {"discovery: empty server list", R"({"discovery":{"mode":"empty_servers"}})", true,
       gw::VALID_SERVER_NOT_EXIST, gw::VALID_SERVER_NOT_EXIST, text_1010},
      {"discovery: empty token", R"({"discovery":{"mode":"empty_token"}})", true,
       gw::VALID_SERVER_NOT_EXIST, gw::VALID_SERVER_NOT_EXIST, text_1010},
      {"discovery: reply of another type", R"({"discovery":{"mode":"wrong_type"}})", true,
       gw::INVALID_LOGIN_RESPONSE_MESSAGE, kNone, ""},
  };
  // Every part a case touches is set back to accepting, with the simulator's error records, before
  // each case. Otherwise one case's patch, such as data0 refusing connections, would still apply
  // to the next case.
  const std::string reset =
      R"({"login":{"mode":"accept","error_code":1001,"error_message":"login refused by wyq_sim"},)"
      R"("discovery":{"mode":"accept","error_code":1002,)"
      R"("error_message":"discovery refused by wyq_sim"},)"
      R"("servers":{"data0":{"connect":{"mode":"accept"}}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(reset);
    Scenario(c.scenario);
    handler_.Clear();
    // The flag is use_ssl: discovery cases need a TLS client, while token logins on data0 use a
    // plain one.
    NewClient(c.discovery);
    int result = 0;
    if (c.discovery) {
      result = client_->LoginByServiceDiscovery("127.0.0.1", sim_->discovery_port(), "alice",
                                                "secret-pw", false);
    } else {
      EXPECT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port()));
      result = client_->LoginByToken("alice", "tok");
    }
    EXPECT_EQ(c.want, result);
    const auto failed = handler_.Of("login_failed");
    if (c.callback_code == kNone) {
      EXPECT_EQ(0u, failed.size());
    } else {
      ASSERT_EQ(1u, failed.size());
      EXPECT_EQ(c.callback_code, failed[0].code);
      EXPECT_EQ(c.callback_text, failed[0].text);
      // Each failure callback, like the success callback, runs on the calling thread.
      EXPECT_EQ(std::this_thread::get_id(), failed[0].thread);
    }
    EXPECT_EQ(0u, handler_.Count("login_success"));
    // Deleting the client ends the case, so the next one starts on a new session.
    client_.reset();
  }
}

// A direct login by password tells the handler only of a refusal by the server.
TEST_F(LinkSessionTest, PasswordLoginReportsOnlyARefusal) {
  // Unlike the token login's "data: no reply" case above, a password login that times out returns
  // its code without any OnLoginFailed.
  StartSim({"--no-discovery"});
  struct Case {
    const char* name;
    const char* mode;
    int want;
    std::size_t callbacks;
  };
  const Case cases[] = {{"refused", "refuse", gw::SERVER_REJECT_LOGIN, 1},
                        {"no reply", "silent", gw::RECEIVE_WAIT_TIMEOUT_ERROR, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(std::string(R"({"login":{"mode":")") + c.mode + R"("}})");
    handler_.Clear();
    NewClient();
    EXPECT_EQ(c.want, LoginDirect());
    EXPECT_EQ(c.callbacks, handler_.Count("login_failed"));
    client_.reset();
  }
}

// TLS verification at the login level: a discovery server that fails verification fails the
// login with a clear line; switched off, the same server is accepted with a warning.
TEST_F(LinkSessionTest, DiscoveryServerThatFailsVerificationFailsTheLogin) {
  // The simulator presents a certificate the client cannot verify, so the handshake fails before
  // any login request is sent.
  StartSim({"--server-cert", "untrusted"});
  NewClient(true);
  EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, LoginDiscovery());
  ASSERT_EQ(1u, handler_.Count("login_failed"));
  EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, handler_.Of("login_failed")[0].code);
  EXPECT_TRUE(LogContains("certificate verification failed"));
  EXPECT_EQ(0u, Frames("LOGIN_REQUEST").size());

  client_.reset();
  handler_.Clear();
  // Set before NewClient, so the next client connects without checking the server certificate.
  gw::set_tls_verify_peer(false);
  NewClient(true);
  EXPECT_EQ(0, LoginDiscovery());
  EXPECT_TRUE(LogContains("TLS peer verification is switched off"));
  EXPECT_EQ(1u, handler_.Count("login_success"));
}

TEST_F(LinkSessionTest, BackupDiscoveryServerIsUsedWhenThePrimaryFails) {
  StartSim({});
  NewClient(true);
  // Nothing listens on this port, so the primary try fails, with one OnLoginFailed carrying
  // LOGIN_ALL_SERVERS_FAILED, and the backup then logs in: the result is 0, with one failure and
  // one success callback.
  const int dead = ClosedPort();
  EXPECT_EQ(0, LoginDiscoveryThroughBackup(dead));
  ASSERT_EQ(1u, handler_.Count("login_failed"));
  EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, handler_.Of("login_failed")[0].code);
  EXPECT_EQ(1u, handler_.Count("login_success"));
  EXPECT_TRUE(LogContains("create ssl stream to [127.0.0.1:" + std::to_string(dead) + "] failed!"));
}

TEST_F(LinkSessionTest, NodeFilterKeepsTheServersOfThePresetAddresses) {
  StartSim({"--data-servers", "2"});
  // With node_auto 0, the discovery reply's servers are filtered against the preset addresses,
  // which in these cases follow the discovery host.
  SetProperty("node_auto", 0);
  struct Case {
    const char* name;
    std::string discovery_host;
    std::string reply_servers;
    std::vector<std::pair<std::string, int>> want;
    std::vector<std::string> lines;
  };
  const std::string p0 = std::to_string(data_port(0));
  const std::string p1 = std::to_string(data_port(1));
  const Case cases[] = {
      {"a preset matches one server",
       "127.0.0.1",
       R"([{"ip":"localhost","port":)" + p0 + R"(},{"ip":"127.0.0.1","port":)" + p1 + "}]",
       {{"127.0.0.1", data_port(1)}},
       {"match 1 data server ip"}},
      {"no preset matches: every server",
       "localhost",
       R"([{"ip":"127.0.0.1","port":)" + p0 + R"(},{"ip":"127.0.0.1","port":)" + p1 + "}]",
       {{"127.0.0.1", data_port(0)}, {"127.0.0.1", data_port(1)}},
       {"ip: localhost access denied", "all preset ips are access denied, set to normal ips"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log limits the LogContains checks to this case's lines.
    log_.clear();
    Scenario(R"({"discovery":{"servers":)" + c.reply_servers + "}}");
    NewClient(true);
    EXPECT_EQ(0, LoginDiscovery(c.discovery_host));
    EXPECT_EQ(c.want, session().data_servers());
    for (const std::string& line : c.lines) EXPECT_TRUE(LogContains(line)) << line;
    client_.reset();
  }
}

TEST_F(LinkSessionTest, DiscoveryReplyEntriesWithoutAddressOrWithBadPortsAreSkipped) {
  StartSim({});
  const std::string p0 = std::to_string(data_port(0));
  // Of the five entries only the last remains: an empty address, port 0, port -3 and port 70000
  // (above 65535) are all skipped.
  Scenario(R"({"discovery":{"servers":[{"ip":"","port":)" + p0 +
           R"(},{"ip":"127.0.0.1","port":0},{"ip":"127.0.0.1","port":-3},)"
           R"({"ip":"127.0.0.1","port":70000},{"ip":"127.0.0.1","port":)" +
           p0 + "}]}}");
  NewClient(true);
  EXPECT_EQ(0, LoginDiscovery());
  const std::vector<std::pair<std::string, int>> want = {{"127.0.0.1", data_port(0)}};
  EXPECT_EQ(want, session().data_servers());
}

// Each try of a login operation is a full login; failed tries are 1 second apart or more.
TEST_F(LinkSessionTest, TokenLoginMakesItsTriesOneSecondApart) {
  StartSim({"--no-discovery"});
  SetProperty("login_try_count", 3);
  SetProperty("recv_wait_timeout", 1);
  // With a silent server and a 1-second receive time-out, each of the three tries times out. That
  // gives three requests at least one second apart and one failure callback per try, unlike the
  // password login above.
  Scenario(R"({"login":{"mode":"silent"}})");
  NewClient();
  ASSERT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port()));
  EXPECT_EQ(gw::RECEIVE_WAIT_TIMEOUT_ERROR, client_->LoginByToken("alice", "tok"));
  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(3u, logins.size());
  for (std::size_t i = 1; i < logins.size(); ++i) {
    EXPECT_GE(FrameTime(logins[i]) - FrameTime(logins[i - 1]), 1.0);
  }
  EXPECT_EQ(3u, handler_.Count("login_failed"));
}

// A login on a live link replaces the link; only one thread reads the data connection after
// it, so each pushed record arrives exactly once.
TEST_F(LinkSessionTest, SecondLoginOnALiveLinkKeepsOneReader) {
  StartSim({"--no-discovery"});
  NewClient();
  ASSERT_EQ(0, LoginDirect());
  // A second login while the first link is live; the disconnect event shows the client closed the
  // old link.
  ASSERT_EQ(0, client_->LoginByToken("alice", "tok"));
  EXPECT_EQ(2u, handler_.Count("login_success"));
  ASSERT_TRUE(WaitEvents("logged_in", 2));
  ASSERT_TRUE(WaitEvents("disconnect", 1));  // the first link was closed by the client
  ExpectEachPushedTickOnce(3);
}

TEST_F(LinkSessionTest, ConcurrentLoginsLeaveOneLinkAndOneReader) {
  StartSim({"--no-discovery"});
  SetProperty("login_try_count", 3);
  NewClient();
  ASSERT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port()));
  // Two token logins with different tokens run at once and both must succeed; the two pushed ticks
  // then arriving exactly twice shows that one reader remains.
  auto first = std::async(std::launch::async, [&] { return client_->LoginByToken("a", "t1"); });
  auto second = std::async(std::launch::async, [&] { return client_->LoginByToken("a", "t2"); });
  EXPECT_EQ(0, first.get());
  EXPECT_EQ(0, second.get());
  ExpectEachPushedTickOnce(2);
}

// Close while a login waits for its reply cuts the login short and returns promptly; the
// client can then be deleted while the login thread is still unwinding.
TEST_F(LinkSessionTest, CloseDuringALoginEndsItPromptly) {
  StartSim({"--no-discovery"});
  // With a 20-second receive time-out and a silent server, only Close can end the login within the
  // 5-second bound below.
  SetProperty("recv_wait_timeout", 20);
  Scenario(R"({"login":{"mode":"silent"}})");
  NewClient();
  ASSERT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port()));
  auto login = std::async(std::launch::async, [&] { return client_->LoginByToken("a", "t"); });
  // Waiting until the server holds the request makes Close land while the login waits for its
  // reply.
  ASSERT_TRUE(WaitFrames("LOGIN_REQUEST", 1));
  const auto start = Clock::now();
  client_->Close();
  EXPECT_LT(Clock::now() - start, seconds(5));
  // The cut-short login returns an error, and it must not leave threads running on the closed
  // session.
  EXPECT_NE(0, login.get());
  EXPECT_FALSE(session().heartbeat_thread_start());
  EXPECT_FALSE(session().message_thread_start());
}

TEST_F(LinkSessionTest, DeletingTheClientDuringALoginWaitsForIt) {
  StartSim({"--no-discovery"});
  SetProperty("recv_wait_timeout", 20);
  Scenario(R"({"login":{"mode":"silent"}})");
  NewClient();
  ASSERT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port()));
  // The raw pointer is captured because client_ is reset below while the login still runs;
  // capturing client_ by reference would then read an empty pointer. The test expects the
  // destructor to wait for the login.
  gw::WyqGatewayClient* client = client_.get();
  auto login = std::async(std::launch::async, [client] { return client->LoginByToken("a", "t"); });
  ASSERT_TRUE(WaitFrames("LOGIN_REQUEST", 1));
  const auto start = Clock::now();
  client_.reset();
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_NE(0, login.get());
}

// Close called from a login callback, on the logging-in thread, neither deadlocks nor lets
// the login start threads on the closed session.
TEST_F(LinkSessionTest, CloseFromALoginCallbackOnTheLoginThread) {
  StartSim({"--no-discovery"});
  struct Case {
    const char* name;
    const char* mode;
    const char* callback;
  };
  const Case cases[] = {{"refused, Close in OnLoginFailed", "refuse", "login_failed"},
                        {"accepted, Close in OnLoginSuccess", "accept", "login_success"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(std::string(R"({"login":{"mode":")") + c.mode + R"("}})");
    handler_.Clear();
    NewClient();
    // Close runs inside the chosen callback, on the logging-in thread; in both cases the login
    // then returns non-zero and starts no threads.
    handler_.OnNext(c.callback, [this] { client_->Close(); });
    ASSERT_EQ(0, client_->AddServerInfo("127.0.0.1", data_port()));
    EXPECT_NE(0, client_->LoginByToken("a", "t"));
    // The callback fires exactly once: a closed session makes no further tries.
    EXPECT_EQ(1u, handler_.Count(c.callback));
    EXPECT_FALSE(session().heartbeat_thread_start());
    EXPECT_FALSE(session().message_thread_start());
    client_.reset();
  }
}

TEST_F(LinkSessionTest, CloseKeepsTheDataServersAndTheToken) {
  StartSim({"--no-discovery"});
  NewClient();
  ASSERT_EQ(0, LoginDirect());
  // Close stops the threads but keeps the server list, so the later Login on the same session
  // needs no AddServerInfo.
  client_->Close();
  EXPECT_EQ(1u, session().data_servers().size());
  EXPECT_FALSE(session().heartbeat_thread_start());
  // A later login on the same session uses the kept list.
  EXPECT_EQ(0, session().Login("alice", "secret-pw"));
  // A second logged_in event from the simulator confirms the new login reached the kept server.
  EXPECT_TRUE(WaitEvents("logged_in", 2));
}

}  // namespace
}  // namespace wyq_link_test
