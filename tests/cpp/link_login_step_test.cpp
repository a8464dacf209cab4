// What runs beside a login step, against the simulated data server: passwords too long for
// the cipher, which are refused before anything is sent.
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "MDQuery.pb.h"
#include "base_utilities.h"
#include "connection_wrapper.h"
#include "link_test_support.h"

namespace wyq_link_test {
namespace {

namespace md = ::com::tazq::wyq::nembrix::model;
using wyq_test::JsonElements;
using wyq_test::JsonInt;
using wyq_test::JsonMember;
using wyq_test::JsonString;

class LinkLoginStepTest : public LinkTest {
 protected:
  void PushTick() {
    Control(R"({"cmd":"push","form":"single","records":[{"marketDataType":"MD_TICK",)"
            R"("mdStock":{"TAZQSecurityID":"600000.SH"}}]})");
  }
  // Every frame of one data connection, in arrival order.
  std::vector<std::string> FramesOfConnection(long long conn) {
    const std::string reply =
        sim_->Control(R"({"cmd":"received","raw":false,"conn":)" + std::to_string(conn) + "}");
    return JsonElements(JsonMember(reply, "frames"));
  }
};

// A password longer than the cipher takes is refused before anything is sent, with a code of
// its own; a live link stays as it was.
TEST_F(LinkLoginStepTest, PasswordTooLongForTheCipherIsRefusedBeforeSending) {
  const std::string longest(gw::MAX_ENCODABLE_PASSWORD_BYTES, 'p');
  const std::string too_long(gw::MAX_ENCODABLE_PASSWORD_BYTES + 1, 'p');
  StartSim({"--user", "alice:" + longest});
  NewClient();
  ASSERT_EQ(0, LoginDirect(0, longest));
  EXPECT_EQ(gw::INVALID_INPUT_PASSWORD, client_->Login("alice", too_long));
  EXPECT_EQ(gw::INVALID_INPUT_PASSWORD,
            client_->LoginByServiceDiscovery("127.0.0.1", sim_->discovery_port(), "alice", too_long,
                                             false));
  EXPECT_TRUE(LogContains("password of 496 bytes is longer than the 495 bytes the cipher takes"));
  // The direct login by password reports only refusals; the discovery login reports it.
  const auto failures = handler_.Of("login_failed");
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(gw::INVALID_INPUT_PASSWORD, failures[0].code);
  EXPECT_EQ(gw::get_error_code_value(gw::INVALID_INPUT_PASSWORD), failures[0].text);
  EXPECT_EQ(1u, Frames("LOGIN_REQUEST").size());  // only the first login
  PushTick();
  EXPECT_TRUE(handler_.WaitFor("market_data", 1));
}

}  // namespace
}  // namespace wyq_link_test
