// Wire behaviour of the interbank rate, money-market and FX market records:
// the exact bytes of chosen records, and how parsing treats repeated, merged,
// undeclared and malformed fields and text that is not valid UTF-8.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MDCfetsBenchmark.pb.h"
#include "MDCfetsCurrencyDeal.pb.h"
#include "MDCfetsCurrencySnapshot.pb.h"
#include "MDCfetsForex.pb.h"
#include "MDCfetsRateDeal.pb.h"
#include "MDCfetsRateSnapshot.pb.h"
#include "schema/schema_test_support.h"

namespace {

namespace model = com::tazq::wyq::nembrix::model;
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

// Runs every check in one test body: byte-exact encodings, decodes of hand-written hex, a
// MergeFrom/CopyFrom round, rejection of invalid UTF-8 and the log left when such text is
// serialized. Each key byte is the field number times eight plus the wire type, so 0A is field 1
// length-delimited and 11 is field 2 fixed64.
TEST(InterbankRateFxSchema, WireFormOfRecordsAndPayloads) {
  // Each entry holds a name, a builder lambda and the expected bytes as spaced hex. An empty
  // string means the record serializes to nothing, because zero numbers, empty text and unset
  // sub-records are left out.
  const std::vector<EncodeCase> encode_cases = {
      {"record with nothing set writes no bytes",
       [] { return Make<model::MDCfetsBenchmark>([](auto&) {}); }, ""},
      {"benchmark fields in number order, empty payloads still written",
       [] {
         // The setters run in any order, but the bytes come out by field number. 0A is field 1
         // (the id "A"), A0 01 = 160 is field 20 with 5, 98 06 = 792 is field 99, A2 06 = 802 is
         // field 100 and D2 06 = 850 is field 106.
         return Make<model::MDCfetsBenchmark>([](model::MDCfetsBenchmark& r) {
           // mutable_bondindex alone marks the sub-record present, so it is written as its key
           // followed by length 00 even though it holds no values.
           r.mutable_bondindex();
           // add_yieldcurves appends one empty entry, which is written the same way as an empty
           // sub-record.
           r.add_yieldcurves();
           r.set_benchmarktype(1);
           r.set_messagenumber(5);
           r.set_tazqsecurityid("A");
         });
       },
       "0A 01 41 A0 01 05 98 06 01 A2 06 00 D2 06 00"},
      {"empty SHIBOR payload is its key and length zero",
       [] { return Make<model::MDCfetsBenchmark>([](auto& r) { r.mutable_shibordata(); }); },
       "AA 06 00"},
      {"empty curve entry is still written",
       [] { return Make<model::YieldCurve>([](auto& c) { c.add_curves(); }); }, "A2 06 00"},
      {"bond index with only its last value",
       [] { return Make<model::BondIndex>([](auto& b) { b.set_lastpx(1.0); }); },
       "11 00 00 00 00 00 00 F0 3F"},
      {"double zero is not written",
       [] { return Make<model::LoanPrimeRate>([](auto& l) { l.set_lpr(0.0); }); }, ""},
      {"NaN double is written",
       [] { return Make<model::BondValuation>([](auto& b) { b.set_dirtyprice(kNaN); }); },
       "31 00 00 00 00 00 00 F8 7F"},
      {"negative term limit takes ten bytes",
       [] { return Make<model::FixRepoRate>([](auto& f) { f.set_termfloorlimit(-1); }); },
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"rate deal keys of fields 16 and 21 take two bytes",
       [] {
         // From field 16 up the key exceeds 127 and needs a second varint byte: 16 × 8 + 0 = 128
         // gives 80 01, and 21 × 8 + 0 = 168 gives A8 01.
         return Make<model::MDCfetsRateDeal>([](auto& d) {
           d.set_ratedealtype(2);
           d.set_messagenumber(1);
         });
       },
       "80 01 01 A8 01 02"},
      {"rate snapshot: kind, empty payload, message number last",
       [] {
         // Field 16 (80 01) and field 100 (A0 06 = 800) each carry 1, and the empty rate-swap
         // payload sits between them at field 17 (8A 01 = 138, length 00).
         return Make<model::MDCfetsRateSnapshot>([](auto& s) {
           s.set_messagenumber(1);
           s.mutable_rateswapsnapshot();
           s.set_ratesnapshottype(1);
         });
       },
       "80 01 01 8A 01 00 A0 06 01"},
      {"empty standardised payload",
       [] {
         // 92 01 is 146 = 18 × 8 + 2, so the standardised payload is field 18 of the snapshot,
         // next to the rate-swap payload at 17.
         return Make<model::MDCfetsRateSnapshot>(
             [](auto& s) { s.mutable_standardisedrateswapsnapshot(); });
       },
       "92 01 00"},
      {"rate-swap payload keys from 16 up",
       [] {
         // Field 16 (81 01 = 129, fixed64) holds the low rate 1.0, field 21 (AA 01) the one-byte
         // text "B", and field 22 (B1 01 = 177) the 2.0, so output follows number order, not call
         // order.
         return Make<model::RateSwapSnapshot>([](auto& p) {
           p.set_sessionreferencerate(2.0);
           p.set_benchmarkcurvename("B");
           p.set_lowrate(1.0);
         });
       },
       "81 01 00 00 00 00 00 00 F0 3F AA 01 01 42 B1 01 00 00 00 00 00 00 00 40"},
      {"standardised payload keys from 16 up",
       [] {
         // The key 81 01 that carries the low rate in RateSwapSnapshot carries the total volume
         // here. Field 17 (89 01) holds 2.0 and field 18 (92 01) the text "D".
         return Make<model::StandardisedRateSwapSnapshot>([](auto& p) {
           p.set_settleratedate("D");
           p.set_settlerate(2.0);
           p.set_totalvolumetrade(1.0);
         });
       },
       "81 01 00 00 00 00 00 00 F0 3F 89 01 00 00 00 00 00 00 00 40 92 01 01 44"},
      {"outright repo term is field 4",
       [] { return Make<model::OutrightRepoDeal>([](auto& d) { d.set_term(7.0); }); },
       "21 00 00 00 00 00 00 1C 40"},
      {"empty underlying security entry keeps its place",
       [] {
         // The first call appends an empty entry, written as 52 00 at field 10, so an entry keeps
         // its slot with nothing set. The second entry holds field 1 = "S".
         return Make<model::OutrightRepoDeal>([](auto& d) {
           d.add_securitydetaillist();
           d.add_securitydetaillist()->set_underlyingsecurityid("S");
         });
       },
       "52 00 52 03 0A 01 53"},
      {"currency deal with kind and all three payloads",
       [] {
         // A8 01 is field 21 = 3, then B2 01, BA 01 and C2 01 are fields 22, 23 and 24. Each empty
         // payload is written with length 00, in number order whatever the order of the mutable
         // calls.
         return Make<model::MDCfetsCurrencyDeal>([](auto& d) {
           d.mutable_outrightrepodeal();
           d.mutable_interbankofferingdeal();
           d.mutable_collateralrepodeal();
           d.set_currencydealtype(3);
         });
       },
       "A8 01 03 B2 01 00 BA 01 00 C2 01 00"},
      {"currency snapshot writes its scale after the payloads",
       [] {
         // 48 01 is field 9 = 1, 52 00 and 62 00 are fields 10 and 12, and 68 04 is field 13 = 4,
         // so the scale set first is written last.
         return Make<model::MDCfetsCurrencySnapshot>([](auto& s) {
           s.set_datamultiplepowerof10(4);
           s.mutable_outrightreposnapshot();
           s.mutable_interbankofferingsnapshot();
           s.set_currencysnapshottype(1);
         });
       },
       "48 01 52 00 62 00 68 04"},
      {"collateral repo rates sit one number higher",
       [] {
         // Field 1 (08) gets the trade method 1 and field 2 (10) the pre-close rate 5, the reverse
         // of the setter order.
         return Make<model::CollateralRepoSnapshot>([](auto& s) {
           s.set_precloserate(5);
           s.set_trademethod(1);
         });
       },
       "08 01 10 05"},
      {"forex record: kind, empty entry, two-byte key of field 16",
       [] {
         // 40 03 is field 8 = 3, 4A 00 is the empty entry at field 9, and 82 01 = 130 is field 16
         // length-delimited holding "T".
         return Make<model::MDCfetsForex>([](auto& f) {
           f.set_transacttime("T");
           f.mutable_spotforex();
           f.set_forextype(3);
         });
       },
       "40 03 4A 00 82 01 01 54"},
      {"forex record enum fields: source 5, type 6",
       [] {
         // The casts pass plain ints to the enum setters. They are written as varints at field 5
         // (28 02, source 2) and field 6 (30 09, type 9).
         return Make<model::MDCfetsForex>([](auto& f) {
           f.set_securitytype(static_cast<com::tazq::wyq::model::ESecurityType>(9));
           f.set_securityidsource(static_cast<com::tazq::wyq::model::ESecurityIDSource>(2));
         });
       },
       "28 02 30 09"},
      {"swap entry keys of fields 16, 20 and 21",
       [] {
         // Fields 16 (80 01), 20 (A0 01) and 21 (AA 01) all need two-byte keys. The text "L" at
         // field 21 follows the two varints.
         return Make<model::SwapForex>([](auto& s) {
           s.set_legsign("L");
           s.set_allinside(1);
           s.set_closerate(1);
         });
       },
       "80 01 01 A0 01 01 AA 01 01 4C"},
      {"negative side of a spot entry takes ten bytes",
       [] { return Make<model::SpotForex>([](auto& s) { s.set_rateside(-1); }); },
       "98 01 FF FF FF FF FF FF FF FF FF 01"},
      {"option entry and spot closing price entry",
       [] {
         // 6A 05 is field 13 of length 5, holding field 7 (38 01) = 1 and field 8 (42 01 43) =
         // "C". 72 02 is field 14 holding closepx at field 1 = 2.
         return Make<model::MDCfetsForex>([](auto& f) {
           f.mutable_spotclosepriceforex()->set_closepx(2);
           // Keeping the pointer lets two setters fill the same option entry without another
           // mutable call.
           auto* o = f.mutable_optionforex();
           o->set_optiontype("C");
           o->set_premiumtype(1);
         });
       },
       "6A 05 38 01 42 01 43 72 02 08 02"},
  };
  for (const auto& c : encode_cases) CheckEncode(c, ReadBack::kWritesSameBytes);

  const std::vector<DecodeCase> decode_cases = {
      Decode<model::MDCfetsBenchmark>("curve entries keep arrival order across runs",
                                      "A2 06 03 0A 01 41 98 06 07 A2 06 03 0A 01 42",
                                      [](const model::MDCfetsBenchmark& r) {
                                        // The input puts field 99 = 7 between two entries of field
                                        // 100, and the entries are appended as they arrive: "A",
                                        // then "B".
                                        ASSERT_EQ(r.yieldcurves_size(), 2);
                                        EXPECT_EQ(r.yieldcurves(0).yieldterm(), "A");
                                        EXPECT_EQ(r.yieldcurves(1).yieldterm(), "B");
                                        EXPECT_EQ(r.benchmarktype(), 7);
                                        // Serializing again groups by number, so field 99 moves
                                        // ahead and the two field 100 entries follow in their
                                        // original order.
                                        EXPECT_EQ(ToHex(r.SerializeAsString()),
                                                  "98 06 07 A2 06 03 0A 01 41 A2 06 03 0A 01 42");
                                      }),
      Decode<model::MDCfetsBenchmark>(
          "second SHIBOR payload merges into the first",
          "AA 06 0C 0A 01 44 11 00 00 00 00 00 00 F0 3F AA 06 09 11 00 00 00 00 00 00 00 40",
          [](const model::MDCfetsBenchmark& r) {
            // The first payload (length 0C = 12) holds effective date "D" at field 1 and 1.0 at
            // field 2. The second (length 09) holds only 2.0 at field 2, so the merge keeps "D"
            // and replaces the rate.
            EXPECT_EQ(r.shibordata().effectivedate(), "D");
            EXPECT_EQ(r.shibordata().shibor(), 2.0);
          }),
      Decode<model::MDCfetsBenchmark>("empty payload reads back present, absent one as default",
                                      "CA 06 00",
                                      [](const model::MDCfetsBenchmark& r) {
                                        // CA 06 = 842 is field 105 with length 00, which is enough
                                        // to mark the bond valuation present.
                                        EXPECT_TRUE(r.has_bondvaluation());
                                        EXPECT_FALSE(r.has_bondindex());
                                        // An absent sub-record reads as its default instance, so
                                        // the value is 0.0 while has_bondindex stays false.
                                        EXPECT_EQ(r.bondindex().lastpx(), 0.0);
                                      }),
      Decode<model::MDCfetsBenchmark>("fields 15 and 50 are skipped, their neighbours read",
                                      "10 01 78 05 92 03 01 58 BA 01 01 52",
                                      [](const model::MDCfetsBenchmark& r) {
                                        // 78 05 is field 15 as a varint and 92 03 = 402 is field
                                        // 50 with one byte. Neither is declared, while field 2 (10
                                        // 01) and field 23 (BA 01 = 186) are read, so the count of
                                        // 2 covers just those two.
                                        EXPECT_EQ(r.securitytype(), 1);
                                        EXPECT_EQ(r.calculatetime(), "R");
                                        EXPECT_EQ(SetFieldCount(r), 2u);
                                      }),
      Decode<model::MDCfetsRateDeal>("kind arriving with another wire type keeps its value",
                                     "A8 01 02 AA 01 01 58",
                                     [](const model::MDCfetsRateDeal& d) {
                                       // AA 01 is field 21 with wire type 2, while the value 2
                                       // came from the varint key A8 01. The length-delimited copy
                                       // does not replace it, and only one field counts as set.
                                       EXPECT_EQ(d.ratedealtype(), 2);
                                       EXPECT_EQ(SetFieldCount(d), 1u);
                                     }),
      Decode<model::MDCfetsRateDeal>("field 22 of a rate deal is skipped",
                                     "B2 01 02 08 01 80 01 09",
                                     [](const model::MDCfetsRateDeal& d) {
                                       // B2 01 is field 22 with length 02. Its inner bytes 08 01
                                       // are skipped as one unit and are not read as field 1 of
                                       // the deal.
                                       EXPECT_EQ(d.messagenumber(), 9);
                                       EXPECT_EQ(SetFieldCount(d), 1u);
                                     }),
      Decode<model::MDCfetsRateDeal>(
          "a number arriving twice keeps the last value", "A8 01 02 A8 01 05",
          [](const model::MDCfetsRateDeal& d) { EXPECT_EQ(d.ratedealtype(), 5); }),
      Decode<model::MDCfetsRateDeal>("security type the enum does not declare is kept",
                                     "10 E7 07 18 E8 07",
                                     [](const model::MDCfetsRateDeal& d) {
                                       // E7 07 is 0x67 + 7 × 128 = 999 and E8 07 is 1000. Neither
                                       // is a declared enum value, yet both are stored and written
                                       // back unchanged.
                                       EXPECT_EQ(d.securitytype(), 999);
                                       EXPECT_EQ(d.securityidsource(), 1000);
                                       EXPECT_EQ(ToHex(d.SerializeAsString()), "10 E7 07 18 E8 07");
                                     }),
      Decode<model::MDCfetsRateDeal>(
          "negative kind, date and scale read back",
          "20 FF FF FF FF FF FF FF FF FF 01 48 FE FF FF FF FF FF FF FF FF 01 A8 01 FD FF FF FF FF "
          "FF FF FF FF 01",
          [](const model::MDCfetsRateDeal& d) {
            // Negative values are sign-extended to 64 bits on the wire, so each takes ten bytes
            // ending in 01. FF … 01 reads back as -1, FE … 01 as -2 and FD … 01 as -3.
            EXPECT_EQ(d.mddate(), -1);
            EXPECT_EQ(d.datamultiplepowerof10(), -2);
            EXPECT_EQ(d.ratedealtype(), -3);
          }),
      Decode<model::MDCfetsRateSnapshot>("absent payload reads as default and stays absent", "",
                                         [](const model::MDCfetsRateSnapshot& s) {
                                           // rateswapsnapshot() on an absent payload returns a
                                           // default with empty text, and the call leaves
                                           // has_rateswapsnapshot false.
                                           EXPECT_EQ(s.rateswapsnapshot().tradeterm(), "");
                                           EXPECT_FALSE(s.has_rateswapsnapshot());
                                           EXPECT_FALSE(s.has_standardisedrateswapsnapshot());
                                         }),
      Decode<model::RateSwapSnapshot>("key 81 01 is the low rate of a rate-swap payload",
                                      "81 01 00 00 00 00 00 00 F0 3F",
                                      [](const model::RateSwapSnapshot& p) {
                                        // Field 16 of RateSwapSnapshot is the low rate, so the
                                        // total volume, held in another field of this type, stays
                                        // 0.0.
                                        EXPECT_EQ(p.lowrate(), 1.0);
                                        EXPECT_EQ(p.totalvolumetrade(), 0.0);
                                      }),
      Decode<model::StandardisedRateSwapSnapshot>("and the total volume of a standardised payload",
                                                  "81 01 00 00 00 00 00 00 F0 3F",
                                                  [](const model::StandardisedRateSwapSnapshot& p) {
                                                    // The same bytes land in the total volume here. Data
                                                    // of one payload type read as the other is accepted
                                                    // without error but fills a different field.
                                                    EXPECT_EQ(p.totalvolumetrade(), 1.0);
                                                    EXPECT_EQ(p.lowrate(), 0.0);
                                                  }),
      Decode<model::OutrightRepoDeal>(
          "security entries apart are appended in arrival order",
          "52 03 0A 01 41 21 00 00 00 00 00 00 1C 40 52 03 0A 01 42",
          [](const model::OutrightRepoDeal& d) {
            // The term at field 4 (21 …) sits between the two field 10 entries. Both entries are
            // still appended in arrival order, and the term reads as 7.0.
            ASSERT_EQ(d.securitydetaillist_size(), 2);
            EXPECT_EQ(d.securitydetaillist(0).underlyingsecurityid(), "A");
            EXPECT_EQ(d.securitydetaillist(1).underlyingsecurityid(), "B");
            EXPECT_EQ(d.term(), 7.0);
          }),
      Decode<model::MDCfetsCurrencySnapshot>("field 9 is the kind and field 14 is undeclared",
                                             "48 05 70 01 68 02",
                                             [](const model::MDCfetsCurrencySnapshot& s) {
                                               // 48 05 sets field 9 to 5 and 68 02 sets field 13 to
                                               // 2. 70 01 is field 14, which has no declaration, so
                                               // only two fields count as set.
                                               EXPECT_EQ(s.currencysnapshottype(), 5);
                                               EXPECT_EQ(s.datamultiplepowerof10(), 2);
                                               EXPECT_EQ(SetFieldCount(s), 2u);
                                             }),
      Decode<model::MDCfetsForex>("second spot entry merges into the first",
                                  "4A 05 0A 01 41 40 03 4A 02 40 07",
                                  [](const model::MDCfetsForex& f) {
                                    // The first entry (4A 05) sets value date "A" and field 8 to
                                    // 3. The second (4A 02) sets field 8 to 7, which replaces 3
                                    // while "A" stays.
                                    EXPECT_EQ(f.spotforex().valuedate(), "A");
                                    EXPECT_EQ(f.spotforex().lastbuyrate(), 7);
                                    EXPECT_FALSE(f.has_swapforex());
                                  }),
      Decode<model::SpotForex>("swap entry read as a spot entry loses only the leg sign",
                               "80 01 01 AA 01 01 4C",
                               [](const model::SpotForex& s) {
                                 // SpotForex declares field 16 as closerate but has no field 21,
                                 // so "L" under AA 01 does not become a set field.
                                 EXPECT_EQ(s.closerate(), 1);
                                 EXPECT_EQ(SetFieldCount(s), 1u);
                               }),
      Decode<model::SwapForex>("spot entry read as a swap entry has an empty leg sign", "80 01 01",
                               [](const model::SwapForex& s) {
                                 // Field 16 reads the same in both types. The leg sign is not in
                                 // the input and reads as "".
                                 EXPECT_EQ(s.closerate(), 1);
                                 EXPECT_EQ(s.legsign(), "");
                               }),
  };
  for (const auto& c : decode_cases) CheckDecode(c);

  // Merging appends repeated entries and never clears a value with 0 or "".
  {
    model::MDCfetsBenchmark target;
    target.add_yieldcurves()->set_yieldterm("A");
    target.set_referencesymbol("R");
    target.set_benchmarktype(3);
    target.mutable_shibordata()->set_effectivedate("D");
    target.mutable_shibordata()->set_shibor(1.0);
    // The source sets only a second curve, a new rate inside SHIBOR and an empty fix repo rate
    // record. Its reference symbol and benchmark type stay at their zero values.
    model::MDCfetsBenchmark source;
    source.add_yieldcurves()->set_yieldterm("B");
    source.mutable_shibordata()->set_shibor(2.0);
    source.mutable_fixreporate();
    // MergeFrom descends into shibordata field by field, so the effective date "D", set only in
    // the target, survives while the rate becomes 2.0.
    target.MergeFrom(source);
    ASSERT_EQ(target.yieldcurves_size(), 2);
    EXPECT_EQ(target.yieldcurves(0).yieldterm(), "A");
    EXPECT_EQ(target.yieldcurves(1).yieldterm(), "B");
    EXPECT_EQ(target.referencesymbol(), "R");
    EXPECT_EQ(target.benchmarktype(), 3);
    EXPECT_EQ(target.shibordata().effectivedate(), "D");
    EXPECT_EQ(target.shibordata().shibor(), 2.0);
    // A present but empty sub-record in the source is enough to make it present in the target.
    EXPECT_TRUE(target.has_fixreporate());

    // CopyFrom clears the target before merging, so the first curve, "R" and type 3 are gone, and
    // only the source's single curve entry is left.
    target.CopyFrom(source);
    EXPECT_EQ(target.yieldcurves_size(), 1);
    EXPECT_EQ(target.referencesymbol(), "");
  }

  // Text that is not valid UTF-8 fails the parse of the whole record, and the
  // error names the field by message type and field name.
  const std::vector<Utf8ParseCase> utf8_cases = {
      {"benchmark subtype code", &model::MDCfetsBenchmark::default_instance(), "D2 01 01 FF",
       "com.tazq.wyq.nembrix.model.MDCfetsBenchmark.CfetsSecuritySubTypeCode"},
      {"yield curve entry", &model::MDCfetsBenchmark::default_instance(),
       "A2 06 06 A2 06 03 0A 01 FF", "com.tazq.wyq.nembrix.model.YieldCurve.Curve.CurveType"},
      {"rate-swap curve entry", &model::MDCfetsBenchmark::default_instance(),
       "C2 06 06 A2 06 03 0A 01 FF", "com.tazq.wyq.nembrix.model.RateSwapCurve.Curve.CurveType"},
      {"bond valuation", &model::MDCfetsBenchmark::default_instance(), "CA 06 03 1A 01 FF",
       "com.tazq.wyq.nembrix.model.BondValuation.Currency"},
      {"rate deal", &model::MDCfetsRateDeal::default_instance(), "42 01 FF",
       "com.tazq.wyq.nembrix.model.MDCfetsRateDeal.MarketIndicator"},
      {"rate-swap payload", &model::MDCfetsRateSnapshot::default_instance(), "8A 01 03 12 01 FF",
       "com.tazq.wyq.nembrix.model.RateSwapSnapshot.TradeTerm"},
      {"standardised payload", &model::MDCfetsRateSnapshot::default_instance(),
       "92 01 04 92 01 01 FF",
       "com.tazq.wyq.nembrix.model.StandardisedRateSwapSnapshot.SettleRateDate"},
      {"underlying security entry", &model::MDCfetsCurrencyDeal::default_instance(),
       "C2 01 05 52 03 12 01 FF",
       "com.tazq.wyq.nembrix.model.UnderlyingSecurityDetail.UnderlyingSymbol"},
      {"collateral repo snapshot", &model::MDCfetsCurrencySnapshot::default_instance(),
       "5A 03 72 01 FF", "com.tazq.wyq.nembrix.model.CollateralRepoSnapshot.RepoMethod"},
      {"forex record", &model::MDCfetsForex::default_instance(), "82 01 01 FF",
       "com.tazq.wyq.nembrix.model.MDCfetsForex.TransactTime"},
      {"swap entry", &model::MDCfetsForex::default_instance(), "62 04 AA 01 01 FF",
       "com.tazq.wyq.nembrix.model.SwapForex.LegSign"},
      {"option entry", &model::MDCfetsForex::default_instance(), "6A 03 0A 01 FF",
       "com.tazq.wyq.nembrix.model.OptionForex.FxTerm"},
      {"spot closing price entry", &model::MDCfetsForex::default_instance(), "72 03 1A 01 FF",
       "com.tazq.wyq.nembrix.model.SpotClosePriceForex.UpdateTime"},
  };
  // Each input puts a single 0xFF, which is not valid UTF-8, inside a text field at some depth.
  // For example, A2 06 06 → A2 06 03 → 0A 01 FF is field 1 of an entry of field 100, nested in
  // another field 100 entry.
  for (const auto& c : utf8_cases) CheckUtf8Parse(c);

  // Serializing such text reports the same name and writes the bytes anyway.
  {
    // After serializing, log is asked whether each field name was reported.
    ProtobufLogCapture log;
    model::MDCfetsForex record;
    // A lone 0xFF or 0xFE byte is not valid UTF-8 in a string field.
    record.set_securitysubtype("\xFF");
    record.mutable_swapforex()->set_legsign("\xFE");
    // Serialization still returns every byte: 3A 01 FF is field 7, and 62 04 is field 12 wrapping
    // the leg sign at field 21 (AA 01).
    EXPECT_EQ(ToHex(record.SerializeAsString()), "3A 01 FF 62 04 AA 01 01 FE");
    EXPECT_TRUE(log.NamesField("com.tazq.wyq.nembrix.model.MDCfetsForex.SecuritySubType"));
    EXPECT_TRUE(log.NamesField("com.tazq.wyq.nembrix.model.SwapForex.LegSign"));
  }
}

}  // namespace
