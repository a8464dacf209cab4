// What runs beside a login step, against the simulated data server: the heartbeat thread's
// server time-out after a long outage, application requests sent from other threads while the
// link is replaced, and passwords too long for the cipher, which are refused before anything
// is sent.
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "MDQuery.pb.h"
#include "base/base_utilities.h"
#include "link_test_support.h"
#include "transport/connection_wrapper.h"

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

// After an outage longer than "server_heartbeat_timeout" the last frame from the server is
// old; the application's own login must not be cut by the heartbeat thread's time-out check
// while it waits for its reply.
TEST_F(LinkLoginStepTest, LoginAfterALongOutageIsNotCutByTheServerTimeOut) {
  SetProperty("server_heartbeat_timeout", 1);
  SetProperty("login_try_count", 8);
  StartSim({"--no-discovery", "--user", "alice:secret-pw"});
  NewClient();
  ASSERT_EQ(0, LoginDirect());
  // The password changes on the server: every automatic re-login is refused from now on.
  Scenario(R"({"users":{"alice":"new-pw"}})");
  Control(R"({"cmd":"drop","how":"close"})");
  ASSERT_TRUE(handler_.WaitFor("no_connections", 2));  // silent for more than the time-out

  // The login reply takes half a second: the time-out check runs several times meanwhile.
  // The application logs in by token (any token is accepted), so each of its tries that fails
  // is reported on this thread; tries that meet a running re-login are refused (-2105).
  Scenario(R"({"login":{"delay":0.5}})");
  handler_.Clear();
  EXPECT_EQ(0, client_->LoginByToken("alice", "tok"));
  for (const LinkEvent& failure : handler_.Of("login_failed")) {
    if (failure.thread != std::this_thread::get_id()) continue;
    EXPECT_EQ(gw::ACQUIRE_QUIT_MUTEX_FAILED, failure.code) << failure.text;
  }
  PushTick();
  EXPECT_TRUE(handler_.WaitFor("market_data", 1));
}

// Requests sent from another thread while a login replaces the link wait for the login: on
// every new connection the login request goes first, and each login takes its own reply.
TEST_F(LinkLoginStepTest, RequestsFromOtherThreadsWaitForTheLoginRequest) {
  StartSim({"--no-discovery"});
  NewClient();
  ASSERT_EQ(0, LoginDirect());
  gw::open_response_callback();  // query answers go to the handler, not to a waiting caller
  std::atomic<bool> stop{false};
  // Sends one query the moment each new connection is up, as an application thread might.
  auto requester = std::async(std::launch::async, [&] {
    const gw::ConnectionWrapper& data = *session().data_connection();
    md::MDQueryRequest request;
    request.set_querytype(gw::QUERY_TYPE_BASE_INFORMATION);
    request.add_tazqsecurityids("600000.SH");
    int sent = 0;
    while (!stop.load()) {
      while (data.stream_valid() && !stop.load()) std::this_thread::yield();
      while (!data.stream_valid() && !stop.load()) std::this_thread::yield();
      if (!stop.load() && client_->RequestMDQuery(&request) == 0) ++sent;
    }
    return sent;
  });
  constexpr int kLogins = 4;
  for (int i = 0; i < kLogins; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, client_->LoginByToken("alice", "tok-" + std::to_string(i)));
  }
  stop.store(true);
  // Usually one per login; a request that waited through a whole login covers two.
  EXPECT_GT(requester.get(), 0);
  gw::close_response_callback();

  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(static_cast<std::size_t>(kLogins + 1), logins.size());
  for (const std::string& login : logins) {
    const auto frames = FramesOfConnection(JsonInt(login, "conn"));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ("LOGIN_REQUEST", JsonString(frames[0], "type"))
        << "connection " << JsonInt(login, "conn");
  }
  EXPECT_FALSE(LogContains("invalid login response body!"));
}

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
