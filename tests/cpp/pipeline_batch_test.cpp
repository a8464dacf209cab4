// Expansion of compressed batches as pure functions: LZ4 block rules (exact length, trailing
// bytes, short and long output, cut and malformed blocks, length limits), every failure form
// with its log lines, and the re-issued messages of pushes, playback payloads and query replies.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base_define.h"
#include "base_test_support.h"
#include "log_define.h"
#include "pipeline/batch_decompress.h"
#include "pipeline/work_thread_pool.h"
#include "pipeline_test_support.h"

namespace {

using namespace pipeline_test;
using gw::ExpandResult;

// A block of literals only: a valid LZ4 block for any bytes.
std::string LiteralBlock(const std::string& bytes) {
  std::string block;
  const std::size_t n = bytes.size();
  // The LZ4 token's high nibble holds the literal count, and its low nibble, the match length,
  // stays zero because a last sequence carries literals only; a count of 15 or more sets the
  // nibble to 15 and continues in extra bytes.
  if (n < 15) {
    // Example: "hello" gives the token 0x50 followed by its five bytes, six bytes in all, which is
    // the length the later Lz4BlockLength check expects.
    block.push_back(static_cast<char>(n << 4));
  } else {
    block.push_back(static_cast<char>(0xF0));
    std::size_t rest = n - 15;
    // Every full 255 adds an extension byte, and a final byte below 255 ends the count. Example: n
    // = 300 gives 0xF0, 255, 30, since 15 + 255 + 30 = 300.
    while (rest >= 255) {
      block.push_back(static_cast<char>(255));
      rest -= 255;
    }
    // This byte is needed even when it is 0. For n = 270 the bytes are 0xF0, 255, 0; without the 0
    // a decoder would read the first literal as a further length byte.
    block.push_back(static_cast<char>(rest));
  }
  return block + bytes;
}

// Captures log lines so that each test can compare the exact ERROR texts produced by the expansion
// code.
class PipelineBatchTest : public wyq_test::LogCaptureTest {
 protected:
  // The texts of the ERROR lines logged since the last clear.
  std::vector<std::string> ErrorLines() const { return log_.texts("ERROR"); }
};

// The three distinct security ids let the ordering and routing checks tell the records apart, and
// the second record is built with fewer arguments than the other two.
std::vector<md::MarketData> ThreeStocks() {
  return {Stock("600000.SH", 1, 3), Stock("000001.SZ", 2), Stock("600519.SH", 3, 9)};
}

// Each case runs one block and one declared length through DecodeLz4Block. The block must produce
// exactly originalLength bytes: bytes after the block are ignored, while output that is longer,
// shorter or cut off fails, and lengths at or below zero or above the cap are refused as a
// separate result.
TEST_F(PipelineBatchTest, DecodeLz4BlockFollowsTheBlockRules) {
  const std::string list = ListBytes(ThreeStocks());
  const std::string compressed = Lz4Compress(list);
  ASSERT_FALSE(compressed.empty());
  const std::int64_t n = static_cast<std::int64_t>(list.size());
  const std::string literal = LiteralBlock(list);
  // Half of a real compressed block, so the decoder runs out of input in the middle of a sequence.
  std::string cut = compressed.substr(0, compressed.size() / 2);
  // 4 literals, then a match 16 bytes back: before the output start.
  const std::string bad_offset = std::string(
                                     "\x40"
                                     "abcd"
                                     "\x10\x00",
                                     7) +
                                 std::string(40, 'x');

  // One table row: a readable name for SCOPED_TRACE, the block bytes, the declared length and the
  // result expected.
  struct Case {
    const char* name;
    std::string block;
    std::int64_t original_length;
    ExpandResult want;
  };
  // Each failure case has both a compressed form and a literal-only form, so the checks hold
  // whether the output comes from match copies or from plain literal runs.
  const std::vector<Case> cases = {
      {"exact compressed block", compressed, n, ExpandResult::kOk},
      {"exact literal block", literal, n, ExpandResult::kOk},
      {"compressed block then trailing bytes", compressed + "trailing junk", n, ExpandResult::kOk},
      {"literal block then trailing bytes", literal + std::string(5, '\xff'), n, ExpandResult::kOk},
      {"block yields more than originalLength", compressed, n - 1, ExpandResult::kDecodeFailed},
      {"literal block yields more", literal, n - 1, ExpandResult::kDecodeFailed},
      {"block yields fewer than originalLength", compressed, n + 1, ExpandResult::kDecodeFailed},
      {"literal block yields fewer", literal, n + 1, ExpandResult::kDecodeFailed},
      {"block cut short", cut, n, ExpandResult::kDecodeFailed},
      {"literal run cut short", literal.substr(0, literal.size() - 3), n,
       ExpandResult::kDecodeFailed},
      {"offset before the output start", bad_offset, 100, ExpandResult::kDecodeFailed},
      {"originalLength 0", compressed, 0, ExpandResult::kBadOriginalLength},
      {"originalLength negative", compressed, -5, ExpandResult::kBadOriginalLength},
      {"originalLength above the cap", compressed, gw::kMaxOriginalLength + 1,
       ExpandResult::kBadOriginalLength},
      {"originalLength LZ4 cannot reach from the block", "\x10z", 100000,
       ExpandResult::kDecodeFailed},
  };
  // For a successful case the decoded bytes must equal the list exactly. For a failing case with a
  // large declared length, the output buffer must not have grown to that length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(c.want, gw::DecodeLz4Block(c.block, c.original_length, &out));
    if (c.want == ExpandResult::kOk) {
      EXPECT_EQ(list, out);
    } else if (c.original_length > 1000) {
      // This covers the case above the cap and the 100000 case. A two-byte block cannot produce
      // 100000 bytes, so reserving the declared length before decoding would fail this check.
      EXPECT_LT(out.capacity(), 1000u);  // a length refused up front allocates nothing
    }
  }
}

