// Reply waits and try counts of the client as the properties give them: the largest int, 0 and
// negative values, against the simulated data server (run under UBSan too).
#include <climits>

#include "client_test_support.h"

namespace wyq_test {
namespace {

using Clock = std::chrono::steady_clock;

class ClientSettingsTest : public ClientTest {
 protected:
  // One request kind: its wait property, the simulator's section answering it after `delay`
  // seconds, the request, and its time-out result.
  struct Kind {
    const char* name;
    const char* wait_property;
    std::string late_answer;  // scenario patch: the answer comes after 0.5 s
    std::function<int(gw::WyqGatewayClient&)> request;
    int timed_out;
  };

  static std::vector<Kind> Kinds() {
    return {
        {"subscription", "subscribe_response_message_wait_time",
         R"({"subscribe":{"mode":"late","delay":0.5}})",
         [](gw::WyqGatewayClient& client) {
           md::SubscribeByID by_id = ById({"600000.SH"});
           return client.SubscribeByID(md::ADD, &by_id);
         },
         gw::SUBSCRIBE_FAILED},
        {"synchronous query", "mdquery_response_message_wait_time",
         R"({"query":{"parts":[{"delay":0.5}]}})",
         [](gw::WyqGatewayClient& client) {
           md::MDQueryRequest request;
           request.set_querytype(gw::QUERY_TYPE_BASE_INFORMATION);
           std::vector<md::MDQueryResponse*>* result = nullptr;
           const int code = client.RequestMDQuery(&request, result);
           client.ReleaseQueryResult(result);
           return code;
         },
         gw::WAIT_MDQUERY_RESPONSE_TIMEOUT},
        {"playback", "playback_response_message_wait_time",
         R"({"playback":{"mode":"accept","delay":0.5}})",
         [](gw::WyqGatewayClient& client) {
           md::PlaybackRequest request;
           request.set_taskid("settings-test");
           request.add_tazqsecurityids("600000.SH");
           return client.RequestPlayback(&request);
         },
         gw::WAIT_PLAYBACK_RESPONSE_TIMEOUT},
    };
  }
};

// Bug: a wait property of 2,147,484 s or more overflowed when turned into milliseconds: UBSan
// aborted, a plain build failed the request at once.
TEST_F(ClientSettingsTest, LargestWaitPropertyWaitsForTheAnswer) {
  StartLoggedIn();
  SetProperty("subscribe_try_count", 1);
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    SetProperty(kind.wait_property, INT_MAX);
    Scenario(kind.late_answer);
    EXPECT_EQ(0, kind.request(*client_));
  }
}

// 0 means no wait, and a negative wait counts as 0; they used to be replaced by 30 s.
TEST_F(ClientSettingsTest, ZeroOrNegativeWaitTimesOutAtOnce) {
  StartLoggedIn();
  SetProperty("subscribe_try_count", 1);
  for (const int wait : {0, -5}) {
    for (const Kind& kind : Kinds()) {
      SCOPED_TRACE(std::string(kind.name) + " wait " + std::to_string(wait));
      SetProperty(kind.wait_property, wait);
      Scenario(kind.late_answer);
      const auto start = Clock::now();
      EXPECT_EQ(kind.timed_out, kind.request(*client_));
      EXPECT_LT(Clock::now() - start, milliseconds(400));  // before the answer
      SetProperty(kind.wait_property, 2);
    }
  }
}

// A login try count of 0 or less makes no try; the login used to be made once all the same.
TEST_F(ClientSettingsTest, LoginTryCountBelowOneIsRefusedWithoutATry) {
  StartSim();
  for (const int tries : {0, -1}) {
    SCOPED_TRACE(tries);
    SetProperty("login_try_count", tries);
    NewClient();
    EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, LoginDirect());
    EXPECT_TRUE(
        LogContains("login_try_count is " + std::to_string(tries) + ": no login try is made"));
  }
  EXPECT_TRUE(Frames("LOGIN_REQUEST").empty());
}

// A subscribe try count of 0 or less sends the saved subscriptions no more after a re-login
// (it used to send each once).
TEST_F(ClientSettingsTest, SubscribeTryCountBelowOneSendsNothingAgainAfterAReLogin) {
  StartLoggedIn();
  SetProperty("subscribe_try_count", 1);
  md::SubscribeByID by_id = ById({"600000.SH"});
  ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &by_id));
  SetProperty("subscribe_try_count", 0);
  const long long since = NextReceivedSeq();
  Control(R"({"cmd":"drop","how":"reset"})");
  ASSERT_TRUE(WaitLoggedIn(2));
  ASSERT_TRUE(WaitLog("subscribe_try_count is 0: 1 saved subscriptions are not sent again"));
  EXPECT_TRUE(Frames("MD_SUBSCRIBE_REQUEST", since).empty());
}

}  // namespace
}  // namespace wyq_test
