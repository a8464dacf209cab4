// Wire-level cases of the analytics records (bars, average prices, rankings,
// rise and fall counts, staring results, order books, fund flows, chips,
// volume by price, news): exact bytes written, what received bytes parse
// into, merging, and the parse failures on invalid UTF-8.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ADChipDistribution.pb.h"
#include "ADFundFlowAnalysis.pb.h"
#include "ADIndicatorsRanking.pb.h"
#include "ADKLine.pb.h"
#include "ADNews.pb.h"
#include "ADOrderbookSnapshot.pb.h"
#include "ADOrderbookSnapshotWithTick.pb.h"
#include "ADStaringResult.pb.h"
#include "ADTwap.pb.h"
#include "ADUpsDownsAnalysis.pb.h"
#include "ADVolumeByPrice.pb.h"
#include "ADVwap.pb.h"
#include "MDSimpleTick.pb.h"
#include "MDStock.pb.h"
#include "schema/schema_test_support.h"

namespace {

namespace model = com::tazq::wyq::nembrix::model;
using wyq_schema_test::ByteDecodeCase;
using wyq_schema_test::ByteEncodeCase;
using wyq_schema_test::ByteRejectCase;
using wyq_schema_test::Bytes;
using wyq_schema_test::Cat;
using wyq_schema_test::CheckByteDecode;
using wyq_schema_test::CheckByteEncode;
using wyq_schema_test::CheckByteReject;
using wyq_schema_test::kMinusOneVarint;
using wyq_schema_test::Parse;
using wyq_schema_test::ProtobufLogCapture;
using wyq_schema_test::Serialize;
using wyq_schema_test::SetFieldCount;

// Each case pairs a name, a lambda that builds and serializes one message, and the exact bytes
// expected. Keys follow the protobuf rule key = field number × 8 + wire type, so field 9 as a
// varint is 0x48, and numbers from 16 up need a two-byte varint key. An all-default message
// serializes to the empty string, because proto3 leaves out zero scalars and unset sub-messages.
std::vector<ByteEncodeCase> EncodeCases() {
  // The lambdas capture this NaN by value. Its expected eight bytes below are the little-endian
  // IEEE bits of a quiet NaN. A NaN is not zero, so proto3 writes it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"empty bar", [] { return Serialize(model::ADKLine()); }, ""},
      {"bar ClosePx 100",
       [] {
         model::ADKLine k;
         // ClosePx is field 9 as a varint: key 0x48, then 100 as the single byte 0x64.
         k.set_closepx(100);
         return Serialize(k);
       },
       Bytes({0x48, 0x64})},
      {"bar OpenInterest 1 takes a two-byte key",
       [] {
         model::ADKLine k;
         // OpenInterest is field 16, so its key 16 × 8 = 128 takes the two varint bytes 0x80 0x01
         // before the value 1.
         k.set_openinterest(1);
         return Serialize(k);
       },
       Bytes({0x80, 0x01, 0x01})},
      {"bar negative scale is a ten-byte varint",
       [] {
         model::ADKLine k;
         // A negative value is sign-extended to 64 bits before varint encoding, so -1 fills ten
         // bytes (kMinusOneVarint). The key 0x90 0x02 is 272, field 34 with wire type 0.
         k.set_datamultiplepowerof10(-1);
         return Serialize(k);
       },
       Cat({Bytes({0x90, 0x02}), Bytes(kMinusOneVarint)})},
      {"twap 100",
       [] {
         model::ADTwap t;
         // Twap is field 8 (0x40), and 100 fits one byte.
         t.set_twap(100);
         return Serialize(t);
       },
       Bytes({0x40, 0x64})},
      {"twap negative scale",
       [] {
         model::ADTwap t;
         // 0x58 is field 11, and the scale again takes the ten-byte form of -1.
         t.set_datamultiplepowerof10(-1);
         return Serialize(t);
       },
       Cat({Bytes({0x58}), Bytes(kMinusOneVarint)})},
      {"vwap period, volume and price",
       [] {
         model::ADVwap v;
         // The enum is built from a bare 7 with no named value needed. Enums encode as varints
         // like int32. PeriodType 7, Volume 150 (0x96 0x01: the low seven bits 22 with the
         // continuation bit, then 1) and Vwap 100 follow in field order 7, 8, 9.
         v.set_periodtype(com::tazq::wyq::model::EMDPeriodType(7));
         v.set_volume(150);
         v.set_vwap(100);
         return Serialize(v);
       },
       Bytes({0x38, 0x07, 0x40, 0x96, 0x01, 0x48, 0x64})},
      {"vwap PeriodType -1",
       [] {
         model::ADVwap v;
         // A negative enum value is sign-extended like any int32, so it takes the ten-byte varint.
         v.set_periodtype(com::tazq::wyq::model::EMDPeriodType(-1));
         return Serialize(v);
       },
       Cat({Bytes({0x38}), Bytes(kMinusOneVarint)})},
      {"ranking with empty typical value and two entries",
       [] {
         model::ADIndicatorsRanking r;
         // Calling mutable_typicalvalue marks the sub-message present, so it is written as field 8
         // with length 0 (0x42 0x00). Each list entry is field 9 (0x4A): the empty one has length
         // 0, and the second has length 2 for its LastPx 10 (0x60 0x0A).
         r.set_rankingtype(3);
         r.mutable_typicalvalue();
         r.add_rankinglist();
         r.add_rankinglist()->set_lastpx(10);
         return Serialize(r);
       },
       Bytes({0x38, 0x03, 0x42, 0x00, 0x4A, 0x00, 0x4A, 0x02, 0x60, 0x0A})},
      {"ranking negative RankingType",
       [] {
         model::ADIndicatorsRanking r;
         r.set_rankingtype(-1);
         return Serialize(r);
       },
       Cat({Bytes({0x38}), Bytes(kMinusOneVarint)})},
      {"ups and downs count with Ups 3",
       [] {
         model::ADUpsDownsAnalysis a;
         // UpsDownsCount is field 7, length-delimited (0x3A). Inside it, Ups is field 1 (0x08
         // 0x03), which gives length 2.
         a.mutable_upsdownscount()->set_ups(3);
         return Serialize(a);
       },
       Bytes({0x3A, 0x02, 0x08, 0x03})},
      {"empty ups and downs count is still written",
       [] {
         model::ADUpsDownsAnalysis a;
         // A present but empty sub-message still costs its key and a zero length byte.
         a.mutable_upsdownscount();
         return Serialize(a);
       },
       Bytes({0x3A, 0x00})},
      {"empty id and two empty partitions are written",
       [] {
         model::ADUpsDownsAnalysis a;
         // An empty string in a repeated field is kept as an element and written with length 0,
         // unlike an empty singular string. The two empty partitions are field 9 entries of length
         // 0.
         a.mutable_upsdownscount()->add_leadingupids("");
         a.add_upsdownspartitiondetail();
         a.add_upsdownspartitiondetail();
         return Serialize(a);
       },
       Bytes({0x3A, 0x02, 0x4A, 0x00, 0x4A, 0x00, 0x4A, 0x00})},
      {"NaN percentage is written as wire type 1",
       [nan] {
         model::ADUpsDownsCount c;
         // 0x39 is field 7 with wire type 1, the fixed 64-bit form that doubles use.
         c.set_upspercent(nan);
         return Serialize(c);
       },
       Bytes({0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F})},
      {"negative PartitionChangePercent",
       [] {
         model::ADUpsDownsPartitionDetail p;
         // PartitionChangePercent is field 2 (0x10), and -1 takes the ten-byte varint.
         p.set_partitionchangepercent(-1);
         return Serialize(p);
       },
       Cat({Bytes({0x10}), Bytes(kMinusOneVarint)})},
      {"staring RmindValue 1",
       [] {
         model::ADStaringResult s;
         // RmindValue is field 15, the last number whose key fits one byte (0x78).
         s.set_rmindvalue(1);
         return Serialize(s);
       },
       Bytes({0x78, 0x01})},
      {"staring RealCalValue 1",
       [] {
         model::ADStaringResult s;
         // RealCalValue is field 16, the first number that needs two key bytes (0x80 0x01).
         s.set_realcalvalue(1);
         return Serialize(s);
       },
       Bytes({0x80, 0x01, 0x01})},
      {"staring scale 1",
       [] {
         model::ADStaringResult s;
         // The scale is field 17, so its key is 0x88 0x01.
         s.set_datamultiplepowerof10(1);
         return Serialize(s);
       },
       Bytes({0x88, 0x01, 0x01})},
      {"staring StrategyID S1",
       [] {
         model::ADStaringResult s;
         // StrategyID is field 10 as a length-delimited string: 0x52, length 2, then the two bytes
         // of "S1".
         s.set_strategyid("S1");
         return Serialize(s);
       },
       Bytes({0x52, 0x02, 0x53, 0x31})},
      {"order book market orders 5 and 7 in one packed run",
       [] {
         model::ADOrderbookSnapshot o;
         // BuyMarketOrders is packed field 32: one key 0x82 0x02 with wire type 2, a byte length
         // of 2, then the varints 5 and 7 back to back.
         o.add_buymarketorders(5);
         o.add_buymarketorders(7);
         return Serialize(o);
       },
       Bytes({0x82, 0x02, 0x02, 0x05, 0x07})},
      {"order book market order -1 takes ten bytes of its run",
       [] {
         model::ADOrderbookSnapshot o;
         // A packed run's length counts bytes, not elements, so the single ten-byte -1 gives
         // length 0x0A.
         o.add_buymarketorders(-1);
         return Serialize(o);
       },
       Cat({Bytes({0x82, 0x02, 0x0A}), Bytes(kMinusOneVarint)})},
      {"order book empty level is still written",
       [] {
         model::ADOrderbookSnapshot o;
         // An empty repeated message entry is still written: key 0xF2 0x01 (field 30) and length
         // 0.
         o.add_buyentries();
         return Serialize(o);
       },
       Bytes({0xF2, 0x01, 0x00})},
      {"level order quantity -1 takes ten bytes although int32",
       [] {
         model::ADEntryDetail e;
         // Even for int32 elements, -1 is sign-extended to 64 bits, so the run of OrderQtyList
         // (field 5, 0x2A) is ten bytes long.
         e.add_orderqtylist(-1);
         return Serialize(e);
       },
       Cat({Bytes({0x2A, 0x0A}), Bytes(kMinusOneVarint)})},
      {"order book without lists writes no empty runs",
       [] {
         model::ADOrderbookSnapshot o;
         // Repeated lists with no elements are left out entirely, not written as zero-length runs.
         // Only LastPx (field 14, 0x70) appears.
         o.set_lastpx(1);
         return Serialize(o);
       },
       Bytes({0x70, 0x01})},
      {"snapshot with tick holding an empty stock snapshot",
       [] {
         model::ADOrderbookSnapshotWithTick w;
         // MDStock is field 11. Present but empty, it gives 0x5A 0x00.
         w.mutable_mdstock();
         return Serialize(w);
       },
       Bytes({0x5A, 0x00})},
      {"fund flow one empty five-day entry",
       [] {
         model::ADFundFlowAnalysis f;
         // TheLast5DaysMainList is field 16 (two-byte key 0x82 0x01), here with one empty entry of
         // length 0.
         f.add_thelast5daysmainlist();
         return Serialize(f);
       },
       Bytes({0x82, 0x01, 0x00})},
      {"fund flow empty super-large order",
       [] {
         model::ADFundFlowAnalysis f;
         // SuperLargeOrder is the sub-message at field 7 (0x3A), written with length 0.
         f.mutable_superlargeorder();
         return Serialize(f);
       },
       Bytes({0x3A, 0x00})},
      {"fund flow list entries come before ExchangeDate",
       [] {
         model::ADFundFlowAnalysis f;
         // ExchangeDate is set first, but it is field 17 and the list is field 16. Output follows
         // field numbers, so the three entries (each with MDDate as field 5, 0x28) come before
         // 0x88 0x01 0x07.
         f.set_exchangedate(7);
         f.add_thelast5daysmainlist()->set_mddate(1);
         f.add_thelast5daysmainlist()->set_mddate(2);
         f.add_thelast5daysmainlist()->set_mddate(3);
         return Serialize(f);
       },
       Bytes({0x82, 0x01, 0x02, 0x28, 0x01, 0x82, 0x01, 0x02, 0x28, 0x02, 0x82, 0x01, 0x02, 0x28,
              0x03, 0x88, 0x01, 0x07})},
      {"chips TotalShare 1",
       [] {
         model::ADChipDistribution c;
         // TotalShare is field 15 and fits a one-byte key. ATotalShare at field 16 needs two
         // bytes.
         c.set_totalshare(1);
         return Serialize(c);
       },
       Bytes({0x78, 0x01})},
      {"chips ATotalShare 1 takes a two-byte key",
       [] {
         model::ADChipDistribution c;
         c.set_atotalshare(1);
         return Serialize(c);
       },
       Bytes({0x80, 0x01, 0x01})},
      {"chips final settlement",
       [] {
         model::ADChipDistribution c;
         // A true bool is written as varint 1 under field 14 (0x70).
         c.set_isfinalsettlement(true);
         return Serialize(c);
       },
       Bytes({0x70, 0x01})},
      {"chips one empty tradable entry",
       [] {
         model::ADChipDistribution c;
         // TradableDetails is field 20 (0xA2 0x01).
         c.add_tradabledetails();
         return Serialize(c);
       },
       Bytes({0xA2, 0x01, 0x00})},
      {"chips list tags",
       [] {
         model::ADChipDistribution c;
         // The lists are added in a different order from their field numbers 20, 40, 48 and 50.
         // The expected bytes follow the numbers, with each entry empty and length 0.
         c.add_largeshareholdersdetails();
         c.add_restrictedholddetails();
         c.add_restricteddetails();
         c.add_tradabledetails();
         return Serialize(c);
       },
       Bytes({0xA2, 0x01, 0x00, 0xC2, 0x02, 0x00, 0x82, 0x03, 0x00, 0x92, 0x03, 0x00})},
      {"volume-by-price entry alone",
       [] {
         model::ADVolumeByPriceDetail d;
         // The entry on its own: TradePrice is field 1 (0x08 0x64) and TotalQty is field 2 (0x10
         // 0x05).
         d.set_tradeprice(100);
         d.set_totalqty(5);
         return Serialize(d);
       },
       Bytes({0x08, 0x64, 0x10, 0x05})},
      {"volume-by-price record with one entry",
       [] {
         model::ADVolumeByPrice v;
         // Nested in the record, the same four bytes are wrapped as field 8 (0x42) with length 4.
         auto* d = v.add_details();
         d->set_tradeprice(100);
         d->set_totalqty(5);
         return Serialize(v);
       },
       Bytes({0x42, 0x04, 0x08, 0x64, 0x10, 0x05})},
      {"volume-by-price three empty entries",
       [] {
         model::ADVolumeByPrice v;
         // Three empty entries give three separate zero-length field 8 records; none are combined.
         for (int i = 0; i < 3; ++i) v.add_details();
         return Serialize(v);
       },
       Bytes({0x42, 0x00, 0x42, 0x00, 0x42, 0x00})},
      {"news empty record", [] { return Serialize(model::ADNews()); }, ""},
      {"news with an empty emotion",
       [] {
         model::ADNews n;
         // NewsEmotion is field 20 (0xA2 0x01) and is written even when empty.
         n.mutable_newsemotion();
         return Serialize(n);
       },
       Bytes({0xA2, 0x01, 0x00})},
      {"news with one empty sentiment pair",
       [] {
         model::ADNews n;
         // SentimentContent is field 25 (0xCA 0x01), a repeated message.
         n.add_sentimentcontent();
         return Serialize(n);
       },
       Bytes({0xCA, 0x01, 0x00})},
      {"news NaN heat is written",
       [nan] {
         model::ADNews n;
         // NewsHot is field 15 with wire type 1 (0x79), followed by the NaN's eight bytes.
         n.set_newshot(nan);
         return Serialize(n);
       },
       Bytes({0x79, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F})},
      {"news negative eventPos",
       [] {
         model::ADNews n;
         // eventPos is field 12 (0x60), and -1 takes the ten-byte varint.
         n.set_eventpos(-1);
         return Serialize(n);
       },
       Cat({Bytes({0x60}), Bytes(kMinusOneVarint)})},
      {"news newsTime takes a two-byte key",
       [] {
         model::ADNews n;
         // newsTime is field 16 (0x82 0x01) with length 1, then "t" as 0x74.
         n.set_newstime("t");
         return Serialize(n);
       },
       Bytes({0x82, 0x01, 0x01, 0x74})},
  };
}

