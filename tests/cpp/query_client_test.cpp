// The query library against the simulated query service (`python3 -m wyq_sim query`): TLS
// verification, log-in, every form of answer, time-outs, broken frames, the optional lists as
// the service receives them, the log switches, and one client shared by threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_test_support.h"
#include "support/sim_server.h"
#include "wyq_query_client.h"

namespace wyq_test {
namespace {

namespace q = com::tazq::wyq::query;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using ResponseList = std::vector<q::NembrixQueryResponse*>;
using Params = std::map<std::string, std::string>;

// What the simulated service answers, per query type.
constexpr char kAnswers[] = R"({"answers": {
  "1": {"success": true, "responses": [
        {"isSuccess": true, "resultData": {"TAZQSecurityID": "600000.SH", "stringContent": "first"}},
        {"isSuccess": false, "errorContext": {"errorCode": 5, "message": "bad"}},
        {"isSuccess": true, "resultData": {"TAZQSecurityID": "000001.SZ", "MDDate": 20240102}}]},
  "2": {"success": false, "responses": [
        {"isSuccess": false, "errorContext": {"errorCode": 7, "message": "no data"}}]},
  "3": {"success": true, "responses": []},
  "4": {"success": true, "generate": {"count": 300, "bytes": 20000}},
  "5": {"success": true, "delay": 1.0, "responses": [{"isSuccess": true}]},
  "6": {"success": false, "responses": []},
  "20": {"fault": "silent"},
  "21": {"success": true, "gap": 0.4, "generate": {"count": 8, "bytes": 10}},
  "30": {"fault": "oversize"},
  "31": {"fault": "garbage"},
  "32": {"fault": "zero_length"},
  "33": {"fault": "wrong_kind"},
  "34": {"fault": "count_mismatch", "generate": {"count": 2, "bytes": 4}},
  "35": {"fault": "cut", "generate": {"count": 2, "bytes": 4}},
  "36": {"fault": "cut_mid_frame", "generate": {"count": 1, "bytes": 4096}},
  "37": {"success": true, "generate": {"count": 1, "bytes": 100000}}
}})";

// A port of 127.0.0.1 that nobody listens on: bound, noted, closed.
int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

q::QueryLimits ShortLimits() {
  q::QueryLimits limits;
  limits.connect_timeout = seconds(5);
  limits.frame_timeout = seconds(5);
  limits.query_timeout = seconds(20);
  return limits;
}

// A response list released by its client when the holder goes.
class Result {
 public:
  explicit Result(q::QueryClient* client) : client_(client) {}
  ~Result() { client_->ReleaseQueryResult(list); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  std::size_t size() const { return list == nullptr ? 0 : list->size(); }
  const q::NembrixQueryResponse& at(std::size_t i) const { return *list->at(i); }

  ResponseList* list = nullptr;

 private:
  q::QueryClient* client_;
};

class QueryClientTest : public ::testing::Test {
 protected:
  // Starts the simulated query service with extra options, accepting alice:pw.
  void StartService(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"query", "--user", "alice:pw", "--scenario", kAnswers});
    sim_ = std::make_unique<SimServer>(args);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    port_ = static_cast<int>(JsonInt(sim_->ready_line(), "query_port"));
    ASSERT_GT(port_, 0) << sim_->ready_line();
  }
  std::string Address(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(port_);
  }
  std::string CaFile() const { return sim_->cert_dir() + "/cacert.pem"; }

  // The factory's client for TLS with the test CA (or plain TCP), with short limits.
  q::QueryClient* Client(bool tls = true, const std::string& ca_file = "") {
    q::QueryClient* client =
        q::QueryClientFactory::Instance()->CreateClient(tls, ca_file.empty() ? CaFile() : ca_file);
    if (client != nullptr) client->set_limits(ShortLimits());
    return client;
  }
  q::QueryClient* LoggedInClient() {
    q::QueryClient* client = Client();
    EXPECT_NE(client, nullptr);
    if (client != nullptr) {
      EXPECT_TRUE(client->Login("alice", "pw", Address()));
    }
    return client;
  }

  // One query with the parameters and lists given.
  static bool Run(q::QueryClient* client, Result& result, int type, Params params = {},
                  std::vector<q::SecuritySourceType>* types = nullptr,
                  std::vector<std::string>* ids = nullptr) {
    auto* map = new Params(std::move(params));
    const bool ok = client->Query(result.list, type, map, types, ids, "101");
    delete map;
    return ok;
  }

  // The record entries of the service's received log of one kind.
  std::vector<std::string> Records(const std::string& kind) {
    return sim_->Received("\"kind\":" + JsonQuote(kind));
  }

  std::unique_ptr<SimServer> sim_;
  int port_ = 0;
};

