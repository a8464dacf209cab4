// The receive pipeline end to end against the simulated server on 127.0.0.1: per-id order and
// thread over single frames and batches, every failure form of a compressed batch (logged,
// nothing delivered, the link keeps working), the compression switch off and flipped under
// load, replies nobody waits for, and a client closed and logged in again.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_test_support.h"
#include "pipeline/dispatch_pool.h"
#include "pipeline_test_support.h"

namespace wyq_test {
namespace {

using pipeline_test::Group;
using pipeline_test::OrderRecorder;
using pipeline_test::PerKey;
using pipeline_test::Seen;

// A simulator record description: a stock snapshot with its sequence number in MDTime.
std::string Record(const std::string& id, int seq, int channel = 0) {
  // Builds the simulator's JSON text for one record: Record("S1", 3) gives
  // {"marketDataType":"MD_TICK","mdStock":{"TAZQSecurityID":"S1","MDTime":3}}. This first piece
  // already closes mdStock, so a channel is placed beside mdStock at the record's top level, not
  // inside it.
  std::string text = R"({"marketDataType":"MD_TICK","mdStock":{"TAZQSecurityID":")" + id +
                     R"(","MDTime":)" + std::to_string(seq) + "}";
  // Only a positive channel is written; the default 0 leaves the record with no
  // MessageChannelNumber at all.
  if (channel > 0) text += R"(,"MessageChannelNumber":)" + std::to_string(channel);
  return text + "}";
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  // Comma-joins records for a JSON array: {"a","b"} gives "a,b", and an empty vector gives "",
  // which Push turns into an empty records array.
  for (const std::string& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

// Adds to ClientTest a client logged in with an OrderRecorder, plus helpers that drive the
// simulator through Control commands.
class PipelineClientTest : public ClientTest {
 protected:
  // A client with `recorder` registered, logged in directly to data server 0.
  void LogInWith(gw::MessageHandle* handler) {
    StartSim({});
    client_ = std::make_unique<gw::WyqGatewayClient>(false);
    // The handler is registered before login; the last test shows that login starts the handle
    // threads with the handler registered at that moment.
    client_->RegistHandle(handler);
    // ASSERT_* in this void helper only returns from the helper, so a failed login does not stop
    // the calling test, and its later checks then fail on their own.
    ASSERT_EQ(0, LoginDirect());
    ASSERT_TRUE(WaitLoggedIn(1));
  }
  void Push(const std::vector<std::string>& records, const std::string& options) {
    // The options text goes after the records array and before the closing brace, so it must start
    // with a comma: Push({Record("A", 1)}, R"(,"form":"stream")") sends
    // {"cmd":"push","records":[...],"form":"stream"}.
    Control(R"({"cmd":"push","records":[)" + Join(records) + "]" + options + "}");
  }
  // Sends one frame whose body is the MessageBody JSON text `body`.
  void SendBody(const std::string& body, int classification = 2001) {
    // `body` is inserted raw, so it must be JSON text. The default 2001 carries market data and
    // query replies here, 1001 carries general errors, heartbeats and login replies, and 2002
    // carries playback frames.
    Control(R"({"cmd":"send","classification":)" + std::to_string(classification) + R"(,"body":)" +
            body + "}");
  }
  // The ERROR lines logged since the last clear, text only.
  std::vector<std::string> ErrorLines() const { return log_.texts("ERROR"); }

  // Used by the tests that call LogInWith(&recorder_); each delivered record is kept with its id,
  // seq, thread and payload fields for the checks.
  OrderRecorder recorder_;
};

TEST_F(PipelineClientTest, RecordsOfOneIdArriveInOrderOnOneThreadOverFramesAndBatches) {
  // Set before login, since the handle threads are started at login with this count; the last
  // check expects exactly 5 threads.
  SetProperty("thread_pool_init_size", 5);
  LogInWith(&recorder_);
  constexpr int kIds = 30;
  constexpr int kRounds = 40;
  // The four forms rotate by round % 4, so each is used in 10 of the 40 rounds and one id's
  // records cross every form boundary. A batch of 100 holds a whole 32-record round.
  const std::vector<std::string> forms = {
      R"(,"form":"single","coalesce":true)", R"(,"form":"stream","batch_size":7)",
      R"(,"form":"stream","batch_size":1)", R"(,"form":"stream","batch_size":100)"};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> records;
    // Every id gets seq 1 to 40 in push order, which is the order it must be seen in.
    for (int i = 0; i < kIds; ++i) records.push_back(Record("S" + std::to_string(i), round + 1));
    // Two ids that differ but carry channels 3 and 8, which are equal modulo the pool size of 5.
    records.push_back(Record("CH3", round + 1, 3));
    records.push_back(Record("CH8", round + 1, 8));
    Push(records, forms[static_cast<std::size_t>(round) % forms.size()]);
  }
  // 40 rounds of 30 ids plus the two channel records: 1280 records.
  const std::size_t total = static_cast<std::size_t>(kRounds) * (kIds + 2);
  ASSERT_TRUE(recorder_.WaitCount(total, seconds(30)));
  const PerKey grouped = Group(recorder_.seen());
  // One key per id: the 30 S ids plus CH3 and CH8.
  EXPECT_EQ(static_cast<std::size_t>(kIds + 2), grouped.threads.size());
  for (const auto& [id, threads] : grouped.threads) {
    SCOPED_TRACE(id);
    EXPECT_EQ(1u, threads.size());
    EXPECT_TRUE(grouped.ordered.at(id));
  }
  // Channels 3 and 8 are one thread apart by 5: the same thread.
  EXPECT_EQ(grouped.threads.at("CH3"), grouped.threads.at("CH8"));
  // The client kept the configured count of 5.
  EXPECT_EQ(5u, client_->handle_pool_thread_count());
}

