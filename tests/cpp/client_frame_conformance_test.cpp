// Every frame the library writes in a whole session keeps the frame rules and the request
// rules the simulated servers check: login through discovery over verified TLS, heartbeats,
// a subscription by id, a query and a playback request; the servers' record of what they
// received must list no broken rule. Test thread and the library's threads.
#include <set>

#include "client_test_support.h"

namespace wyq_test {
namespace {

class ClientFrameConformanceTest : public ClientTest {};

TEST_F(ClientFrameConformanceTest, EveryFrameOfASessionKeepsTheFrameAndRequestRules) {
  SetProperty("heartbeat_sleep_time", 1);
  StartSim({"--user", "alice:secret", "--heartbeat-interval", "1"});
  NewClient(/*use_ssl=*/true);
  ASSERT_EQ(0, LoginDiscovery());
  ASSERT_TRUE(WaitLoggedIn(1));

  md::SubscribeByID by_id = ById({"600000.SH", "000001.SZ"});
  EXPECT_EQ(0, client_->SubscribeByID(md::ADD, &by_id));

  md::MDQueryRequest query;
  query.set_querytype(gw::QUERY_TYPE_BASE_INFORMATION);
  query.add_tazqsecurityids("600000.SH");
  std::vector<md::MDQueryResponse*>* parts = nullptr;
  EXPECT_EQ(0, client_->RequestMDQuery(&query, parts));
  client_->ReleaseQueryResult(parts);

  md::PlaybackRequest playback;
  playback.set_taskid("conformance-task");
  playback.add_tazqsecurityids("600000.SH");
  playback.set_starttime("20240102093000000");
  playback.set_stoptime("20240102100000000");
  playback.set_replaydatatype(md::REPLAY_MD_TICK);
  playback.set_sorttype(0);
  EXPECT_EQ(0, client_->RequestPlayback(&playback));

  ASSERT_TRUE(WaitFrames("HEARTBEAT_REQUEST", 2, 0, 15)) << "no heartbeats";

  const std::string reply = sim_->Control(R"({"cmd":"received","raw":true})");
  ASSERT_TRUE(ReplyOk(reply)) << reply;
  EXPECT_EQ(0, JsonInt(reply, "dropped"));
  const std::vector<std::string> frames = JsonElements(JsonMember(reply, "frames"));
  std::set<std::pair<std::string, std::string>> seen;  // (server, request type)
  for (const std::string& frame : frames) {
    const std::string server = JsonString(frame, "server");
    const std::string type = JsonString(frame, "type", "(unparsed)");
    SCOPED_TRACE(server + " " + type + " #" + std::to_string(JsonInt(frame, "seq")));
    // Compared as text: a missing list fails as well as a non-empty one.
    EXPECT_EQ("[]", JsonMember(frame, "violations")) << frame;
    EXPECT_EQ("[]", JsonMember(frame, "protocol")) << frame;
    seen.emplace(server, type);
  }

  const std::pair<std::string, std::string> wanted[] = {
      {"discovery", "LOGIN_REQUEST"}, {"data0", "LOGIN_REQUEST"},
      {"data0", "HEARTBEAT_REQUEST"}, {"data0", "MD_SUBSCRIBE_REQUEST"},
      {"data0", "MD_QUERY_REQUEST"},  {"data0", "PLAYBACK_REQUEST"},
  };
  for (const auto& want : wanted) {
    EXPECT_EQ(1u, seen.count(want)) << want.second << " never reached " << want.first;
  }
  // The discovery link carries the discovery login only.
  for (const auto& entry : seen) {
    if (entry.first == "discovery") {
      EXPECT_EQ("LOGIN_REQUEST", entry.second);
    }
  }
}

}  // namespace
}  // namespace wyq_test
