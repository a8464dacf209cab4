// Playback requests against the simulated data server: accepted (with payloads and status
// reports of two tasks), refused, control responses, silent, invalid answers; the sortType
// check; the list form's request; the response callbacks and their thread.
#include "client_test_support.h"

namespace wyq_test {
namespace {

// Fixture for playback tests: each test starts logged in to the simulated data server, and the
// handler and log are then checked for what a request produced.
class ClientPlaybackTest : public ClientTest {
 protected:
  // The base SetUp must run before StartLoggedIn, which uses what it prepares.
  void SetUp() override {
    ClientTest::SetUp();
    StartLoggedIn();
  }

  // Builds a one-security tick replay for task "task-1". The default sort_type of 0 is one of the
  // two values the client sends (see OnlySortTypesZeroAndTwoAreSent).
  static md::PlaybackRequest Request(int sort_type = 0) {
    md::PlaybackRequest request;
    request.set_taskid("task-1");
    request.add_tazqsecurityids("600000.SH");
    request.set_starttime("20240102093000000");
    request.set_stoptime("20240102100000000");
    request.set_replaydatatype(md::REPLAY_MD_TICK);
    request.set_sorttype(sort_type);
    return request;
  }

  // Returns the body's playbackRequest member of the latest PLAYBACK_REQUEST frame, or an empty
  // string when the simulator has received none.
  std::string LastRequest() {
    const std::vector<std::string> frames = Frames("PLAYBACK_REQUEST");
    return frames.empty() ? "" : JsonMember(JsonMember(frames.back(), "body"), "playbackRequest");
  }
};

// Each case resets the handler and log, sets the response-callback switch, and puts the simulator
// into one answer mode before a single request.
TEST_F(ClientPlaybackTest, AnswersGiveTheirResultAndCallbacks) {
  struct Case {
    const char* name;
    const char* mode;
    bool callback;
    int want;
    // Names the one handler kind expected exactly once; the other kind must not be called at all.
    const char* want_callback;  // "" when none
    const char* want_line;
  };
  const std::vector<Case> cases = {
      {"accepted", "accept", false, 0, "", "playback response result: successful!"},
      {"refused", "reject", false, gw::PLAYBACK_RESPONSE_REJECT, "",
       "playback response result: failed! error[3001,playback refused by wyq_sim]"},
      {"refused, callback on", "reject", true, gw::PLAYBACK_RESPONSE_REJECT, "playback_response",
       "playback response result: failed!"},
      {"accepted, callback on", "accept", true, 0, "playback_response",
       "playback response result: successful!"},
      {"control accepted", "control_accept", true, 0, "playback_control_response",
       "playback control response result: successful!"},
      {"control refused", "control_reject", false, gw::PLAYBACK_CONTROL_RESPONSE_REJECT, "",
       "playback control response result: failed! error[3001,playback refused by wyq_sim]"},
      {"no response in the body", "no_payload", false, gw::INVALID_NEMBRIX_MESSAGE_BODY, "",
       "playback response message body does not have playbackresponse or "
       "playbackcontrolresponse"},
      {"silent", "silent", false, gw::WAIT_PLAYBACK_RESPONSE_TIMEOUT, "",
       "receive playback reply message timeout!"},
  };
  // One request is reused for every case. The check after the loop shows its taskId still reached
  // the wire.
  md::PlaybackRequest request = Request();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.Reset();
    log_.clear();
    // The switch is set for every case, so a case never inherits the previous case's setting.
    c.callback ? gw::open_response_callback() : gw::close_response_callback();
    // For example, mode "reject" gives the patch {"playback":{"mode":"reject"}}.
    Scenario(std::string(R"({"playback":{"mode":")") + c.mode + "\"}}");
    EXPECT_EQ(c.want, client_->RequestPlayback(&request));
    // The check is by containment, so "refused, callback on" only needs the "failed!" text, not
    // the error detail.
    EXPECT_TRUE(LogContains(c.want_line)) << c.want_line;
    for (const char* kind : {"playback_response", "playback_control_response"}) {
      const std::vector<Event> calls = handler_.Of(kind);
      // For "control accepted", playback_control_response must be called once and
      // playback_response never.
      const std::size_t want_calls = std::string(kind) == c.want_callback ? 1 : 0;
      ASSERT_EQ(want_calls, calls.size()) << kind;
      // Made on the requesting thread, before the operation returned.
      for (const Event& e : calls) EXPECT_EQ(std::this_thread::get_id(), e.thread);
    }
  }
  // The last case already leaves the switch off; turning it off here keeps that true whatever
  // order the table has.
  gw::close_response_callback();
  // JsonMember returns raw JSON text, so the expected string keeps its quotes.
  EXPECT_EQ("\"task-1\"", JsonMember(LastRequest(), "taskId"));
}

TEST_F(ClientPlaybackTest, OnlySortTypesZeroAndTwoAreSent) {
  struct Case {
    int sort_type;
    int want;
    // The counts are cumulative. Refused sort types 1 and 3 send nothing (0, 0); then 0 and 2 each
    // add one frame (1, 2).
    std::size_t want_frames;  // requests received so far
  };
  const std::vector<Case> cases = {
      {1, gw::PLAYBACK_RESPONSE_REJECT, 0},
      {3, gw::PLAYBACK_RESPONSE_REJECT, 0},
      {0, 0, 1},
      {2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort_type);
    md::PlaybackRequest request = Request(c.sort_type);
    EXPECT_EQ(c.want, client_->RequestPlayback(&request));
    EXPECT_EQ(c.want_frames, Frames("PLAYBACK_REQUEST").size());
  }
  // The text must match the client's log exactly, spelling included.
  EXPECT_TRUE(LogContains("illegal playback reqeust: 1"));
}

// The list form takes securities, start, stop, replay type, exrights type and a flag; the request
// it builds is checked field by field.
TEST_F(ClientPlaybackTest, ListFormBuildsItsRequest) {
  EXPECT_EQ(0, client_->RequestPlayback({"600000.SH", "000001.SZ"}, "20240102093000",
                                        "20240102100000", md::REPLAY_MD_TICK_WITH_TRANSACTION,
                                        md::FORWARD_EXRIGHTS, false));
  const std::string request = LastRequest();
  const std::vector<std::string> ids = JsonElements(JsonMember(request, "tazqSecurityIDs"));
  EXPECT_EQ((std::vector<std::string>{"\"600000.SH\"", "\"000001.SZ\""}), ids);
  EXPECT_EQ("\"20240102093000\"", JsonMember(request, "startTime"));
  EXPECT_EQ("\"20240102100000\"", JsonMember(request, "stopTime"));
  EXPECT_EQ("\"REPLAY_MD_TICK_WITH_TRANSACTION\"", JsonMember(request, "replayDataType"));
  EXPECT_EQ("\"FORWARD_EXRIGHTS\"", JsonMember(request, "exrightsType"));
  EXPECT_EQ(3, JsonInt(request, "replayFuncType"));
  EXPECT_EQ(1, JsonInt(request, "sortType"));  // the flag false: 1, not checked
  const std::string task = JsonString(request, "taskId");
  ASSERT_FALSE(task.empty());
  // Only the last character is checked, since the rest of the generated id is not fixed.
  EXPECT_EQ('_', task.back());
  const std::vector<std::string> frames = Frames("PLAYBACK_REQUEST");
  EXPECT_EQ(2002, JsonInt(JsonMember(frames.back(), "header"), "messageClassification"));
}

// Tasks T1 and T2 each get a status, a compressed three-record payload with serial 1, a finished
// one-record payload with serial 2, and a final status. "interleave" mixes the two tasks' events.
TEST_F(ClientPlaybackTest, PayloadsAndStatusReportsOfTwoTasksReachTheHandler) {
  const std::string stock = StockRecord("600000.SH");
  const std::string task_events =
      R"([{"status":14},{"payload":{"records":[)" + stock + "," + stock + "," + stock +
      R"(],"compressed":true,"serial":1}},{"payload":{"records":[)" + stock +
      R"(],"compressed":false,"serial":2,"finished":true}},{"status":17}])";
  Scenario(R"({"playback":{"mode":"accept","interleave":true,"tasks":[{"task_id":"T1","events":)" +
           task_events + R"(},{"task_id":"T2","events":)" + task_events + "}]}}");
  md::PlaybackRequest request = Request();
  ASSERT_EQ(0, client_->RequestPlayback(&request));
  // Both counts span both tasks: 2 statuses × 2 tasks = 4, and 2 payloads × 2 tasks = 4.
  ASSERT_TRUE(handler_.WaitFor("playback_status", 4));
  ASSERT_TRUE(handler_.WaitFor("playback_payload", 4));

  for (const std::string task : {"T1", "T2"}) {
    SCOPED_TRACE(task);
    std::vector<Event> events;
    for (const char* kind : {"playback_status", "playback_payload"}) {
      for (const Event& e : handler_.Of(kind)) {
        if (e.id == task) events.push_back(e);
      }
    }
    // 2 statuses plus 2 payloads belong to each task.
    ASSERT_EQ(4u, events.size());
    std::vector<int> statuses, serials, records;
    for (const Event& e : events) {
      EXPECT_EQ(events.front().thread, e.thread) << "one task, one handle thread";
      // Unlike the request-time callbacks in the first test, these arrive on a handle thread.
      EXPECT_NE(std::this_thread::get_id(), e.thread);
      if (e.kind == "playback_status") statuses.push_back(e.code);
      if (e.kind == "playback_payload") {
        serials.push_back(e.code);
        records.push_back(e.records);
        EXPECT_FALSE(e.success) << "payloads reach the handler expanded";
      }
    }
    // Statuses must arrive in the order the scenario sent them.
    EXPECT_EQ((std::vector<int>{md::RUNNING, md::COMPLETED}), statuses);
    EXPECT_EQ((std::vector<int>{1, 2}), serials);
    // Record counts follow the payloads: three copies of the stock record, then one.
    EXPECT_EQ((std::vector<int>{3, 1}), records);
  }
}

}  // namespace
}  // namespace wyq_test
