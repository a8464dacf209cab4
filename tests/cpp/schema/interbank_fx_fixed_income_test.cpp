// Wire behaviour of the interbank FX snapshot, quote and CNY middle-price
// records and of the CNEX, QB, FI quote and ChinaBond records: the exact bytes
// of chosen records, and how parsing treats repeated, merged, undeclared and
// malformed fields and text that is not valid UTF-8.

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "MDCfetsFxCnyMiddlePrice.pb.h"
#include "MDCfetsFxQuote.pb.h"
#include "MDCfetsFxSnapshot.pb.h"
#include "MDChinaBondBenchmark.pb.h"
#include "MDCnexDeal.pb.h"
#include "MDCnexQuote.pb.h"
#include "MDFIQuote.pb.h"
#include "MDQBQuote.pb.h"
#include "MDQBTransaction.pb.h"
#include "schema/schema_test_support.h"

namespace {

namespace model = com::tazq::wyq::nembrix::model;
using google::protobuf::Message;
using wyq_schema_test::CheckDecode;
using wyq_schema_test::CheckEncode;
using wyq_schema_test::CheckUtf8Parse;
using wyq_schema_test::Decode;
using wyq_schema_test::DecodeCase;
using wyq_schema_test::EncodeCase;
using wyq_schema_test::FromHex;
using wyq_schema_test::kNaN;
using wyq_schema_test::Make;
using wyq_schema_test::MessagePtr;
using wyq_schema_test::ProtobufLogCapture;
using wyq_schema_test::ReadBack;
using wyq_schema_test::SetFieldCount;
using wyq_schema_test::ToHex;
using wyq_schema_test::Utf8ParseCase;

// Describes one input that must fail to parse. prototype points at a default instance that is used
// only to make an empty message of the right type. hex is the input, in the same spaced upper-case
// form as the other cases.
struct MalformedCase {
  const char* name;
  const Message* prototype;
  const char* hex;
};

TEST(InterbankFxFixedIncomeSchema, WireFormOfRecordsAndPayloads) {
  // Expected bytes are upper-case hex. A key is (field << 3) | wire type as a varint, so fields 1
  // to 15 take one key byte and field 16 onward take two. For example, field 16 as text is 16 << 3
  // | 2 = 130, written 82 01.
  const std::vector<EncodeCase> encode_cases = {
      {"record with nothing set writes no bytes",
       [] { return Make<model::MDQBQuote>([](auto&) {}); }, ""},
      {"empty spot snapshot payload is its key and length zero",
       [] { return Make<model::MDCfetsFxSnapshot>([](auto& s) { s.mutable_spotfxsnapshot(); }); },
       "4A 00"},
      {"snapshot payloads in field order, then scale and two-byte time key",
       [] {
         // These are set in reverse but written by field number. Spot 9 (4A) comes first, then
         // swap 12 (62), then scale 15 as a varint (78 02), then TransactTime 16 (82 01). Empty
         // payloads are still written, as a key followed by length 00.
         return Make<model::MDCfetsFxSnapshot>([](auto& s) {
           s.set_transacttime("T");
           s.set_datamultiplepowerof10(2);
           s.mutable_swapfxsnapshot();
           s.mutable_spotfxsnapshot();
         });
       },
       "4A 00 62 00 78 02 82 01 01 54"},
      {"shared rate payload carries the leg sign as field 21",
       [] {
         // 80 01 is 128 = 16 << 3, CloseRate as a varint. AA 01 is 170 = (21 << 3) | 2, LegSign
         // carrying the one byte S.
         return Make<model::SwpSptNdfFowFxSnapshot>([](auto& p) {
           p.set_legsign("S");
           p.set_closerate(1);
         });
       },
       "80 01 01 AA 01 01 53"},
      {"option and spot closing-price snapshot payloads",
       [] {
         // The option payload is field 13 (6A), and it comes before the spot closing-price payload
         // at 14 (72) even though it is set second. Inside the option payload, PremiumType 1 is
         // field 7 (38) and OptionType is field 8 (42). Inside the closing-price payload, ClosePx
         // 2 is field 1 (08) and UpdateTime is field 3 (1A).
         return Make<model::MDCfetsFxSnapshot>([](auto& s) {
           auto* close = s.mutable_spotclosepricefxsnapshot();
           close->set_updatetime("U");
           close->set_closepx(2);
           auto* option = s.mutable_optionfxsnapshot();
           option->set_optiontype("C");
           option->set_premiumtype(1);
         });
       },
       "6A 05 38 01 42 01 43 72 05 08 02 1A 01 55"},
      {"provider in slot 3 alone is field 9",
       [] {
         // 4A is (9 << 3) | 2. The other provider slots stay empty, so they write nothing.
         return Make<model::SwpSptNdfFowFxQuote>(
             [](auto& q) { q.set_rateliquidproviderbuy3("P"); });
       },
       "4A 01 50"},
      {"quote fields 16 and 17 take two-byte keys",
       [] {
         // BestRateBuy is field 5 (28 05). The fifth sell provider is field 16 (82 01) and LegSign
         // is field 17 (8A 01, 138 = (17 << 3) | 2).
         return Make<model::SwpSptNdfFowFxQuote>([](auto& q) {
           q.set_legsign("L");
           q.set_rateliquidprovidersell5("Q");
           q.set_bestratebuy(5);
         });
       },
       "28 05 82 01 01 51 8A 01 01 4C"},
      {"quote record: payloads 9 to 13, then scale 14 and time 15",
       [] {
         // Spot is field 9 (4A) and option is field 13 (6A). Scale 4 is field 14 (70 04) and
         // TransactTime is field 15 (7A); both still have one-byte keys.
         return Make<model::MDCfetsFxQuote>([](auto& q) {
           q.set_transacttime("T");
           q.set_datamultiplepowerof10(4);
           q.mutable_optionfxquote();
           q.mutable_spotfxquote();
         });
       },
       "4A 00 6A 00 70 04 7A 01 54"},
      {"middle prices beyond 32 bits and negative",
       [] {
         // MiddlePrice 2^40 is field 9: five 80 bytes followed by 20 place 0x20 at bit 35, and
         // 0x20 << 35 = 2^40. LowerLimitPrice -5 is field 11, sign-extended to ten bytes starting
         // with FB. Scale 4 is field 12.
         return Make<model::MDCfetsFxCnyMiddlePrice>([](auto& p) {
           p.set_datamultiplepowerof10(4);
           p.set_lowerlimitprice(-5);
           p.set_middleprice(int64_t{1} << 40);
         });
       },
       "48 80 80 80 80 80 20 58 FB FF FF FF FF FF FF FF FF 01 60 04"},
      {"CNEX deal wide, negative and last fields",
       [] {
         // IssueDataTime is field 8, using the same six bytes for 2^40 as above. DealType -1 is
         // field 10, written as nine FF bytes and a closing 01. Yield -5 is field 13, and the
         // scale is field 26 (D0 01 = 208 = 26 << 3).
         return Make<model::MDCnexDeal>([](auto& d) {
           d.set_datamultiplepowerof10(3);
           d.set_yield(-5);
           d.set_dealtype(-1);
           d.set_issuedatatime(int64_t{1} << 40);
         });
       },
       "40 80 80 80 80 80 20 50 FF FF FF FF FF FF FF FF FF 01 68 FB FF FF FF FF FF FF FF FF 01 "
       "D0 01 03"},
      {"CNEX quote with both payloads empty and category 0",
       [] {
         // BondQuote is field 8 (42) and CnyRepoQuote is field 9 (4A). QuoteCategory at 0 adds no
         // bytes.
         return Make<model::MDCnexQuote>([](auto& q) {
           q.mutable_cnyrepoquote();
           q.mutable_bondquote();
         });
       },
       "42 00 4A 00"},
      {"repo quote volume and deal type are text",
       [] {
         // Volume is field 15 carrying the text 1.5 (31 2E 35). DealType is field 26 as text (D2
         // 01), not a number as in the deal record.
         return Make<model::MDCnyRepoQuote>([](auto& q) {
           q.set_dealtype("D");
           q.set_volume("1.5");
         });
       },
       "7A 03 31 2E 35 D2 01 01 44"},
      {"QB quote: scale is field 33, offer settlement type field 39",
       [] {
         // SecurityType 10 is field 7 (38 0A). The scale is field 33 (88 02, 264 = 33 << 3), and
         // OfrSettlType is field 39 (BA 02, 314 = (39 << 3) | 2).
         return Make<model::MDQBQuote>([](auto& q) {
           q.set_ofrsettltype("X");
           q.set_datamultiplepowerof10(2);
           q.set_securitytype(static_cast<com::tazq::wyq::model::ESecurityType>(10));
         });
       },
       "38 0A 88 02 02 BA 02 01 58"},
      {"QB transaction time is an integer, settlement type text",
       [] {
         // SSDetect is field 26 (D0 01). TransactTime is field 28 as a varint, and its value takes
         // four bytes, E5 AD D3 09. SettlType is field 30 as text (F2 01).
         return Make<model::MDQBTransaction>([](auto& t) {
           t.set_settltype("T");
           t.set_transacttime(20240101);
           t.set_ssdetect(1);
         });
       },
       "D0 01 01 E0 01 E5 AD D3 09 F2 01 01 54"},
      {"FI quote: scale 46, then every entry, empty ones included",
       [] {
         // BrokerDataType is field 10 (50 01) and the scale is field 46 (F0 02). Entries are field
         // 47 (FA 02), each written in list order. The empty first entry is written with length
         // 00. The second has length 03 and holds Quoter at field 5 (2A 01 51).
         return Make<model::MDFIQuote>([](auto& q) {
           q.add_quotes();
           q.add_quotes()->set_quoter("Q");
           q.set_datamultiplepowerof10(3);
           q.set_brokerdatatype(1);
         });
       },
       "50 01 F0 02 03 FA 02 00 FA 02 03 2A 01 51"},
      {"FI quote sides take two-byte keys",
       [] {
         // BuyQuoteID is field 20 (A2 01 = 162 = (20 << 3) | 2) and SellYieldType is field 45 (E8
         // 02 = 360).
         return Make<model::MDFIQuote>([](auto& q) {
           q.set_sellyieldtype(1);
           q.set_buyquoteid("B");
         });
       },
       "A2 01 01 42 E8 02 01"},
      {"ChinaBond record: kind and both payloads empty",
       [] {
         // BenchmarkType is field 10, the valuation payload is field 11 (5A) and the yield-curve
         // payload is field 12 (62). Each empty payload is still written with length 00.
         return Make<model::MDChinaBondBenchmark>([](auto& b) {
           b.mutable_mdchinabondyieldcurves();
           b.mutable_mdchinabondvaluation();
           b.set_benchmarktype(1);
         });
       },
       "50 01 5A 00 62 00"},
      {"ChinaBond header: type 2, source 3, scale 6",
       [] {
         // SecurityType is field 2 (10), SecurityIDSource is field 3 (18) and the scale is field 6
         // (30).
         return Make<model::MDChinaBondBenchmark>([](auto& b) {
           b.set_datamultiplepowerof10(4);
           b.set_securityidsource(static_cast<com::tazq::wyq::model::ESecurityIDSource>(1));
           b.set_securitytype(static_cast<com::tazq::wyq::model::ESecurityType>(2));
         });
       },
       "10 02 18 01 30 04"},
      {"yield curve: NaN written, zero not",
       [] {
         // A double set to 0.0 is left out, so CurvePreYield writes nothing, while NaN is written.
         // 89 01 is 137 = (17 << 3) | 1, followed by eight little-endian bytes ending F8 7F.
         // CurveType 1 is field 13 (68).
         return Make<model::MDChinaBondYieldCurve>([](auto& c) {
           c.set_curvepreyield(0.0);
           c.set_curveyield(kNaN);
           c.set_curvetype(1);
         });
       },
       "68 01 89 01 00 00 00 00 00 00 F8 7F"},
      {"valuation fields 29 to 31",
       [] {
         // ValuationYield 1.0 is field 29 as a fixed 64-bit value (E9 01, with bytes ending F0
         // 3F). Recommendation is field 30 (F0 01) and InstrumentShortName is field 31 (FA 01).
         return Make<model::MDChinaBondValuation>([](auto& v) {
           v.set_instrumentshortname("N");
           v.set_recommendation(2);
           v.set_valuationyield(1.0);
         });
       },
       "E9 01 00 00 00 00 00 00 F0 3F F0 01 02 FA 01 01 4E"},
  };
  for (const auto& c : encode_cases) CheckEncode(c, ReadBack::kWritesSameBytes);

  // Each case pairs a record type, input hex and a checker. A payload that arrives twice is merged
  // field by field rather than replaced. An undeclared field number, or a declared one with the
  // wrong wire type, is skipped without failing the parse.
  const std::vector<DecodeCase> decode_cases = {
      Decode<model::MDCfetsFxSnapshot>("empty spot payload stays present", "4A 00",
                                       [](const model::MDCfetsFxSnapshot& s) {
                                         // Even with no fields inside, the key and zero length
                                         // mark the spot payload present, and it serializes back
                                         // to the same two bytes.
                                         EXPECT_TRUE(s.has_spotfxsnapshot());
                                         EXPECT_FALSE(s.has_forwardfxsnapshot());
                                         EXPECT_EQ(ToHex(s.SerializeAsString()), "4A 00");
                                       }),
      Decode<model::MDCfetsFxSnapshot>("second spot payload merges into the first",
                                       "4A 05 0A 01 41 40 03 4A 02 40 07",
                                       [](const model::MDCfetsFxSnapshot& s) {
                                         // The first payload sets ValueDate A (0A 01 41) and
                                         // LastRateBuy 3 (40 03). The second holds only
                                         // LastRateBuy 7, so ValueDate survives and 7 replaces 3.
                                         EXPECT_EQ(s.spotfxsnapshot().valuedate(), "A");
                                         EXPECT_EQ(s.spotfxsnapshot().lastratebuy(), 7);
                                       }),
      Decode<model::MDCfetsFxSnapshot>("field 17 of the record and 22 of a payload are skipped",
                                       "4A 05 B0 01 01 10 02 88 01 05 10 03",
                                       [](const model::MDCfetsFxSnapshot& s) {
                                         // Inside the payload, B0 01 is 176 = 22 << 3 and is
                                         // skipped before NetBasisChange 2 (10 02). In the record,
                                         // 88 01 is 17 << 3 and is skipped before MDDate 3. The
                                         // record's count of 2 is MDDate plus the payload.
                                         EXPECT_EQ(s.mddate(), 3);
                                         EXPECT_EQ(s.spotfxsnapshot().netbasischange(), 2);
                                         EXPECT_EQ(SetFieldCount(s), 2u);
                                         EXPECT_EQ(SetFieldCount(s.spotfxsnapshot()), 1u);
                                       }),
      Decode<model::MDCfetsFxQuote>("all five quote payloads kept whatever the kind",
                                    "4A 00 52 00 5A 00 62 00 6A 00",
                                    [](const model::MDCfetsFxQuote& q) {
                                      // ForexQuoteType stays 0, yet payloads 9 to 13 are all kept;
                                      // the kind does not select which payload is read.
                                      EXPECT_EQ(q.forexquotetype(), 0);
                                      EXPECT_TRUE(q.has_spotfxquote());
                                      EXPECT_TRUE(q.has_forwardfxquote());
                                      EXPECT_TRUE(q.has_nondeliverableforwardsfxquote());
                                      EXPECT_TRUE(q.has_swapfxquote());
                                      EXPECT_TRUE(q.has_optionfxquote());
                                    }),
      Decode<model::MDCfetsFxQuote>("field 16 of the record and 18 of a payload are skipped",
                                    "80 01 01 4A 03 90 01 01",
                                    [](const model::MDCfetsFxQuote& q) {
                                      // 80 01 is record field 16 and 90 01 is payload field 18,
                                      // both undeclared. The count of 1 is the spot payload alone,
                                      // which is present but empty.
                                      EXPECT_EQ(SetFieldCount(q), 1u);
                                      EXPECT_EQ(SetFieldCount(q.spotfxquote()), 0u);
                                    }),
      Decode<model::MDCfetsFxCnyMiddlePrice>("field 13 of the middle price is skipped",
                                             "68 01 60 02",
                                             [](const model::MDCfetsFxCnyMiddlePrice& p) {
                                               // 68 01 is field 13, one past the scale at 12.
                                               EXPECT_EQ(p.datamultiplepowerof10(), 2);
                                               EXPECT_EQ(SetFieldCount(p), 1u);
                                             }),
      Decode<model::MDCnexDeal>("field 27 of a deal is skipped", "D8 01 01 AA 01 01 41",
                                [](const model::MDCnexDeal& d) {
                                  // D8 01 is 216 = 27 << 3, one past the scale at 26. AA 01 41
                                  // sets Text, field 21.
                                  EXPECT_EQ(d.text(), "A");
                                  EXPECT_EQ(SetFieldCount(d), 1u);
                                }),
      Decode<model::MDCnexQuote>("empty bond quote stays present", "42 00",
                                 [](const model::MDCnexQuote& q) {
                                   EXPECT_TRUE(q.has_bondquote());
                                   EXPECT_FALSE(q.has_cnyrepoquote());
                                 }),
      Decode<model::MDCnexQuote>("second bond quote merges into the first",
                                 "42 05 1A 01 41 20 01 42 02 20 02",
                                 [](const model::MDCnexQuote& q) {
                                   // QuoteID A (1A 01 41) from the first block survives, and
                                   // QuoteType 1 (20 01) is replaced by 2 from the second.
                                   EXPECT_EQ(q.bondquote().quoteid(), "A");
                                   EXPECT_EQ(q.bondquote().quotetype(), 2);
                                 }),
      Decode<model::MDCnexQuote>("fields 11, 21 and 27 are skipped",
                                 "58 01 42 03 A8 01 01 4A 03 D8 01 01 38 04",
                                 [](const model::MDCnexQuote& q) {
                                   // Record field 11 (58), bond-quote field 21 (A8 01) and
                                   // repo-quote field 27 (D8 01) are skipped. QuoteCategory 4 is
                                   // field 7. The count of 3 is the category plus both payloads,
                                   // each present but empty.
                                   EXPECT_EQ(q.quotecategory(), 4);
                                   EXPECT_EQ(SetFieldCount(q), 3u);
                                   EXPECT_EQ(SetFieldCount(q.bondquote()), 0u);
                                   EXPECT_EQ(SetFieldCount(q.cnyrepoquote()), 0u);
                                 }),
      Decode<model::MDQBQuote>("field 40 of any wire type is skipped, neighbours read",
                               "10 05 C0 02 01 C1 02 00 00 00 00 00 00 00 00 C2 02 01 41 18 06",
                               [](const model::MDQBQuote& q) {
                                 // Field 40 arrives three ways: as a varint (C0 02), as a fixed
                                 // 64-bit value (C1 02 and eight bytes) and as text (C2 02). Each
                                 // is skipped by its own wire type, so MDDate (field 2) and MDTime
                                 // (field 3) on either side still parse.
                                 EXPECT_EQ(q.mddate(), 5);
                                 EXPECT_EQ(q.mdtime(), 6);
                                 EXPECT_EQ(SetFieldCount(q), 2u);
                               }),
      Decode<model::MDQBQuote>("enum numbers not declared are kept", "30 E7 07 38 E8 07",
                               [](const model::MDQBQuote& q) {
                                 // E7 07 is 103 + 7*128 = 999 and E8 07 is 1000. Both are held as
                                 // they are and written back unchanged.
                                 EXPECT_EQ(q.securityidsource(), 999);
                                 EXPECT_EQ(q.securitytype(), 1000);
                                 EXPECT_EQ(ToHex(q.SerializeAsString()), "30 E7 07 38 E8 07");
                               }),
      Decode<model::MDQBTransaction>(
          "text transaction time and numeric settlement type are skipped",
          "E2 01 01 58 F0 01 05 62 01 54",
          [](const model::MDQBTransaction& t) {
            // E2 01 is field 28 sent as text and F0 01 is field 30 sent as a varint, the reverse
            // of their declared wire types, so both are skipped. 62 01 54 sets TradeID, field 12.
            EXPECT_EQ(t.transacttime(), 0);
            EXPECT_EQ(t.settltype(), "");
            EXPECT_EQ(t.tradeid(), "T");
            EXPECT_EQ(SetFieldCount(t), 1u);
          }),
      Decode<model::MDFIQuote>("entries apart are kept in arrival order",
                               "FA 02 03 1A 01 61 50 07 FA 02 03 1A 01 62",
                               [](const model::MDFIQuote& q) {
                                 // A BrokerDataType value between the two field-47 entries does
                                 // not split the list; both entries are appended in the order they
                                 // arrive.
                                 ASSERT_EQ(q.quotes_size(), 2);
                                 EXPECT_EQ(q.quotes(0).quoteid(), "a");
                                 EXPECT_EQ(q.quotes(1).quoteid(), "b");
                                 EXPECT_EQ(q.brokerdatatype(), 7);
                               }),
      Decode<model::MDFIQuote>("field 47 as a varint adds no entry", "F8 02 01",
                               [](const model::MDFIQuote& q) { EXPECT_EQ(q.quotes_size(), 0); }),
      Decode<model::MDFIQuote>("fields 12, 48 and entry field 10 are skipped",
                               "60 01 80 03 01 FA 02 02 50 01",
                               [](const model::MDFIQuote& q) {
                                 // Just before this case, F8 02 sends field 47 as a varint, the
                                 // wrong wire type for entries, so no entry is added. Here 60 01
                                 // (field 12) and 80 03 (field 48) are skipped, and so is 50 01
                                 // inside the entry. The entry still counts, holding no set field.
                                 ASSERT_EQ(q.quotes_size(), 1);
                                 EXPECT_EQ(SetFieldCount(q.quotes(0)), 0u);
                                 EXPECT_EQ(SetFieldCount(q), 1u);
                               }),
      Decode<model::MDChinaBondBenchmark>("unused numbers of record and payloads are skipped",
                                          "38 01 40 01 48 01 5A 02 18 01 62 06 80 01 01 98 01 01",
                                          [](const model::MDChinaBondBenchmark& b) {
                                            // Record fields 7, 8 and 9 (38, 40, 48), valuation
                                            // field 3 (18) and yield-curve fields 16 and 19 (80
                                            // 01, 98 01) are all skipped. Both payloads stay
                                            // present but empty.
                                            EXPECT_TRUE(b.has_mdchinabondvaluation());
                                            EXPECT_TRUE(b.has_mdchinabondyieldcurves());
                                            EXPECT_EQ(SetFieldCount(b), 2u);
                                            EXPECT_EQ(SetFieldCount(b.mdchinabondvaluation()), 0u);
                                            EXPECT_EQ(SetFieldCount(b.mdchinabondyieldcurves()),
                                                      0u);
                                          }),
      Decode<model::MDChinaBondBenchmark>(
          "second valuation merges into the first", "5A 03 5A 01 41 5A 03 0A 01 42",
          [](const model::MDChinaBondBenchmark& b) {
            // MDMKT A is valuation field 11 (5A 01 41) and CalculateTime B is field 1 (0A 01 42);
            // the second block adds to the first.
            EXPECT_EQ(b.mdchinabondvaluation().mdmkt(), "A");
            EXPECT_EQ(b.mdchinabondvaluation().calculatetime(), "B");
          }),
  };
  for (const auto& c : decode_cases) CheckDecode(c);

  // Merging appends copies of the source's entries after the target's and
  // never clears a value with 0 or ""; a payload set in the source is created.
  {
    model::MDFIQuote target;
    for (const char* id : {"t1", "t2", "t3"}) target.add_quotes()->set_quoteid(id);
    target.set_buyquoter("B");
    target.set_brokerdatatype(4);
    model::MDFIQuote source;
    for (const char* id : {"s1", "s2"}) source.add_quotes()->set_quoteid(id);
    // A source scalar at 0 counts as unset, so the target keeps BrokerDataType 4.
    source.set_brokerdatatype(0);
    source.set_sellquoter("S");
    target.MergeFrom(source);
    ASSERT_EQ(target.quotes_size(), 5);
    const char* want[] = {"t1", "t2", "t3", "s1", "s2"};
    // Source entries follow the target's: t1, t2, t3, then s1, s2.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(target.quotes(i).quoteid(), want[i]);
    EXPECT_EQ(target.buyquoter(), "B");
    EXPECT_EQ(target.sellquoter(), "S");
    EXPECT_EQ(target.brokerdatatype(), 4);

    // Merging into an empty quote creates the repo payload because the source has it; the bond
    // payload, unset in the source, stays absent.
    model::MDCnexQuote quote;
    model::MDCnexQuote with_repo;
    with_repo.mutable_cnyrepoquote()->set_fixedrate("2.5");
    quote.MergeFrom(with_repo);
    EXPECT_TRUE(quote.has_cnyrepoquote());
    EXPECT_FALSE(quote.has_bondquote());
    EXPECT_EQ(quote.cnyrepoquote().fixedrate(), "2.5");
  }

  // Input that cannot be read to its end fails the parse.
  const std::vector<MalformedCase> malformed_cases = {
      {"tag 0 inside the record", &model::MDCnexDeal::default_instance(), "10 01 00 18 02"},
      {"end-group tag inside the record", &model::MDCnexDeal::default_instance(), "10 01 0C 18 02"},
      {"tag 0 inside a payload", &model::MDCnexQuote::default_instance(), "42 02 00 00"},
      {"value cut short", &model::MDQBTransaction::default_instance(), "10"},
      {"payload longer than the input", &model::MDCfetsFxSnapshot::default_instance(),
       "4A 05 10 01"},
  };
  // Each input has one broken element. It may be a key of 0, which names field 0, or a lone
  // end-group key (0C is field 1, wire type 4). It may also be a key of 0 inside the payload, a
  // key with no value, or a length of 5 with only two bytes left.
  for (const auto& c : malformed_cases) {
    SCOPED_TRACE(c.name);
    // Each parse goes into a fresh empty message of the prototype's type, made by New(); the
    // default instance itself is never parsed into.
    const MessagePtr m(c.prototype->New());
    EXPECT_FALSE(m->ParseFromString(FromHex(c.hex)));
  }

  // Text that is not valid UTF-8 fails the parse of the whole record; the
  // error names the field after the message type that declares it.
  const std::vector<Utf8ParseCase> utf8_cases = {
      {"snapshot record", &model::MDCfetsFxSnapshot::default_instance(), "0A 01 FF",
       "com.tazq.wyq.nembrix.model.MDCfetsFxSnapshot.TAZQSecurityID"},
      {"swap snapshot payload", &model::MDCfetsFxSnapshot::default_instance(), "62 04 AA 01 01 FF",
       "com.tazq.wyq.nembrix.model.SwpSptNdfFowFxSnapshot.LegSign"},
      {"spot closing-price payload", &model::MDCfetsFxSnapshot::default_instance(),
       "72 03 1A 01 FF", "com.tazq.wyq.nembrix.model.SpotClosePriceFxSnapshot.UpdateTime"},
      {"quote record", &model::MDCfetsFxQuote::default_instance(), "7A 01 FF",
       "com.tazq.wyq.nembrix.model.MDCfetsFxQuote.TransactTime"},
      {"forward quote payload", &model::MDCfetsFxQuote::default_instance(), "52 03 3A 01 FF",
       "com.tazq.wyq.nembrix.model.SwpSptNdfFowFxQuote.RateLiquidProviderBuy1"},
      {"option quote payload", &model::MDCfetsFxQuote::default_instance(), "6A 03 5A 01 FF",
       "com.tazq.wyq.nembrix.model.OptionFxQuote.MakerInstitutionSell"},
      {"middle price", &model::MDCfetsFxCnyMiddlePrice::default_instance(), "42 01 FF",
       "com.tazq.wyq.nembrix.model.MDCfetsFxCnyMiddlePrice.TransactTime"},
      {"CNEX deal", &model::MDCnexDeal::default_instance(), "AA 01 01 FF",
       "com.tazq.wyq.nembrix.model.MDCnexDeal.Text"},
      {"CNEX bond quote", &model::MDCnexQuote::default_instance(), "42 04 A2 01 01 FF",
       "com.tazq.wyq.nembrix.model.MDBondQuote.Tenor"},
      {"CNEX repo quote", &model::MDCnexQuote::default_instance(), "4A 03 7A 01 FF",
       "com.tazq.wyq.nembrix.model.MDCnyRepoQuote.Volume"},
      {"QB quote last field", &model::MDQBQuote::default_instance(), "BA 02 01 FF",
       "com.tazq.wyq.nembrix.model.MDQBQuote.OfrSettlType"},
      {"QB transaction", &model::MDQBTransaction::default_instance(), "10 01 DA 01 01 FF",
       "com.tazq.wyq.nembrix.model.MDQBTransaction.TradeReqID"},
      {"FI quote", &model::MDFIQuote::default_instance(), "C2 02 01 FF",
       "com.tazq.wyq.nembrix.model.MDFIQuote.SellQuoteComment"},
      {"FI quote entry", &model::MDFIQuote::default_instance(), "FA 02 03 2A 01 FF",
       "com.tazq.wyq.nembrix.model.ADFIQuote.Quoter"},
      {"ChinaBond valuation", &model::MDChinaBondBenchmark::default_instance(), "5A 03 0A 01 FF",
       "com.tazq.wyq.nembrix.model.MDChinaBondValuation.CalculateTime"},
      {"ChinaBond yield curve", &model::MDChinaBondBenchmark::default_instance(),
       "62 04 A2 01 01 FF", "com.tazq.wyq.nembrix.model.MDChinaBondYieldCurve.CurveName"},
  };
  // Each case puts FF, a byte that never occurs in UTF-8, in one text field of the record or of a
  // payload or entry. The name given is that of the declaring type, so FI quote entries report
  // ADFIQuote and CNEX bond quotes report MDBondQuote.
  for (const auto& c : utf8_cases) CheckUtf8Parse(c);

  // Serializing such text reports the same name and writes the bytes anyway.
  {
    // The capture collects protobuf's log output for this block so that the reported field name
    // can be checked.
    ProtobufLogCapture log;
    model::MDQBQuote quote;
    quote.set_ofrsettltype("\xFF");
    EXPECT_EQ(ToHex(quote.SerializeAsString()), "BA 02 01 FF");
    EXPECT_TRUE(log.NamesField("com.tazq.wyq.nembrix.model.MDQBQuote.OfrSettlType"));
  }
}

}  // namespace
