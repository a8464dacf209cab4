// Re-login after a direct login by password whose reply hands back a token: the session keeps
// the token and the automatic re-login (on the heartbeat thread, after the simulated data
// server drops the link) logs in with it instead of the password, then reports OnReconnect.
// Test thread and the library's heartbeat thread.
#include "link_test_support.h"

namespace wyq_link_test {
namespace {

using wyq_test::JsonInt;
using wyq_test::JsonMember;
using wyq_test::JsonString;

constexpr char kReplyToken[] = "tok-from-login-reply";

// The credentials part ("uwp" or "uwt") of a received login request, or "" when absent.
std::string Credentials(const std::string& frame, const char* part) {
  return JsonMember(JsonMember(JsonMember(frame, "body"), "loginRequest"), part);
}

class LinkReloginTokenTest : public LinkTest {};

TEST_F(LinkReloginTokenTest, ReloginAfterAPasswordLoginUsesTheTokenOfItsReply) {
  // "tokens": [] accepts only tokens the servers handed out: the re-login succeeds only with
  // the token of the login reply.
  StartSim({"--no-discovery", "--user", "alice:secret-pw", "--scenario",
            std::string(R"({"tokens":[],"login":{"token":")") + kReplyToken + R"("}})"});
  NewClient();
  ASSERT_EQ(0, LoginDirect(0, "secret-pw"));
  ASSERT_EQ(1u, handler_.Count("login_success"));

  Control(R"({"cmd":"drop","how":"reset"})");
  ASSERT_TRUE(handler_.WaitFor("reconnect", 1)) << "no re-login";
  const auto reconnects = handler_.Of("reconnect");
  ASSERT_EQ(1u, reconnects.size());
  EXPECT_NE(std::this_thread::get_id(), reconnects[0].thread);
  EXPECT_EQ(2u, handler_.Count("login_success"));
  EXPECT_EQ(0u, handler_.Count("login_failed"));
  EXPECT_EQ(0u, handler_.Count("no_connections"));
  EXPECT_TRUE(WaitEvents("logged_in", 2));

  const auto logins = Frames("LOGIN_REQUEST");
  ASSERT_EQ(2u, logins.size());
  struct Want {
    const char* name;
    const char* credential;  // the simulator's reading: "password" or "token"
    const char* present;     // credentials part the request carries
    const char* absent;      // the one it must not carry
  };
  const Want wants[] = {{"login by password", "password", "uwp", "uwt"},
                        {"re-login by the returned token", "token", "uwt", "uwp"}};
  for (std::size_t i = 0; i < logins.size(); ++i) {
    SCOPED_TRACE(wants[i].name);
    const std::string note = Note(logins[i]);
    EXPECT_EQ(3, JsonInt(note, "login_type"));
    EXPECT_EQ("alice", JsonString(note, "user"));
    EXPECT_EQ(wants[i].credential, JsonString(note, "credential"));
    EXPECT_FALSE(Credentials(logins[i], wants[i].present).empty()) << logins[i];
    EXPECT_TRUE(Credentials(logins[i], wants[i].absent).empty()) << logins[i];
  }
  EXPECT_EQ("secret-pw", JsonString(Note(logins[0]), "password"));
  const std::string uwt = Credentials(logins[1], "uwt");
  EXPECT_EQ(kReplyToken, JsonString(uwt, "token"));
  EXPECT_EQ("alice", JsonString(uwt, "userName"));

  // The link carries data again, and the token never reached a log line.
  Control(R"({"cmd":"push","form":"single","records":[{"marketDataType":"MD_TICK",)"
          R"("mdStock":{"TAZQSecurityID":"600000.SH"}}]})");
  EXPECT_TRUE(handler_.WaitFor("market_data", 1));
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(std::string::npos, line.find(kReplyToken)) << line;
  }
}

}  // namespace
}  // namespace wyq_link_test
