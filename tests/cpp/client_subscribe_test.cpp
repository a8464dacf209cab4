// Client subscriptions against the simulated data server: the three part forms with each
// action, refusals, silence, the try count, re-subscription after a re-login (same frames, in
// order, every one even after a rejection, each request saved once, a failed re-subscription
// that drops its link), OnSubscribeResponse and its thread, two waiters on the one reply
// queue, and distinct interaction ids.
#include <future>
#include <set>

#include "client_test_support.h"

namespace wyq_test {
namespace {

class ClientSubscribeTest : public ClientTest {
 protected:
  // Starts the simulator and logs a client in directly.
  void LogIn(std::vector<std::string> sim_args = {}) {
    StartSim(std::move(sim_args));
    NewClient();
    ASSERT_EQ(0, LoginDirect());
    ASSERT_TRUE(WaitLoggedIn(1));
  }

  // Drops the data connection and waits for the automatic re-login (login number `n`).
  void DropAndWaitRelogin(int n) {
    Control(R"({"cmd":"drop","how":"reset"})");
    ASSERT_TRUE(WaitLoggedIn(n));
    ASSERT_TRUE(handler_.WaitFor("login_success", static_cast<std::size_t>(n)));
  }

  static md::SubscribeBySourceType BySegment() {
    md::SubscribeBySourceType part;
    md::SubscribeBySourceTypeDetail* detail = part.add_subscribebysourcetypedetail();
    detail->mutable_securitysourcetypes()->set_securityidsource(
        static_cast<::com::tazq::wyq::model::ESecurityIDSource>(101));  // XSHG
    detail->mutable_securitysourcetypes()->set_securitytype(
        static_cast<::com::tazq::wyq::model::ESecurityType>(2));  // StockType
    detail->add_marketdatatypes(md::MD_TICK);
    detail->add_marketdatatypes(md::MD_TRANSACTION);
    return part;
  }

  static std::string RequestOf(const std::string& frame) {
    return JsonMember(JsonMember(frame, "body"), "mdSubscribeRequest");
  }

