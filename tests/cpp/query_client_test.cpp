// The query library against the simulated query service (`python3 -m wyq_sim query`): TLS
// verification, log-in, every form of answer, time-outs, broken frames, the optional lists as
// the service receives them, the log switches, and one client shared by threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_test_support.h"
#include "fork_test_support.h"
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
  "37": {"success": true, "generate": {"count": 1, "bytes": 100000}},
  "40": {"fault": "flood"},
  "41": {"fault": "flood", "generate": {"count": 1, "bytes": 1000000}},
  "42": {"success": true, "generate": {"count": 40, "bytes": 100000}},
  "43": {"fault": "drip", "gap": 0.02}
}})";

// A port of 127.0.0.1 that nobody listens on: bound, noted, closed.
int UnusedPort() {
  // Binding to port 0 of the loopback address lets the kernel choose a free port, and getsockname
  // reads the choice back. If socket or bind fails, 0 is returned, which callers assert against.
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

// Polls `done` every 10 ms until it holds or `timeout` passes; its last answer.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = seconds(10)) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    // The condition is checked one last time at the deadline, so a condition that turned true
    // during the final sleep still counts as met.
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A line of /proc/self/status in kB ("VmHWM", "VmRSS"), or -1.
long long StatusKb(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind(…, 0) == 0 is a prefix test. stoll skips the spaces after the colon and stops at "
    // kB", so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

// Starts the peak of the resident size (VmHWM) anew at the current size; false when the
// system does not allow it.
bool ResetPeakResidentSize() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // Flushing makes the write reach the kernel now, so good() reports whether the write was
  // accepted rather than whether it was only buffered.
  out.flush();
  return out.good();
}

// Sets the simulated service's log-in mode.
std::string LoginModeCommand(const std::string& mode) {
  // The mode is pasted in without escaping, so it must not contain a quote or a backslash.
  return R"({"cmd":"set","scenario":{"login":{"mode":")" + mode + R"("}}})";
}

q::QueryLimits ShortLimits() {
  // Connect and per-frame waits are 5 s and the whole query 20 s; every other field keeps the
  // QueryLimits default. Tests copy this value and narrow single fields.
  q::QueryLimits limits;
  limits.connect_timeout = seconds(5);
  limits.frame_timeout = seconds(5);
  limits.query_timeout = seconds(20);
  return limits;
}

// A response list released by its client when the holder goes.
class Result {
 public:
  // The destructor always hands `list` back, null or not; ReleaseQueryResult accepts null, as a
  // later test shows. Copying is deleted so that one list is never released twice.
  explicit Result(q::QueryClient* client) : client_(client) {}
  ~Result() { client_->ReleaseQueryResult(list); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  std::size_t size() const { return list == nullptr ? 0 : list->size(); }
  const q::NembrixQueryResponse& at(std::size_t i) const { return *list->at(i); }

  // This is public so that Query can fill it through the reference that Run passes.
  ResponseList* list = nullptr;

 private:
  q::QueryClient* client_;
};

// Each test starts its own service through StartService. Address, CaFile and Client all read sim_
// or port_, so StartService must run first.
class QueryClientTest : public ::testing::Test {
 protected:
  // Starts the simulated query service with extra options, accepting alice:pw.
  void StartService(std::vector<std::string> args = {}) {
    // The fixed options go first and any extra options follow them. The port is then read from the
    // service's ready line.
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
    // An empty ca_file means the test CA in the service's certificate folder. The factory can
    // return the same client again for later calls, so the short limits set here apply to every
    // holder of that client.
    q::QueryClient* client =
        q::QueryClientFactory::Instance()->CreateClient(tls, ca_file.empty() ? CaFile() : ca_file);
    if (client != nullptr) client->set_limits(ShortLimits());
    return client;
  }
  q::QueryClient* LoggedInClient() {
    q::QueryClient* client = Client();
    // EXPECT is used rather than ASSERT because ASSERT cannot return from a function that returns
    // a value. Callers assert that the result is non-null.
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
    // The parameters reach Query through a heap map that is deleted as soon as the call returns.
    // The responses go into result.list, which Result releases later, and "101" is the application
    // sent with every query.
    auto* map = new Params(std::move(params));
    const bool ok = client->Query(result.list, type, map, types, ids, "101");
    delete map;
    return ok;
  }

  // The connections the service holds open, or -1 when it cannot tell.
  long long OpenConnections() {
    const std::string reply = sim_->Control(R"({"cmd":"status"})");
    // The answer is -1 both when the service refuses the command and when its reply lacks the
    // field.
    return ReplyOk(reply) ? JsonInt(reply, "connections", -1) : -1;
  }

  // The record entries of the service's received log of one kind.
  std::vector<std::string> Records(const std::string& kind) {
    // Selects records whose text contains "kind":<quoted kind>.
    return sim_->Received("\"kind\":" + JsonQuote(kind));
  }

  std::unique_ptr<SimServer> sim_;
  int port_ = 0;
};

TEST_F(QueryClientTest, LogsInOverVerifiedTlsByNameAndByAddress) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  // One client logs in twice, first by host name and then by address, so the service must record
  // exactly two logins and no TLS failure.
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
  // The service may write its record after Login has already returned, so the test waits for the
  // record instead of reading it at once.
  EXPECT_TRUE(sim_->Wait(R"("kind":"tls_failed")"));
  EXPECT_TRUE(Records("login").empty());
}

TEST_F(QueryClientTest, RefusesServiceWhenTrustingOtherCa) {
  StartService();
  // The client trusts only the other CA, so verification fails and no login reaches the service.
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
  // A TLS client cannot log in to a plain service. A plain client can, and it gets all three
  // responses of query type 1.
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
  // A missing file, a file that is not PEM, and an empty path all give null for TLS. A plain
  // client ignores the path, so the factory returns the same plain client for any path.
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
  // After a good login, a wrong password and an unknown user are both refused. The service records
  // the first as password_ok false and the second as not accepted.
  EXPECT_FALSE(client->Login("alice", "wrong", Address()));
  EXPECT_FALSE(client->Login("mallory", "pw", Address()));
  const auto logins = Records("login");
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(JsonMember(logins[1], "password_ok"), "false");
  EXPECT_EQ(JsonMember(logins[2], "accepted"), "false");

  Result result(client);
  // A refused login leaves the client logged out, so the query fails before anything is sent.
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
  // With a frame wait of 500 ms, each broken reply mode must end Login well within 4 s. Switching
  // the mode between loops is enough, because each case logs in anew.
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
  // These cover a missing port, an empty port, an empty host, port 0, a port over 65535, a port
  // that is not a number, an unbracketed IPv6 address, empty brackets, and a port nobody listens
  // on.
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
  // The second response of type 1 is an error entry, so it carries errorContext and no resultData.
  EXPECT_FALSE(result.at(1).has_resultdata());
  EXPECT_EQ(result.at(2).resultdata().mddate(), 20240102);

  Result large(client);
  ASSERT_TRUE(Run(client, large, 4));
  ASSERT_EQ(large.size(), 300u);
  // Type 4 generates 300 responses whose ids run from GEN000000, so the last one is GEN000299,
  // each with 20000 bytes of content.
  EXPECT_EQ(large.at(299).resultdata().tazqsecurityid(), "GEN000299");
  EXPECT_EQ(large.at(299).resultdata().stringcontent().size(), 20000u);
}

TEST_F(QueryClientTest, SendsParametersListsAndApplication) {
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  q::SecuritySourceType type;
  // The numbers 101 and 1 are cast to the enum types so that the service record can be compared
  // with plain JSON numbers.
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
  // Null list pointers reach the service as JSON null and empty vectors as [], so the two forms
  // stay distinct; the last case mixes a filled list with an absent one.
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
    // Only the record added by this case is checked: the count taken before must grow by exactly
    // one.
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
  // A null parameter map is accepted and sent as an empty object, as the check at 527 shows.
  ASSERT_TRUE(client->Query(result.list, 1, no_params, nullptr, nullptr, "101"));
  ASSERT_EQ(result.size(), 3u);
  // A list given on entry is appended to.
  ASSERT_TRUE(client->Query(result.list, 1, no_params, nullptr, nullptr, "101"));
  // The list is appended to, not replaced: 3 responses + 3 responses = 6.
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
    // Neither the parameter value nor the id list is valid UTF-8, so both queries fail. The block
    // releases both lists before the service's records are checked.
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
    // A 2000-byte parameter cannot fit under a 1024-byte frame cap, so nothing is sent. A small
    // query on the same session then succeeds.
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
    // Type 20 never answers, so the 300 ms frame wait ends the query well inside 3 s, with no
    // responses.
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
  // Type 21 sends 8 responses 0.4 s apart, about 3.2 s in all. Each gap is inside the 2 s frame
  // wait, but the 1 s query wait ends the answer after about two or three responses, and those
  // stay in the list.
  EXPECT_FALSE(Run(client, result, 21));
  EXPECT_LT(Clock::now() - start, seconds(3));
  EXPECT_GE(result.size(), 1u);
  EXPECT_LT(result.size(), 8u);
}

TEST_F(QueryClientTest, QueryToVanishedServiceFailsWithoutSigpipe) {
  StartService();
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // The first pass uses the TLS service started above; the second replaces it with a plain one.
    if (!tls) StartService({"--no-tls"});
    q::QueryClient* client = Client(tls);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Login("alice", "pw", Address()));
    sim_->Stop();  // closes the connection under the logged-in client
    // A query of several megabytes keeps writing into the closed connection; SIGPIPE, whose
    // default action ends the process, must not be raised.
    Result result(client);
    // 8u << 20 is 8 MiB of parameter text, enough to keep writing after the peer has gone.
    EXPECT_FALSE(Run(client, result, 3, {{"big", std::string(8u << 20, 'x')}}));
  }
}