// Lz4BlockLength reports how many input bytes the block uses to produce exactly n bytes, or -1
// when it cannot reach n.
TEST_F(PipelineBatchTest, BlockLengthStopsWhereTheOutputIsComplete) {
  const std::string list = ListBytes(ThreeStocks());
  const std::string compressed = Lz4Compress(list);
  const auto n = static_cast<std::int64_t>(list.size());
  // The trailing "xyz" is not counted; the length ends where the n-th output byte is written.
  EXPECT_EQ(static_cast<std::int64_t>(compressed.size()),
            gw::Lz4BlockLength(compressed + "xyz", n));
  // One byte more than the block yields cannot be reached, so the result is -1, as it is for empty
  // input.
  EXPECT_EQ(-1, gw::Lz4BlockLength(compressed, n + 1));
  EXPECT_EQ(-1, gw::Lz4BlockLength("", n));
  // Worked example: a token byte plus five literals is 6 bytes, and the "!" after them is
  // excluded.
  EXPECT_EQ(6, gw::Lz4BlockLength(LiteralBlock("hello") + "!", 5));
}

// Each broken stream is tried in all three carriers. ExpandMessage must return false, issue no
// message, and log exactly the case's own lines followed by the carrier's "dataList is empty!"
// line, in that order.
TEST_F(PipelineBatchTest, EveryFailureFormLogsItsLinesAndIssuesNothing) {
  const std::vector<md::MarketData> records = ThreeStocks();
  const std::string list = ListBytes(records);
  const md::MarketDataStream good = CompressedStream(list);

  struct Case {
    const char* name;
    md::MarketDataStream stream;
    std::vector<std::string> want_lines;
  };
  std::vector<Case> cases;
  {
    md::MarketDataStream s = good;
    s.clear_compresseddata();
    *s.mutable_marketdatalist()->add_marketdatas() = records[0];  // ignored: still fails
    // A stream with no compressed bytes is refused before any decoding, even though it also
    // carries a plain record.
    cases.push_back({"empty compressedData", s, {"invalid compressed marketdatastream!"}});
  }
  // Zero and negative lengths both produce the length-refusal line rather than a decode failure.
  for (int length : {0, -1}) {
    md::MarketDataStream s = good;
    s.set_originallength(length);
    cases.push_back(
        {"originalLength not above 0", s, {"invalid original length of compressed datastream!"}});
  }
  // Off by one in either direction: the block produces a length other than the declared one.
  for (int delta : {-1, +1}) {
    md::MarketDataStream s = good;
    s.set_originallength(good.originallength() + delta);
    cases.push_back(
        {"block not yielding originalLength", s, {"decompressed push market data failed!"}});
  }
  {
    md::MarketDataStream s = good;
    s.set_compresseddata(good.compresseddata().substr(0, good.compresseddata().size() / 2));
    cases.push_back({"block cut short", s, {"decompressed push market data failed!"}});
  }
  {
    md::MarketDataStream s = good;
    s.set_originallength(std::numeric_limits<int>::max());  // above the cap
    cases.push_back(
        {"huge originalLength", s, {"invalid original length of compressed datastream!"}});
  }
  {
    md::MarketDataStream s = good;  // more than the block can ever produce
    // No block this size can produce that many bytes, yet the case expects the decode-failure line
    // and not the length refusal, so this value must stay below the cap.
    s.set_originallength(static_cast<int>(good.compresseddata().size()) * 256 + 4096);
    cases.push_back(
        {"originalLength out of the block's reach", s, {"decompressed push market data failed!"}});
  }
  {
    // The junk compresses and decompresses correctly, so the failure is found only when the bytes
    // are parsed as a MarketDataList.
    const std::string junk(64, '\xff');
    md::MarketDataStream s = CompressedStream(junk);
    cases.push_back(
        {"bytes that are no MarketDataList", s, {"decompressed market data list parse failed!"}});
  }

  // The carrier's message type and the ERROR line that is logged after the case's own line when
  // expansion fails.
  struct Carrier {
    md::EMessageType type;
    const char* line;
  };
  const std::vector<Carrier> carriers = {
      {md::PUSH_MARKET_DATA_STREAM, "PUSH_MARKET_DATA_STREAM dataList is empty!"},
      {md::PLAYBACK_PAYLOAD, "PLAYBACK_PAYLOAD dataList is empty!"},
      {md::MD_QUERY_RESPONSE, "MD_QUERY_RESPONSE dataList is empty!"},
  };
  for (const Carrier& carrier : carriers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + carrier.line);
      md::MessageBody body;
      body.set_type(carrier.type);
      // The same stream is placed in whichever body field matches the carrier type, because
      // ExpandMessage looks in that field.
      if (carrier.type == md::PUSH_MARKET_DATA_STREAM) {
        *body.mutable_pushmarketdatastream() = c.stream;
      } else if (carrier.type == md::PLAYBACK_PAYLOAD) {
        *body.mutable_playbackpayload()->mutable_marketdatastream() = c.stream;
      } else {
        *body.mutable_mdqueryresponse()->mutable_marketdatastream() = c.stream;
      }
      auto received = Message(&body);
      // Clearing the log here means only the lines from this ExpandMessage call are compared, and
      // not those from earlier cases or from building the message.
      log_.clear();
      std::string buffer;
      std::vector<std::unique_ptr<gw::NembrixMessage>> out;
      EXPECT_FALSE(gw::ExpandMessage(*received, &buffer, &out));
      EXPECT_TRUE(out.empty());
      // The expected list is the case's lines first, then the carrier line, matching the order in
      // which the code under test logs them.
      std::vector<std::string> want = c.want_lines;
      want.push_back(carrier.line);
      EXPECT_EQ(want, ErrorLines());
    }
  }
}