  // The connection of the `n`-th data-server login the simulator accepted (1-based).
  int LoggedInConnection(std::size_t n) {
    const std::vector<std::string> logins =
        JsonElements(JsonMember(Control(R"({"cmd":"events","event":"logged_in"})"), "events"));
    EXPECT_LE(n, logins.size());
    return n <= logins.size() ? static_cast<int>(JsonInt(logins[n - 1], "conn")) : -1;
  }
};

TEST_F(ClientSubscribeTest, EachFormAndActionSendsItsPart) {
  LogIn();
  md::SubscribeAll all;
  all.add_marketdatatypes(md::MD_TICK);
  md::SubscribeBySourceType segment = BySegment();
  md::SubscribeByID by_id = ById({"600000.SH", "000001.SZ"});

  struct Form {
    const char* name;
    const char* field;
    std::function<int(md::ESubscribeActionType)> call;
  };
  const std::vector<Form> forms = {
      {"all", "subscribeAll",
       [&](md::ESubscribeActionType a) { return client_->SubscribeAll(a, &all); }},
      {"segment", "subscribeBySourceType",
       [&](md::ESubscribeActionType a) { return client_->SubscribeBySourceType(a, &segment); }},
      {"id", "subscribeByID",
       [&](md::ESubscribeActionType a) { return client_->SubscribeByID(a, &by_id); }},
  };
  const std::vector<std::pair<md::ESubscribeActionType, std::string>> actions = {
      {md::COVERAGE, ""},
      {md::ADD, "\"ADD\""},
      {md::DECREASE, "\"DECREASE\""},
      {md::CANCEL, "\"CANCEL\""}};
  std::size_t sent = 0;
  for (const Form& form : forms) {
    for (const auto& [action, action_json] : actions) {
      SCOPED_TRACE(std::string(form.name) + " " + md::ESubscribeActionType_Name(action));
      EXPECT_EQ(0, form.call(action));
      ++sent;
      const std::vector<std::string> frames = Frames("MD_SUBSCRIBE_REQUEST");
      ASSERT_EQ(sent, frames.size());
      const std::string request = RequestOf(frames.back());
      // COVERAGE is proto3's zero: not on the wire.
      EXPECT_EQ(action_json, JsonMember(request, "subscribeActionType"));
      for (const Form& other : forms) {
        EXPECT_EQ(&other == &form, !JsonMember(request, other.field).empty()) << other.field;
      }
      EXPECT_EQ(2001, JsonInt(JsonMember(frames.back(), "header"), "messageClassification"));
    }
  }
  // The part the caller passed stays the caller's, unchanged.
  EXPECT_EQ(2, by_id.subscribebyiddetails_size());
  EXPECT_TRUE(LogContains("save subscribe request message!"));
}

TEST_F(ClientSubscribeTest, RefusalEndsAfterOneTryAndIsNotSaved) {
  LogIn({"--subscribe-mode", "reject"});
  SetProperty("subscribe_try_count", 3);
  md::SubscribeByID by_id = ById({"600000.SH"});
  EXPECT_EQ(gw::SUBSCRIBE_RESPONSE_REJECT, client_->SubscribeByID(md::ADD, &by_id));
  EXPECT_EQ(1u, Frames("MD_SUBSCRIBE_REQUEST").size());
  EXPECT_TRUE(LogContains(
      "subscribe response result: FAIL! ERROR INFO[2001,subscription refused by wyq_sim]"));
  // Nothing was saved: a re-login re-subscribes nothing.
  DropAndWaitRelogin(2);
  EXPECT_EQ(1u, Frames("MD_SUBSCRIBE_REQUEST").size());
}

TEST_F(ClientSubscribeTest, SilentServerGetsEveryTryWithItsOwnInteractionId) {
  LogIn({"--subscribe-mode", "silent"});
  SetProperty("subscribe_try_count", 3);
  SetProperty("subscribe_response_message_wait_time", 1);
  md::SubscribeAll all;
  EXPECT_EQ(gw::SUBSCRIBE_FAILED, client_->SubscribeAll(md::ADD, &all));
  const std::vector<std::string> frames = Frames("MD_SUBSCRIBE_REQUEST");
  ASSERT_EQ(3u, frames.size());
  std::set<long long> ids;
  for (const std::string& f : frames) ids.insert(InteractionId(f));
  EXPECT_EQ(3u, ids.size());
  EXPECT_TRUE(LogContains("SubscribeAll failed! ret[-2301]...[3/3]"));
  EXPECT_TRUE(LogContains("get subscribe reponse message timeout!"));
}

TEST_F(ClientSubscribeTest, TryCountZeroSendsNothing) {
  LogIn();
  SetProperty("subscribe_try_count", 0);
  md::SubscribeAll all;
  EXPECT_EQ(gw::SUBSCRIBE_FAILED, client_->SubscribeAll(md::ADD, &all));
  EXPECT_TRUE(Frames("MD_SUBSCRIBE_REQUEST").empty());
}

TEST_F(ClientSubscribeTest, InvalidRepliesAreNotRefusals) {
  LogIn();
  SetProperty("subscribe_try_count", 1);
  struct Case {
    const char* mode;
    int want;
  };
  const std::vector<Case> cases = {
      {"no_payload", gw::INVALID_SUBSCRIBE_MESSAGE_BODY},
      {"other_id", gw::WAIT_SUBSCRIBE_RESPONSE_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Scenario(std::string(R"({"subscribe":{"mode":")") + c.mode + "\"}}");
    EXPECT_EQ(c.want, client_->Subscribe(new md::MDSubscribeRequest()));
  }
}

TEST_F(ClientSubscribeTest, StaleReplyIsFreedAndTheWaitGoesOn) {
  LogIn();
  SetProperty("subscribe_try_count", 1);
  md::SubscribeAll all;
  ASSERT_EQ(0, client_->SubscribeAll(md::ADD, &all));
  // The next answer is preceded by a second reply to the first request.
  Scenario(R"({"subscribe":{"stale_first":true}})");
  EXPECT_EQ(0, client_->SubscribeAll(md::CANCEL, &all));
}

TEST_F(ClientSubscribeTest, ResubscriptionAfterReloginSendsTheSameFramesInOrder) {
  LogIn();
  md::SubscribeByID ids = ById({"600000.SH"});
  md::SubscribeBySourceType segment = BySegment();
  ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &ids));
  ASSERT_EQ(0, client_->SubscribeBySourceType(md::ADD, &segment));
  ASSERT_EQ(0, client_->SubscribeByID(md::CANCEL, &ids));  // saved after what it cancels
  const std::vector<std::string> first = Frames("MD_SUBSCRIBE_REQUEST");
  ASSERT_EQ(3u, first.size());