TEST_F(QueryClientTest, SlowAnswerWithinItsWaitSucceeds) {
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  Result result(client);
  // Type 5 answers after 1 s, inside the 5 s frame wait from ShortLimits.
  EXPECT_TRUE(Run(client, result, 5));  // one second late, five seconds allowed
  EXPECT_EQ(result.size(), 1u);
}

TEST_F(QueryClientTest, BrokenAnswersFailTheQueryAndCloseTheSession) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  q::QueryLimits limits = ShortLimits();
  // A 64 KiB frame cap makes type 37's single 100000-byte response too large.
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
    // Each fault logs the client out, so every case logs in again first. The login and query after
    // the loop show that the client recovers.
    ASSERT_TRUE(client->Login("alice", "pw", Address()));
    Result result(client);
    const auto start = Clock::now();
    EXPECT_FALSE(Run(client, result, c.type));
    EXPECT_LT(Clock::now() - start, seconds(4));
    // For count mismatch and cut before end, the two generated responses that arrived whole stay
    // in the list; the other faults leave it empty.
    EXPECT_EQ(result.size(), c.kept);
    Result next(client);
    EXPECT_FALSE(Run(client, next, 3));  // logged out
  }
  ASSERT_TRUE(client->Login("alice", "pw", Address()));
  Result result(client);
  EXPECT_TRUE(Run(client, result, 1));
}