TEST_F(QueryClientTest, LogsInOverVerifiedTlsByNameAndByAddress) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ASSERT_TRUE(client->Login("alice", "pw", Address(host)));
    Result result(client);
    EXPECT_TRUE(Run(client, result, 3));
  }
  const auto logins = Records("login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(JsonString(logins[0], "user"), "alice");
  EXPECT_EQ(JsonMember(logins[0], "password_ok"), "true");
  EXPECT_TRUE(Records("tls_failed").empty());
}

TEST_F(QueryClientTest, RefusesServiceOfUntrustedCa) {
  StartService({"--server-cert", "untrusted"});
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Login("alice", "pw", Address("localhost")));
  EXPECT_TRUE(sim_->Wait(R"("kind":"tls_failed")"));
  EXPECT_TRUE(Records("login").empty());
}

TEST_F(QueryClientTest, RefusesServiceWhenTrustingOtherCa) {
  StartService();
  q::QueryClient* client = Client(true, sim_->cert_dir() + "/untrusted/cacert.pem");
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Login("alice", "pw", Address()));
  EXPECT_TRUE(Records("login").empty());
}

TEST_F(QueryClientTest, RefusesCertificateNamingAnotherHost) {
  StartService({"--server-cert", "wrong-host"});
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(client->Login("alice", "pw", Address(host)));
  }
  EXPECT_TRUE(Records("login").empty());
}

TEST_F(QueryClientTest, TlsAndPlainPeersDoNotMix) {
  StartService({"--no-tls"});
  q::QueryClient* tls_client = Client(true, sim_->cert_dir() + "/cacert.pem");
  ASSERT_NE(tls_client, nullptr);
  EXPECT_FALSE(tls_client->Login("alice", "pw", Address()));

  q::QueryClient* plain = Client(false);
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(plain->Login("alice", "pw", Address()));
  Result result(plain);
  EXPECT_TRUE(Run(plain, result, 1));
  EXPECT_EQ(result.size(), 3u);
}

TEST_F(QueryClientTest, CreateClientNeedsReadableCaFile) {
  ScopedTempDir dir;
  const std::string not_pem = (dir.path() / "not.pem").string();
  std::ofstream(not_pem) << "not a certificate\n";
  auto* factory = q::QueryClientFactory::Instance();
  EXPECT_EQ(factory->CreateClient(true, (dir.path() / "missing.pem").string()), nullptr);
  EXPECT_EQ(factory->CreateClient(true, not_pem), nullptr);
  EXPECT_EQ(factory->CreateClient(true, ""), nullptr);
  q::QueryClient* plain = factory->CreateClient(false, (dir.path() / "missing.pem").string());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(factory->CreateClient(false, "other"), plain);
}

TEST_F(QueryClientTest, RefusedLoginLeavesClientLoggedOut) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Login("alice", "pw", Address()));
  EXPECT_FALSE(client->Login("alice", "wrong", Address()));
  EXPECT_FALSE(client->Login("mallory", "pw", Address()));
  const auto logins = Records("login");
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(JsonMember(logins[1], "password_ok"), "false");
  EXPECT_EQ(JsonMember(logins[2], "accepted"), "false");

  Result result(client);
  EXPECT_FALSE(Run(client, result, 3));
  ASSERT_NE(result.list, nullptr);  // never null on return, even when nothing was sent
  EXPECT_EQ(result.size(), 0u);
  EXPECT_TRUE(Records("query").empty());
}