  for (int login = 2; login <= 3; ++login) {
    SCOPED_TRACE(login);
    const long long since = NextReceivedSeq();
    DropAndWaitRelogin(login);
    ASSERT_TRUE(WaitLog("redo subscribe successfully!", login - 1));
    const std::vector<std::string> again = Frames("MD_SUBSCRIBE_REQUEST", since);
    ASSERT_EQ(3u, again.size());
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Raw(first[i]), Raw(again[i])) << "frame " << i << " differs";
      EXPECT_EQ(InteractionId(first[i]), InteractionId(again[i]));
    }
  }
  EXPECT_TRUE(LogContains("redo subscribe successfully!"));
}

// Bug: the re-subscription stopped at the first saved subscription the server rejected and
// silently lost the rest.
TEST_F(ClientSubscribeTest, ResubscriptionSendsEverySavedSubscriptionPastARejection) {
  LogIn();
  md::SubscribeByID a = ById({"600000.SH"});
  md::SubscribeByID b = ById({"000001.SZ"});
  md::SubscribeByID c = ById({"000002.SZ"});
  ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &a));
  ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &b));
  ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &c));
  gw::open_response_callback();
  Scenario(R"({"subscribe":{"script":["accept","reject","accept"]}})");
  const long long since = NextReceivedSeq();
  DropAndWaitRelogin(2);
  ASSERT_TRUE(WaitFrames("MD_SUBSCRIBE_REQUEST", 3, since));
  ASSERT_TRUE(handler_.WaitFor("subscribe_response", 3));
  EXPECT_EQ(3u, Frames("MD_SUBSCRIBE_REQUEST", since).size());
  EXPECT_TRUE(
      LogContains("redo Subscribe response reject at index[1] failed! ret[-2107]...[1/2] "
                  "ERROR INFO[2001,subscription refused by wyq_sim]"));
  const std::vector<Event> responses = handler_.Of("subscribe_response");
  ASSERT_EQ(3u, responses.size());
  EXPECT_TRUE(responses[0].success);
  EXPECT_FALSE(responses[1].success);
  EXPECT_EQ(2001, responses[1].code);
  EXPECT_TRUE(responses[2].success);
  // The login stands: the client stays logged in and keeps its subscriptions.
  EXPECT_EQ(2u, handler_.Count("login_success"));
  gw::close_response_callback();
}

// Bug: a re-login whose re-subscription failed left its link up with no re-login pending:
// records kept arriving over a link reported as lost, and once the server answered
// subscriptions again nothing ever sent the saved ones.
TEST_F(ClientSubscribeTest, FailedResubscriptionDropsItsLinkAndTheReloginGoesOn) {
  LogIn();
  md::SubscribeByID ids = ById({"600000.SH"});
  ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &ids));
  const std::string saved = Raw(Frames("MD_SUBSCRIBE_REQUEST").back());
  Scenario(R"({"subscribe":{"mode":"silent"}})");
  handler_.Reset();
  Control(R"({"cmd":"drop","how":"reset"})");

  // The re-login is accepted, its re-subscription gets no reply (2 tries of 2 s): the step
  // fails after OnLoginSuccess, and the link it logged in on is closed by the client.
  ASSERT_TRUE(WaitLoggedIn(2));
  const int half_session = LoggedInConnection(2);
  ASSERT_TRUE(handler_.WaitFor("login_failed", 1, kWait * 2));
  EXPECT_EQ(gw::WAIT_SUBSCRIBE_RESPONSE_TIMEOUT, handler_.Of("login_failed")[0].code);
  const std::vector<Event> logins = handler_.Of("login_success");
  EXPECT_EQ(1u, logins.size());
  EXPECT_TRUE(logins.empty() || logins[0].at < handler_.Of("login_failed")[0].at);
  EXPECT_TRUE(handler_.WaitFor("no_connections", 1));
  EXPECT_TRUE(sim_->Wait(
      R"("log":"events","event":"disconnect","conn":)" + std::to_string(half_session), 10))
      << "the failed step's link stays up";
  EXPECT_EQ(0u, handler_.Count("reconnect"));

  // The cycle goes on, and completes once subscriptions are answered again.
  ASSERT_TRUE(WaitLoggedIn(3));
  Scenario(R"({"subscribe":{"mode":"accept"}})");
  ASSERT_TRUE(handler_.WaitFor("reconnect", 1, kWait * 3));
  EXPECT_EQ(saved, Raw(Frames("MD_SUBSCRIBE_REQUEST").back()));
  Control(R"({"cmd":"push","records":[)" + StockRecord("600000.SH") + "]}");
  ASSERT_TRUE(handler_.WaitFor("market_data", 1));
  EXPECT_EQ(1u, handler_.Count("market_data"));
}