TEST_F(QueryClientTest, AnswerOverItsBoundsFailsAndClosesTheConnection) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* name;
    int type;                 // a service that sends responses without end
    std::uint64_t responses;  // max_answer_responses
    std::uint64_t bytes;      // max_answer_bytes
    std::size_t kept;         // responses kept within the bounds
    const char* error;
  };
  const Case cases[] = {
      {"many small responses", 40, 5000, 256u << 20, 5000,
       "passed its bound of 5000 responses (max_answer_responses)"},
      {"frames of a megabyte", 41, 2000000, 8u << 20, 8,
       "passed its bound of 8388608 bytes (max_answer_bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q::QueryLimits limits = ShortLimits();
    limits.query_timeout = seconds(5);  // ends an unbounded answer in any case
    limits.max_answer_responses = c.responses;
    limits.max_answer_bytes = c.bytes;
    client->set_limits(limits);
    ASSERT_TRUE(client->Login("alice", "pw", Address()));
    // The peak is reset only where the system allows it; otherwise the memory check below is
    // skipped.
    const bool peak_known = ResetPeakResidentSize();
    const long long before_kb = StatusKb("VmRSS");
    testing::internal::CaptureStdout();
    {
      Result result(client);
      EXPECT_FALSE(Run(client, result, c.type));
      EXPECT_EQ(result.size(), c.kept);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_NE(out.find("connection closed"), std::string::npos) << out;
    // The memory the answer took stays near its bounds: far below what a flood brings.
    if (peak_known) {
      // Both values are in kB, so 128 * 1024 is 128 MiB above the resident size before the query.
      EXPECT_LT(StatusKb("VmHWM") - before_kb, 128 * 1024);
    }
    // The service sees the connection end; the client is logged out.
    EXPECT_TRUE(WaitFor([&] { return OpenConnections() == 0; }));
    Result next(client);
    EXPECT_FALSE(Run(client, next, 3));
  }
}

TEST_F(QueryClientTest, RaisedBoundsLetALargerAnswerThrough) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* name;
    std::uint64_t responses;
    std::uint64_t bytes;
    bool whole;
  };
  // Type 42: 40 responses of about 100 kB each.
  const Case cases[] = {
      {"one response too few", 39, 64u << 20, false},
      {"exactly the responses", 40, 64u << 20, true},
      {"a megabyte", 2000000, 1u << 20, false},
      {"raised to eight megabytes", 2000000, 8u << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q::QueryLimits limits = ShortLimits();
    limits.max_answer_responses = c.responses;
    limits.max_answer_bytes = c.bytes;
    client->set_limits(limits);
    ASSERT_TRUE(client->Login("alice", "pw", Address()));
    Result result(client);
    EXPECT_EQ(Run(client, result, 42), c.whole);
    if (c.whole) {
      EXPECT_EQ(result.size(), 40u);
    }
  }
  // The defaults hold an answer of this size.
  client->set_limits(q::QueryLimits{});
  ASSERT_TRUE(client->Login("alice", "pw", Address()));
  Result result(client);
  EXPECT_TRUE(Run(client, result, 42));
}

