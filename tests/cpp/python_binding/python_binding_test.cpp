// The binding's C++ side without a Python interpreter: the handler's JSON forwarding to a
// Notify, the login text's logging (password masked), early returns of the request functions,
// and the calls refused from inside a callback. Test thread only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "MDBasicInfo.pb.h"
#include "MDStock.pb.h"
#include "MarketData.pb.h"
#include "NembrixErrorContext.pb.h"
#include "base_test_support.h"
#include "binding_state.h"
#include "client/wyq_gateway_client.h"
#include "notify.h"
#include "python_handle.h"
#include "python_wrapper.h"
#include "result_sum.h"
#include "wyq_client_factory.h"

namespace {

namespace gw = com::tazq::wyq::gateway;
namespace md = com::tazq::wyq::nembrix::model;

// Records each text with the callback's name; checks the zero byte after `len`.
class RecordingNotify : public Notify {
 public:
  // Each text callback goes through Add, so the callback's name and its text land at the same
  // index of `calls` and `texts`.
  void OnMarketData(void* data, int len) override { Add("OnMarketData", data, len); }
  void OnServiceMessage(void* data, int len) override { Add("OnServiceMessage", data, len); }
  void OnGeneralError(void* data, int len) override { Add("OnGeneralError", data, len); }
  void OnLoginSuccess() override { calls.push_back("OnLoginSuccess"); }
  // A failed login is recorded by name alone; the code and reason are dropped, so a test can only
  // see whether it was forwarded at all.
  void OnLoginFailed(int, void*) override { calls.push_back("OnLoginFailed"); }

  std::vector<std::string> calls;
  std::vector<std::string> texts;