// Each case pairs a name with input bytes and a lambda that parses them and checks the result. The
// parser skips numbers the message does not declare, and declared numbers that arrive with the
// wrong wire type. Such input leaves those fields unset, which SetFieldCount shows. Where a case
// reserializes, it checks that the bytes come back the same or in the expected order.
std::vector<ByteDecodeCase> DecodeCases() {
  return {
      {"zero bytes give an empty bar", "",
       [](const std::string& in) {
         // Zero bytes is a valid message: nothing is set and the serialized size is zero.
         const auto k = Parse<model::ADKLine>(in);
         EXPECT_EQ(k.ByteSizeLong(), 0u);
         EXPECT_EQ(SetFieldCount(k), 0u);
       }},
      {"unnamed PeriodType and any category survive", Bytes({0x38, 0x63, 0xA0, 0x01, 0x2A}),
       [](const std::string& in) {
         // 0x38 0x63 puts 99 in PeriodType (field 7), and 0xA0 0x01 0x2A puts 42 in field 20. The
         // enum keeps the unnamed value as it is, so serializing gives back the same bytes.
         const auto k = Parse<model::ADKLine>(in);
         EXPECT_EQ(static_cast<int>(k.periodtype()), 99);
         EXPECT_EQ(k.klinecategory(), 42);
         EXPECT_EQ(Serialize(k), in);
       }},
      {"negative scale reads back", Cat({Bytes({0x90, 0x02}), Bytes(kMinusOneVarint)}),
       [](const std::string& in) {
         // The ten-byte varint after key 0x90 0x02 (field 34) reads back as -1.
         EXPECT_EQ(Parse<model::ADKLine>(in).datamultiplepowerof10(), -1);
       }},
      {"bar field 35 and a length-delimited MDDate are skipped",
       Bytes({0x10, 0x05, 0x98, 0x02, 0x01, 0x12, 0x01, 0x41, 0x48, 0x64}),
       [](const std::string& in) {
         // The input holds MDDate 5 (field 2), the undeclared field 35 (0x98 0x02), field 2 again
         // but length-delimited (0x12 0x01 0x41), and ClosePx 100. The middle two are skipped, so
         // MDDate keeps 5 and only two fields count as set.
         const auto k = Parse<model::ADKLine>(in);
         EXPECT_EQ(k.mddate(), 5);
         EXPECT_EQ(k.closepx(), 100);
         EXPECT_EQ(SetFieldCount(k), 2u);
       }},
      {"twap field 12 and a length-delimited Twap are skipped",
       Bytes({0x40, 0x07, 0x60, 0x01, 0x42, 0x01, 0x41}),
       [](const std::string& in) {
         // Twap 7 is kept. Field 12 as a varint and field 8 in length-delimited form (0x42 0x01
         // 0x41) are both skipped.
         const auto t = Parse<model::ADTwap>(in);
         EXPECT_EQ(t.twap(), 7);
         EXPECT_EQ(SetFieldCount(t), 1u);
       }},
      {"vwap keeps the later of two values", Bytes({0x48, 0x01, 0x48, 0x02}),
       [](const std::string& in) { EXPECT_EQ(Parse<model::ADVwap>(in).vwap(), 2); }},
      {"vwap sent as fixed64 is skipped",
       Bytes({0x49, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x01}),
       [](const std::string& in) {
         // 0x49 is field 9 with wire type 1, followed by eight bytes. Vwap is a varint field, so
         // that value is skipped rather than read as 1. The trailing 0x70 0x01 (field 14) sets
         // nothing either.
         const auto v = Parse<model::ADVwap>(in);
         EXPECT_EQ(v.vwap(), 0);
         EXPECT_EQ(SetFieldCount(v), 0u);
       }},
      {"vwap unnamed PeriodType 25", Bytes({0x38, 0x19}),
       [](const std::string& in) {
         // 0x19 is 25, which has no name; it is kept and round-trips unchanged.
         const auto v = Parse<model::ADVwap>(in);
         EXPECT_EQ(static_cast<int>(v.periodtype()), 25);
         EXPECT_EQ(Serialize(v), in);
       }},
      {"empty typical value reads back present", Bytes({0x42, 0x00}),
       [](const std::string& in) {
         // A zero-length field 8 still makes the sub-message present, with nothing inside it.
         const auto r = Parse<model::ADIndicatorsRanking>(in);
         EXPECT_TRUE(r.has_typicalvalue());
         EXPECT_EQ(r.typicalvalue().ByteSizeLong(), 0u);
       }},
      {"no typical value reads back absent", "",
       [](const std::string& in) {
         // An absent sub-message reads as the default instance of its type, so the getter returns
         // that shared object's address.
         const auto r = Parse<model::ADIndicatorsRanking>(in);
         EXPECT_FALSE(r.has_typicalvalue());
         EXPECT_EQ(&r.typicalvalue(), &model::MDSimpleTick::default_instance());
       }},
      {"ranking entries separated by another field keep their order",
       Bytes({0x4A, 0x02, 0x60, 0x01, 0x50, 0x07, 0x4A, 0x00, 0x4A, 0x02, 0x60, 0x03}),
       [](const std::string& in) {
         // Entries with LastPx 1, empty and 3 arrive with ExchangeDate 7 (field 10, 0x50) between
         // them. Repeated elements are appended in arrival order, however other fields are
         // interleaved.
         const auto r = Parse<model::ADIndicatorsRanking>(in);
         ASSERT_EQ(r.rankinglist_size(), 3);
         EXPECT_EQ(r.rankinglist(0).lastpx(), 1);
         EXPECT_EQ(r.rankinglist(1).lastpx(), 0);
         EXPECT_EQ(r.rankinglist(2).lastpx(), 3);
         EXPECT_EQ(r.exchangedate(), 7);
       }},
      {"two typical values merge into one", Bytes({0x42, 0x02, 0x60, 0x05, 0x42, 0x02, 0x78, 0x07}),
       [](const std::string& in) {
         // The two occurrences of singular field 8 merge. The first sets LastPx 5 and the second
         // HighPx 7 (field 15, 0x78), and both survive.
         const auto r = Parse<model::ADIndicatorsRanking>(in);
         EXPECT_EQ(r.typicalvalue().lastpx(), 5);
         EXPECT_EQ(r.typicalvalue().highpx(), 7);
       }},
      {"typical value sent as a varint is skipped", Bytes({0x40, 0x01, 0x60, 0x01}),
       [](const std::string& in) {
         // 0x40 0x01 is field 8 as a varint, not the length-delimited form a sub-message needs. It
         // is skipped and the typical value stays absent. 0x60 0x01 sets the scale (field 12) to
         // 1.
         const auto r = Parse<model::ADIndicatorsRanking>(in);
         EXPECT_FALSE(r.has_typicalvalue());
         EXPECT_EQ(r.datamultiplepowerof10(), 1);
         EXPECT_EQ(SetFieldCount(r), 1u);
       }},
      {"two counts merge, ids appended",
       Bytes({0x3A, 0x05, 0x08, 0x05, 0x4A, 0x01, 0x41, 0x3A, 0x05, 0x10, 0x02, 0x4A, 0x01, 0x42}),
       [](const std::string& in) {
         // The count arrives twice, first with Ups 5 and id "A", then with Downs 2 (field 2) and
         // id "B". The second merges into the first: both scalars are kept and the ids are
         // appended.
         const auto a = Parse<model::ADUpsDownsAnalysis>(in);
         EXPECT_EQ(a.upsdownscount().ups(), 5);
         EXPECT_EQ(a.upsdownscount().downs(), 2);
         ASSERT_EQ(a.upsdownscount().leadingupids_size(), 2);
         EXPECT_EQ(a.upsdownscount().leadingupids(0), "A");
         EXPECT_EQ(a.upsdownscount().leadingupids(1), "B");
       }},
      {"empty id keeps its place",
       Bytes({0x3A, 0x08, 0x4A, 0x01, 0x41, 0x4A, 0x00, 0x4A, 0x01, 0x43}),
       [](const std::string& in) {
         // The sub-message is copied out of the parsed temporary. The zero-length middle id stays
         // as an empty element between "A" and "C".
         const auto c = Parse<model::ADUpsDownsAnalysis>(in).upsdownscount();
         ASSERT_EQ(c.leadingupids_size(), 3);
         EXPECT_EQ(c.leadingupids(0), "A");
         EXPECT_EQ(c.leadingupids(1), "");
         EXPECT_EQ(c.leadingupids(2), "C");
       }},
      {"two zero partitions", Bytes({0x4A, 0x00, 0x4A, 0x00}),
       [](const std::string& in) {
         // Two zero-length partitions yield two default entries. The singular counts are never
         // sent, so they stay absent.
         const auto a = Parse<model::ADUpsDownsAnalysis>(in);
         EXPECT_EQ(a.upsdownspartitiondetail_size(), 2);
         EXPECT_FALSE(a.has_upsdownscount());
         EXPECT_FALSE(a.has_upsdownslimitcount());
       }},
      {"NaN percentage reads back as NaN",
       Bytes({0x3A, 0x09, 0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x7F}),
       [](const std::string& in) {
         // The quiet-NaN bytes parse back to a value that isnan accepts. A NaN never compares
         // equal, so EXPECT_EQ could not check it.
         EXPECT_TRUE(std::isnan(Parse<model::ADUpsDownsAnalysis>(in).upsdownscount().upspercent()));
       }},
      {"percentage sent as a varint is skipped", Bytes({0x3A, 0x04, 0x38, 0x01, 0x08, 0x02}),
       [](const std::string& in) {
         // Inside the count, field 7 arrives as a varint (0x38 0x01), but UpsPercent is a double,
         // so it is skipped. Ups 2 is the only field set.
         const auto c = Parse<model::ADUpsDownsAnalysis>(in).upsdownscount();
         EXPECT_EQ(c.upspercent(), 0.0);
         EXPECT_EQ(c.ups(), 2);
         EXPECT_EQ(SetFieldCount(c), 1u);
       }},
      {"undeclared numbers inside every message are skipped",
       Bytes({0x68, 0x01, 0x3A, 0x04, 0x50, 0x01, 0x08, 0x01, 0x42, 0x04,
              0x48, 0x01, 0x10, 0x02, 0x4A, 0x04, 0x18, 0x01, 0x08, 0x03}),
       [](const std::string& in) {
         // Each level carries one undeclared number: field 13 at the top, field 10 in the count,
         // field 9 in the limit count (field 8) and field 3 in the partition. Each nested message
         // keeps just its one declared field, and the top level counts its three sub-messages.
         const auto a = Parse<model::ADUpsDownsAnalysis>(in);
         EXPECT_EQ(SetFieldCount(a), 3u);
         EXPECT_EQ(a.upsdownscount().ups(), 1);
         EXPECT_EQ(SetFieldCount(a.upsdownscount()), 1u);
         EXPECT_EQ(a.upsdownslimitcount().uplimits(), 2);
         EXPECT_EQ(SetFieldCount(a.upsdownslimitcount()), 1u);
         ASSERT_EQ(a.upsdownspartitiondetail_size(), 1);
         EXPECT_EQ(a.upsdownspartitiondetail(0).numbers(), 3);
         EXPECT_EQ(SetFieldCount(a.upsdownspartitiondetail(0)), 1u);
       }},
      {"string of length 0 leaves the field empty", Bytes({0x52, 0x00}),
       [](const std::string& in) {
         // A zero-length string equals the proto3 default, so the field reads empty and nothing is
         // written back.
         const auto s = Parse<model::ADStaringResult>(in);
         EXPECT_EQ(s.strategyid(), "");
         EXPECT_EQ(Serialize(s), "");
       }},
      {"negative reminder and calculated values",
       Cat({Bytes({0x78}), Bytes(kMinusOneVarint),
            Bytes({0x80, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})}),
       [](const std::string& in) {
         // RmindValue gets the ten-byte -1. RealCalValue's 0xFE … 0x01 is the 64-bit two's
         // complement of -2.
         const auto s = Parse<model::ADStaringResult>(in);
         EXPECT_EQ(s.rmindvalue(), -1);
         EXPECT_EQ(s.realcalvalue(), -2);
       }},
      {"market orders one per tag are rewritten as one run",
       Bytes({0x80, 0x02, 0x05, 0x80, 0x02, 0x07}),
       [](const std::string& in) {
         // Field 32 sent as one varint per key (wire type 0, key 0x80 0x02) is accepted for the
         // packed field. Serializing writes it as a single packed run of length 2.
         const auto o = Parse<model::ADOrderbookSnapshot>(in);
         ASSERT_EQ(o.buymarketorders_size(), 2);
         EXPECT_EQ(Serialize(o), Bytes({0x82, 0x02, 0x02, 0x05, 0x07}));
       }},
      {"market orders mixed forms keep arrival order",
       Bytes({0x80, 0x02, 0x01, 0x82, 0x02, 0x02, 0x02, 0x03, 0x80, 0x02, 0x04}),
       [](const std::string& in) {
         // An unpacked 1, a packed run of 2 and 3, and another unpacked 4 are appended in arrival
         // order, giving 1 through 4.
         const auto o = Parse<model::ADOrderbookSnapshot>(in);
         ASSERT_EQ(o.buymarketorders_size(), 4);
         for (int i = 0; i < 4; ++i) EXPECT_EQ(o.buymarketorders(i), i + 1);
       }},
      {"levels keep order and the lists stay apart",
       Bytes({0xF2, 0x01, 0x02, 0x08, 0x01, 0x92, 0x02, 0x02, 0x08, 0x09, 0xF2, 0x01, 0x00,
              0xF2, 0x01, 0x0A, 0x08, 0x03, 0x20, 0x05, 0x2A, 0x02, 0x01, 0x02, 0x28, 0x03}),
       [](const std::string& in) {
         // Buy entries (field 30) arrive with levels 1, 0 and 3. An after-matched entry (field 34,
         // 0x92 0x02) with level 9 sits in between and lands in its own list. The third entry's
         // quantities arrive as a packed run 1, 2 and then an unpacked 3 (0x28 0x03), which join
         // into one list of three.
         const auto o = Parse<model::ADOrderbookSnapshot>(in);
         ASSERT_EQ(o.buyentries_size(), 3);
         EXPECT_EQ(o.buyentries(0).level(), 1);
         EXPECT_EQ(o.buyentries(1).level(), 0);
         const auto& third = o.buyentries(2);
         EXPECT_EQ(third.level(), 3);
         EXPECT_EQ(third.numberoforders(), 5);
         ASSERT_EQ(third.orderqtylist_size(), 3);
         EXPECT_EQ(third.orderqtylist(2), 3);
         ASSERT_EQ(o.aftermatchedbuyentries_size(), 1);
         EXPECT_EQ(o.aftermatchedbuyentries(0).level(), 9);
       }},
      {"order book numbers 15, 16 and 29 are skipped",
       Bytes({0x78, 0x01, 0x80, 0x01, 0x02, 0xE8, 0x01, 0x03, 0x70, 0x04}),
       [](const std::string& in) {
         // Fields 15, 16 and 29 arrive as varints, but the order book does not declare them, so
         // only LastPx 4 (field 14) is set.
         const auto o = Parse<model::ADOrderbookSnapshot>(in);
         EXPECT_EQ(o.lastpx(), 4);
         EXPECT_EQ(SetFieldCount(o), 1u);
       }},
      {"empty stock snapshot reads back present", Bytes({0x5A, 0x00}),
       [](const std::string& in) {
         // The zero-length field 11 makes MDStock present. The order book, never sent, stays
         // absent.
         const auto w = Parse<model::ADOrderbookSnapshotWithTick>(in);
         EXPECT_TRUE(w.has_mdstock());
         EXPECT_FALSE(w.has_orderbooksnapshot());
         EXPECT_EQ(w.mdstock().ByteSizeLong(), 0u);
       }},
      {"field 9 of any wire type is skipped",
       Bytes({0x48, 0x01, 0x49, 0, 0, 0, 0, 0, 0, 0, 0, 0x4A, 0x01, 0x41, 0x10, 0x02}),
       [](const std::string& in) {
         // Field 9 arrives as a varint, as a fixed64 and as a length-delimited value. Each is
         // skipped by the length its own wire type implies, so MDDate 2 after them still reads
         // correctly.
         const auto w = Parse<model::ADOrderbookSnapshotWithTick>(in);
         EXPECT_EQ(w.mddate(), 2);
         EXPECT_EQ(SetFieldCount(w), 1u);
       }},
      {"two order books merge into one",
       Bytes({0x52, 0x06, 0x70, 0x05, 0x82, 0x02, 0x01, 0x01, 0x52, 0x08, 0x70, 0x06, 0x88, 0x01,
              0x07, 0x80, 0x02, 0x02}),
       [](const std::string& in) {
         // The order book (field 10) arrives twice. The first has LastPx 5 and a packed market
         // order 1. The second has LastPx 6, HighPx 7 (field 17) and an unpacked market order 2.
         // Merging lets the later LastPx win, keeps HighPx, and appends the market orders.
         const auto w = Parse<model::ADOrderbookSnapshotWithTick>(in);
         const auto& o = w.orderbooksnapshot();
         EXPECT_EQ(o.lastpx(), 6);
         EXPECT_EQ(o.highpx(), 7);
         ASSERT_EQ(o.buymarketorders_size(), 2);
         EXPECT_EQ(o.buymarketorders(0), 1);
         EXPECT_EQ(o.buymarketorders(1), 2);
       }},
      {"empty five-day entry reads back", Bytes({0x82, 0x01, 0x00}),
       [](const std::string& in) {
         // The empty entry reads back as one zero-size element. MainOrder was not sent and stays
         // absent.
         const auto f = Parse<model::ADFundFlowAnalysis>(in);
         ASSERT_EQ(f.thelast5daysmainlist_size(), 1);
         EXPECT_EQ(f.thelast5daysmainlist(0).ByteSizeLong(), 0u);
         EXPECT_FALSE(f.has_mainorder());
       }},
      {"empty super-large order reads back present", Bytes({0x3A, 0x00}),
       [](const std::string& in) {
         // A zero-length field 7 makes SuperLargeOrder present.
         EXPECT_TRUE(Parse<model::ADFundFlowAnalysis>(in).has_superlargeorder());
       }},
      {"five-day entries around ExchangeDate are written first",
       Bytes({0x82, 0x01, 0x00, 0x88, 0x01, 0x07, 0x82, 0x01, 0x02, 0x08, 0x01}),
       [](const std::string& in) {
         // ExchangeDate (field 17) arrives between two list entries. Reserializing writes both
         // entries first and ExchangeDate last, because output follows field numbers.
         const auto f = Parse<model::ADFundFlowAnalysis>(in);
         ASSERT_EQ(f.thelast5daysmainlist_size(), 2);
         EXPECT_EQ(f.exchangedate(), 7);
         EXPECT_EQ(Serialize(f),
                   Bytes({0x82, 0x01, 0x00, 0x82, 0x01, 0x02, 0x08, 0x01, 0x88, 0x01, 0x07}));
       }},
      {"two main orders merge", Bytes({0x5A, 0x04, 0x08, 0x01, 0x10, 0x01, 0x5A, 0x02, 0x10, 0x02}),
       [](const std::string& in) {
         // MainOrder (field 11) arrives twice: OutflowValue 1 and InflowValue 1, then InflowValue
         // 2, which overwrites the first value.
         const auto m = Parse<model::ADFundFlowAnalysis>(in).mainorder();
         EXPECT_EQ(m.outflowvalue(), 1);
         EXPECT_EQ(m.inflowvalue(), 2);
       }},
      {"final-settlement flag 2 reads as true", Bytes({0x70, 0x02}),
       [](const std::string& in) {
         // Any non-zero varint reads as true for a bool, and true is written back as 1, so the
         // input 2 does not round-trip.
         const auto c = Parse<model::ADChipDistribution>(in);
         EXPECT_TRUE(c.isfinalsettlement());
         EXPECT_EQ(Serialize(c), Bytes({0x70, 0x01}));
       }},
      {"tradable entries around the MCST",
       Bytes({0xA2, 0x01, 0x00, 0xA8, 0x01, 0x05, 0xA2, 0x01, 0x02, 0x08, 0x09}),
       [](const std::string& in) {
         // Tradable entries (field 20) come before and after TradableMCST 5 (field 21, 0xA8 0x01).
         // Reserializing groups both entries ahead of it.
         const auto c = Parse<model::ADChipDistribution>(in);
         ASSERT_EQ(c.tradabledetails_size(), 2);
         EXPECT_EQ(c.tradabledetails(1).price(), 9);
         EXPECT_EQ(c.tradablemcst(), 5);
         EXPECT_EQ(Serialize(c),
                   Bytes({0xA2, 0x01, 0x00, 0xA2, 0x01, 0x02, 0x08, 0x09, 0xA8, 0x01, 0x05}));
       }},
      {"chips undeclared numbers are skipped",
       Bytes({0x48, 0x01, 0x50, 0x01, 0x90, 0x01, 0x01, 0x98, 0x01, 0x01, 0x88, 0x02, 0x01, 0xB8,
              0x02, 0x01, 0xE0, 0x02, 0x01, 0xE8, 0x02, 0x01, 0x88, 0x03, 0x01, 0x58, 0x04}),
       [](const std::string& in) {
         // Varints under the undeclared numbers 9, 10, 18, 19, 33, 39, 44, 45 and 49 are all
         // skipped. Only LastPx 4 (field 11, 0x58) is set.
         const auto c = Parse<model::ADChipDistribution>(in);
         EXPECT_EQ(c.lastpx(), 4);
         EXPECT_EQ(SetFieldCount(c), 1u);
       }},
      {"volume-by-price entries as varints add nothing", Bytes({0x40, 0x01, 0x38, 0x02}),
       [](const std::string& in) {
         // Field 8 (Details) sent as a varint is skipped and adds no entry. TotalVolumeTrade
         // (field 7) reads 2.
         const auto v = Parse<model::ADVolumeByPrice>(in);
         EXPECT_EQ(v.details_size(), 0);
         EXPECT_EQ(v.totalvolumetrade(), 2);
       }},
      {"volume-by-price entries between other fields",
       Bytes({0x42, 0x02, 0x08, 0x01, 0x48, 0x03, 0x42, 0x00, 0x42, 0x0B, 0x08,
              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       [](const std::string& in) {
         // Entries 1, empty and -1 arrive with ExchangeDate 3 (field 9) between them. The last
         // entry has length 11: one key byte plus the ten-byte -1.
         const auto v = Parse<model::ADVolumeByPrice>(in);
         ASSERT_EQ(v.details_size(), 3);
         EXPECT_EQ(v.details(0).tradeprice(), 1);
         EXPECT_EQ(v.details(1).tradeprice(), 0);
         EXPECT_EQ(v.details(2).tradeprice(), -1);
         EXPECT_EQ(v.exchangedate(), 3);
       }},
      {"news empty emotion reads back present", Bytes({0xA2, 0x01, 0x00}),
       [](const std::string& in) {
         // An empty emotion reads back present, with its double and integer fields at zero.
         const auto n = Parse<model::ADNews>(in);
         EXPECT_TRUE(n.has_newsemotion());
         EXPECT_EQ(n.newsemotion().negative(), 0.0);
         EXPECT_EQ(n.newsemotion().pos(), 0);
       }},
      {"news empty pair reads back", Bytes({0xCA, 0x01, 0x00}),
       [](const std::string& in) {
         // The empty pair reads back as one entry with an empty key and an empty value.
         const auto n = Parse<model::ADNews>(in);
         ASSERT_EQ(n.sentimentcontent_size(), 1);
         EXPECT_EQ(n.sentimentcontent(0).key(), "");
         EXPECT_EQ(n.sentimentcontent(0).value(), "");
       }},
      {"news pairs with the same key stay two",
       Bytes({0xCA, 0x01, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x31, 0xCA, 0x01, 0x06, 0x0A, 0x01,
              0x6B, 0x12, 0x01, 0x32}),
       [](const std::string& in) {
         // SentimentContent is a repeated message of key and value, not a map. So two entries with
         // key "k" stay separate, with values "1" and "2" in order.
         const auto n = Parse<model::ADNews>(in);
         ASSERT_EQ(n.sentimentcontent_size(), 2);
         EXPECT_EQ(n.sentimentcontent(0).value(), "1");
         EXPECT_EQ(n.sentimentcontent(1).value(), "2");
       }},
      {"news alternating lists are written list by list",
       Bytes({0xAA, 0x01, 0x03, 0x0A, 0x01, 0x61, 0xB2, 0x01, 0x03, 0x0A, 0x01, 0x70, 0xAA, 0x01,
              0x03, 0x0A, 0x01, 0x62}),
       [](const std::string& in) {
         // SecuList (field 21) and PerEmList (field 22) entries alternate on input. Each list
         // keeps its own order, and reserializing writes both SecuList entries before the
         // PerEmList one.
         const auto n = Parse<model::ADNews>(in);
         ASSERT_EQ(n.seculist_size(), 2);
         EXPECT_EQ(n.seculist(0).comcode(), "a");
         EXPECT_EQ(n.seculist(1).comcode(), "b");
         ASSERT_EQ(n.peremlist_size(), 1);
         EXPECT_EQ(n.peremlist(0).per(), "p");
         EXPECT_EQ(Serialize(n), Bytes({0xAA, 0x01, 0x03, 0x0A, 0x01, 0x61, 0xAA, 0x01, 0x03, 0x0A,
                                        0x01, 0x62, 0xB2, 0x01, 0x03, 0x0A, 0x01, 0x70}));
       }},
      {"news emotions merge", Bytes({0xA2, 0x01, 0x02, 0x18, 0x01, 0xA2, 0x01, 0x02, 0x18, 0x02}),
       [](const std::string& in) { EXPECT_EQ(Parse<model::ADNews>(in).newsemotion().pos(), 2); }},
      {"news field 26 and emotion field 5 are skipped",
       Bytes({0xD0, 0x01, 0x01, 0xA2, 0x01, 0x04, 0x28, 0x01, 0x18, 0x03}),
       [](const std::string& in) {
         // Field 26 at the top and field 5 inside the emotion are undeclared and skipped. The
         // emotion keeps Pos 3 (field 3) as its one set field.
         const auto n = Parse<model::ADNews>(in);
         EXPECT_EQ(SetFieldCount(n), 1u);
         EXPECT_EQ(n.newsemotion().pos(), 3);
         EXPECT_EQ(SetFieldCount(n.newsemotion()), 1u);
       }},
      {"news negative codes read back",
       Cat({Bytes({0xB2, 0x01, 0x0B, 0x20}), Bytes(kMinusOneVarint),
            Bytes({0xBA, 0x01, 0x0B, 0x20}), Bytes(kMinusOneVarint)}),
       [](const std::string& in) {
         // PerEmList (field 22) and ComEmList (field 23) entries each carry GeneralPos -1 as field
         // 4. Their length 11 is one key byte plus the ten-byte varint.
         const auto n = Parse<model::ADNews>(in);
         EXPECT_EQ(n.peremlist(0).generalpos(), -1);
         EXPECT_EQ(n.comemlist(0).generalpos(), -1);
       }},
  };
}

// Each case names the message type through its default instance, bytes that must fail to parse,
// and the full name of the string field whose bytes are not valid UTF-8, or null when the input
// ends inside a value, a length or a packed run. 0xFF and a lone 0x80 are never valid UTF-8, and
// 0xC3 begins a two-byte sequence that 0x28 cannot continue. Several cases place the bad string
// after valid strings or entries, or inside a nested message, and then the expected name is the
// nested field's.
std::vector<ByteRejectCase> RejectCases() {
  return {
      {"bar id", &model::ADKLine::default_instance(), Bytes({0x0A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADKLine.TAZQSecurityID"},
      {"bar cut inside a varint", &model::ADKLine::default_instance(), Bytes({0x48, 0x80}),
       nullptr},
      {"twap id", &model::ADTwap::default_instance(), Bytes({0x0A, 0x02, 0xC3, 0x28}),
       "com.tazq.wyq.nembrix.model.ADTwap.TAZQSecurityID"},
      {"vwap id runs past the end", &model::ADVwap::default_instance(), Bytes({0x0A, 0x05, 0x41}),
       nullptr},
      {"ranking third entry phase code", &model::ADIndicatorsRanking::default_instance(),
       Bytes({0x4A, 0x00, 0x4A, 0x00, 0x4A, 0x03, 0x2A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.MDSimpleTick.TradingPhaseCode"},
      {"ranking typical value runs past the end", &model::ADIndicatorsRanking::default_instance(),
       Bytes({0x42, 0x04, 0x60, 0x01}), nullptr},
      {"ups and downs third id", &model::ADUpsDownsAnalysis::default_instance(),
       Bytes({0x3A, 0x09, 0x4A, 0x01, 0x41, 0x4A, 0x01, 0x42, 0x4A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADUpsDownsCount.LeadingUpIds"},
      {"ups and downs percentage cut short", &model::ADUpsDownsAnalysis::default_instance(),
       Bytes({0x3A, 0x05, 0x39, 0x00, 0x00, 0x00, 0x00}), nullptr},
      {"staring algorithm name", &model::ADStaringResult::default_instance(),
       Bytes({0x0A, 0x01, 0x41, 0x5A, 0x01, 0x42, 0x62, 0x01, 0x80}),
       "com.tazq.wyq.nembrix.model.ADStaringResult.AlgorithmName"},
      {"order book phase code", &model::ADOrderbookSnapshot::default_instance(),
       Bytes({0x2A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADOrderbookSnapshot.TradingPhaseCode"},
      {"order book packed element crosses its run", &model::ADOrderbookSnapshot::default_instance(),
       Bytes({0x82, 0x02, 0x01, 0xFF, 0x01}), nullptr},
      {"with tick stock halt reason", &model::ADOrderbookSnapshotWithTick::default_instance(),
       Bytes({0x5A, 0x04, 0xDA, 0x04, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.MDStock.TradingHaltReason"},
      {"with tick own id", &model::ADOrderbookSnapshotWithTick::default_instance(),
       Bytes({0x0A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADOrderbookSnapshotWithTick.TAZQSecurityID"},
      {"fund flow id", &model::ADFundFlowAnalysis::default_instance(), Bytes({0x0A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADFundFlowAnalysis.TAZQSecurityID"},
      {"fund flow entry runs past the end", &model::ADFundFlowAnalysis::default_instance(),
       Bytes({0x82, 0x01, 0x03, 0x08}), nullptr},
      {"chips large-shareholder name", &model::ADChipDistribution::default_instance(),
       Bytes({0x92, 0x03, 0x03, 0x2A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADChipDistributionDetail.ShareHolderName"},
      {"chips restricted-hold name", &model::ADChipDistribution::default_instance(),
       Bytes({0x82, 0x03, 0x03, 0x2A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADChipDistributionDetail.ShareHolderName"},
      {"volume-by-price id", &model::ADVolumeByPrice::default_instance(), Bytes({0x0A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADVolumeByPrice.TAZQSecurityID"},
      {"volume-by-price entry runs past the end", &model::ADVolumeByPrice::default_instance(),
       Bytes({0x42, 0x04, 0x08, 0x01}), nullptr},
      {"news person", &model::ADNews::default_instance(),
       Bytes({0xB2, 0x01, 0x03, 0x0A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADRelatedPerson.per"},
      {"news pair value", &model::ADNews::default_instance(),
       Bytes({0xCA, 0x01, 0x03, 0x12, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADNewsDataEntry.value"},
      {"news url", &model::ADNews::default_instance(), Bytes({0x9A, 0x01, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADNews.url"},
      {"news heat cut short", &model::ADNews::default_instance(), Bytes({0x79, 0x00, 0x00}),
       nullptr},
  };
}

// proto3 MergeFrom copies only the source's non-zero scalars and non-empty strings. It appends
// copies of repeated entries, and merges a sub-message into the target's, creating it first if it
// is absent. Clear resets the message so that sub-messages read as absent again.
void CheckMerges() {
  {
    SCOPED_TRACE("bar merge keeps what the source leaves zero");
    // The target's ClosePx 9 and id "A" survive because the source leaves them zero and empty. The
    // source's OpenPx 3 is added.
    model::ADKLine target, source;
    target.set_closepx(9);
    target.set_tazqsecurityid("A");
    source.set_openpx(3);
    target.MergeFrom(source);
    EXPECT_EQ(target.closepx(), 9);
    EXPECT_EQ(target.openpx(), 3);
    EXPECT_EQ(target.tazqsecurityid(), "A");
  }
  {
    SCOPED_TRACE("ranking merge appends entries and creates the typical value");
    // The target's one entry is followed by the source's two, and the source's typical value
    // creates the target's.
    model::ADIndicatorsRanking target, source;
    target.add_rankinglist()->set_lastpx(1);
    source.add_rankinglist()->set_lastpx(2);
    source.add_rankinglist()->set_lastpx(3);
    source.mutable_typicalvalue()->set_highpx(4);
    target.MergeFrom(source);
    ASSERT_EQ(target.rankinglist_size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(target.rankinglist(i).lastpx(), i + 1);
    // The appended entries are copies, so their addresses differ from the source's.
    EXPECT_NE(&target.rankinglist(1), &source.rankinglist(0));
    EXPECT_TRUE(target.has_typicalvalue());
    EXPECT_EQ(target.typicalvalue().highpx(), 4);
  }
  {
    SCOPED_TRACE("fund flow merge changes only the non-zero source field");
    // The source sets only InflowQty 40 inside MainOrder. The target's other four fields keep
    // their values, because the sub-messages merge field by field rather than being replaced.
    model::ADFundFlowAnalysis target, source;
    auto* main = target.mutable_mainorder();
    main->set_outflowvalue(1);
    main->set_inflowvalue(2);
    main->set_outflowqty(3);
    main->set_inflowqty(4);
    main->set_mddate(5);
    source.mutable_mainorder()->set_inflowqty(40);
    target.MergeFrom(source);
    EXPECT_EQ(target.mainorder().outflowvalue(), 1);
    EXPECT_EQ(target.mainorder().inflowvalue(), 2);
    EXPECT_EQ(target.mainorder().outflowqty(), 3);
    EXPECT_EQ(target.mainorder().inflowqty(), 40);
    EXPECT_EQ(target.mainorder().mddate(), 5);
  }
  {
    SCOPED_TRACE("volume-by-price merge appends entries after the target's");
    // The source's entry goes after the target's. TotalVolumeTrade 10 is kept because the source
    // leaves it zero.
    model::ADVolumeByPrice target, source;
    target.add_details()->set_tradeprice(1);
    target.set_totalvolumetrade(10);
    source.add_details()->set_tradeprice(2);
    target.MergeFrom(source);
    ASSERT_EQ(target.details_size(), 2);
    EXPECT_EQ(target.details(1).tradeprice(), 2);
    EXPECT_EQ(target.totalvolumetrade(), 10);
  }
  {
    SCOPED_TRACE("clear frees sub-messages");
    // After Clear, each has_ accessor returns false and the repeated list is empty, whether the
    // sub-messages held values or were only created.
    model::ADOrderbookSnapshotWithTick w;
    w.mutable_orderbooksnapshot()->set_lastpx(1);
    w.mutable_mdstock();
    w.Clear();
    EXPECT_FALSE(w.has_orderbooksnapshot());
    EXPECT_FALSE(w.has_mdstock());
    model::ADNews n;
    n.mutable_newsemotion();
    n.add_seculist();
    n.Clear();
    EXPECT_FALSE(n.has_newsemotion());
    EXPECT_EQ(n.seculist_size(), 0);
    model::ADUpsDownsAnalysis a;
    a.mutable_upsdownscount();
    a.Clear();
    EXPECT_FALSE(a.has_upsdownscount());
  }
  {
    SCOPED_TRACE("an invalid string is written unchanged, with its field logged");
    // The capture is created before serializing so that the error logged then can be checked.
    // SystemID (field 14, 0x72) is still written with its byte 0xFF unchanged, and only the log
    // names the field.
    ProtobufLogCapture log;
    model::ADStaringResult s;
    s.set_systemid(Bytes({0xFF}));
    EXPECT_EQ(Serialize(s), Bytes({0x72, 0x01, 0xFF}));
    EXPECT_TRUE(log.Mentions("com.tazq.wyq.nembrix.model.ADStaringResult.SystemID"));
  }
}

TEST(AnalyticsSchemas, EncodeDecodeMergeAndRejectAsDescribed) {
  // All three tables and the merge checks run in one test. Each case's name, and the SCOPED_TRACE
  // labels in the merges, identify which one failed.
  for (const auto& c : EncodeCases()) CheckByteEncode(c);
  for (const auto& c : DecodeCases()) CheckByteDecode(c);
  for (const auto& c : RejectCases()) CheckByteReject(c);
  CheckMerges();
}

}  // namespace