// An interrupt check that answers what a flag holds.
bool FlagSet(void* flag) {
  // The context pointer must point to a std::atomic<bool> that outlives the check.
  return static_cast<std::atomic<bool>*>(flag)->load();
}

TEST_F(QueryClientTest, InterruptCheckEndsEveryWaitOfItsThread) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  q::QueryLimits limits = ShortLimits();
  // The waits are a minute and more, so only the interrupt can end each call within the 5 s
  // checked at 790.
  limits.frame_timeout = seconds(60);
  limits.query_timeout = seconds(120);
  client->set_limits(limits);
  struct Case {
    const char* name;
    const char* login_mode;  // the service's log-in mode during the call
    int type;                // 0: the call is a Login
    const char* started;     // what the service records once the call waits
  };
  const Case cases[] = {
      {"silent answer", "check", 20, R"("kind":"query","queryType":20)"},
      {"dripping answer", "check", 43, R"("kind":"query","queryType":43)"},
      {"silent log-in", "silent", 0, R"("kind":"login","mode":"silent")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records are cleared so the interrupter thread's Wait cannot match a record left by an
    // earlier case. The login in "check" mode comes before the mode for the call is set.
    ASSERT_TRUE(ReplyOk(sim_->Control(R"({"cmd":"clear"})")));
    ASSERT_TRUE(ReplyOk(sim_->Control(LoginModeCommand("check"))));
    ASSERT_TRUE(client->Login("alice", "pw", Address()));
    ASSERT_TRUE(ReplyOk(sim_->Control(LoginModeCommand(c.login_mode))));
    std::atomic<bool> stop{false};
    Clock::time_point asked;  // written before `stop`, read after the join
    // The interrupter sets the flag only once the service has recorded that the call is waiting.
    // `asked` is written before the atomic store to `stop`, and read only after join.
    std::thread interrupter([&] {
      sim_->Wait(c.started, 20.0);
      asked = Clock::now();
      stop = true;
    });
    testing::internal::CaptureStdout();
    Clock::time_point ended;
    {
      q::ScopedInterruptCheck check(&FlagSet, &stop);
      Result result(client);
      // Type 0 makes the call a Login, which the service's silent login mode leaves without a
      // reply.
      const bool ok =
          c.type == 0 ? client->Login("alice", "pw", Address()) : Run(client, result, c.type);
      ended = Clock::now();
      EXPECT_FALSE(ok);
      EXPECT_TRUE(check.interrupted());
    }
    interrupter.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("interrupted"), std::string::npos) << out;
    EXPECT_LT(ended - asked, seconds(5));  // the call ended soon after the flag was set
    Result next(client);
    // An interrupted call closes the connection, so the next query fails until the client logs in
    // again.
    EXPECT_FALSE(Run(client, next, 3));  // the connection was closed
  }
  ASSERT_TRUE(ReplyOk(sim_->Control(LoginModeCommand("check"))));
  ASSERT_TRUE(client->Login("alice", "pw", Address()));
  Result result(client);
  EXPECT_TRUE(Run(client, result, 1));
}