// The parsed body of an issued record message, as its handle thread parses it.
md::MessageBody ParsedBody(const gw::NembrixMessage& message) {
  md::MessageBody body;
  // Of returns null for a message that is not a record message; the EXPECT fails the test, and the
  // guard keeps ParseInto from being called through a null pointer.
  const gw::BatchRecordMessage* record = gw::BatchRecordMessage::Of(&message);
  EXPECT_NE(nullptr, record);
  if (record != nullptr) {
    EXPECT_TRUE(record->ParseInto(&body));
  }
  return body;
}

// Expansion splits a pushed batch into one record message per record, in list order. Each message
// holds its record's bytes unparsed, and all of them point to a single header owned by the batch.
TEST_F(PipelineBatchTest, PushedBatchBecomesOneMessagePerRecordInOrder) {
  const std::vector<md::MarketData> records = ThreeStocks();
  md::MarketDataStream stream = CompressedStream(ListBytes(records));
  stream.set_serial(4);
  stream.set_totalnumber(9);
  // The 1234 passed here is the interaction id that each parsed body must report below.
  auto received = PushBatch(stream, 1234);

  std::string buffer;
  std::vector<std::unique_ptr<gw::NembrixMessage>> out;
  ASSERT_TRUE(gw::ExpandMessage(*received, &buffer, &out));
  ASSERT_EQ(records.size(), out.size());
  received.reset();  // the batch goes; the records live on
  // Set from the first record, so that every later record can be checked against the same header
  // object.
  const md::MessageHeader* shared_header = nullptr;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const gw::BatchRecordMessage* record = gw::BatchRecordMessage::Of(out[i].get());
    ASSERT_NE(nullptr, record);
    // Unparsed: the record's own bytes, its position and routing key, one header per batch.
    EXPECT_EQ(records[i].SerializeAsString(), std::string(record->record_bytes()));
    EXPECT_EQ(i, record->index());
    EXPECT_EQ(3, record->batch_size());
    EXPECT_EQ(md::MD_TICK, record->kind());
    EXPECT_EQ(records[i].messagechannelnumber(), record->channel());
    EXPECT_EQ(records[i].mdstock().tazqsecurityid(), std::string(record->security_id()));
    // A record message has no header or body of its own until it is parsed; only batch_header is
    // set.
    EXPECT_EQ(nullptr, record->const_message_header());
    EXPECT_EQ(nullptr, record->const_message_body());
    ASSERT_NE(nullptr, record->batch_header());
    if (i == 0) shared_header = record->batch_header();
    EXPECT_EQ(shared_header, record->batch_header());
    EXPECT_EQ(Header().SerializeAsString(), record->batch_header()->SerializeAsString());
    // Parsed where it is handled: the body the handler gets.
    const md::MessageBody body = ParsedBody(*out[i]);
    EXPECT_EQ(md::PUSH_MARKET_DATA, body.type());
    EXPECT_EQ(1234, body.interactionid());
    EXPECT_EQ(records[i].SerializeAsString(), body.pushmarketdata().SerializeAsString());
  }
  // Each message frees independently; the last one releases the batch (ASan checks).
  out.erase(out.begin() + 1);
  EXPECT_EQ("600519.SH", ParsedBody(*out[1]).pushmarketdata().mdstock().tazqsecurityid());
  // A parsed body is independent of the batch.
  const md::MessageBody first = ParsedBody(*out[0]);
  out.clear();
  EXPECT_EQ("600000.SH", first.pushmarketdata().mdstock().tazqsecurityid());
  EXPECT_TRUE(ErrorLines().empty());
}