// Bug: every accepted subscription was appended to the saved list, also one equal to a saved
// one: an application subscribing in OnLoginSuccess added a copy per re-login, and each
// re-login sent one frame more than the one before.
TEST_F(ClientSubscribeTest, SubscriptionRepeatedInEveryOnLoginSuccessIsSavedOnce) {
  StartSim({});
  NewClient();
  md::SubscribeByID ids = ById({"600000.SH"});
  std::vector<int> results;  // written in OnLoginSuccess, read after the handler's wait
  std::function<void()> subscribe_again = [&] {
    results.push_back(client_->SubscribeByID(md::ADD, &ids));
    handler_.OnNext("login_success", subscribe_again);
  };
  handler_.OnNext("login_success", subscribe_again);
  ASSERT_EQ(0, LoginDirect());
  ASSERT_TRUE(handler_.WaitFor("login_success", 1));

  constexpr std::size_t kRelogins = 6;
  std::vector<std::size_t> frames_per_relogin;
  for (std::size_t relogin = 1; relogin <= kRelogins; ++relogin) {
    const long long since = NextReceivedSeq();
    Control(R"({"cmd":"drop","how":"reset"})");
    ASSERT_TRUE(handler_.WaitFor("reconnect", relogin, kWait * 2)) << "re-login " << relogin;
    frames_per_relogin.push_back(Frames("MD_SUBSCRIBE_REQUEST", since).size());
  }
  // Flat: the one made in OnLoginSuccess, then the one saved copy the re-subscription sends.
  EXPECT_EQ(std::vector<std::size_t>(kRelogins, 2), frames_per_relogin);
  EXPECT_EQ(std::vector<int>(kRelogins + 1, 0), results);
}