 private:
  // Reads `text[len]`, so the caller's buffer must hold at least `len + 1` bytes. The stored text
  // is cut at `len` and does not rely on the zero byte.
  void Add(const char* name, void* data, int len) {
    const char* text = static_cast<const char*>(data);
    EXPECT_EQ('\0', text[len]);
    calls.push_back(name);
    texts.emplace_back(text, static_cast<std::size_t>(len));
  }
};

// A minimal MD_TICK record with only its type and security id set, enough for the JSON text to
// carry the quoted id.
md::MarketData Stock(const char* id) {
  md::MarketData data;
  data.set_marketdatatype(md::MD_TICK);
  data.mutable_mdstock()->set_tazqsecurityid(id);
  return data;
}

class PythonBindingTest : public wyq_test::LogCaptureTest {
 protected:
  // Releases the factory's client and calls globalhandle(false) before the base class's TearDown.
  // Several tests create the client or use the global handle, and the next test would otherwise
  // meet them again.
  void TearDown() override {
    gw::ClientFactory::Uninstance();
    globalhandle(false);
    LogCaptureTest::TearDown();
  }
};

TEST_F(PythonBindingTest, HandlerForwardsJsonTextWithItsByteLength) {
  RecordingNotify notify;
  PythonHandle handle;
  handle.Regist_Notify(&notify);
  handle.OnMarketData(Stock("600000.SH"));
  ASSERT_EQ(1u, notify.texts.size());
  // The id must appear with its quotes, as a JSON string value, not merely as a substring.
  EXPECT_NE(std::string::npos, notify.texts[0].find("\"600000.SH\""));
}

TEST_F(PythonBindingTest, FailedConversionIsDroppedWithItsLineAndTheNextIsForwarded) {
  RecordingNotify notify;
  PythonHandle handle;
  handle.Regist_Notify(&notify);
  md::MarketData bad;
  bad.set_marketdatatype(md::MD_CONSTANT);
  // A NaN tick size makes the JSON conversion of this record fail. The next, ordinary record shows
  // the handler still forwards after the failure: one forwarded call and exactly one ERROR line.
  bad.mutable_mdconstant()->set_ticksize(std::numeric_limits<double>::quiet_NaN());
  handle.OnMarketData(bad);
  handle.OnMarketData(Stock("000001.SZ"));
  EXPECT_EQ(std::vector<std::string>{"OnMarketData"}, notify.calls);
  EXPECT_EQ(std::vector<std::string>{"MarketData change jasson failed!"}, log_.texts("ERROR"));
}

TEST_F(PythonBindingTest, ServiceMessageForwardsEachRecordInOrder) {
  RecordingNotify notify;
  PythonHandle handle;
  handle.Regist_Notify(&notify);
  md::MarketDataStream stream;
  for (const char* id : {"A", "B", "C"})
    *stream.mutable_marketdatalist()->add_marketdatas() = Stock(id);
  handle.OnServiceMessage(stream);
  handle.OnServiceMessage(md::MarketDataStream());  // no list: nothing
  ASSERT_EQ(3u, notify.texts.size());
  for (std::size_t i = 0; i < 3; ++i) {
    // `"ABC"[i]` picks the i-th id, so the three texts must keep the order the records had in the
    // list.
    EXPECT_NE(std::string::npos, notify.texts[i].find(std::string("\"") + "ABC"[i] + "\""));
  }
}

TEST_F(PythonBindingTest, LoginFailureIsNeverForwardedAndNoNotifyDropsSilently) {
  RecordingNotify notify;
  PythonHandle handle;
  // With no Notify registered, this record leaves no call behind. Registering afterwards does not
  // replay it.
  handle.OnMarketData(Stock("A"));  // no Notify: nothing, no line
  handle.Regist_Notify(&notify);
  handle.OnLoginFailed(-1001, "refused");
  handle.OnLoginSuccess();
  EXPECT_EQ(std::vector<std::string>{"OnLoginSuccess"}, notify.calls);
}

TEST_F(PythonBindingTest, ExceptionOfANotifyDoesNotLeaveTheHandler) {
  struct Throwing : Notify {
    // Throws from inside the handler's forwarding. The test expects the handler to catch it and
    // log the exception's what() text.
    void OnMarketData(void*, int) override { throw std::runtime_error("boom"); }
  } notify;
  PythonHandle handle;
  handle.Regist_Notify(&notify);
  EXPECT_NO_THROW(handle.OnMarketData(Stock("A")));
  EXPECT_TRUE(log_.contains("python callback failed: boom"));
}

TEST_F(PythonBindingTest, LogoutFromInsideACallbackIsRefused) {
  // One subscribe attempt keeps the subscribe call below short.
  gw::set_int_property_value("subscribe_try_count", 1);
  python_subscribe("{}", 0);  // makes the factory's client (not logged in)
  gw::WyqGatewayClient* client = gw::ClientFactory::Instance()->CreateClient(false, "./cert");
  struct LogsOut : Notify {
    void OnMarketData(void*, int) override {
      python_logout();
      python_fini_env();
    }
  } notify;
  Notify_Regist(&notify);
  globalhandle(true)->OnMarketData(Stock("A"));
  // The factory hands out the same client pointer afterwards, showing that the refused logout
  // inside the callback left the client in place.
  EXPECT_EQ(client, gw::ClientFactory::Instance()->CreateClient(false, "./cert"));
  EXPECT_TRUE(log_.contains("python_logout refused: called from a callback"));
  EXPECT_TRUE(log_.contains("python_fini_env refused: called from a callback"));
  // Called again outside any callback, so the client is released here and not only in TearDown.
  python_logout();  // outside a callback: done
}

TEST_F(PythonBindingTest, LoginTextAndPasswordAreLoggedMasked) {
  wyq_test::ScopedTempDir no_certs;
  const std::string text = R"({"UserName": "alice", "Password": "s3cret-pw", "CertPath": ")" +
                           no_certs.path().string() + R"("})";
  ASSERT_TRUE(gw::is_trace());
  EXPECT_EQ(gw::INVALID_CLIENT, python_login(text.c_str(), 0));  // no TLS files there
  // Leaves out the closing brace, so the text cannot be parsed. Its length is logged in place of
  // its content, and the password inside it must still not appear in the log.
  const std::string unparsable =
      "{\"Password\": \"s3cret-pw\", \"CertPath\": \"" + no_certs.path().string() + "\"";
  EXPECT_EQ(gw::INVALID_CLIENT, python_login(unparsable.c_str(), 0));
  EXPECT_FALSE(log_.contains("s3cret-pw"));
  EXPECT_TRUE(log_.contains("Password: ****** "));
  EXPECT_TRUE(log_.contains(R"("Password": "******")"));
  EXPECT_TRUE(
      log_.contains("login json:(" + std::to_string(unparsable.size()) + " bytes, not shown)"));
}

TEST_F(PythonBindingTest, RequestsBuildAndReleaseTheirMessagesOnEveryPath) {
  // Parse failures, incomplete elements and refused calls: every path frees what it made
  // (checked by the leak checker of the sanitizer build).
  gw::set_int_property_value("subscribe_try_count", 1);
  // Lowered to 1 together with the try count above, so the refused calls below do not keep
  // retrying or waiting.
  gw::set_int_property_value("playback_response_message_wait_time", 1);
  // A parse failure returns 0, while the refused subscribe and playback requests below return a
  // negative value.
  EXPECT_EQ(0, python_subscribe("{not json", 0));
  EXPECT_EQ(0, python_request_playback("[1, 2]", 0));
  const int refused = python_subscribe(
      R"({"MarketdataTypes": [{"ESecurityIDSource": 101}], "TAZQSecurityIDs": [{"TAZQSecurityID": "A", "EMarketDataType": 1}]})",
      0);
  EXPECT_LT(refused, 0);
  EXPECT_LT(python_request_playback(
                R"({"TAZQSecurityIDs": [{"TAZQSecurityID": "A", "EMarketDataType": 1}]})", 0),
            0);
  // Mixes a valid id with a number and an empty text, so the id list is incomplete and the query
  // is refused.
  EXPECT_LT(python_request_mdquery(R"({"TAZQSecurityIDs": ["A", 5, ""]})", 0), 0);
  EXPECT_EQ(nullptr, python_request_fin_info_query_sync("{}", 0));
  EXPECT_EQ(gw::INVALID_CLIENT, python_request_fin_info_query_async("{}", 0));
}