TEST_F(PipelineClientTest, BadBatchesAreDroppedWithTheirLinesAndTheLinkGoesOn) {
  LogInWith(&recorder_);
  // Every rejected batch logs its own step line and then this one, so ErrorLines must hold exactly
  // those two in that order.
  const std::string carrier = "PUSH_MARKET_DATA_STREAM dataList is empty!";
  struct Case {
    const char* fault;
    std::string step_line;
  };
  const std::vector<Case> cases = {
      {"empty_data", "invalid compressed marketdatastream!"},
      {"zero_length", "invalid original length of compressed datastream!"},
      {"negative_length", "invalid original length of compressed datastream!"},
      {"truncated", "decompressed push market data failed!"},
      {"length_short", "decompressed push market data failed!"},
      {"length_long", "decompressed push market data failed!"},
      {"bad_list", "decompressed market data list parse failed!"},
      {"with_list", ""},  // a list beside the block: ignored, the block is delivered
  };
  // Gives each GOOD record the next seq, so GOOD stays in order across cases.
  int good = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Cleared per case so that ErrorLines holds only this case's lines.
    log_.clear();
    const std::size_t before = recorder_.seen().size();
    // Two records of id BAD_<fault> in one batch, which the simulator spoils in the way
    // `stream_fault` names.
    Push({Record(std::string("BAD_") + c.fault, 1), Record(std::string("BAD_") + c.fault, 2)},
         std::string(R"(,"form":"stream","stream_fault":")") + c.fault + "\"");
    // A healthy batch after the bad one shows that the link still delivers.
    Push({Record("GOOD", ++good)}, R"(,"form":"stream")");
    // A rejected batch adds only GOOD (1 record); with_list also delivers both BAD records (3).
    ASSERT_TRUE(recorder_.WaitCount(before + (c.step_line.empty() ? 3 : 1)));
    const std::vector<Seen> seen = recorder_.seen();
    if (c.step_line.empty()) {
      // with_list: the batch is delivered from its block, its first new record is a BAD one, and
      // no error is logged.
      EXPECT_EQ(std::string("BAD_") + c.fault, seen[before].id);
      EXPECT_TRUE(ErrorLines().empty());
    } else {
      EXPECT_EQ("GOOD", seen.back().id);
      // Exactly one record arrived, so neither BAD record was delivered.
      EXPECT_EQ(before + 1, seen.size());
      EXPECT_EQ((std::vector<std::string>{c.step_line, carrier}), ErrorLines());
    }
  }
}