TEST_F(QueryClientTest, InterruptCheckEndsTheWaitForAnotherThreadsQuery) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  q::QueryLimits limits = ShortLimits();
  limits.frame_timeout = seconds(3);
  client->set_limits(limits);
  ASSERT_TRUE(client->Login("alice", "pw", Address()));
  // This thread's type 20 query gets no answer, so the query holds the client until its 3 s frame
  // wait ends.
  std::thread busy([&] {
    Result result(client);
    Run(client, result, 20);  // holds the client until its frame wait ends
  });
  ASSERT_TRUE(sim_->Wait(R"("kind":"query","queryType":20)", 20.0));
  // The flag is already set, so the main thread's query is interrupted while it waits behind the
  // busy query. It must end before 2.5 s, which is sooner than the busy query's 3 s wait.
  std::atomic<bool> stop{true};
  const auto start = Clock::now();
  {
    q::ScopedInterruptCheck check(&FlagSet, &stop);
    Result result(client);
    EXPECT_FALSE(Run(client, result, 3));
    EXPECT_TRUE(check.interrupted());
  }
  EXPECT_LT(Clock::now() - start, milliseconds(2500));  // before the other query's wait ends
  busy.join();
}

// Bug: a child forked while the parent's threads ran queries hung in its first Login, on the
// session lock that a thread of the parent held at the fork. In the child the inherited client
// fails at once with an error line, and the factory's, the settings' and the log's locks are
// free; the parent's session goes on untouched.
TEST_F(QueryClientTest, InheritedClientFailsAtOnceInAForkedChild) {
  // The test is skipped where the sanitizer's allocator is not safe across fork().
  if (!kAllocatorForkSafe) GTEST_SKIP() << "the sanitizer's allocator is not safe across fork()";
  StartService();
  q::QueryClient* client = LoggedInClient();
  ASSERT_NE(client, nullptr);
  const std::string ca_file = CaFile();
  const std::string address = Address();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  // Each type 5 query takes about a second, so at most moments one of these threads is inside a
  // query when a fork happens.
  for (int t = 0; t < 2; ++t) {  // queries of a second each (type 5), one after the other
    threads.emplace_back([&] {
      while (!stop.load()) {
        Result result(client);
        if (Run(client, result, 5)) ++answered;
      }
    });
  }
  // This thread keeps taking the factory's lock and the limits' lock, so that forks can land while
  // either is held.
  threads.emplace_back([&] {  // the factory's and the settings' locks, taken over and over
    while (!stop.load()) {
      q::QueryClient* same = q::QueryClientFactory::Instance()->CreateClient(true, ca_file);
      if (same != nullptr) same->set_limits(ShortLimits());
    }
  });
  // Forking starts only once a query has reached the service, so the children are made while
  // queries are running.
  ASSERT_TRUE(sim_->Wait(R"("kind":"query","queryType":5)", 20.0));

  // The children write their log into files of this folder, which they read back.
  ScopedTempDir dir;
  // Each child writes query_pid_<pid>.log into this temporary folder and reads its own file back.
  ScopedChdir in_dir(dir.path());
  constexpr int kForks = 12;
  // Each child's exit code is 0 when every check holds and 2 otherwise. ForkRepeatedly also counts
  // children still running after 30 s as hung.
  const ForkTally tally = ForkRepeatedly(
      kForks,
      [&] {
        // The child moves its log from stdout to the file so that it can read back its own error
        // lines.
        q::close_query_cout_log();
        q::open_query_file_log();
        q::QueryClient* inherited = q::QueryClientFactory::Instance()->CreateClient(true, ca_file);
        // Login is tried only when the factory returned the parent's client, because && stops at
        // the first false.
        const bool login = inherited == client && inherited->Login("alice", "pw", address);
        ResponseList* list = nullptr;
        Params* params = nullptr;
        const bool query = inherited->Query(list, 1, params, nullptr, nullptr, "101");
        const bool nothing_received = list != nullptr && list->empty();
        inherited->ReleaseQueryResult(list);
        // Reading and changing the limits in the child shows that their lock is free there. The
        // new frame wait must read back as 7 s.
        q::QueryLimits limits = inherited->limits();
        limits.frame_timeout = seconds(7);
        inherited->set_limits(limits);
        std::ifstream in("query_pid_" + std::to_string(::getpid()) + ".log");
        const std::string log((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        const std::string refused =
            "refused: the client was made before this process was forked from its parent";
        // Both refusals, the one for the login and the one for the type 1 query, must appear in
        // the child's log with the refusal text.
        const bool told = log.find("login to [" + address + "] " + refused) != std::string::npos &&
                          log.find("type 1 query " + refused) != std::string::npos;
        const bool as_expected = inherited == client && !login && !query && nothing_received &&
                                 inherited->limits().frame_timeout == seconds(7) && told;
        return as_expected ? 0 : 2;
      },
      seconds(30));
  // The threads are stopped and joined only after all 12 forks are done, so every fork happened
  // while they were running.
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(tally.hung, 0);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_EQ(tally.exited_zero, kForks);
  EXPECT_GT(answered.load(), 0);
  // The parent's session was neither closed nor used by a child: it answers without a new
  // log-in.
  client->set_limits(ShortLimits());
  Result result(client);
  // Only the parent's first login is on record, so this query uses the original session and no
  // child reached the service.
  EXPECT_TRUE(Run(client, result, 1));
  EXPECT_EQ(Records("login").size(), 1u);
}

TEST_F(QueryClientTest, PasswordNeverReachesTheLog) {
  StartService();
  q::QueryClient* client = Client();
  ASSERT_NE(client, nullptr);
  const std::string secret = "S3cr3t-Pa55";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(client->Login("alice", secret, Address()));
  // The password is refused by the service in the first call; the other two calls fail on a port
  // with no listener and on an address that cannot be parsed.
  EXPECT_FALSE(client->Login("alice", secret, "127.0.0.1:1"));
  EXPECT_FALSE(client->Login("alice", secret, "bad address"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  // The captured output has the refusal lines but never the password text.
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

TEST(QueryLogTest, SwitchesSendLinesToStdoutAndFile) {
  ScopedTempDir dir;
  ScopedChdir in_dir(dir.path());
  // Starting with the file log off and stdout on puts the switches in a known state, whatever
  // earlier tests left.
  q::close_query_file_log();
  q::open_query_cout_log();
  testing::internal::CaptureStdout();
  q::debug_query_print("to stdout %d %s", 7, "seven");
  q::close_query_cout_log();
  // With both logs off, this line goes nowhere.
  q::debug_query_print("to nowhere");
  q::open_query_file_log();
  q::debug_query_print("to the file %s", "only");
  q::close_query_file_log();
  // Stdout logging is switched back on so that later tests in the process still log to stdout.
  q::open_query_cout_log();
  const std::string out = testing::internal::GetCapturedStdout();
  // The expected line shows the "DEBUG: query " prefix that debug_query_print adds before the
  // formatted text.
  EXPECT_NE(out.find("DEBUG: query to stdout 7 seven\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("to nowhere"), std::string::npos);
  EXPECT_EQ(out.find("to the file"), std::string::npos);

  // The file is named from the process id and lives in the current folder, which is the temporary
  // folder set above.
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
  // Each thread counts in its own element, so the threads never write to the same counter.
  std::vector<int> succeeded(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each round asks the factory and logs in, as the Python functions do; the factory
        // re-reads the CA file meanwhile, and whichever session is current serves the query.
        q::QueryClient* shared = q::QueryClientFactory::Instance()->CreateClient(true, ca_file);
        // A round counts only if the factory gives back the same client and the login succeeds. A
        // skipped round leaves that thread's count below kRounds.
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
  // Every one of the 4 × 5 rounds must succeed, with each query returning the 3 responses of type
  // 1.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(succeeded[t], kRounds) << "thread " << t;
}

}  // namespace
}  // namespace wyq_test