TEST_F(PythonBindingTest, LoginTextSetsTheQuerySettingsWhateverTheOutcome) {
  namespace pb = python_binding;
  wyq_test::ScopedTempDir no_certs;
  const std::string folder = no_certs.path().string();
  // Baseline size, set so the assertion below can tell the text's 200000000 apart from an earlier
  // value.
  pb::max_query_size = 104857600;
  const std::string first = R"({"UserName": "u1", "Password": "p1", "QueryAddress": "10.0.0.1:9552",
      "QueryCert": "/q/ca.crt", "QuerySSL": false, "QueryMaxQuerySize": 200000000,
      "CertPath": ")" + folder +
                            R"("})";
  EXPECT_EQ(gw::INVALID_CLIENT, python_login(first.c_str(), 0));
  EXPECT_EQ("u1", pb::username);
  EXPECT_EQ("p1", pb::password);  // kept in memory for the query log-in
  // `query_use_ssl` receives the QueryAddress text.
  EXPECT_EQ("10.0.0.1:9552", pb::query_use_ssl);
  EXPECT_EQ("/q/ca.crt", pb::query_cert_string);
  EXPECT_FALSE(pb::isquerySSL);
  EXPECT_EQ(200000000, pb::max_query_size);
  EXPECT_EQ(folder, pb::cert_folder);

  // Empty texts keep the address, certificate and folder; a smaller size is ignored; the
  // user and password always follow the text.
  const std::string second = R"({"QueryAddress": "", "QueryCert": "", "CertPath": "",
      "QueryMaxQuerySize": 1000, "QuerySSL": 1})";
  EXPECT_EQ(gw::INVALID_CLIENT, python_login(second.c_str(), 0));
  EXPECT_EQ("", pb::username);
  EXPECT_EQ("", pb::password);
  EXPECT_EQ("10.0.0.1:9552", pb::query_use_ssl);
  EXPECT_EQ("/q/ca.crt", pb::query_cert_string);
  EXPECT_FALSE(pb::isquerySSL);  // an integer is not true or false: kept
  EXPECT_EQ(200000000, pb::max_query_size);
  EXPECT_EQ(folder, pb::cert_folder);
  // Restores the globals this test changed, so later tests see the baseline values again.
  pb::max_query_size = 104857600;
  pb::isquerySSL = true;
}

TEST_F(PythonBindingTest, TaskIdBeforeSetUpIsAFreshText) {
  // Called before init_env so that python_get_task_id runs with no task-id buffer set up. The test
  // expects a new non-empty text ending in '_'.
  python_fini_env();  // no task-id buffer from here
  gw::init_env();
  const char* id = python_get_task_id();
  ASSERT_NE(nullptr, id);
  EXPECT_GT(std::strlen(id), 0u);
  EXPECT_EQ('_', id[std::strlen(id) - 1]);
}

TEST(ResultSumTest, SumsInSixtyFourBitsAndClampsToTheIntRange) {
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  struct Case {
    const char* name;
    std::vector<int> results;
    long long repeat;  // how often `results` is added
    int want;
  };
  // Worked sums: 0 - 2305 + 7 = -2298. 2,200,000 × -1011 = -2,224,200,000, which is below INT_MIN
  // (-2,147,483,648), so it clamps to kMin. 2·kMax = 4,294,967,294, which clamps to kMax. 2·kMax +
  // 2·kMin - 5 = -2 - 5 = -7; that is exact only if the running total is kept in 64 bits and
  // clamped at the end.
  const Case cases[] = {
      {"no result", {}, 1, 0},
      {"a few results", {0, -2305, 7}, 1, -2298},
      {"2.2 M failures stay negative", {-1011}, 2200000, kMin},
      {"exactly the lowest int", {kMin}, 1, kMin},
      {"far below the int range", {kMin, kMin, kMin}, 1, kMin},
      {"far above the int range", {kMax, kMax}, 1, kMax},
      {"back inside after a wide swing", {kMax, kMax, kMin, kMin, -5}, 1, -7},
  };
  for (const Case& c : cases) {
    // Labels any failure inside this iteration with the case's name.
    SCOPED_TRACE(c.name);
    python_binding::ResultSum sum;
    for (long long i = 0; i < c.repeat; ++i) {
      for (const int result : c.results) sum.Add(result);
    }
    EXPECT_EQ(c.want, sum.value());
  }
}

}  // namespace