TEST_F(QueryClientTest, LoginFailsOnEveryBrokenReplyWithinItsWait) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  q::QueryLimits limits = ShortLimits();
  limits.frame_timeout = milliseconds(500);
  client->set_limits(limits);
  for (const char* mode : {"refuse", "silent", "close", "garbage", "oversize", "wrong_kind"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(ReplyOk(sim_->Control(std::string(R"({"cmd":"set","scenario":{"login":{"mode":")") +
                                      mode + "\"}}}")));
    const auto start = Clock::now();
    EXPECT_FALSE(client->Login("alice", "pw", Address()));
    EXPECT_LT(Clock::now() - start, seconds(4));
  }
}

TEST_F(QueryClientTest, LoginRefusesBadAddresses) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  const int closed_port = UnusedPort();
  ASSERT_GT(closed_port, 0);
  for (const std::string& address :
       {std::string(""), std::string("127.0.0.1"), std::string("127.0.0.1:"), std::string(":9552"),
        std::string("127.0.0.1:0"), std::string("127.0.0.1:70000"), std::string("127.0.0.1:95x2"),
        std::string("::1:9552"), std::string("[]:9552"),
        "127.0.0.1:" + std::to_string(closed_port)}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(client->Login("alice", "pw", address));
  }
  EXPECT_TRUE(Records("login").empty());
}

TEST_F(QueryClientTest, ReturnsEveryFormOfAnswerInOrder) {
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    int type;
    bool success;
    std::size_t count;
  };
  // Each answer leaves the session usable for the next query.
  for (const Case& c : {Case{1, true, 3}, Case{2, false, 1}, Case{3, true, 0}, Case{6, false, 0},
                        Case{4, true, 300}, Case{5, true, 1}}) {
    SCOPED_TRACE(c.type);
    Result result(client);
    EXPECT_EQ(Run(client, result, c.type), c.success);
    ASSERT_NE(result.list, nullptr);
    EXPECT_EQ(result.size(), c.count);
  }

  Result result(client);
  ASSERT_TRUE(Run(client, result, 1));
  ASSERT_EQ(result.size(), 3u);
  EXPECT_TRUE(result.at(0).issuccess());
  EXPECT_EQ(result.at(0).resultdata().tazqsecurityid(), "600000.SH");
  EXPECT_EQ(result.at(0).resultdata().stringcontent(), "first");
  EXPECT_FALSE(result.at(1).issuccess());
  EXPECT_EQ(result.at(1).errorcontext().errorcode(), 5);
  EXPECT_EQ(result.at(1).errorcontext().message(), "bad");
  EXPECT_FALSE(result.at(1).has_resultdata());
  EXPECT_EQ(result.at(2).resultdata().mddate(), 20240102);

  Result large(client);
  ASSERT_TRUE(Run(client, large, 4));
  ASSERT_EQ(large.size(), 300u);
  EXPECT_EQ(large.at(299).resultdata().tazqsecurityid(), "GEN000299");
  EXPECT_EQ(large.at(299).resultdata().stringcontent().size(), 20000u);
}

