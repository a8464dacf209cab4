// The link's wait settings at their limits, against the simulated servers: huge values
// (INT_MAX seconds) wait long instead of overflowing into an immediate time-out, and 0 or
// negative values keep their meaning (a send time-out of 0 fails every send at once) except
// where they would make a thread spin.
#include <climits>
#include <string>
#include <thread>

#include "link_test_support.h"

namespace wyq_link_test {
namespace {

class LinkSettingLimitsTest : public LinkTest {
 protected:
  void PushTick() {
    Control(R"({"cmd":"push","form":"single","records":[{"marketDataType":"MD_TICK",)"
            R"("mdStock":{"TAZQSecurityID":"600000.SH"}}]})");
  }
};

TEST_F(LinkSettingLimitsTest, HugeWaitSettingsNeitherOverflowNorTimeOutAtOnce) {
  for (const char* name :
       {"connect_wait_time", "send_wait_timeout", "recv_wait_timeout", "recv_n_timeout",
        "discovery_server_wait_timeout", "heartbeat_sleep_time", "server_heartbeat_timeout"}) {
    SetProperty(name, INT_MAX);
  }
  StartSim({"--heartbeat-interval", "0.5"});
  NewClient(true);
  ASSERT_EQ(0, LoginDiscovery());  // TLS connect, discovery exchange, data login
  PushTick();
  EXPECT_TRUE(handler_.WaitFor("market_data", 1));
  // The message thread waits for frames with the huge time-out; Close still ends it at once.
  const auto started = Clock::now();
  client_->Close();
  EXPECT_LT(Clock::now() - started, seconds(5));
}

// Zero and negative wait settings of a login: what each means for the login's own waits.
TEST_F(LinkSettingLimitsTest, ZeroAndNegativeWaitSettingsKeepTheirMeaning) {
  struct Case {
    const char* property;
    int value;
    int want;
    std::size_t login_frames;  // login requests the server receives
  };
  const Case cases[] = {
      {"send_wait_timeout", 0, gw::SEND_WAIT_TIMEOUT_ERROR, 0},     // every send fails at once
      {"send_wait_timeout", -1, gw::SEND_WAIT_TIMEOUT_ERROR, 0},    // negative: as 0
      {"recv_wait_timeout", 0, gw::RECEIVE_WAIT_TIMEOUT_ERROR, 1},  // no wait for the reply
      {"recv_wait_timeout", -7, gw::RECEIVE_WAIT_TIMEOUT_ERROR, 1},
      {"connect_wait_time", 0, gw::LOGIN_ALL_SERVERS_FAILED, 0},  // no wait for the connect
      {"recv_n_timeout", 0, 0, 1},  // each chunk takes what has arrived
  };
  StartSim({"--no-discovery"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " " + std::to_string(c.value));
    Control(R"({"cmd":"clear"})");
    const int before = gw::get_int_property_value(c.property);
    SetProperty(c.property, c.value);
    NewClient();
    const auto started = Clock::now();
    EXPECT_EQ(c.want, LoginDirect());
    // The login step's reconnect pause of 1 second, and no wait of the default length.
    EXPECT_LT(Clock::now() - started, seconds(4));
    // A login that does not wait for its reply may return before the server has read the
    // request: wait for the frames expected, then check that no more came.
    if (c.login_frames > 0) {
      EXPECT_TRUE(WaitFrames("LOGIN_REQUEST", static_cast<int>(c.login_frames), 5));
    }
    EXPECT_EQ(c.login_frames, Frames("LOGIN_REQUEST").size());
    client_.reset();
    SetProperty(c.property, before);
  }
}

// "server_heartbeat_timeout" 0: a link on which the server stays silent for a whole second is
// taken as lost.
TEST_F(LinkSettingLimitsTest, ServerTimeOutZeroDropsALinkSilentForASecond) {
  SetProperty("server_heartbeat_timeout", 0);
  StartSim({"--no-discovery"});
  NewClient();
  ASSERT_EQ(0, LoginDirect());
  Scenario(R"({"heartbeat":{"reply":false}})");
  EXPECT_TRUE(WaitLog("server heartbeat timeout!!! try to close stream!!!", milliseconds(5000)));
}

// A receive time-out of 0 on the message thread would make it spin on an empty link; it waits
// in 1-second steps instead and still delivers what arrives.
TEST_F(LinkSettingLimitsTest, MessageThreadWithReceiveTimeOutZeroStillDelivers) {
  StartSim({"--no-discovery"});
  NewClient();
  ASSERT_EQ(0, LoginDirect());
  // The message thread reads the setting when it starts: restarted with it set after the login.
  SetProperty("recv_wait_timeout", 0);
  session().CloseMessageThread();
  ASSERT_EQ(0, session().StartThreads());
  std::this_thread::sleep_for(milliseconds(1500));  // the thread has waited on an empty link
  PushTick();
  EXPECT_TRUE(handler_.WaitFor("market_data", 1));
}

}  // namespace
}  // namespace wyq_link_test
