// Wire behaviour of the exchange snapshot records MDStock, MDIndex, MDBond and
// MDFund: exact bytes of serialized records, what a parse accepts, skips and
// rejects, merging, and the UTF-8 check on their text fields.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MDBond.pb.h"
#include "MDFund.pb.h"
#include "MDIndex.pb.h"
#include "MDStock.pb.h"
#include "schema/schema_test_support.h"

namespace {

using com::tazq::wyq::model::ESecurityIDSource;
using com::tazq::wyq::nembrix::model::MDBond;
using com::tazq::wyq::nembrix::model::MDFund;
using com::tazq::wyq::nembrix::model::MDIndex;
using com::tazq::wyq::nembrix::model::MDStock;
using wyq_schema_test::As;
using wyq_schema_test::Builder;
using wyq_schema_test::CheckEncode;
using wyq_schema_test::CheckRecordMerge;
using wyq_schema_test::CheckRecordParse;
using wyq_schema_test::CheckRecordUtf8;
using wyq_schema_test::EncodeCase;
using wyq_schema_test::kBadUtf8;
using wyq_schema_test::kMinusOneVarintHex;
using wyq_schema_test::ReadBack;
using wyq_schema_test::RecordMergeCase;
using wyq_schema_test::RecordParseCase;
using wyq_schema_test::RecordUtf8Case;
using wyq_schema_test::SetFieldNames;
using wyq_schema_test::ToLowerHex;
using wyq_schema_test::Values;

constexpr ESecurityIDSource kUnnamedSource = static_cast<ESecurityIDSource>(9999);

// Casting 9999 gives a securityIDSource number that the cases below treat as undeclared. As a
// varint it is 8f 4e: 9999 = 78*128 + 15, so 0x0f|0x80 comes first, then 78 = 0x4e. It follows key
// 30, which is field 6 as a varint.
TEST(ExchangeSnapshotRecords, WireFormat) {
  // Each case pairs a record built by Builder with the lower-case hex it must serialize to. A key
  // is (field << 3) | wire type, written as a varint. So 98 01 is 152 = 19 << 3: DiffPx1 is field
  // 19 in MDStock and MDBond, and ChannelNo is field 19 in MDIndex. f8 04 is 632 = 79 << 3,
  // DataMultiplePowerOf10 in MDStock and MDFund, and e0 01 is 224 = 28 << 3 in MDIndex. Negative
  // integers are sign-extended to 64 bits, so -1 and -2 each take ten bytes.
  const EncodeCase serialize_cases[] = {
      {"MDStock all zero writes nothing", Builder<MDStock>([](MDStock&) {}), ""},
      {"MDIndex all zero writes nothing", Builder<MDIndex>([](MDIndex&) {}), ""},
      {"MDBond all zero writes nothing", Builder<MDBond>([](MDBond&) {}), ""},
      {"MDFund all zero writes nothing", Builder<MDFund>([](MDFund&) {}), ""},
      {"MDStock writes fields in ascending number order", Builder<MDStock>([](MDStock& m) {
         // The setters run ChannelNo, LastPx, TAZQSecurityID, yet the bytes come out by field
         // number. 0a is field 1 as text and 70 is field 14. 90 03 is 0x10 + 3*128 = 400 = 50 <<
         // 3, so ChannelNo is field 50.
         m.set_channelno(1);
         m.set_lastpx(5);
         m.set_tazqsecurityid("A");
       }),
       "0a 01 41 70 05 90 03 01"},
      {"MDStock negative DiffPx1 is a ten-byte varint",
       Builder<MDStock>([](MDStock& m) { m.set_diffpx1(-1); }), "98 01 " + kMinusOneVarintHex},
      {"MDStock negative DataMultiplePowerOf10 is a ten-byte varint",
       Builder<MDStock>([](MDStock& m) { m.set_datamultiplepowerof10(-1); }),
       "f8 04 " + kMinusOneVarintHex},
      {"MDStock BuyPriceQueue is one packed field with key 410", Builder<MDStock>([](MDStock& m) {
         // Key 9a 03 is 0x1a + 3*128 = 410 = (51 << 3) | 2. The three values therefore go into one
         // length-delimited block of three one-byte varints, not three keyed entries.
         for (const int64_t v : {1, 2, 3}) m.add_buypricequeue(v);
       }),
       "9a 03 03 01 02 03"},
      {"MDStock NorminalPx is 37 and ExchangeDate 43", Builder<MDStock>([](MDStock& m) {
         // a8 02 is 296 = 37 << 3 and d8 02 is 344 = 43 << 3. MDFund and MDBond number their
         // NorminalPx differently, as later cases show.
         m.set_norminalpx(1);
         m.set_exchangedate(1);
       }),
       "a8 02 01 d8 02 01"},
      {"MDStock keeps an unnamed securityIDSource",
       Builder<MDStock>([](MDStock& m) { m.set_securityidsource(kUnnamedSource); }), "30 8f 4e"},
      {"MDIndex ChannelNo is 19", Builder<MDIndex>([](MDIndex& m) { m.set_channelno(1); }),
       "98 01 01"},
      {"MDIndex negative DataMultiplePowerOf10 at 28",
       Builder<MDIndex>([](MDIndex& m) { m.set_datamultiplepowerof10(-2); }),
       "e0 01 fe ff ff ff ff ff ff ff ff 01"},
      {"MDBond negative settlement type inside a packed list",
       Builder<MDBond>([](MDBond& m) { m.add_buysettltypequeue(-1); }),
       "f2 03 0a " + kMinusOneVarintHex},
      {"MDBond NorminalPx is 59", Builder<MDBond>([](MDBond& m) { m.set_norminalpx(1); }),
       "d8 03 01"},
      {"MDBond negative DiffPx1 is a ten-byte varint",
       Builder<MDBond>([](MDBond& m) { m.set_diffpx1(-1); }), "98 01 " + kMinusOneVarintHex},
      {"MDFund IOPV, ExchangeDate and NorminalPx use the fund's numbers",
       Builder<MDFund>([](MDFund& m) {
         // MDFund writes field 37 (a8 02), field 45 (e8 02, 360 = 45 << 3) and field 59 (d8 03,
         // 472 = 59 << 3). The parse cases tie 37 to IOPV and 59 to NorminalPx, which leaves 45
         // for ExchangeDate. The MDBond settlement case before this one packs an int32 -1 under f2
         // 03, which is (62 << 3) | 2. Its block length is 0a because the sign-extended value
         // still takes ten bytes.
         m.set_norminalpx(1);
         m.set_exchangedate(1);
         m.set_iopv(1);
       }),
       "a8 02 01 e8 02 01 d8 03 01"},
      {"MDFund negative DataMultiplePowerOf10 is a ten-byte varint",
       Builder<MDFund>([](MDFund& m) { m.set_datamultiplepowerof10(-1); }),
       "f8 04 " + kMinusOneVarintHex},
      {"MDFund BuyPriceQueue is one packed field with key 410", Builder<MDFund>([](MDFund& m) {
         // This is the same key 410 as in MDStock: BuyPriceQueue is field 51 in both records.
         for (const int64_t v : {1, 2, 3}) m.add_buypricequeue(v);
       }),
       "9a 03 03 01 02 03"},
  };
  // Every case here is checked with ReadBack::kEqualsRecord, while the interbank test passes
  // kWritesSameBytes.
  for (const auto& c : serialize_cases) CheckEncode(c, ReadBack::kEqualsRecord);

  // Each case names a prototype, the input hex, whether the parse must succeed, and a checker on
  // the parsed record; cases expected to fail pass nullptr. Field 51 arrives either as key 98 03
  // (408, one varint) or as 9a 03 (410, a packed block). Both forms append to the same list in
  // arrival order.
  const RecordParseCase parse_cases[] = {
      {"MDStock accepts queue values as single varints", MDStock::default_instance(),
       "98 03 01 98 03 02 98 03 03", true, As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2, 3}));
         // Values that arrived as three keyed varints are written back as one packed block, so the
         // re-serialized bytes differ from the input.
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "9a 03 03 01 02 03");
       })},
      {"MDStock appends several packed blocks in order", MDStock::default_instance(),
       "9a 03 02 01 02 9a 03 01 03", true, As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2, 3}));
       })},
      {"MDStock mixes single and packed queue values", MDStock::default_instance(),
       "98 03 07 9a 03 01 08", true, As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{7, 8}));
       })},
      {"MDStock skips fields 48, 49 and 59", MDStock::default_instance(),
       "70 05 80 03 01 88 03 01 d8 03 01", true, As<MDStock>([](const MDStock& m) {
         // 80 03 is 384 = 48 << 3, 88 03 is 49 << 3 and d8 03 is 59 << 3. None of these is
         // declared in MDStock, so they are passed over and SetFieldNames lists LastPx only.
         EXPECT_EQ(m.lastpx(), 5);
         // NorminalPx stays 0 because MDStock declares it as field 37, not 59.
         EXPECT_EQ(m.norminalpx(), 0);
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"LastPx"});
       })},
      {"MDStock skips LastPx sent length-delimited", MDStock::default_instance(), "72 01 05 78 02",
       true, As<MDStock>([](const MDStock& m) {
         // 72 is field 14 with wire type 2, which does not match LastPx's varint. The one byte
         // inside is skipped and LastPx stays 0, while 78 02 still sets field 15, OpenPx.
         EXPECT_EQ(m.lastpx(), 0);
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"OpenPx"});
       })},
      {"MDStock keeps the later LastPx", MDStock::default_instance(), "70 01 70 02", true,
       As<MDStock>([](const MDStock& m) { EXPECT_EQ(m.lastpx(), 2); })},
      {"MDStock reads a negative DiffPx1", MDStock::default_instance(),
       "98 01 " + kMinusOneVarintHex, true,
       As<MDStock>([](const MDStock& m) { EXPECT_EQ(m.diffpx1(), -1); })},
      {"MDStock carries an unnamed securityIDSource", MDStock::default_instance(), "30 8f 4e", true,
       As<MDStock>([](const MDStock& m) {
         // The undeclared number 9999 is kept as the field's value rather than dropped, and it
         // serializes back to the same three bytes.
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDStock parses zero bytes to the empty record", MDStock::default_instance(), "", true,
       As<MDStock>([](const MDStock& m) { EXPECT_TRUE(SetFieldNames(m).empty()); })},
      {"MDStock rejects invalid UTF-8 in TradingHaltReason", MDStock::default_instance(),
       "da 04 02 c3 28", false, nullptr},
      {"MDStock rejects a tag without its value", MDStock::default_instance(), "70", false,
       nullptr},
      {"MDStock rejects a length past the end", MDStock::default_instance(), "0a 05 41", false,
       nullptr},
      {"MDStock rejects an eleven-byte varint", MDStock::default_instance(),
       "70 ff ff ff ff ff ff ff ff ff ff 01", false, nullptr},
      {"MDStock rejects a packed block longer than its input", MDStock::default_instance(),
       "9a 03 05 01 02", false, nullptr},
      {"MDIndex skips field 29", MDIndex::default_instance(), "e8 01 01 70 05", true,
       As<MDIndex>([](const MDIndex& m) {
         // e8 01 is 232 = 29 << 3, one past MDIndex's DataMultiplePowerOf10 at 28, so it is
         // skipped.
         EXPECT_EQ(m.lastpx(), 5);
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"LastPx"});
       })},
      {"MDIndex skips LastPx sent length-delimited", MDIndex::default_instance(), "72 01 05", true,
       As<MDIndex>([](const MDIndex& m) {
         // MDIndex also drops a length-delimited LastPx, leaving no field set at all.
         EXPECT_EQ(m.lastpx(), 0);
         EXPECT_TRUE(SetFieldNames(m).empty());
       })},
      {"MDIndex carries an unnamed securityIDSource", MDIndex::default_instance(), "30 8f 4e", true,
       As<MDIndex>([](const MDIndex& m) {
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDIndex rejects invalid UTF-8 in TradingPhaseCode", MDIndex::default_instance(),
       "2a 02 c3 28", false, nullptr},
      {"MDBond appends two packed SellYieldQueue blocks", MDBond::default_instance(),
       "8a 04 02 01 02 8a 04 02 03 04", true, As<MDBond>([](const MDBond& m) {
         // 8a 04 is 522 = (65 << 3) | 2. The two blocks of two values each concatenate into four.
         EXPECT_EQ(Values(m.sellyieldqueue()), (std::vector<int64_t>{1, 2, 3, 4}));
       })},
      {"MDBond accepts queue values as single varints", MDBond::default_instance(),
       "98 03 01 98 03 02 98 03 03", true, As<MDBond>([](const MDBond& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2, 3}));
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "9a 03 03 01 02 03");
       })},
      {"MDBond does not pair prices with quantities", MDBond::default_instance(),
       "9a 03 05 01 02 03 04 05", true, As<MDBond>([](const MDBond& m) {
         // Five prices with no quantities parse as they are; nothing trims BuyPriceQueue to the
         // length of BuyOrderQtyQueue.
         EXPECT_EQ(m.buypricequeue_size(), 5);
         EXPECT_EQ(m.buyorderqtyqueue_size(), 0);
       })},
      {"MDBond reads a single negative settlement type", MDBond::default_instance(),
       "f0 03 " + kMinusOneVarintHex, true, As<MDBond>([](const MDBond& m) {
         // f0 03 is field 62 as a single varint; the ten-byte -1 is narrowed to the int32 element
         // -1.
         EXPECT_EQ(Values(m.buysettltypequeue()), (std::vector<int32_t>{-1}));
       })},
      {"MDBond skips field 93", MDBond::default_instance(), "e8 05 01 70 05", true,
       As<MDBond>([](const MDBond& m) {
         // e8 05 is 744 = 93 << 3, which MDBond does not declare.
         EXPECT_EQ(m.lastpx(), 5);
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"LastPx"});
       })},
      {"MDBond skips LastPx sent length-delimited", MDBond::default_instance(), "72 01 05", true,
       As<MDBond>([](const MDBond& m) { EXPECT_TRUE(SetFieldNames(m).empty()); })},
      {"MDBond rejects invalid UTF-8 in SubTradingPhaseCode3", MDBond::default_instance(),
       "fa 04 02 c3 28", false, nullptr},
      {"MDFund skips fields 47, 48 and 49", MDFund::default_instance(),
       "f8 02 01 80 03 01 88 03 01 a8 02 05", true, As<MDFund>([](const MDFund& m) {
         // f8 02, 80 03 and 88 03 are fields 47, 48 and 49, and all are skipped. a8 02 05 sets
         // field 37, which in MDFund is IOPV.
         EXPECT_EQ(m.iopv(), 5);
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"IOPV"});
       })},
      {"MDFund skips IOPV sent length-delimited", MDFund::default_instance(), "aa 02 01 05", true,
       As<MDFund>([](const MDFund& m) {
         // aa 02 is field 37 with wire type 2, a mismatch for IOPV, so the value byte 05 is
         // skipped.
         EXPECT_EQ(m.iopv(), 0);
         EXPECT_TRUE(SetFieldNames(m).empty());
       })},
      {"MDFund reads NorminalPx under key 472", MDFund::default_instance(), "d8 03 07", true,
       As<MDFund>([](const MDFund& m) { EXPECT_EQ(m.norminalpx(), 7); })},
      {"MDStock does not read key 472 as NorminalPx", MDStock::default_instance(), "d8 03 07", true,
       As<MDStock>([](const MDStock& m) {
         // The bytes that set MDFund's NorminalPx leave MDStock untouched, since field 59 is
         // undeclared there.
         EXPECT_EQ(m.norminalpx(), 0);
         EXPECT_TRUE(SetFieldNames(m).empty());
       })},
      {"MDFund mixes single and packed queue values", MDFund::default_instance(),
       "98 03 01 9a 03 01 02", true, As<MDFund>([](const MDFund& m) {
         // A single varint 1 followed by a packed block holding 2 gives the list 1, 2.
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2}));
       })},
      {"MDFund rejects invalid UTF-8 in MarketPhaseCode", MDFund::default_instance(),
       "c2 04 02 c3 28", false, nullptr},
  };
  // Each rejected input fails for its own reason. 70 is a key with no value. 0a 05 41 declares
  // five bytes with only one present. The eleven-byte varint is past the ten-byte limit. 9a 03 05
  // declares five packed bytes with two present. c3 28 under a text key is not valid UTF-8, since
  // 28 cannot follow the lead byte c3.
  for (const auto& c : parse_cases) CheckRecordParse(c);

  // Each case merges a source record into a target and checks the result. Scalars the source
  // leaves at zero or empty do not overwrite the target, and scalars the source sets replace the
  // target's. Repeated fields append the source's elements after the target's.
  const RecordMergeCase merge_cases[] = {
      {"MDStock merge keeps set target fields and appends queues", Builder<MDStock>([](MDStock& m) {
         // The source sets only BuyPriceQueue, so LastPx 7 and TAZQSecurityID X survive, and the
         // queue becomes 3 then 5.
         m.set_lastpx(7);
         m.set_tazqsecurityid("X");
         m.add_buypricequeue(3);
       }),
       Builder<MDStock>([](MDStock& m) { m.add_buypricequeue(5); }),
       As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(m.lastpx(), 7);
         EXPECT_EQ(m.tazqsecurityid(), "X");
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{3, 5}));
       })},
      {"MDIndex merge copies only set source fields",
       Builder<MDIndex>([](MDIndex& m) { m.set_lastpx(7); }),
       Builder<MDIndex>([](MDIndex& m) { m.set_tradingphasecode("T"); }),
       As<MDIndex>([](const MDIndex& m) {
         EXPECT_EQ(m.lastpx(), 7);
         EXPECT_EQ(m.tradingphasecode(), "T");
       })},
      {"MDBond merge overwrites set fields and appends lists", Builder<MDBond>([](MDBond& m) {
         // Both records set LastPx, so the source's 9 replaces 1, while SellYieldQueue still
         // appends to give 1, 2.
         m.set_lastpx(1);
         m.add_sellyieldqueue(1);
       }),
       Builder<MDBond>([](MDBond& m) {
         m.set_lastpx(9);
         m.add_sellyieldqueue(2);
       }),
       As<MDBond>([](const MDBond& m) {
         EXPECT_EQ(m.lastpx(), 9);
         EXPECT_EQ(Values(m.sellyieldqueue()), (std::vector<int64_t>{1, 2}));
       })},
      {"MDFund merge leaves fields the source lacks", Builder<MDFund>([](MDFund& m) {
         // PreIOPV is the only field the source sets, so IOPV and MarketPhaseCode keep the
         // target's values.
         m.set_iopv(4);
         m.set_marketphasecode("M");
       }),
       Builder<MDFund>([](MDFund& m) { m.set_preiopv(3); }), As<MDFund>([](const MDFund& m) {
         EXPECT_EQ(m.iopv(), 4);
         EXPECT_EQ(m.preiopv(), 3);
         EXPECT_EQ(m.marketphasecode(), "M");
       })},
  };
  for (const auto& c : merge_cases) CheckRecordMerge(c);

  // Each case stores kBadUtf8 in one text field and pairs it with that field's full name, written
  // as package, message and field.
  const RecordUtf8Case utf8_cases[] = {
      {"MDStock TradingPhaseCode",
       Builder<MDStock>([](MDStock& m) { m.set_tradingphasecode(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDStock.TradingPhaseCode"},
      {"MDIndex TradingPhaseCode",
       Builder<MDIndex>([](MDIndex& m) { m.set_tradingphasecode(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDIndex.TradingPhaseCode"},
      {"MDBond TradingHaltReason",
       Builder<MDBond>([](MDBond& m) { m.set_tradinghaltreason(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDBond.TradingHaltReason"},
      {"MDFund MarketPhaseCode",
       Builder<MDFund>([](MDFund& m) { m.set_marketphasecode(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDFund.MarketPhaseCode"},
  };
  for (const auto& c : utf8_cases) CheckRecordUtf8(c);
}

}  // namespace