TEST_F(PipelineClientTest, TrailingBytesAreIgnoredAndAnUnreachableLengthRefused) {
  LogInWith(&recorder_);
  // One record is serialized as a list and compressed; `bytes.size()` is the true original length
  // that the good frames declare.
  md::MarketDataList list;
  *list.add_marketdatas() = pipeline_test::Stock("TRAIL", 1);
  const std::string bytes = list.SerializeAsString();
  const std::string block = pipeline_test::Lz4Compress(bytes);
  // Wraps data as a compressed stream with serial 3. Type "push" makes a pushed stream; any other
  // type puts the stream inside a playback payload of task T.
  auto stream_body = [&](const std::string& data, long long original, const char* type) {
    const std::string stream = R"({"isCompressed":true,"originalLength":)" +
                               std::to_string(original) + R"(,"compressedData":")" + Base64(data) +
                               R"(","serial":3})";
    if (std::string(type) == "push") {
      return R"({"type":"PUSH_MARKET_DATA_STREAM","pushMarketDataStream":)" + stream + "}";
    }
    return R"({"type":"PLAYBACK_PAYLOAD","playbackPayload":{"taskId":"T","marketDataStream":)" +
           stream + "}}";
  };
  // The block is followed by junk while the declared length is right, and the record is still
  // delivered.
  SendBody(
      stream_body(block + "junk after the block", static_cast<long long>(bytes.size()), "push"));
  ASSERT_TRUE(recorder_.WaitCount(1));
  EXPECT_EQ("TRAIL", recorder_.seen()[0].id);

  // Only the lines of the three frames below are checked.
  log_.clear();
  // A declared length of 1000000000 is refused before expanding, which gives the first two
  // expected lines.
  SendBody(stream_body(block, 1000000000LL, "push"));
  // Half a block under the true length fails to expand inside a playback payload on 2002, which
  // gives the last two lines.
  SendBody(stream_body(block.substr(0, block.size() / 2), static_cast<long long>(bytes.size()),
                       "payload"),
           2002);
  SendBody(stream_body(block, static_cast<long long>(bytes.size()), "payload"), 2002);
  // The refused frames add nothing, so the second record is the expanded payload.
  ASSERT_TRUE(recorder_.WaitCount(2));  // the good payload, expanded
  const Seen payload = recorder_.seen()[1];
  EXPECT_EQ("payload:T", payload.id);
  // A payload arrives already expanded: not compressed, holding one record, with seq equal to the
  // stream's serial 3.
  EXPECT_FALSE(payload.compressed);
  EXPECT_EQ(1, payload.records);
  EXPECT_EQ(3, payload.seq);
  EXPECT_EQ((std::vector<std::string>{"invalid original length of compressed datastream!",
                                      "PUSH_MARKET_DATA_STREAM dataList is empty!",
                                      "decompressed push market data failed!",
                                      "PLAYBACK_PAYLOAD dataList is empty!"}),
            ErrorLines());
}

TEST_F(PipelineClientTest, UncompressedPushedBatchIsDroppedWithItsLine) {
  LogInWith(&recorder_);
  // A pushed stream marked uncompressed is refused whole. Neither PLAIN record arrives, and only
  // the single line below is logged.
  Push({Record("PLAIN", 1), Record("PLAIN", 2)}, R"(,"form":"stream","compressed":false)");
  Push({Record("AFTER", 1)}, R"(,"form":"stream")");
  // The first record seen is AFTER, so no PLAIN record came before it.
  ASSERT_TRUE(recorder_.WaitCount(1));
  EXPECT_EQ("AFTER", recorder_.seen()[0].id);
  EXPECT_EQ(std::vector<std::string>{"illegal push market data stream"}, ErrorLines());
}

