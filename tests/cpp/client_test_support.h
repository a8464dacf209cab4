// Shared fixture of the client tests: the environment with short time-outs, a log sink that
// fails nothing but keeps every line, the simulated server, a client, and a handler that
// records every callback with the thread it ran on. Test threads and library threads.
#ifndef WYQ_GATEWAY_TESTS_CLIENT_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_CLIENT_TEST_SUPPORT_H

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "sim_client_test_support.h"

namespace wyq_test {

// The fixture: environment with short time-outs, a capturing log sink, the simulator and
// one client. Each test starts the simulator with the options it needs.
class ClientTest : public SimClientTest {
 protected:
  ClientTest() : SimClientTest({"secret", kWait, true}) {}

  void SetUp() override {
    // Short time-outs so that failure paths run in seconds.
    SetUpEnvironment({{"connect_wait_time", 3},
                      {"send_wait_timeout", 3},
                      {"recv_wait_timeout", 3},
                      {"discovery_server_wait_timeout", 3},
                      {"heartbeat_sleep_time", 1},
                      {"server_heartbeat_timeout", 30},
                      {"subscribe_response_message_wait_time", 2},
                      {"mdquery_response_message_wait_time", 2},
                      {"playback_response_message_wait_time", 2},
                      {"subscribe_try_count", 2},
                      {"login_try_count", 1},
                      {"login_discovery_try_count", 1},
                      {"thread_pool_init_size", 3}});
  }

  // Starts the simulator with `args` and a client logged in directly to data server 0.
  void StartLoggedIn(std::vector<std::string> args = {}) {
    StartSim(std::move(args));
    NewClient();
    ASSERT_EQ(0, LoginDirect());
  }

  static long long InteractionId(const std::string& frame) {
    return JsonInt(JsonMember(frame, "body"), "interactionId");
  }
  static std::string Raw(const std::string& frame) { return JsonString(frame, "raw_b64"); }
  long long NextReceivedSeq() {
    return JsonInt(sim_->Control(R"({"cmd":"received","type":"none"})"), "next");
  }

  // A by-id subscription part for `ids`, one kind each.
  static md::SubscribeByID ById(const std::vector<std::string>& ids,
                                md::EMarketDataType kind = md::MD_TICK) {
    md::SubscribeByID part;
    for (const std::string& id : ids) {
      md::SubscribeByIDDetail* detail = part.add_subscribebyiddetails();
      detail->set_tazqsecurityid(id);
      detail->add_marketdatatypes(kind);
    }
    return part;
  }

  // A stock record spec of the simulator.
  static std::string StockRecord(const std::string& id, int channel = 0) {
    std::string spec = R"({"marketDataType":"MD_TICK","mdStock":{"TAZQSecurityID":")" + id + "\"}";
    if (channel > 0) spec += R"(,"MessageChannelNumber":)" + std::to_string(channel);
    return spec + "}";
  }
};

}  // namespace wyq_test

#endif  // WYQ_GATEWAY_TESTS_CLIENT_TEST_SUPPORT_H