// Saving a request equal to a saved one drops the earlier copy and keeps the new one at the
// end: replaying the list gives the same subscriptions as replaying every request made.
TEST_F(ClientSubscribeTest, RequestEqualToASavedOneReplacesItAtTheEnd) {
  StartSim({});
  const md::SubscribeByID x = ById({"600000.SH"});
  const md::SubscribeByID y = ById({"000001.SZ"});
  const md::SubscribeByID x_other_kind = ById({"600000.SH"}, md::MD_TRANSACTION);
  using Request = std::pair<md::ESubscribeActionType, const md::SubscribeByID*>;
  struct Case {
    const char* name;
    std::vector<Request> requests;
    std::vector<std::size_t> resent;  // indexes into `requests` of the frames sent again
  };
  const std::vector<Case> cases = {
      {"add, cancel, add again", {{md::ADD, &x}, {md::CANCEL, &x}, {md::ADD, &x}}, {1, 2}},
      {"add x, add y, add x again", {{md::ADD, &x}, {md::ADD, &y}, {md::ADD, &x}}, {1, 2}},
      {"cover twice", {{md::COVERAGE, &x}, {md::COVERAGE, &x}}, {1}},
      {"same id, other kind", {{md::ADD, &x}, {md::ADD, &x_other_kind}}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.Reset();
    NewClient();
    ASSERT_EQ(0, LoginDirect());
    ASSERT_TRUE(handler_.WaitFor("login_success", 1));
    const long long before = NextReceivedSeq();
    for (const Request& request : c.requests) {
      md::SubscribeByID part = *request.second;
      ASSERT_EQ(0, client_->SubscribeByID(request.first, &part));
    }
    const std::vector<std::string> sent = Frames("MD_SUBSCRIBE_REQUEST", before);
    ASSERT_EQ(c.requests.size(), sent.size());
    const long long since = NextReceivedSeq();
    Control(R"({"cmd":"drop","how":"reset"})");
    ASSERT_TRUE(handler_.WaitFor("reconnect", 1, kWait * 2));
    const std::vector<std::string> again = Frames("MD_SUBSCRIBE_REQUEST", since);
    ASSERT_EQ(c.resent.size(), again.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(Raw(sent[c.resent[i]]), Raw(again[i])) << "frame " << i;
    }
    client_.reset();
  }
}

// The re-login's callbacks come in the order of its steps: OnLoginSuccess once the login is
// accepted, the replies of the re-subscription, then OnReconnect.
TEST_F(ClientSubscribeTest, ReloginCallsOnLoginSuccessThenResubscribesThenOnReconnect) {
  LogIn();
  for (const char* id : {"600000.SH", "000001.SZ", "000002.SZ", "600519.SH"}) {
    md::SubscribeByID part = ById({id});
    ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &part));
  }
  gw::open_response_callback();
  handler_.Reset();
  Control(R"({"cmd":"drop","how":"reset"})");
  ASSERT_TRUE(handler_.WaitFor("reconnect", 1, kWait * 2));
  gw::close_response_callback();
  const std::vector<Event> logins = handler_.Of("login_success");
  const std::vector<Event> responses = handler_.Of("subscribe_response");
  ASSERT_EQ(1u, logins.size());
  ASSERT_EQ(4u, responses.size());
  const Event reconnect = handler_.Of("reconnect").front();
  for (const Event& response : responses) {
    EXPECT_TRUE(response.success);
    EXPECT_TRUE(logins[0].at < response.at) << "a reply came before OnLoginSuccess";
    EXPECT_TRUE(response.at < reconnect.at) << "a reply came after OnReconnect";
  }
}

TEST_F(ClientSubscribeTest, OnSubscribeResponseRunsOnTheRequestingThreadWhenSwitchedOn) {
  LogIn();
  SetProperty("subscribe_try_count", 1);
  md::SubscribeByID by_id = ById({"600000.SH"});
  struct Case {
    const char* name;
    bool callback;
    const char* mode;
    int want;
    std::size_t want_calls;
  };
  const std::vector<Case> cases = {
      {"on, accepted", true, "accept", 0, 1},
      {"on, refused", true, "reject", gw::SUBSCRIBE_RESPONSE_REJECT, 1},
      {"off, accepted", false, "accept", 0, 0},
      {"off, refused", false, "reject", gw::SUBSCRIBE_RESPONSE_REJECT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.Reset();
    c.callback ? gw::open_response_callback() : gw::close_response_callback();
    Scenario(std::string(R"({"subscribe":{"mode":")") + c.mode + "\"}}");
    EXPECT_EQ(c.want, client_->SubscribeByID(md::ADD, &by_id));
    // Called before the operation returned: no wait needed.
    const std::vector<Event> calls = handler_.Of("subscribe_response");
    ASSERT_EQ(c.want_calls, calls.size());
    for (const Event& e : calls) {
      EXPECT_EQ(std::this_thread::get_id(), e.thread);
      EXPECT_EQ(c.want == 0, e.success);
    }
  }
  gw::close_response_callback();
}

TEST_F(ClientSubscribeTest, OnSubscribeResponseOfAReloginRunsOnTheLoggingInThread) {
  LogIn();
  md::SubscribeByID by_id = ById({"600000.SH"});
  ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &by_id));
  gw::open_response_callback();
  handler_.Reset();
  DropAndWaitRelogin(1);
  ASSERT_TRUE(handler_.WaitFor("subscribe_response", 1));
  const Event login = handler_.Of("login_success").front();
  const Event response = handler_.Of("subscribe_response").front();
  EXPECT_NE(std::this_thread::get_id(), response.thread);
  EXPECT_EQ(login.thread, response.thread);
  gw::close_response_callback();
}