// A record of a pushed batch whose bytes pass the walk but not its own parse (text that is not
// UTF-8) is dropped alone with a line naming it; the rest of its batch arrives in order, with
// records parked under "forbid_destruct" or not.
TEST_F(PipelineClientTest, RecordThatDoesNotParseIsDroppedAloneAndTheBatchArrives) {
  // With three handle threads, the id and OTHER_ records may share a thread or use two.
  SetProperty("thread_pool_init_size", 3);
  LogInWith(&recorder_);
  // Both passes run on one logged-in client, and each pass uses its own ids so their records never
  // mix.
  for (int forbid_destruct : {0, 1}) {
    SCOPED_TRACE(forbid_destruct);
    SetProperty("forbid_destruct", forbid_destruct);
    const std::string id = "UTF8_" + std::to_string(forbid_destruct);
    md::MarketDataList list;
    // The ids are interleaved, so the list holds 10 records: id seq 1 at position 1, OTHER seq 1
    // at 2, and id seq 3 at 5, the position the expected line names.
    for (int seq = 1; seq <= 5; ++seq) {
      md::MarketData record = pipeline_test::Stock(id, seq);
      // A marker used to find the phase code's bytes in the serialized list.
      if (seq == 3) record.mutable_mdstock()->set_tradingphasecode("BADTEXT");
      *list.add_marketdatas() = record;
      *list.add_marketdatas() = pipeline_test::Stock("OTHER_" + id, seq);
    }
    std::string bytes = list.SerializeAsString();
    const std::size_t at = bytes.find("BADTEXT");
    ASSERT_NE(std::string::npos, at);
    // Two bytes are replaced with two, so every length prefix stays right. The list still walks
    // record by record, and only record 5's own parse meets the bad text.
    bytes.replace(at, 2, "\xc3\x28");  // an invalid two-byte sequence
    log_.clear();
    const std::size_t before = recorder_.seen().size();
    // Sent as a raw body rather than through Push, so the spoiled bytes reach the client as they
    // are; originalLength is the spoiled list's size.
    SendBody(R"({"type":"PUSH_MARKET_DATA_STREAM","pushMarketDataStream":{"isCompressed":true,)"
             R"("originalLength":)" +
             std::to_string(bytes.size()) + R"(,"compressedData":")" +
             Base64(pipeline_test::Lz4Compress(bytes)) + R"("}})");
    // 10 records less the dropped one: 9.
    ASSERT_TRUE(recorder_.WaitCount(before + 9));
    // The checks below run only after this later frame has been delivered as well.
    Push({Record("FENCE_" + id, 1)}, R"(,"form":"stream")");
    ASSERT_TRUE(recorder_.WaitCount(before + 10));
    std::vector<int> seqs;
    std::vector<int> others;
    std::set<std::thread::id> threads;
    const std::vector<Seen> seen = recorder_.seen();
    for (std::size_t i = before; i < seen.size(); ++i) {
      if (seen[i].id == id) {
        seqs.push_back(seen[i].seq);
        threads.insert(seen[i].thread);
      }
      if (seen[i].id == "OTHER_" + id) others.push_back(seen[i].seq);
    }
    // Only seq 3 of the id is missing, every OTHER record is there in order, and the id stayed on
    // one thread, in both passes.
    EXPECT_EQ((std::vector<int>{1, 2, 4, 5}), seqs);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), others);
    EXPECT_EQ(1u, threads.size());
    // The line gives the record's position and count in the batch, and its marketDataType number
    // as logged.
    EXPECT_EQ(std::vector<std::string>{"pushed market data record 5 of 10 (marketDataType 1) "
                                       "does not parse; record dropped"},
              ErrorLines());
  }
  // Puts the switch back and frees the records parked in the second pass.
  SetProperty("forbid_destruct", 0);
  client_->clear_expire_message();
}