// With portions, a batch of more records than a portion is checked whole, then issued a
// portion at a time in order, the record numbers running on; one broken anywhere issues
// nothing.
TEST_F(PipelineBatchTest, OutsizedBatchIsIssuedInPortionsOnlyOnceWholeListIsChecked) {
  // One table row: the records in the list, the portion size, whether a cut record is appended
  // after them, and the portion sizes expected from issue.
  struct Case {
    const char* name;
    std::size_t records;
    std::size_t portion;
    bool broken_at_end;
    std::vector<std::size_t> want;  // sizes of the portions issued
  };
  // Portions are sized by slicing: 10 records in portions of 4 give 4, 4, 2. Even a batch that
  // fits in one portion goes through issue and not through out.
  const std::vector<Case> cases = {
      {"fits one portion", 3, 5, false, {3}},
      {"exactly one portion", 4, 4, false, {4}},
      {"three portions", 10, 4, false, {4, 4, 2}},
      {"portions of one", 3, 1, false, {1, 1, 1}},
      {"broken after the first portion", 10, 4, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::vector<md::MarketData> records;
    for (std::size_t i = 0; i < c.records; ++i) {
      records.push_back(Stock("S" + std::to_string(i), static_cast<int>(i)));
    }
    std::string list = ListBytes(records);
    // The cut record comes after the last full record, so a walk that issued portions before
    // checking the whole list would already have issued some records.
    if (c.broken_at_end) list += std::string("\x0a\x05\x08", 3);  // a record cut short
    auto received = PushBatch(CompressedStream(list));
    std::vector<std::size_t> sizes;
    std::vector<std::unique_ptr<gw::NembrixMessage>> issued;
    gw::RecordPortions portions;
    portions.portion = c.portion;
    // The callback takes ownership of each message in the portion and then empties the vector it
    // was given.
    portions.issue = [&](std::vector<std::unique_ptr<gw::NembrixMessage>>* part) {
      sizes.push_back(part->size());
      for (auto& message : *part) issued.push_back(std::move(message));
      part->clear();
    };
    std::string buffer;
    std::vector<std::unique_ptr<gw::NembrixMessage>> out;
    // Returns true only when the whole list parses. In every case out stays empty, because when
    // portions are given all records go through issue.
    EXPECT_EQ(!c.broken_at_end, gw::ExpandMessage(*received, &buffer, &out, &portions));
    EXPECT_TRUE(out.empty());
    // For the broken list no portion is issued at all, not even the first four records before the
    // break.
    EXPECT_EQ(c.want, sizes);
    EXPECT_EQ(c.broken_at_end, log_.contains("decompressed market data list parse failed!"));
    if (c.broken_at_end) continue;
    ASSERT_EQ(c.records, issued.size());
    for (std::size_t i = 0; i < issued.size(); ++i) {
      const gw::BatchRecordMessage* record = gw::BatchRecordMessage::Of(issued[i].get());
      ASSERT_NE(nullptr, record);
      // The index keeps counting across portions (for example 4..7 in the second one), and
      // batch_size is the size of the whole batch, not of the portion.
      EXPECT_EQ(i, record->index());
      EXPECT_EQ(static_cast<std::int64_t>(c.records), record->batch_size());
      EXPECT_EQ(records[i].SerializeAsString(), std::string(record->record_bytes()));
    }
  }
}

// A record whose text is not UTF-8 passes the walk: the batch is issued whole and only that
// record fails its own parse, where it is handled.
TEST_F(PipelineBatchTest, RecordWithBadTextIsIssuedAndFailsOnlyItsOwnParse) {
  // Expansion splits records by their framing without checking their text, so a bad string fails
  // only the parse of its own record, on the handle thread.
  std::vector<md::MarketData> records = ThreeStocks();
  records[1].mutable_mdstock()->set_tazqsecurityid("BADTEXT");
  std::string list = ListBytes(records);
  const std::size_t at = list.find("BADTEXT");
  ASSERT_NE(std::string::npos, at);
  // Replaces the first two letters of the id with bytes that never occur in UTF-8, while keeping
  // the record the same length.
  list.replace(at, 2, "\xff\xfe");
  auto received = PushBatch(CompressedStream(list));
  std::string buffer;
  std::vector<std::unique_ptr<gw::NembrixMessage>> out;
  ASSERT_TRUE(gw::ExpandMessage(*received, &buffer, &out));
  ASSERT_EQ(3u, out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    md::MessageBody body;
    const bool parsed = gw::BatchRecordMessage::Of(out[i].get())->ParseInto(&body);
    // Only the middle record fails to parse; the other two give back their original records.
    EXPECT_EQ(i != 1, parsed);
    if (parsed) {
      EXPECT_EQ(records[i].SerializeAsString(), body.pushmarketdata().SerializeAsString());
    }
  }
  // Expansion itself logs nothing, because the bad text is found only later, during the record's
  // own parse.
  EXPECT_TRUE(ErrorLines().empty());
}

// An unparsed record goes to the handle thread its parsed form goes to, for every kind of
// routing key and thread count.
TEST_F(PipelineBatchTest, UnparsedRecordsRouteLikeTheirParsedForm) {
  // Forty stock ids, plus one record for each routing edge case: an empty id, a channel, a
  // negative channel, a bond, an order, and an unknown type.
  std::vector<md::MarketData> records;
  for (int i = 0; i < 40; ++i) records.push_back(Stock("6000" + std::to_string(i) + ".SH", i));
  records.push_back(Stock("", 1));         // no id: the empty text's hash
  records.push_back(Stock("CH", 1, 7));    // by channel
  records.push_back(Stock("NEG", 1, -3));  // a channel below 1 is not used
  md::MarketData bond;                     // a tick whose record is a bond
  bond.set_marketdatatype(md::MD_TICK);
  bond.mutable_mdbond()->set_tazqsecurityid("019547.SH");
  records.push_back(bond);
  md::MarketData order;  // a kind of its own
  order.set_marketdatatype(md::MD_ORDER);
  order.mutable_mdorder()->set_tazqsecurityid("000002.SZ");
  records.push_back(order);
  md::MarketData unknown;  // a kind naming no record
  unknown.set_marketdatatype(static_cast<md::EMarketDataType>(9999));
  unknown.mutable_mdstock()->set_tazqsecurityid("600001.SH");
  records.push_back(unknown);

  auto received = PushBatch(CompressedStream(ListBytes(records)));
  std::string buffer;
  std::vector<std::unique_ptr<gw::NembrixMessage>> out;
  ASSERT_TRUE(gw::ExpandMessage(*received, &buffer, &out));
  ASSERT_EQ(records.size(), out.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    // PushRecord builds the parsed single-record message that the unparsed record message must
    // match.
    const auto parsed = PushRecord(records[i]);
    // RouteToHandleThread must give the same result for the parsed message and the record message,
    // for every thread count from 1 to 256.
    for (std::size_t threads : {1u, 2u, 3u, 5u, 8u, 13u, 256u}) {
      EXPECT_EQ(gw::RouteToHandleThread(*parsed, threads),
                gw::RouteToHandleThread(*out[i], threads))
          << threads;
    }
  }
}

TEST_F(PipelineBatchTest, EmptyPushedBatchIssuesNothingAndLogsNothing) {
  // An empty list serializes to no bytes (originalLength 0, refused); a list holding only a
  // field MarketDataList does not declare has a length and expands to no record.
  const std::string list_bytes("\x78\x00", 2);  // field 15, varint 0
  auto received = PushBatch(CompressedStream(list_bytes));
  std::string buffer;
  std::vector<std::unique_ptr<gw::NembrixMessage>> out;
  // The list has a length but holds no records, so expansion succeeds, issues nothing, and logs no
  // error.
  EXPECT_TRUE(gw::ExpandMessage(*received, &buffer, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ErrorLines().empty());
}

// Playback payloads and query replies are not split. Each one is re-issued as a single message
// whose stream is plain, with the decompressed list and the other body fields kept.
TEST_F(PipelineBatchTest, PlaybackPayloadAndQueryReplyCarryThePlainList) {
  const std::vector<md::MarketData> records = ThreeStocks();
  md::MarketDataStream stream = CompressedStream(ListBytes(records));
  stream.set_serial(2);
  stream.set_totalnumber(5);
  stream.set_isfinished(true);
  *stream.mutable_marketdatalist()->add_marketdatas() = Stock("stale.SH");  // discarded

  md::MessageBody payload_body;
  payload_body.set_type(md::PLAYBACK_PAYLOAD);
  payload_body.set_interactionid(55);
  payload_body.mutable_playbackpayload()->set_taskid("task-1");
  *payload_body.mutable_playbackpayload()->mutable_marketdatastream() = stream;

  md::MessageBody query_body;
  query_body.set_type(md::MD_QUERY_RESPONSE);
  query_body.set_interactionid(66);
  query_body.mutable_mdqueryresponse()->set_querytype(1011);
  query_body.mutable_mdqueryresponse()->set_issuccess(true);
  // The output is expected to have no errorcontext, even though the input sets it here.
  query_body.mutable_mdqueryresponse()->mutable_errorcontext()->set_errorcode(3);
  *query_body.mutable_mdqueryresponse()->mutable_marketdatastream() = stream;

  for (const md::MessageBody* body : {&payload_body, &query_body}) {
    SCOPED_TRACE(body->type());
    auto received = Message(body);
    std::string buffer;
    std::vector<std::unique_ptr<gw::NembrixMessage>> out;
    ASSERT_TRUE(gw::ExpandMessage(*received, &buffer, &out));
    ASSERT_EQ(1u, out.size());
    // Unlike pushed record messages, this re-issued message has a parsed body that can be read
    // directly.
    const md::MessageBody& got = *out[0]->const_message_body();
    EXPECT_EQ(body->type(), got.type());
    EXPECT_EQ(body->interactionid(), got.interactionid());
    const md::MarketDataStream& plain = got.type() == md::PLAYBACK_PAYLOAD
                                            ? got.playbackpayload().marketdatastream()
                                            : got.mdqueryresponse().marketdatastream();
    // The compression fields are cleared, while serial, totalnumber and isfinished keep the values
    // they had in the input.
    EXPECT_FALSE(plain.iscompressed());
    EXPECT_EQ(0, plain.originallength());
    EXPECT_TRUE(plain.compresseddata().empty());
    EXPECT_EQ(2, plain.serial());
    EXPECT_EQ(5, plain.totalnumber());
    EXPECT_TRUE(plain.isfinished());
    ASSERT_EQ(3, plain.marketdatalist().marketdatas_size());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(records[static_cast<std::size_t>(i)].SerializeAsString(),
                plain.marketdatalist().marketdatas(i).SerializeAsString());
    }
    if (got.type() == md::PLAYBACK_PAYLOAD) {
      EXPECT_EQ("task-1", got.playbackpayload().taskid());
    } else {
      EXPECT_EQ(1011, got.mdqueryresponse().querytype());
      EXPECT_TRUE(got.mdqueryresponse().issuccess());
      EXPECT_FALSE(got.mdqueryresponse().has_errorcontext());
    }
    // The message length must be recomputed for the re-encoded body; a length taken from the
    // compressed input would not match.
    EXPECT_EQ(out[0]->message_length(),
              16 + out[0]->header_length() + static_cast<int>(got.ByteSizeLong()));
  }
}

// NeedsExpansion is true only when the message type matches the field that carries the stream and
// that stream is marked compressed.
TEST_F(PipelineBatchTest, OnlyCompressedStreamsOfTheThreeCarriersNeedExpansion) {
  const md::MarketDataStream compressed = CompressedStream(ListBytes(ThreeStocks()));
  md::MarketDataStream plain = compressed;
  plain.set_iscompressed(false);  // compressedData set but not examined

  struct Case {
    const char* name;
    md::MessageBody body;
    bool want;
  };
  std::vector<Case> cases;
  // The carrier number selects where the stream goes: 0 sets no field, 1 the push stream, 2 the
  // playback payload, 3 the query reply. A null stream leaves the carrier without a stream.
  auto add = [&](const char* name, md::EMessageType type, const md::MarketDataStream* stream,
                 int carrier, bool want) {
    md::MessageBody body;
    body.set_type(type);
    if (carrier == 1) *body.mutable_pushmarketdatastream() = *stream;
    if (carrier == 2) {
      auto* p = body.mutable_playbackpayload();
      if (stream) *p->mutable_marketdatastream() = *stream;
    }
    if (carrier == 3) {
      auto* q = body.mutable_mdqueryresponse();
      if (stream) *q->mutable_marketdatastream() = *stream;
    }
    cases.push_back({name, body, want});
  };
  add("pushed compressed", md::PUSH_MARKET_DATA_STREAM, &compressed, 1, true);
  add("pushed plain", md::PUSH_MARKET_DATA_STREAM, &plain, 1, false);
  add("pushed type without stream", md::PUSH_MARKET_DATA_STREAM, nullptr, 0, false);
  add("payload compressed", md::PLAYBACK_PAYLOAD, &compressed, 2, true);
  add("payload without stream", md::PLAYBACK_PAYLOAD, nullptr, 2, false);
  add("query compressed", md::MD_QUERY_RESPONSE, &compressed, 3, true);
  add("query plain", md::MD_QUERY_RESPONSE, &plain, 3, false);
  // A compressed stream does not count when the message type is a different one.
  add("stream under another type", md::PUSH_MARKET_DATA, &compressed, 1, false);
  // The payload field is set, but the query type makes the code look at the reply field, which is
  // empty.
  add("payload under the query type", md::MD_QUERY_RESPONSE, &compressed, 2, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, gw::NeedsExpansion(*Message(&c.body)));
  }
  // A message without a body does not need expansion.
  EXPECT_FALSE(gw::NeedsExpansion(*Message(nullptr)));
}

}  // namespace