TEST_F(QueryClientTest, SendsParametersListsAndApplication) {
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  q::SecuritySourceType type;
  type.set_securityidsource(static_cast<com::tazq::wyq::model::ESecurityIDSource>(101));
  type.set_securitytype(static_cast<com::tazq::wyq::model::ESecurityType>(1));
  std::vector<q::SecuritySourceType> one_type = {type};
  std::vector<q::SecuritySourceType> no_types;
  std::vector<std::string> two_ids = {"600000.SH", "000001.SZ"};
  std::vector<std::string> no_ids;
  struct Case {
    const char* name;
    std::vector<q::SecuritySourceType>* types;
    std::vector<std::string>* ids;
    const char* want_types;
    const char* want_ids;
  };
  const Case cases[] = {
      {"no lists", nullptr, nullptr, "null", "null"},
      {"empty lists", &no_types, &no_ids, "[]", "[]"},
      {"filled lists", &one_type, &two_ids, R"([{"securityIDSource": 101, "securityType": 1}])",
       R"(["600000.SH", "000001.SZ"])"},
      {"types only", &one_type, nullptr, R"([{"securityIDSource": 101, "securityType": 1}])",
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Records("query").size();
    Result result(client);
    ASSERT_TRUE(Run(client, result, 3, {{"date", "20240102"}, {"名称", "值"}}, c.types, c.ids));
    const auto queries = Records("query");
    ASSERT_EQ(queries.size(), before + 1);
    const std::string& got = queries.back();
    EXPECT_EQ(JsonMember(got, "sourceTypes"), c.want_types);
    EXPECT_EQ(JsonMember(got, "securityIds"), c.want_ids);
    EXPECT_EQ(JsonInt(got, "queryType"), 3);
    EXPECT_EQ(JsonString(got, "application"), "101");
    const std::string params = JsonMember(got, "params");
    EXPECT_EQ(JsonString(params, "date"), "20240102");
    EXPECT_EQ(JsonString(params, "名称"), "值");
  }
}

TEST_F(QueryClientTest, NullParameterMapAndGivenListAreAccepted) {
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  Result result(client);
  Params* no_params = nullptr;
  ASSERT_TRUE(client->Query(result.list, 1, no_params, nullptr, nullptr, "101"));
  ASSERT_EQ(result.size(), 3u);
  // A list given on entry is appended to.
  ASSERT_TRUE(client->Query(result.list, 1, no_params, nullptr, nullptr, "101"));
  EXPECT_EQ(result.size(), 6u);
  EXPECT_EQ(JsonMember(Records("query").back(), "params"), "{}");
  ResponseList* none = nullptr;
  client->ReleaseQueryResult(none);
  EXPECT_EQ(none, nullptr);
}

TEST_F(QueryClientTest, TextThatIsNotUtf8IsRefusedBeforeSending) {
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  std::vector<std::string> bad_ids = {"600000.SH", std::string("\xff\xfe", 2)};
  {
    Result result(client);
    EXPECT_FALSE(Run(client, result, 3, {{"k", std::string("\xc3", 1)}}));
    Result other(client);
    EXPECT_FALSE(Run(client, other, 3, {}, nullptr, &bad_ids));
  }
  EXPECT_TRUE(Records("query").empty());
  Result result(client);
  EXPECT_TRUE(Run(client, result, 3));  // the session stays usable
}

TEST_F(QueryClientTest, QueryOverTheFrameCapIsRefusedBeforeSending) {
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  q::QueryLimits limits = ShortLimits();
  limits.max_frame_bytes = 1024;
  client->set_limits(limits);
  {
    Result result(client);
    EXPECT_FALSE(Run(client, result, 3, {{"big", std::string(2000, 'x')}}));
  }
  EXPECT_TRUE(Records("query").empty());
  Result result(client);
  EXPECT_TRUE(Run(client, result, 3, {{"small", "x"}}));  // the session stays usable
}

TEST_F(QueryClientTest, SilentOrSlowAnswerEndsByItsWait) {
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  q::QueryLimits limits = ShortLimits();
  limits.frame_timeout = milliseconds(300);
  client->set_limits(limits);
  {
    Result result(client);
    const auto start = Clock::now();
    EXPECT_FALSE(Run(client, result, 20));
    EXPECT_LT(Clock::now() - start, seconds(3));
    EXPECT_EQ(result.size(), 0u);
  }
  // The session is closed after a time-out: a query needs a new log-in.
  {
    Result result(client);
    EXPECT_FALSE(Run(client, result, 3));
  }
  // Frames keep coming, but the whole answer is over its own wait: the responses that came
  // are kept.
  limits.frame_timeout = seconds(2);
  limits.query_timeout = milliseconds(1000);
  client->set_limits(limits);
  ASSERT_TRUE(client->Login("alice", "pw", Address()));
  Result result(client);
  const auto start = Clock::now();
  EXPECT_FALSE(Run(client, result, 21));
  EXPECT_LT(Clock::now() - start, seconds(3));
  EXPECT_GE(result.size(), 1u);
  EXPECT_LT(result.size(), 8u);
}

TEST_F(QueryClientTest, QueryToVanishedServiceFailsWithoutSigpipe) {
  StartService();
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    if (!tls) StartService({"--no-tls"});
    q::QueryClient* client = Client(tls);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Login("alice", "pw", Address()));
    sim_->Stop();  // closes the connection under the logged-in client
    // A query of several megabytes keeps writing into the closed connection; SIGPIPE, whose
    // default action ends the process, must not be raised.
    Result result(client);
    EXPECT_FALSE(Run(client, result, 3, {{"big", std::string(8u << 20, 'x')}}));
  }
}

