// The MarketDataList walk against the parser as the oracle: valid lists give every record's
// bytes and routing key; every broken form (named ones, every cut, every single-byte change)
// issues nothing exactly when the parser finds the list structurally broken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MarketData.pb.h"
#include "MessageBody.pb.h"
#include "message_handle.h"
#include "pipeline_test_support.h"
#include "wire/market_data_walk.h"

namespace {

using namespace pipeline_test;
using gw::WalkedRecord;
using gw::WalkMarketDataList;

std::vector<WalkedRecord> Walk(const std::string& list, bool* ok) {
  std::vector<WalkedRecord> records;
  *ok = WalkMarketDataList(list, &records);
  return records;
}

// Records of several kinds: snapshots routed by channel or security, a snapshot whose first
// present record is a bond, kinds with their own record, a kind pairing with no record.
std::vector<md::MarketData> MixedRecords() {
  std::vector<md::MarketData> out = {Stock("600000.SH", 1, 3), Stock("000001.SZ", 2)};
  md::MarketData bond;
  bond.set_marketdatatype(md::MD_TICK);
  bond.mutable_mdbond()->set_tazqsecurityid("019547.SH");
  bond.mutable_mdindex()->set_tazqsecurityid("000300.SH");
  out.push_back(bond);
  md::MarketData trade;
  trade.set_marketdatatype(md::MD_TRANSACTION);
  trade.mutable_mdtransaction()->set_tazqsecurityid("600519.SH");
  trade.mutable_mdstock()->set_tazqsecurityid("ignored.SH");
  out.push_back(trade);
  md::MarketData news;
  news.set_marketdatatype(md::AD_NEWS);
  news.mutable_mdnews()->set_tazqsecurityid("news.SH");
  out.push_back(news);
  md::MarketData kline;
  kline.set_marketdatatype(md::MD_KLINE_5MIN);
  kline.set_messagechannelnumber(-4);
  kline.mutable_mdkline()->set_tazqsecurityid("kline.SZ");
  out.push_back(kline);
  md::MarketData unrouted;
  unrouted.set_marketdatatype(md::MD_KLINE_15S);
  unrouted.mutable_mdstock()->set_tazqsecurityid("none.SH");
  out.push_back(unrouted);
  out.push_back(md::MarketData());  // an empty record
  return out;
}

// The walk agrees with a parse of the whole list and of each record alone: when the list
// parses, the records, their bytes and routing keys match; when the walk fails the list
// does not parse; when the walk succeeds but the list does not parse, some record fails its
// own parse (text that is not UTF-8), and the others parse.
void ExpectAgreesWithParse(const std::string& list) {
  bool ok = false;
  const std::vector<WalkedRecord> walked = Walk(list, &ok);
  md::MarketDataList parsed;
  const bool parses = parsed.ParseFromString(list);
  if (!ok) {
    EXPECT_TRUE(walked.empty());
    EXPECT_FALSE(parses) << "the walk refused a list the parser takes";
    return;
  }
  int failing = 0;
  for (const WalkedRecord& w : walked) {
    md::MarketData one;
    if (!one.ParseFromArray(list.data() + w.offset, static_cast<int>(w.length))) ++failing;
  }
  if (!parses) {
    EXPECT_GT(failing, 0) << "the walk took a list the parser refuses";
    return;
  }
  EXPECT_EQ(failing, 0);
  ASSERT_EQ(static_cast<int>(walked.size()), parsed.marketdatas_size());
  for (int i = 0; i < parsed.marketdatas_size(); ++i) {
    SCOPED_TRACE(i);
    const md::MarketData& expected = parsed.marketdatas(i);
    const WalkedRecord& w = walked[static_cast<std::size_t>(i)];
    md::MarketData alone;
    ASSERT_TRUE(alone.ParseFromArray(list.data() + w.offset, static_cast<int>(w.length)));
    EXPECT_EQ(alone.SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(w.channel, expected.messagechannelnumber());
    EXPECT_EQ(w.kind, static_cast<std::int32_t>(expected.marketdatatype()));
    EXPECT_EQ(std::string(w.security_id), gw::get_tazq_security_id(expected));
  }
}

TEST(MarketDataWalkTest, ValidListsGiveEveryRecordWithItsRoutingKey) {
  const std::vector<md::MarketData> mixed = MixedRecords();
  // A record field given twice is merged by the parser: the later security id wins.
  md::MarketData first;
  first.set_marketdatatype(md::MD_TICK);
  first.mutable_mdstock()->set_tazqsecurityid("early.SH");
  md::MarketData second;
  second.mutable_mdstock()->set_mdtime(5);
  md::MarketData third;
  third.mutable_mdstock()->set_tazqsecurityid("late.SH");
  third.set_messagechannelnumber(7);
  md::MarketDataList merged_list;
  merged_list.add_marketdatas()->ParseFromString(
      first.SerializeAsString() + second.SerializeAsString() + third.SerializeAsString());
  const std::string merged_record =
      first.SerializeAsString() + second.SerializeAsString() + third.SerializeAsString();
  // An unknown field of the list and one of a record, of every wire type, are skipped.
  const std::string unknown_fields = std::string("\x10\x05", 2) +                    // 2: varint
                                     std::string("\x19", 1) + std::string(8, 'x') +  // 3: fixed64
                                     std::string("\x25", 1) + std::string(4, 'y') +  // 4: fixed32
                                     std::string("\x2a\x02zz", 4) +                  // 5: bytes
                                     std::string("\x33\x08\x01\x34", 4);             // 6: group
  const std::string record_with_unknown =
      Stock("600004.SH", 4).SerializeAsString() + std::string("\xf8\x07\x01", 3);  // field 127

  struct Case {
    const char* name;
    std::string list;
    int records;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one stock", ListBytes({Stock("600000.SH")}), 1},
      {"mixed kinds", ListBytes(mixed), static_cast<int>(mixed.size())},
      {"merged record", std::string("\x0a", 1) + char(merged_record.size()) + merged_record, 1},
      {"unknown fields", unknown_fields + ListBytes({Stock("600001.SH")}) + unknown_fields, 1},
      {"unknown in a record",
       std::string("\x0a", 1) + char(record_with_unknown.size()) + record_with_unknown, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    EXPECT_EQ(static_cast<int>(Walk(c.list, &ok).size()), c.records);
    EXPECT_TRUE(ok);
    ExpectAgreesWithParse(c.list);
  }
}

// Text that is not UTF-8 is structure the walk takes: only that record's own parse fails.
TEST(MarketDataWalkTest, TextThatIsNotUtf8FailsOnlyItsRecord) {
  const std::string list =
      ListBytes({Stock("600000.SH", 1), Stock("\xff\xfe.SH", 2), Stock("600001.SH", 3)});
  bool ok = false;
  const std::vector<WalkedRecord> walked = Walk(list, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(walked.size(), 3u);
  std::vector<bool> parses;
  for (const WalkedRecord& w : walked) {
    md::MarketData one;
    parses.push_back(one.ParseFromArray(list.data() + w.offset, static_cast<int>(w.length)));
  }
  EXPECT_EQ(parses, (std::vector<bool>{true, false, true}));
  ExpectAgreesWithParse(list);
}

TEST(MarketDataWalkTest, BrokenFormsIssueNothing) {
  const std::string good = ListBytes({Stock("600000.SH", 1), Stock("600001.SH", 2)});
  const std::string record = Stock("600002.SH", 3).SerializeAsString();
  auto entry = [](const std::string& bytes) {
    return std::string("\x0a", 1) + char(bytes.size()) + bytes;
  };
  struct Case {
    const char* name;
    std::string list;
  };
  const Case cases[] = {
      {"field number 0", good + std::string("\x02\x00", 2)},
      {"wire type 6", good + std::string("\x0e\x00", 2)},
      {"wire type 7", good + std::string("\x0f\x00", 2)},
      {"end group at the top", good + std::string("\x0c", 1)},
      {"unterminated group", good + std::string("\x13\x08\x01", 3)},
      {"group closed by another field", good + std::string("\x13\x08\x01\x24", 4)},
      {"varint of eleven bytes", good + std::string("\x10", 1) + std::string(10, '\xff') + "\x01"},
      {"tag of six bytes", good + std::string("\x88\x80\x80\x80\x80\x00", 6)},
      {"length past the end", good + std::string("\x0a\x7f", 2) + record},
      {"length of six bytes", std::string("\x0a\x80\x80\x80\x80\x80\x00", 7)},
      {"cut inside a record", good.substr(0, good.size() - 3)},
      {"record with field number 0", entry(record + std::string("\x00\x00", 2))},
      {"record with a stray end group", entry(record + std::string("\x54", 1))},
      {"nested length past its record", entry(std::string("\x52\x7f", 2) + record)},
      {"packed varints cut", entry(std::string("\x52\x05\x9a\x03\x02\x01\xff", 7))},
      {"broken record after good ones", good + entry(std::string("\x52\x03\x0a\x05x", 5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = true;
    EXPECT_TRUE(Walk(c.list, &ok).empty());
    EXPECT_FALSE(ok);
    md::MarketDataList parsed;
    EXPECT_FALSE(parsed.ParseFromString(c.list)) << "not broken for the parser either";
  }
}

// A body that is exactly one pushed record (type, record, at most an interactionId beside them)
// gives the record's range and key; any other body, broken or not, is left to the parser.
TEST(MarketDataWalkTest, PushedRecordBodyIsTakenOnlyInItsExactForm) {
  const md::MarketData record = Stock("600000.SH", 5, 0);
  auto body = [&](std::int64_t interaction_id) {
    md::MessageBody b;
    b.set_type(md::PUSH_MARKET_DATA);
    b.set_interactionid(interaction_id);
    *b.mutable_pushmarketdata() = record;
    return b.SerializeAsString();
  };
  const std::string record_bytes = record.SerializeAsString();
  const std::string type_field("\x08\x11", 2);  // type = PUSH_MARKET_DATA (17)
  const std::string record_field =
      std::string("\xa2\x01", 2) + char(record_bytes.size()) + record_bytes;  // field 20
  struct Case {
    const char* name;
    std::string body;
    bool taken;
    std::int64_t interaction_id;
  };
  md::MessageBody other_type;
  other_type.set_type(md::PUSH_MARKET_DATA_STREAM);
  *other_type.mutable_pushmarketdata() = record;
  md::MessageBody extra_field = other_type;
  extra_field.set_type(md::PUSH_MARKET_DATA);
  extra_field.mutable_pushmarketdatastream()->set_serial(1);
  const std::string bad_text = body(0).replace(body(0).find("600000"), 2, "\xff\xfe");
  const Case cases[] = {
      {"type and record", body(0), true, 0},
      {"with an interactionId", body(1234567890123), true, 1234567890123},
      {"record first", record_field + type_field, true, 0},
      {"text that is not UTF-8", bad_text, true, 0},
      {"no record", type_field, false, 0},
      {"no type", record_field, false, 0},
      {"another type", other_type.SerializeAsString(), false, 0},
      {"another field beside", extra_field.SerializeAsString(), false, 0},
      {"record twice", type_field + record_field + record_field, false, 0},
      {"type twice", type_field + type_field + record_field, false, 0},
      {"record cut", type_field + record_field.substr(0, record_field.size() - 1), false, 0},
      {"broken record", type_field + std::string("\xa2\x01\x02\x00\x00", 5), false, 0},
      {"empty body", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t interaction_id = -1;
    WalkedRecord walked;
    ASSERT_EQ(c.taken, gw::WalkPushedRecordBody(c.body, &interaction_id, &walked));
    if (!c.taken) continue;
    EXPECT_EQ(c.interaction_id, interaction_id);
    const std::string bytes = c.body.substr(walked.offset, walked.length);
    const bool clean = c.body != bad_text;
    if (clean) {
      EXPECT_EQ(record_bytes, bytes);
    } else {
      EXPECT_EQ(record_bytes.size(), bytes.size());
    }
    EXPECT_EQ(md::MD_TICK, walked.kind);
    EXPECT_EQ(clean ? std::string("600000.SH") : std::string("\xff\xfe") + "0000.SH",
              std::string(walked.security_id));
  }
}

std::string Varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// Packed varints of every length from one to ten bytes, and one of eleven, at every offset
// from the start of the run: the walk takes exactly the runs the parser takes.
TEST(MarketDataWalkTest, PackedVarintsOfEveryLengthAgreeWithTheParser) {
  auto field = [](std::uint32_t number, const std::string& bytes) {
    return Varint(number << 3 | 2) + Varint(bytes.size()) + bytes;
  };
  std::vector<std::string> varints;
  for (int length = 1; length <= 10; ++length) {
    varints.push_back(std::string(static_cast<std::size_t>(length - 1), '\x81') + "\x01");
  }
  const std::string too_long = std::string(10, '\x81') + "\x01";
  for (std::size_t shift = 0; shift < 8; ++shift) {
    for (std::size_t at = 0; at <= varints.size(); ++at) {
      std::string run(shift, '\x05');
      for (std::size_t i = 0; i < varints.size(); ++i) {
        if (i == at) run += too_long;
        run += varints[i];
      }
      for (const std::string& packed : {run, run.substr(0, run.size() - 1)}) {
        SCOPED_TRACE("shift " + std::to_string(shift) + ", long at " + std::to_string(at) +
                     (packed.size() < run.size() ? ", cut" : ""));
        const std::string stock = Stock("600000.SH", 1).mdstock().SerializeAsString() +
                                  field(md::MDStock::kBuyPriceQueueFieldNumber, packed);
        const std::string record = std::string("\x08\x01", 2) +  // marketDataType MD_TICK
                                   field(md::MarketData::kMdStockFieldNumber, stock);
        ExpectAgreesWithParse(field(1, record));
      }
    }
  }
}

TEST(MarketDataWalkTest, AgreesWithTheParserOnEveryCutAndByteChange) {
  const std::string list = ListBytes(MixedRecords());
  for (std::size_t cut = 0; cut <= list.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ExpectAgreesWithParse(list.substr(0, cut));
  }
  for (std::size_t at = 0; at < list.size(); ++at) {
    const auto original = static_cast<unsigned char>(list[at]);
    for (const unsigned value :
         {0x00u, 0xFFu, 0x80u, 0x7Fu, original ^ 0x01u, original ^ 0x80u, original + 1u}) {
      std::string changed = list;
      changed[at] = static_cast<char>(value);
      SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(value & 0xFF));
      ExpectAgreesWithParse(changed);
    }
  }
}

}  // namespace