// A single-record frame is taken apart on its handle thread, yet a handler sees what it saw:
// a record that does not parse is dropped with the frame's decoding lines, forms that are not
// one bare record are decoded whole, and one id keeps its order and thread over all of them.
TEST_F(PipelineClientTest, SingleRecordFramesKeepTheirOrderAndTheirDecodingFailure) {
  SetProperty("thread_pool_init_size", 3);
  LogInWith(&recorder_);
  for (int forbid_destruct : {0, 1}) {
    SCOPED_TRACE(forbid_destruct);
    SetProperty("forbid_destruct", forbid_destruct);
    const std::string id = "SINGLE_" + std::to_string(forbid_destruct);
    // Record seq 2 carries the same two-byte damage as in the batch test and is serialized alone.
    md::MarketData bad = pipeline_test::Stock(id, 2);
    bad.mutable_mdstock()->set_tradingphasecode("BADTEXT");
    std::string bad_bytes = bad.SerializeAsString();
    bad_bytes.replace(bad_bytes.find("BADTEXT"), 2, "\xc3\x28");
    log_.clear();
    const std::size_t before = recorder_.seen().size();
    // seq 1 is a bare single record.
    Push({Record(id, 1)}, R"(,"form":"single")");
    // seq 2 is the spoiled bytes sent as the frame's record; its parse fails and it is dropped.
    Push({R"({"raw_b64":")" + Base64(bad_bytes) + R"("})"}, R"(,"form":"single")");
    // seq 3 carries an interactionId.
    SendBody(R"({"type":"PUSH_MARKET_DATA","interactionId":"9","pushMarketData":)" + Record(id, 3) +
             "}");
    // seq 4 carries a pushMarketDataStream beside its record.
    SendBody(R"({"type":"PUSH_MARKET_DATA","pushMarketData":)" + Record(id, 4) +
             R"(,"pushMarketDataStream":{"serial":1}})");
    Push({Record(id, 5)}, R"(,"form":"single")");
    // Four of the five arrive: all but seq 2.
    ASSERT_TRUE(recorder_.WaitCount(before + 4));
    std::vector<int> seqs;
    std::set<std::thread::id> threads;
    const std::vector<Seen> seen = recorder_.seen();
    for (std::size_t i = before; i < seen.size(); ++i) {
      if (seen[i].id != id) continue;
      seqs.push_back(seen[i].seq);
      threads.insert(seen[i].thread);
    }
    EXPECT_EQ((std::vector<int>{1, 3, 4, 5}), seqs);
    EXPECT_EQ(1u, threads.size());
    // The two lines of the whole-frame decode, exactly as logged, and nothing else.
    EXPECT_EQ((std::vector<std::string>{"body ParseFromArray faiuled!!",
                                        "invalid buf, parse to nembrix message failed!"}),
              ErrorLines());
  }
  SetProperty("forbid_destruct", 0);
  client_->clear_expire_message();
}