TEST_F(QueryClientTest, SlowAnswerWithinItsWaitSucceeds) {
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  Result result(client);
  EXPECT_TRUE(Run(client, result, 5));  // one second late, five seconds allowed
  EXPECT_EQ(result.size(), 1u);
}

TEST_F(QueryClientTest, BrokenAnswersFailTheQueryAndCloseTheSession) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  q::QueryLimits limits = ShortLimits();
  limits.max_frame_bytes = 64 * 1024;
  client->set_limits(limits);
  struct Case {
    const char* name;
    int type;
    std::size_t kept;  // responses that arrived whole before the fault
  };
  for (const Case& c :
       {Case{"oversize length", 30, 0}, Case{"garbage", 31, 0}, Case{"zero length", 32, 0},
        Case{"wrong kind", 33, 0}, Case{"count mismatch", 34, 2}, Case{"cut before end", 35, 2},
        Case{"cut mid-frame", 36, 0}, Case{"response over the cap", 37, 0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client->Login("alice", "pw", Address()));
    Result result(client);
    const auto start = Clock::now();
    EXPECT_FALSE(Run(client, result, c.type));
    EXPECT_LT(Clock::now() - start, seconds(4));
    EXPECT_EQ(result.size(), c.kept);
    Result next(client);
    EXPECT_FALSE(Run(client, next, 3));  // logged out
  }
  ASSERT_TRUE(client->Login("alice", "pw", Address()));
  Result result(client);
  EXPECT_TRUE(Run(client, result, 1));
}

TEST_F(QueryClientTest, PasswordNeverReachesTheLog) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  const std::string secret = "S3cr3t-Pa55";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(client->Login("alice", secret, Address()));
  EXPECT_FALSE(client->Login("alice", secret, "127.0.0.1:1"));
  EXPECT_FALSE(client->Login("alice", secret, "bad address"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

TEST(QueryLogTest, SwitchesSendLinesToStdoutAndFile) {
  ScopedTempDir dir;
  ScopedChdir in_dir(dir.path());
  q::close_query_file_log();
  q::open_query_cout_log();
  testing::internal::CaptureStdout();
  q::debug_query_print("to stdout %d %s", 7, "seven");
  q::close_query_cout_log();
  q::debug_query_print("to nowhere");
  q::open_query_file_log();
  q::debug_query_print("to the file %s", "only");
  q::close_query_file_log();
  q::open_query_cout_log();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DEBUG: query to stdout 7 seven\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("to nowhere"), std::string::npos);
  EXPECT_EQ(out.find("to the file"), std::string::npos);

  const auto file = dir.path() / ("query_pid_" + std::to_string(::getpid()) + ".log");
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("query to the file only\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("to stdout"), std::string::npos);
}

TEST_F(QueryClientTest, ThreadsShareOneClient) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  const std::string ca_file = CaFile();
  const std::string address = Address();
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<int> succeeded(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each round asks the factory and logs in, as the Python functions do; the factory
        // re-reads the CA file meanwhile, and whichever session is current serves the query.
        q::QueryClient* shared = q::QueryClientFactory::Instance()->CreateClient(true, ca_file);
        if (shared != client || !shared->Login("alice", "pw", address)) continue;
        ResponseList* list = nullptr;
        Params* params = nullptr;
        if (shared->Query(list, 1, params, nullptr, nullptr, "101") && list->size() == 3) {
          ++succeeded[t];
        }
        shared->ReleaseQueryResult(list);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(succeeded[t], kRounds) << "thread " << t;
}

}  // namespace
}  // namespace wyq_test