// Bug: two callers waiting on the one reply queue could take and free each other's replies.
TEST_F(ClientSubscribeTest, TwoThreadsSubscribingAtOnceEachGetTheirReply) {
  LogIn();
  SetProperty("subscribe_try_count", 1);
  SetProperty("subscribe_response_message_wait_time", 4);
  // The first request is answered after the second: replies cross on the queue.
  Scenario(R"({"subscribe":{"script":[{"mode":"accept","delay":1.5},"accept"]}})");
  md::SubscribeByID a = ById({"600000.SH"});
  md::SubscribeByID b = ById({"000001.SZ"});
  std::future<int> first =
      std::async(std::launch::async, [&] { return client_->SubscribeByID(md::ADD, &a); });
  ASSERT_TRUE(WaitFrames("MD_SUBSCRIBE_REQUEST", 1));
  std::future<int> second =
      std::async(std::launch::async, [&] { return client_->SubscribeByID(md::ADD, &b); });
  EXPECT_EQ(0, second.get());
  EXPECT_EQ(0, first.get());
  EXPECT_FALSE(LogContains("get subscribe reponse message timeout"));
}

TEST_F(ClientSubscribeTest, ApplicationSubscriptionDuringResubscriptionGetsItsReply) {
  LogIn();
  SetProperty("subscribe_try_count", 1);
  SetProperty("subscribe_response_message_wait_time", 4);
  md::SubscribeByID a = ById({"600000.SH"});
  ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &a));
  // The re-subscription's reply comes late; the application's own one at once.
  Scenario(R"({"subscribe":{"script":[{"mode":"accept","delay":2},"accept"]}})");
  const long long since = NextReceivedSeq();
  Control(R"({"cmd":"drop","how":"reset"})");
  ASSERT_TRUE(WaitFrames("MD_SUBSCRIBE_REQUEST", 1, since));  // the re-subscription waits now
  md::SubscribeByID b = ById({"000001.SZ"});
  EXPECT_EQ(0, client_->SubscribeByID(md::ADD, &b));
  ASSERT_TRUE(handler_.WaitFor("login_success", 2));
  EXPECT_TRUE(WaitLog("redo subscribe successfully!"));
  EXPECT_FALSE(LogContains("get subscribe reponse message timeout"));
  // Both are saved: the next re-login sends both, in the order accepted.
  const long long since2 = NextReceivedSeq();
  DropAndWaitRelogin(3);
  ASSERT_TRUE(WaitFrames("MD_SUBSCRIBE_REQUEST", 2, since2));
  const std::vector<std::string> again = Frames("MD_SUBSCRIBE_REQUEST", since2);
  ASSERT_EQ(2u, again.size());
  EXPECT_NE(std::string::npos, RequestOf(again[0]).find("600000.SH"));
  EXPECT_NE(std::string::npos, RequestOf(again[1]).find("000001.SZ"));
}

// Bug: interaction ids are milliseconds, so requests built in one millisecond shared an id.
TEST_F(ClientSubscribeTest, RequestsMadeAtOnceGetDistinctInteractionIds) {
  LogIn();
  SetProperty("subscribe_try_count", 1);
  constexpr int kThreads = 8;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<int>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      md::SubscribeByID part = ById({"60000" + std::to_string(i) + ".SH"});
      start.wait();
      return client_->SubscribeByID(md::ADD, &part);
    }));
  }
  go.set_value();
  for (std::future<int>& r : results) EXPECT_EQ(0, r.get());
  std::set<long long> ids;
  for (const std::string& f : Frames("MD_SUBSCRIBE_REQUEST")) ids.insert(InteractionId(f));
  EXPECT_EQ(static_cast<std::size_t>(kThreads), ids.size());
}

TEST_F(ClientSubscribeTest, SubscribedRecordsReachTheHandler) {
  LogIn();
  md::SubscribeByID by_id = ById({"600000.SH"});
  ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &by_id));
  Control(R"({"cmd":"push","records":[)" + StockRecord("600000.SH") + "," +
          StockRecord("600000.SH") + "]}");
  ASSERT_TRUE(handler_.WaitFor("market_data", 2));
  for (const Event& e : handler_.Of("market_data")) {
    EXPECT_EQ("600000.SH", e.id);
    EXPECT_NE(std::this_thread::get_id(), e.thread);
  }
}

}  // namespace
}  // namespace wyq_test