// Where the dispatch thread sends each kind of message; a general error (handle thread 0,
// like query replies) fences each step.
TEST_F(PipelineClientTest, DispatchSendsEachKindWhereItBelongs) {
  // Uses the base fixture's handler_, which counts callbacks by kind, instead of recorder_.
  StartSim({});
  NewClient();
  ASSERT_EQ(0, LoginDirect());
  ASSERT_TRUE(WaitLoggedIn(1));
  int fences = 0;
  // Each fence sends a general error with the next error code and waits until handler_ has seen
  // that many. General errors share handle thread 0 with query replies, so whatever was sent
  // before on that thread has been handled by then. The ASSERT only leaves the lambda.
  auto fence = [&] {
    SendBody(R"({"type":"GENERAL_ERROR_MESSAGE","generalErrorMessage":{"errorCode":)" +
                 std::to_string(++fences) + R"(,"message":"fence"}})",
             1001);
    ASSERT_TRUE(handler_.WaitFor("general_error", static_cast<std::size_t>(fences)));
  };
  // With response_callback 0, query replies go to the reply queue and get no handler callback.
  SetProperty("response_callback", 0);
  // With no interactionId, the reply is queued under id 0, as the expected log line shows.
  SendBody(R"({"type":"MD_QUERY_RESPONSE","mdQueryResponse":{"queryType":1031,"isSuccess":true}})");
  // No request waits for interaction id 515151; the last check waits for it to be freed.
  SendBody(
      R"({"type":"MD_QUERY_RESPONSE","interactionId":"515151","mdQueryResponse":{"queryType":1011,"isSuccess":true}})");
  // A query reply without an mdQueryResponse is logged as having a NULL body.
  SendBody(R"({"type":"MD_QUERY_RESPONSE","interactionId":"9"})");
  // A heartbeat reply, a simulator heartbeat, and a 2001 frame with a null body.
  SendBody(R"({"type":"HEARTBEAT_RESPONSE"})", 1001);
  Control(R"({"cmd":"heartbeat"})");
  Control(R"({"cmd":"send","classification":2001,"body":null})");
  fence();
  EXPECT_EQ(1u, handler_.Count("service_message"));
  EXPECT_EQ(0u, handler_.Count("query_response"));  // waits in the reply queue
  EXPECT_TRUE(LogContains("put mdquery response[0] to queue!!!"));
  EXPECT_TRUE(LogContains("invalid mdquery response message, body is NULL!!!"));
  std::size_t null_bodies = 0;
  std::size_t heartbeats = 0;
  // Counts over all captured lines, not only the ERROR ones.
  for (const std::string& line : log_.lines()) {
    null_bodies += line.find("==== receive a NULL body message!!!") != std::string::npos;
    heartbeats += line.find("==== message is server heartbeat!!!") != std::string::npos;
  }
  EXPECT_GE(null_bodies, heartbeats + 1);  // the one with classification 2001 is no heartbeat
  EXPECT_GE(heartbeats, 1u);

  // With response_callback 1, a query reply also reaches the handler, while a playback reply still
  // does not.
  SetProperty("response_callback", 1);
  SendBody(R"({"type":"MD_QUERY_RESPONSE","mdQueryResponse":{"queryType":1011,"isSuccess":true}})");
  SendBody(R"({"type":"PLAYBACK_RESPONSE","playbackResponse":{"taskId":"x","isSuccess":true}})",
           2002);
  fence();
  EXPECT_EQ(1u, handler_.Count("query_response"));
  EXPECT_EQ(0u, handler_.Count("playback_response"));  // replies go to the reply queue only
  // The query reply nobody asked for is freed from its queue.
  EXPECT_TRUE(WaitLog("interaction id[515151] of no waiting request on queue[mdquery response]",
                      milliseconds(gw::DispatchPool::kUnclaimedReplyMs + 5000)));
}

TEST_F(PipelineClientTest, WithCompressionOffBatchesStayCompressed) {
  LogInWith(&recorder_);
  // From here on the switch is off: pushed streams, compressed or not, are refused.
  SetProperty("compress_switch", 0);
  Push({Record("Z", 1), Record("Z", 2)}, R"(,"form":"stream","compressed":true)");
  Push({Record("Z", 3), Record("Z", 4)}, R"(,"form":"stream","compressed":false)");
  // A playback payload with one compressed record.
  Control(R"({"cmd":"playback_push","task_id":"T1","tasks":[{"events":[{"payload":{"records":[)" +
          Record("P", 1) + R"(],"compressed":true}}]}]})");
  Push({Record("Y", 1)}, R"(,"form":"single")");
  ASSERT_TRUE(WaitLog("illegal push market data stream"));
  // At least two records arrive, and none of them may be Z.
  ASSERT_TRUE(recorder_.WaitCount(2));
  std::vector<Seen> seen = recorder_.seen();
  bool payload_seen = false;
  for (const Seen& s : seen) {
    EXPECT_NE("Z", s.id);  // pushed streams never reach the handler with the switch off
    if (s.id == "payload:T1") {
      payload_seen = true;
      EXPECT_TRUE(s.compressed);
      // The payload reaches the handler as its compressed block, with no records expanded.
      EXPECT_EQ(0, s.records);
    }
  }
  EXPECT_TRUE(payload_seen);
}

