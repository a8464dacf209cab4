// Wire behaviour of the warrant snapshot and of the trade, order, simple tick,
// quote, grey-market and US order, quote and trade records: exact bytes of
// serialized records, what a parse accepts, skips and rejects, merging, and the
// UTF-8 check on their text fields.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "MDHKGreyMarket.pb.h"
#include "MDOrder.pb.h"
#include "MDQuote.pb.h"
#include "MDSimpleTick.pb.h"
#include "MDTransaction.pb.h"
#include "MDUSAOrder.pb.h"
#include "MDUSAQuote.pb.h"
#include "MDUSATransaction.pb.h"
#include "MDWarrant.pb.h"
#include "schema/schema_test_support.h"

namespace {

using com::tazq::wyq::nembrix::model::MDCashBondQuote;
using com::tazq::wyq::nembrix::model::MDFxBestQuote;
using com::tazq::wyq::nembrix::model::MDHKGreyMarket;
using com::tazq::wyq::nembrix::model::MDOrder;
using com::tazq::wyq::nembrix::model::MDQuote;
using com::tazq::wyq::nembrix::model::MDSimpleTick;
using com::tazq::wyq::nembrix::model::MDTransaction;
using com::tazq::wyq::nembrix::model::MDUSAOrder;
using com::tazq::wyq::nembrix::model::MDUSAQuote;
using com::tazq::wyq::nembrix::model::MDUSATransaction;
using com::tazq::wyq::nembrix::model::MDWarrant;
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
using MarketEntry = MDHKGreyMarket::MarketEntry;

TEST(TickOrderQuoteRecords, WireFormat) {
  // Each case pairs a description, a Builder that fills a fresh record, and the expected bytes as
  // lower-case, space-separated hex. Each field key is the field number times 8 plus the wire
  // type, written as a varint. Fields 1 to 15 therefore take one tag byte, and 16 and up take two.
  // For example, "9a 03" is 0x1a + 3×128 = 410, which is field 51 with wire type 2. The all-zero
  // rows expect "", which shows that default scalars are not written at all.
  const EncodeCase serialize_cases[] = {
      {"MDWarrant all zero writes nothing", Builder<MDWarrant>([](MDWarrant&) {}), ""},
      {"MDWarrant BuyPriceQueue 1, 2 is one packed field", Builder<MDWarrant>([](MDWarrant& m) {
         // The two adds become one length-delimited chunk: tag 9a 03, length 02, then the varints
         // 01 and 02. In the next row the length byte 0a shows that a single -1 element takes ten
         // bytes, because a negative value is sign-extended to 64 bits. With the tag and the
         // length that makes 13.
         m.add_buypricequeue(1);
         m.add_buypricequeue(2);
       }),
       "9a 03 02 01 02"},
      {"MDWarrant queue holding -1 takes 13 bytes",
       Builder<MDWarrant>([](MDWarrant& m) { m.add_buypricequeue(-1); }),
       "9a 03 0a " + kMinusOneVarintHex},
      {"MDWarrant negative DataMultiplePowerOf10 is a ten-byte varint",
       Builder<MDWarrant>([](MDWarrant& m) { m.set_datamultiplepowerof10(-2); }),
       "f8 04 fe ff ff ff ff ff ff ff ff 01"},
      {"MDWarrant OpenPx has a one-byte tag",
       Builder<MDWarrant>([](MDWarrant& m) { m.set_openpx(1); }), "78 01"},
      {"MDWarrant ClosePx is the first two-byte tag",
       Builder<MDWarrant>([](MDWarrant& m) { m.set_closepx(1); }), "80 01 01"},
      {"MDWarrant writes 42, 50, the queues, then 59", Builder<MDWarrant>([](MDWarrant& m) {
         // The fields are set out of wire order, but the bytes come out by field number: d0 02 is
         // field 42, 90 03 is 50, 9a 03 01 01 is the queue at 51 packed with one value, and d8 03
         // is 59.
         m.set_norminalpx(1);
         m.add_buypricequeue(1);
         m.set_channelno(1);
         m.set_exchangetime(1);
       }),
       "d0 02 01 90 03 01 9a 03 01 01 d8 03 01"},
      {"MDTransaction all zero writes nothing", Builder<MDTransaction>([](MDTransaction&) {}), ""},
      {"MDTransaction negative TradeBSFlag is a ten-byte varint",
       Builder<MDTransaction>([](MDTransaction& m) { m.set_tradebsflag(-1); }),
       "58 " + kMinusOneVarintHex},
      {"MDTransaction TotalFacevalue is 44 and LegYield2nd 48",
       Builder<MDTransaction>([](MDTransaction& m) {
         // The fields are set in reverse, yet field 44 (e0 02 = 352) is written before field 48
         // (80 03 = 384).
         m.set_legyield2nd(1);
         m.set_totalfacevalue(5);
       }),
       "e0 02 05 80 03 01"},
      {"MDOrder all zero writes nothing", Builder<MDOrder>([](MDOrder&) {}), ""},
      {"MDOrder negative OrderBSFlag is a ten-byte varint",
       Builder<MDOrder>([](MDOrder& m) { m.set_orderbsflag(-1); }), "58 " + kMinusOneVarintHex},
      {"MDOrder OrderNO is 15 and ApplSeqNum 16", Builder<MDOrder>([](MDOrder& m) {
         // 78 is field 15, the last one-byte tag, and 80 01 is field 16, the first two-byte tag.
         // They are emitted by number, not by the order of the setters.
         m.set_applseqnum(1);
         m.set_orderno(9);
       }),
       "78 09 80 01 01"},
      {"MDSimpleTick all zero writes nothing", Builder<MDSimpleTick>([](MDSimpleTick&) {}), ""},
      {"MDSimpleTick writes an all-zero ADIndicators block",
       Builder<MDSimpleTick>([](MDSimpleTick& m) { m.mutable_adindicators(); }), "c2 02 00"},
      {"MDSimpleTick LowPx has a two-byte tag",
       Builder<MDSimpleTick>([](MDSimpleTick& m) { m.set_lowpx(1); }), "80 01 01"},
      {"MDSimpleTick negative MDDate is a ten-byte varint",
       Builder<MDSimpleTick>([](MDSimpleTick& m) { m.set_mddate(-1); }),
       "10 " + kMinusOneVarintHex},
      {"MDSimpleTick ADIndicators field 21 is Ind1121",
       Builder<MDSimpleTick>([](MDSimpleTick& m) { m.mutable_adindicators()->set_ind1121(1); }),
       "c2 02 03 a8 01 01"},
      {"MDQuote all zero writes nothing", Builder<MDQuote>([](MDQuote&) {}), ""},
      {"MDCashBondQuote all zero writes nothing", Builder<MDCashBondQuote>([](MDCashBondQuote&) {}),
       ""},
      {"MDFxBestQuote all zero writes nothing", Builder<MDFxBestQuote>([](MDFxBestQuote&) {}), ""},
      {"MDQuote MarketDepth has a two-byte tag",
       Builder<MDQuote>([](MDQuote& m) { m.set_marketdepth(1); }), "80 01 01"},
      {"MDQuote writes an empty cash-bond entry",
       Builder<MDQuote>([](MDQuote& m) { m.add_mdcashbondquotes(); }), "92 01 00"},
      {"MDFxBestQuote writes empty provider texts", Builder<MDFxBestQuote>([](MDFxBestQuote& m) {
         // Each repeated string element is written even when it is empty, as tag 32 (field 6, wire
         // type 2) followed by length 00.
         m.add_liquidproviders("");
         m.add_liquidproviders("");
       }),
       "32 00 32 00"},
      {"MDQuote negative MDDate is a ten-byte varint",
       Builder<MDQuote>([](MDQuote& m) { m.set_mddate(-1); }), "10 " + kMinusOneVarintHex},
      {"MDQuote writes cash-bond entries before 19 and FX entries last",
       Builder<MDQuote>([](MDQuote& m) {
         // The expected bytes are field 17, then 18 holding an empty cash-bond entry (92 01 00),
         // then 19, then 21 holding an empty FX entry (aa 01 00). The setters run in a different
         // order, and the output is still sorted by field number.
         m.add_mdfxbestquotes();
         m.set_datamultiplepowerof10(1);
         m.add_mdcashbondquotes();
         m.set_mdsubbooktype(1);
       }),
       "88 01 01 92 01 00 98 01 01 aa 01 00"},
      {"MDHKGreyMarket all zero writes nothing", Builder<MDHKGreyMarket>([](MDHKGreyMarket&) {}),
       ""},
      {"MDHKGreyMarket writes an empty market entry",
       Builder<MDHKGreyMarket>([](MDHKGreyMarket& m) { m.add_marketentries(); }), "4a 00"},
      {"MarketEntry ValidFlag true is the varint 1",
       Builder<MarketEntry>([](MarketEntry& m) { m.set_validflag(true); }), "10 01"},
      {"MarketEntry negative ChannelType is a ten-byte varint",
       Builder<MarketEntry>([](MarketEntry& m) { m.set_channeltype(-1); }),
       "08 " + kMinusOneVarintHex},
      {"MarketEntry writes its lists between LowPx and ExchangeDateTime",
       Builder<MarketEntry>([](MarketEntry& m) {
         // The three lists sit at fields 12, 13 and 14, between LowPx at 11 (58) and
         // ExchangeDateTime at 15 (78). A parse case below shows that 12 holds buy entries and 13
         // holds sell entries.
         m.set_exchangedatetime(1);
         m.add_tradeentries();
         m.add_sellorderentries();
         m.add_buyorderentries();
         m.set_lowpx(1);
       }),
       "58 01 62 00 6a 00 72 00 78 01"},
      {"MDUSAOrder all zero writes nothing", Builder<MDUSAOrder>([](MDUSAOrder&) {}), ""},
      {"MDUSAOrder OrderQty 1.0 is a fixed 64-bit field",
       Builder<MDUSAOrder>([](MDUSAOrder& m) { m.set_orderqty(1.0); }),
       "79 00 00 00 00 00 00 f0 3f"},
      {"MDUSAOrder OrderBSFlag has a two-byte tag",
       Builder<MDUSAOrder>([](MDUSAOrder& m) { m.set_orderbsflag(1); }), "80 01 01"},
      {"MDUSAOrder negative OrderType is a ten-byte varint",
       Builder<MDUSAOrder>([](MDUSAOrder& m) { m.set_ordertype(-1); }), "68 " + kMinusOneVarintHex},
      {"MDUSAOrder Attribution is 17 and DataIndex 21", Builder<MDUSAOrder>([](MDUSAOrder& m) {
         // a8 01 is field 21 as a varint. 8a 01 is field 17 with wire type 2, followed by length
         // 01 and the single byte 61, which is the ASCII character "a".
         m.set_dataindex(1);
         m.set_attribution("a");
       }),
       "8a 01 01 61 a8 01 01"},
      {"MDUSAQuote all zero writes nothing", Builder<MDUSAQuote>([](MDUSAQuote&) {}), ""},
      {"MDUSAQuote BidPrice 100", Builder<MDUSAQuote>([](MDUSAQuote& m) { m.set_bidprice(100); }),
       "60 64"},
      {"MDUSAQuote AskSize has a two-byte tag",
       Builder<MDUSAQuote>([](MDUSAQuote& m) { m.set_asksize(1); }), "80 01 01"},
      {"MDUSAQuote DataIndex is 22", Builder<MDUSAQuote>([](MDUSAQuote& m) { m.set_dataindex(1); }),
       "b0 01 01"},
      {"MDUSAQuote negative BidMarket is a ten-byte varint",
       Builder<MDUSAQuote>([](MDUSAQuote& m) { m.set_bidmarket(-1); }),
       "90 01 " + kMinusOneVarintHex},
      {"MDUSATransaction all zero writes nothing",
       Builder<MDUSATransaction>([](MDUSATransaction&) {}), ""},
      {"MDUSATransaction TradeType has a one-byte tag",
       Builder<MDUSATransaction>([](MDUSATransaction& m) { m.set_tradetype(1); }), "78 01"},
      {"MDUSATransaction TradeBSFlag has a two-byte tag",
       Builder<MDUSATransaction>([](MDUSATransaction& m) { m.set_tradebsflag(1); }), "80 01 01"},
      {"MDUSATransaction negative TradeType is a ten-byte varint",
       Builder<MDUSATransaction>([](MDUSATransaction& m) { m.set_tradetype(-1); }),
       "78 " + kMinusOneVarintHex},
  };
  // Every serialize case goes through CheckEncode with the kEqualsRecord read-back mode.
  for (const auto& c : serialize_cases) CheckEncode(c, ReadBack::kEqualsRecord);

  // Each case gives a prototype record, the input hex, whether the parse must succeed, and a check
  // run on the result, or nullptr when the input must be rejected. The rejection inputs cover
  // several faults: the invalid UTF-8 pair c3 28, where a lead byte is followed by a
  // non-continuation byte; lengths that run past the input; zero tags; an end-group tag; a cut-off
  // fixed 64-bit value; and an eleven-byte varint.
  const RecordParseCase parse_cases[] = {
      {"MDWarrant parses zero bytes to the empty record", MDWarrant::default_instance(), "", true,
       As<MDWarrant>([](const MDWarrant& m) { EXPECT_TRUE(SetFieldNames(m).empty()); })},
      {"MDWarrant accepts queue values as single varints", MDWarrant::default_instance(),
       "98 03 01 98 03 02", true, As<MDWarrant>([](const MDWarrant& m) {
         // Field 51 arrives twice with wire type 0 (98 03 = 408), and both values are accepted as
         // elements. Re-serializing writes the packed form, so these input bytes do not round-trip
         // unchanged.
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2}));
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "9a 03 02 01 02");
       })},
      {"MDWarrant appends a second packed chunk", MDWarrant::default_instance(),
       "9a 03 02 01 02 9a 03 01 03", true, As<MDWarrant>([](const MDWarrant& m) {
         // The second packed chunk (9a 03 01 03) appends 3 to the list rather than replacing the
         // elements already read.
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2, 3}));
       })},
      {"MDWarrant skips fields 43 to 49 and above 79", MDWarrant::default_instance(),
       "d8 02 01 88 03 01 80 05 01 70 05", true, As<MDWarrant>([](const MDWarrant& m) {
         // d8 02 (43), 88 03 (49) and 80 05 (80) are skipped. Only 70 05, which is field 14
         // (LastPx) set to 5, ends up in the record.
         EXPECT_EQ(m.lastpx(), 5);
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"LastPx"});
       })},
      {"MDWarrant skips MDDate sent length-delimited", MDWarrant::default_instance(), "12 01 00",
       true, As<MDWarrant>([](const MDWarrant& m) {
         // "12 01 00" is field 2 sent with wire type 2. MDDate is a varint, so the mismatched
         // field is skipped, mddate stays 0, and the parse still succeeds.
         EXPECT_EQ(m.mddate(), 0);
         EXPECT_TRUE(SetFieldNames(m).empty());
       })},
      {"MDWarrant keeps the later LastPx", MDWarrant::default_instance(), "70 01 70 02", true,
       As<MDWarrant>([](const MDWarrant& m) { EXPECT_EQ(m.lastpx(), 2); })},
      {"MDWarrant carries an unnamed securityType", MDWarrant::default_instance(), "38 8f 4e", true,
       As<MDWarrant>([](const MDWarrant& m) {
         // The varint 8f 4e is 0x0f + 0x4e×128 = 9999, which is not a named enumerator. It is kept
         // as a plain integer and written back with the same bytes.
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "38 8f 4e");
       })},
      {"MDWarrant rejects invalid UTF-8 in TradingHaltReason", MDWarrant::default_instance(),
       "da 04 02 c3 28", false, nullptr},
      {"MDWarrant rejects a packed chunk longer than its input", MDWarrant::default_instance(),
       "9a 03 05 01", false, nullptr},
      {"MDTransaction reads a negative TradeBSFlag", MDTransaction::default_instance(),
       "58 " + kMinusOneVarintHex, true,
       As<MDTransaction>([](const MDTransaction& m) { EXPECT_EQ(m.tradebsflag(), -1); })},
      {"MDTransaction skips field 49 and field 44 sent length-delimited",
       MDTransaction::default_instance(), "88 03 01 e0 02 05 e2 02 01 07", true,
       As<MDTransaction>([](const MDTransaction& m) {
         // 88 03 is field 49 and is skipped. e0 02 05 sets field 44 to 5. Then e2 02 01 07 is
         // field 44 with wire type 2, and it is skipped without overwriting the 5.
         EXPECT_EQ(m.totalfacevalue(), 5);
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"TotalFacevalue"});
       })},
      {"MDTransaction keeps the later TradePrice", MDTransaction::default_instance(), "60 01 60 02",
       true, As<MDTransaction>([](const MDTransaction& m) { EXPECT_EQ(m.tradeprice(), 2); })},
      {"MDTransaction carries unnamed enum values", MDTransaction::default_instance(),
       "28 8f 4e 30 8f 4e", true, As<MDTransaction>([](const MDTransaction& m) {
         // Fields 5 (28) and 6 (30) both carry 9999, and both survive the round trip.
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "28 8f 4e 30 8f 4e");
       })},
      {"MDTransaction rejects invalid UTF-8 in BondName", MDTransaction::default_instance(),
       "da 02 02 c3 28", false, nullptr},
      {"MDTransaction rejects a length past the end", MDTransaction::default_instance(), "0a 05 41",
       false, nullptr},
      {"MDOrder reads a negative OrderBSFlag", MDOrder::default_instance(),
       "58 " + kMinusOneVarintHex, true,
       As<MDOrder>([](const MDOrder& m) { EXPECT_EQ(m.orderbsflag(), -1); })},
      {"MDOrder skips field 36 and field 15 sent length-delimited", MDOrder::default_instance(),
       "a0 02 01 78 09 7a 01 01", true, As<MDOrder>([](const MDOrder& m) {
         // a0 02 (288, field 36) is skipped. After 78 09 sets OrderNO to 9, 7a 01 01 is field 15
         // with wire type 2, and it is skipped too.
         EXPECT_EQ(m.orderno(), 9);
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"OrderNO"});
       })},
      {"MDOrder keeps the later OrderPrice", MDOrder::default_instance(), "48 01 48 02", true,
       As<MDOrder>([](const MDOrder& m) { EXPECT_EQ(m.orderprice(), 2); })},
      {"MDOrder carries unnamed enum values", MDOrder::default_instance(), "28 8f 4e 30 8f 4e",
       true, As<MDOrder>([](const MDOrder& m) {
         // This uses the same fields 5 and 6 as the MDTransaction case, but it checks only the
         // values, with no round trip.
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
       })},
      {"MDOrder rejects invalid UTF-8 in InvestorName", MDOrder::default_instance(),
       "b2 01 02 c3 28", false, nullptr},
      {"MDSimpleTick parses zero bytes without ADIndicators", MDSimpleTick::default_instance(), "",
       true, As<MDSimpleTick>([](const MDSimpleTick& m) { EXPECT_FALSE(m.has_adindicators()); })},
      {"MDSimpleTick an empty ADIndicators block is present", MDSimpleTick::default_instance(),
       "c2 02 00", true, As<MDSimpleTick>([](const MDSimpleTick& m) {
         // A zero-length block still marks ADIndicators as present and counts it as a set field,
         // even though every field inside it is at its default.
         EXPECT_TRUE(m.has_adindicators());
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"ADIndicators"});
       })},
      {"MDSimpleTick merges a second ADIndicators block", MDSimpleTick::default_instance(),
       "c2 02 02 08 01 c2 02 02 10 02", true, As<MDSimpleTick>([](const MDSimpleTick& m) {
         // Two blocks for the same singular message field are merged. The first sets inner field 1
         // (Ind1101) to 1, the second sets field 2 (Ind1102) to 2, and both values survive.
         EXPECT_EQ(m.adindicators().ind1101(), 1);
         EXPECT_EQ(m.adindicators().ind1102(), 2);
       })},
      {"MDSimpleTick skips fields 26 to 39", MDSimpleTick::default_instance(),
       "d0 01 01 b8 02 01 80 01 01", true, As<MDSimpleTick>([](const MDSimpleTick& m) {
         // d0 01 (field 26) and b8 02 (field 39) are skipped. 80 01 01 is LowPx at field 16.
         EXPECT_EQ(m.lowpx(), 1);
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"LowPx"});
       })},
      {"MDSimpleTick carries an unnamed securityType", MDSimpleTick::default_instance(), "38 8f 4e",
       true, As<MDSimpleTick>([](const MDSimpleTick& m) {
         // Here securityType is field 7 (38), and 9999 is preserved across the round trip.
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "38 8f 4e");
       })},
      {"MDSimpleTick rejects invalid UTF-8 in TradingPhaseCode", MDSimpleTick::default_instance(),
       "2a 02 c3 28", false, nullptr},
      {"MDSimpleTick rejects a zero tag inside ADIndicators", MDSimpleTick::default_instance(),
       "c2 02 02 00 00", false, nullptr},
      {"MDQuote reads one empty cash-bond entry", MDQuote::default_instance(), "92 01 00", true,
       As<MDQuote>([](const MDQuote& m) {
         // 92 01 00 is field 18 with length 0, so it yields exactly one entry with nothing set in
         // it.
         ASSERT_EQ(m.mdcashbondquotes_size(), 1);
         EXPECT_TRUE(SetFieldNames(m.mdcashbondquotes(0)).empty());
       })},
      {"MDFxBestQuote reads two empty provider texts", MDFxBestQuote::default_instance(),
       "32 00 32 00", true, As<MDFxBestQuote>([](const MDFxBestQuote& m) {
         // Two zero-length field-6 elements give two empty strings, kept in order.
         EXPECT_EQ(Values(m.liquidproviders()), (std::vector<std::string>{"", ""}));
       })},
      {"MDQuote skips MDDate sent length-delimited", MDQuote::default_instance(), "12 00", true,
       As<MDQuote>([](const MDQuote& m) {
         // 12 00 is field 2 with the length-delimited wire type. It does not match the varint
         // MDDate, so it is skipped.
         EXPECT_EQ(m.mddate(), 0);
         EXPECT_TRUE(SetFieldNames(m).empty());
       })},
      {"MDQuote skips field 22", MDQuote::default_instance(), "b0 01 01 50 01", true,
       As<MDQuote>([](const MDQuote& m) {
         // b0 01 (176, field 22) is skipped. 50 01 sets field 10, MaxPx.
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"MaxPx"});
       })},
      {"MDCashBondQuote skips field 21", MDCashBondQuote::default_instance(), "a8 01 01 08 01",
       true, As<MDCashBondQuote>([](const MDCashBondQuote& m) {
         // a8 01 (field 21) is skipped. 08 01 sets field 1, QuoteType.
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"QuoteType"});
       })},
      {"MDFxBestQuote skips field 8", MDFxBestQuote::default_instance(), "40 01 08 01", true,
       As<MDFxBestQuote>([](const MDFxBestQuote& m) {
         // 40 01 (field 8) is skipped. 08 01 sets field 1, Side.
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"Side"});
       })},
      {"MDQuote keeps interleaved entries in arrival order", MDQuote::default_instance(),
       "92 01 02 08 01 50 01 92 01 02 08 02", true, As<MDQuote>([](const MDQuote& m) {
         // A MaxPx field (50 01) between the two entries does not disturb them. The entries stay
         // in arrival order, with quotetype 1 and then 2.
         ASSERT_EQ(m.mdcashbondquotes_size(), 2);
         EXPECT_EQ(m.mdcashbondquotes(0).quotetype(), 1);
         EXPECT_EQ(m.mdcashbondquotes(1).quotetype(), 2);
         EXPECT_EQ(m.maxpx(), 1);
       })},
      {"MDQuote carries an unnamed securityIDSource", MDQuote::default_instance(), "30 8f 4e", true,
       As<MDQuote>([](const MDQuote& m) {
         // In MDQuote, securityIDSource is field 6 (30), and 9999 round-trips.
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDQuote rejects invalid UTF-8 in an entry's QuoteID", MDQuote::default_instance(),
       "92 01 04 22 02 c3 28", false, nullptr},
      {"MDQuote rejects invalid UTF-8 in a provider text", MDQuote::default_instance(),
       "aa 01 04 32 02 c3 28", false, nullptr},
      {"MDQuote rejects a zero tag inside an entry", MDQuote::default_instance(), "92 01 02 00 00",
       false, nullptr},
      {"MDQuote rejects an end-group tag inside an entry", MDQuote::default_instance(),
       "92 01 01 0c", false, nullptr},
      {"MDHKGreyMarket reads one empty market entry", MDHKGreyMarket::default_instance(), "4a 00",
       true, As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         // 4a 00 is field 9 with length 0, which gives one empty market entry.
         ASSERT_EQ(m.marketentries_size(), 1);
         EXPECT_TRUE(SetFieldNames(m.marketentries(0)).empty());
       })},
      {"MarketEntry reads any non-zero varint as true", MarketEntry::default_instance(), "10 05",
       true, As<MarketEntry>([](const MarketEntry& m) { EXPECT_TRUE(m.validflag()); })},
      {"MarketEntry reads a negative ChannelType", MarketEntry::default_instance(),
       "08 " + kMinusOneVarintHex, true,
       As<MarketEntry>([](const MarketEntry& m) { EXPECT_EQ(m.channeltype(), -1); })},
      {"MDHKGreyMarket skips MDDate sent length-delimited", MDHKGreyMarket::default_instance(),
       "12 00", true, As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         // 12 00 is again field 2 sent length-delimited, so it is skipped and no field is set.
         EXPECT_EQ(m.mddate(), 0);
         EXPECT_TRUE(SetFieldNames(m).empty());
       })},
      {"MDHKGreyMarket skips field 11", MDHKGreyMarket::default_instance(), "58 01 40 05", true,
       As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         // 58 01 (field 11) is skipped. 40 05 sets field 8, ApplSeqNum.
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"ApplSeqNum"});
       })},
      {"MarketEntry skips field 16", MarketEntry::default_instance(), "80 01 01 08 01", true,
       As<MarketEntry>([](const MarketEntry& m) {
         // Inside MarketEntry, 80 01 (field 16) is skipped and 08 01 sets ChannelType (field 1) to
         // 1.
         EXPECT_EQ(SetFieldNames(m), std::vector<std::string>{"ChannelType"});
       })},
      {"MDHKGreyMarket carries an unnamed securityIDSource", MDHKGreyMarket::default_instance(),
       "30 8f 4e", true, As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         // Here securityIDSource is field 6 (30), and 9999 round-trips.
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDHKGreyMarket keeps the later ApplSeqNum and every entry in order",
       MDHKGreyMarket::default_instance(), "40 01 4a 02 08 01 40 02 4a 02 08 02", true,
       As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         // ApplSeqNum (40) arrives twice and the later value, 2, wins. Each 4a entry is appended,
         // giving channeltype 1 and then 2.
         EXPECT_EQ(m.applseqnum(), 2);
         ASSERT_EQ(m.marketentries_size(), 2);
         EXPECT_EQ(m.marketentries(0).channeltype(), 1);
         EXPECT_EQ(m.marketentries(1).channeltype(), 2);
       })},
      {"MDHKGreyMarket reads order levels inside a market entry",
       MDHKGreyMarket::default_instance(), "4a 06 62 02 08 01 6a 00", true,
       As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         // 4a 06 is an entry six bytes long. Inside it, 62 02 08 01 is field 12, a buy level whose
         // field 1 (orderlevel) is 1, and 6a 00 is field 13, an empty sell level.
         ASSERT_EQ(m.marketentries_size(), 1);
         const auto& entry = m.marketentries(0);
         ASSERT_EQ(entry.buyorderentries_size(), 1);
         EXPECT_EQ(entry.buyorderentries(0).orderlevel(), 1);
         EXPECT_EQ(entry.sellorderentries_size(), 1);
       })},
      {"MDHKGreyMarket rejects invalid UTF-8 in TAZQSecurityID", MDHKGreyMarket::default_instance(),
       "0a 02 c3 28", false, nullptr},
      {"MDHKGreyMarket rejects invalid UTF-8 in TradingPhaseCode",
       MDHKGreyMarket::default_instance(), "2a 02 c3 28", false, nullptr},
      {"MDUSAOrder writes and reads a NaN OrderQty", MDUSAOrder::default_instance(),
       "79 00 00 00 00 00 00 f8 7f", true, As<MDUSAOrder>([](const MDUSAOrder& m) {
         // 79 is field 15 with wire type 1, followed by eight little-endian bytes that form a
         // quiet NaN. isnan is used because NaN never compares equal, and the round trip must
         // reproduce the exact same bytes.
         EXPECT_TRUE(std::isnan(m.orderqty()));
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "79 00 00 00 00 00 00 f8 7f");
       })},
      {"MDUSAOrder skips OrderQty sent as a varint", MDUSAOrder::default_instance(), "78 05", true,
       As<MDUSAOrder>([](const MDUSAOrder& m) {
         // 78 05 is field 15 sent as a varint, which does not match the fixed 64-bit OrderQty. It
         // is skipped, so orderqty stays 0.0.
         EXPECT_EQ(m.orderqty(), 0.0);
         EXPECT_TRUE(SetFieldNames(m).empty());
       })},
      {"MDUSAOrder skips field 22", MDUSAOrder::default_instance(), "b0 01 01", true,
       As<MDUSAOrder>([](const MDUSAOrder& m) { EXPECT_TRUE(SetFieldNames(m).empty()); })},
      {"MDUSAOrder carries an unnamed securityIDSource", MDUSAOrder::default_instance(), "28 8f 4e",
       true, As<MDUSAOrder>([](const MDUSAOrder& m) {
         // In MDUSAOrder, securityIDSource is field 5 (28), and 9999 round-trips.
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "28 8f 4e");
       })},
      {"MDUSAOrder rejects invalid UTF-8 in Attribution", MDUSAOrder::default_instance(),
       "8a 01 02 c3 28", false, nullptr},
      {"MDUSAOrder rejects a cut-off OrderQty", MDUSAOrder::default_instance(), "79 00 00 00",
       false, nullptr},
      {"MDUSAQuote skips BidPrice sent as fixed 64-bit", MDUSAQuote::default_instance(),
       "61 01 00 00 00 00 00 00 00", true, As<MDUSAQuote>([](const MDUSAQuote& m) {
         // 61 is field 12 with wire type 1. BidPrice is a varint (the serializer writes 100 as 60
         // 64), so the fixed 64-bit form is skipped.
         EXPECT_EQ(m.bidprice(), 0);
         EXPECT_TRUE(SetFieldNames(m).empty());
       })},
      {"MDUSAQuote skips field 23", MDUSAQuote::default_instance(), "b8 01 01", true,
       As<MDUSAQuote>([](const MDUSAQuote& m) { EXPECT_TRUE(SetFieldNames(m).empty()); })},
      {"MDUSAQuote carries an unnamed securityType", MDUSAQuote::default_instance(), "30 8f 4e",
       true, As<MDUSAQuote>([](const MDUSAQuote& m) {
         // In MDUSAQuote, securityType is field 6 (30), and 9999 round-trips.
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
         EXPECT_EQ(ToLowerHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDUSAQuote rejects invalid UTF-8 in TAZQSecurityID", MDUSAQuote::default_instance(),
       "0a 02 c3 28", false, nullptr},
      {"MDUSATransaction skips MDDate sent length-delimited and field 30",
       MDUSATransaction::default_instance(), "12 00 f0 01 01", true,
       As<MDUSATransaction>([](const MDUSATransaction& m) {
         // 12 00 is MDDate sent length-delimited, and f0 01 (240) is field 30. Both are skipped.
         EXPECT_EQ(m.mddate(), 0);
         EXPECT_TRUE(SetFieldNames(m).empty());
       })},
      {"MDUSATransaction carries an unnamed securityIDSource", MDUSATransaction::default_instance(),
       "28 8f 4e", true, As<MDUSATransaction>([](const MDUSATransaction& m) {
         // This checks only that 9999 at field 5 (28) is kept; there is no round-trip comparison.
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
       })},
      {"MDUSATransaction rejects invalid UTF-8 in SaleConditionLV3",
       MDUSATransaction::default_instance(), "c2 01 02 c3 28", false, nullptr},
      {"MDUSATransaction rejects an eleven-byte varint", MDUSATransaction::default_instance(),
       "78 ff ff ff ff ff ff ff ff ff ff 01", false, nullptr},
  };
  // Every parse case goes through CheckRecordParse.
  for (const auto& c : parse_cases) CheckRecordParse(c);

  // Each case gives two builders and a check on the merged result. In every case the check expects
  // the first record's values to remain and the second record's fields to be added.
  const RecordMergeCase merge_cases[] = {
      {"MDWarrant merge keeps a set LastPx and appends the queue",
       Builder<MDWarrant>([](MDWarrant& m) {
         // The first record has LastPx 7 and queue [3]; the second has only queue [5]. The result
         // has LastPx 7 and queue [3, 5]. A scalar the second record leaves unset does not clear
         // the first record's value, and repeated elements are added after the existing ones.
         m.set_lastpx(7);
         m.add_buypricequeue(3);
       }),
       Builder<MDWarrant>([](MDWarrant& m) { m.add_buypricequeue(5); }),
       As<MDWarrant>([](const MDWarrant& m) {
         EXPECT_EQ(m.lastpx(), 7);
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{3, 5}));
       })},
      {"MDTransaction merge leaves TradePrice and BondCode",
       Builder<MDTransaction>([](MDTransaction& m) {
         // The second record sets only TradeQty, so TradePrice 5 and BondCode "B" stay alongside
         // TradeQty 2.
         m.set_tradeprice(5);
         m.set_bondcode("B");
       }),
       Builder<MDTransaction>([](MDTransaction& m) { m.set_tradeqty(2); }),
       As<MDTransaction>([](const MDTransaction& m) {
         EXPECT_EQ(m.tradeprice(), 5);
         EXPECT_EQ(m.bondcode(), "B");
         EXPECT_EQ(m.tradeqty(), 2);
       })},
      {"MDOrder merge leaves OrderPrice and Memo", Builder<MDOrder>([](MDOrder& m) {
         // The second record sets only OrderQty, so OrderPrice 5 and Memo "M" stay alongside
         // OrderQty 3.
         m.set_orderprice(5);
         m.set_memo("M");
       }),
       Builder<MDOrder>([](MDOrder& m) { m.set_orderqty(3); }), As<MDOrder>([](const MDOrder& m) {
         EXPECT_EQ(m.orderprice(), 5);
         EXPECT_EQ(m.memo(), "M");
         EXPECT_EQ(m.orderqty(), 3);
       })},
      {"MDSimpleTick merge merges the ADIndicators blocks",
       Builder<MDSimpleTick>([](MDSimpleTick& m) { m.mutable_adindicators()->set_ind1101(1); }),
       Builder<MDSimpleTick>([](MDSimpleTick& m) {
         // Both sides have an ADIndicators block with different inner fields. The result holds
         // Ind1101 1 and Ind1102 2, so the block is merged field by field rather than replaced.
         m.mutable_adindicators()->set_ind1102(2);
         m.set_lastpx(3);
       }),
       As<MDSimpleTick>([](const MDSimpleTick& m) {
         EXPECT_EQ(m.adindicators().ind1101(), 1);
         EXPECT_EQ(m.adindicators().ind1102(), 2);
         EXPECT_EQ(m.lastpx(), 3);
       })},
      {"MDSimpleTick merge without a block keeps the target's",
       Builder<MDSimpleTick>([](MDSimpleTick& m) { m.mutable_adindicators()->set_ind1101(1); }),
       Builder<MDSimpleTick>([](MDSimpleTick& m) { m.set_lastpx(3); }),
       As<MDSimpleTick>([](const MDSimpleTick& m) {
         // The second record has no block, so the first record's block and its Ind1101 of 1 stay
         // present.
         EXPECT_TRUE(m.has_adindicators());
         EXPECT_EQ(m.adindicators().ind1101(), 1);
       })},
      {"MDQuote merge appends entries after the target's", Builder<MDQuote>([](MDQuote& m) {
         // The first record has one entry with quotetype 1 and the second has entries with 2 and
         // 3. The loop checks that the entry at index i has quotetype i + 1, that is 1, 2, 3.
         m.set_maxpx(7);
         m.add_mdcashbondquotes()->set_quotetype(1);
       }),
       Builder<MDQuote>([](MDQuote& m) {
         m.add_mdcashbondquotes()->set_quotetype(2);
         m.add_mdcashbondquotes()->set_quotetype(3);
       }),
       As<MDQuote>([](const MDQuote& m) {
         EXPECT_EQ(m.maxpx(), 7);
         ASSERT_EQ(m.mdcashbondquotes_size(), 3);
         for (int i = 0; i < 3; ++i) EXPECT_EQ(m.mdcashbondquotes(i).quotetype(), i + 1);
       })},
      {"MDHKGreyMarket merge appends market entries",
       Builder<MDHKGreyMarket>([](MDHKGreyMarket& m) {
         // ApplSeqNum 4 comes only from the first record. The second record's entry lands at index
         // 1, after the first record's entry.
         m.set_applseqnum(4);
         m.add_marketentries()->set_channeltype(1);
       }),
       Builder<MDHKGreyMarket>(
           [](MDHKGreyMarket& m) { m.add_marketentries()->set_channeltype(2); }),
       As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         EXPECT_EQ(m.applseqnum(), 4);
         ASSERT_EQ(m.marketentries_size(), 2);
         EXPECT_EQ(m.marketentries(1).channeltype(), 2);
       })},
      {"MDUSAOrder merge leaves OrderQty and Attribution", Builder<MDUSAOrder>([](MDUSAOrder& m) {
         // 2.5 is exactly representable as a double, so EXPECT_EQ can compare it exactly after the
         // merge.
         m.set_orderqty(2.5);
         m.set_attribution("a");
       }),
       Builder<MDUSAOrder>([](MDUSAOrder& m) { m.set_ordertype(1); }),
       As<MDUSAOrder>([](const MDUSAOrder& m) {
         EXPECT_EQ(m.orderqty(), 2.5);
         EXPECT_EQ(m.attribution(), "a");
         EXPECT_EQ(m.ordertype(), 1);
       })},
      {"MDUSAQuote merge leaves AskPrice",
       Builder<MDUSAQuote>([](MDUSAQuote& m) { m.set_askprice(5); }),
       Builder<MDUSAQuote>([](MDUSAQuote& m) { m.set_bidprice(1); }),
       As<MDUSAQuote>([](const MDUSAQuote& m) {
         // AskPrice 5 from the first record stays while BidPrice 1 from the second is added.
         EXPECT_EQ(m.askprice(), 5);
         EXPECT_EQ(m.bidprice(), 1);
       })},
      {"MDUSATransaction merge leaves TradePrice and TradeNum",
       Builder<MDUSATransaction>([](MDUSATransaction& m) {
         // The second record sets only TradeQty, so TradePrice 5 and TradeNum "N" remain.
         m.set_tradeprice(5);
         m.set_tradenum("N");
       }),
       Builder<MDUSATransaction>([](MDUSATransaction& m) { m.set_tradeqty(1); }),
       As<MDUSATransaction>([](const MDUSATransaction& m) {
         EXPECT_EQ(m.tradeprice(), 5);
         EXPECT_EQ(m.tradenum(), "N");
         EXPECT_EQ(m.tradeqty(), 1);
       })},
  };
  // Every merge case goes through CheckRecordMerge.
  for (const auto& c : merge_cases) CheckRecordMerge(c);

  // Each case puts kBadUtf8 into a single text field and pairs it with that field's fully
  // qualified name. For the nested entry, the name is the one under MDCashBondQuote, the type that
  // owns QuoteID, not MDQuote.
  const RecordUtf8Case utf8_cases[] = {
      {"MDWarrant TradingHaltReason",
       Builder<MDWarrant>([](MDWarrant& m) { m.set_tradinghaltreason(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDWarrant.TradingHaltReason"},
      {"MDTransaction BondName",
       Builder<MDTransaction>([](MDTransaction& m) { m.set_bondname(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDTransaction.BondName"},
      {"MDOrder InvestorName", Builder<MDOrder>([](MDOrder& m) { m.set_investorname(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDOrder.InvestorName"},
      {"MDSimpleTick TradingPhaseCode",
       Builder<MDSimpleTick>([](MDSimpleTick& m) { m.set_tradingphasecode(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDSimpleTick.TradingPhaseCode"},
      {"MDQuote VolatilitySurface",
       Builder<MDQuote>([](MDQuote& m) { m.set_volatilitysurface(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDQuote.VolatilitySurface"},
      {"MDQuote entry QuoteID",
       Builder<MDQuote>([](MDQuote& m) { m.add_mdcashbondquotes()->set_quoteid(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDCashBondQuote.QuoteID"},
      {"MDFxBestQuote LiquidProviders",
       Builder<MDFxBestQuote>([](MDFxBestQuote& m) { m.add_liquidproviders(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDFxBestQuote.LiquidProviders"},
      {"MDHKGreyMarket TAZQSecurityID",
       Builder<MDHKGreyMarket>([](MDHKGreyMarket& m) { m.set_tazqsecurityid(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDHKGreyMarket.TAZQSecurityID"},
      {"MDUSAOrder Attribution",
       Builder<MDUSAOrder>([](MDUSAOrder& m) { m.set_attribution(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDUSAOrder.Attribution"},
      {"MDUSAQuote TAZQSecurityID",
       Builder<MDUSAQuote>([](MDUSAQuote& m) { m.set_tazqsecurityid(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDUSAQuote.TAZQSecurityID"},
      {"MDUSATransaction SaleConditionLV3",
       Builder<MDUSATransaction>([](MDUSATransaction& m) { m.set_saleconditionlv3(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDUSATransaction.SaleConditionLV3"},
  };
  // Every UTF-8 case goes through CheckRecordUtf8.
  for (const auto& c : utf8_cases) CheckRecordUtf8(c);
}

}  // namespace