// The dispatch queue gets its producer handed over while records keep coming.
TEST_F(PipelineClientTest, FlippingTheCompressionSwitchUnderLoadLosesAndReordersNothing) {
  SetProperty("thread_pool_init_size", 3);
  LogInWith(&recorder_);
  constexpr int kRounds = 30;
  constexpr int kIds = 20;
  // Tells the flipper to stop once the wait below is over.
  std::atomic<bool> pushing{true};
  std::thread flipper([&] {
    // Flips compress_switch about once a millisecond, at most 2000 times, while the rounds are
    // pushed.
    for (int i = 0; pushing.load() && i < 2000; ++i) {
      gw::set_int_property_value("compress_switch", i % 2);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> records;
    for (int i = 0; i < kIds; ++i) records.push_back(Record("F" + std::to_string(i), round + 1));
    // Each round of 20 ids goes out in the single form with coalesce on.
    Push(records, R"(,"form":"single","coalesce":true)");
  }
  // The result is kept so that the flipper is stopped and joined before any ASSERT can return;
  // destroying a joinable std::thread calls std::terminate.
  const bool all = recorder_.WaitCount(static_cast<std::size_t>(kRounds * kIds), seconds(30));
  pushing.store(false);
  flipper.join();
  ASSERT_TRUE(all);
  const PerKey grouped = Group(recorder_.seen());
  // Each of the 20 ids stayed on one thread and in order through every flip.
  for (const auto& [id, threads] : grouped.threads) {
    SCOPED_TRACE(id);
    EXPECT_EQ(1u, threads.size());
    EXPECT_TRUE(grouped.ordered.at(id));
  }
}

TEST_F(PipelineClientTest, RepliesNobodyWaitsForAreFreed) {
  LogInWith(&recorder_);
  // A subscribe reply and a login reply (on 1001), both with ids that no request waits for.
  SendBody(
      R"({"type":"MD_SUBSCRIBE_RESPONSE","interactionId":"424242","mdSubscribeResponse":{"isSuccess":true}})");
  SendBody(
      R"({"type":"LOGIN_RESPONSE","interactionId":"434343","loginResponse":{"isSuccess":true}})",
      1001);
  // Each reply is freed from its own queue once the unclaimed-reply limit has passed, with 5 s of
  // margin.
  EXPECT_TRUE(WaitLog("interaction id[424242] of no waiting request on queue[subscribe response]",
                      milliseconds(gw::DispatchPool::kUnclaimedReplyMs + 5000)));
  EXPECT_TRUE(WaitLog("interaction id[434343] of no waiting request on queue[login response]",
                      milliseconds(gw::DispatchPool::kUnclaimedReplyMs + 5000)));
  // The link still works, and a subscription still gets its own reply.
  md::SubscribeByID part = ById({"600000.SH"});
  EXPECT_EQ(0, client_->SubscribeByID(md::ADD, &part));
}

TEST_F(PipelineClientTest, ClosedClientLogsInAgainWithFreshHandleThreadsAndTheCurrentHandler) {
  SetProperty("thread_pool_init_size", 2);
  LogInWith(&recorder_);
  Push({Record("A", 1)}, R"(,"form":"stream")");
  ASSERT_TRUE(recorder_.WaitCount(1));
  // Close stops the handle threads before it returns: the count is already 0.
  client_->Close();
  EXPECT_EQ(0u, client_->handle_pool_thread_count());

  OrderRecorder second;
  // Registered while the client is closed; the next login must use it.
  client_->RegistHandle(&second);
  // Login starts the two handle threads before it returns, even before the logged-in state is
  // seen.
  ASSERT_EQ(0, client_->Login("alice", "secret"));
  EXPECT_EQ(2u, client_->handle_pool_thread_count());
  ASSERT_TRUE(WaitLoggedIn(2));
  Push({Record("B", 1), Record("B", 2)}, R"(,"form":"stream")");
  ASSERT_TRUE(second.WaitCount(2));
  // The first recorder got nothing after the close; it still holds only A.
  EXPECT_EQ(1u, recorder_.seen().size());
}

}  // namespace
}  // namespace wyq_test
