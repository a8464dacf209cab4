// Wire behaviour of the derivative, FX and rate records: exact bytes written,
// what a read accepts, skips and rejects, how records merge, and how the three
// futures layouts read each other's bytes. Records are filled and compared
// through the text format, so each case is one table row.

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <memory>
#include <string>

#include "MDForex.pb.h"
#include "MDFuture.pb.h"
#include "MDHighAccuracyFuture.pb.h"
#include "MDOption.pb.h"
#include "MDRate.pb.h"
#include "MDSpot.pb.h"
#include "SPFuture.pb.h"
#include "schema/schema_test_support.h"

namespace {

namespace pb = google::protobuf;
namespace model = com::tazq::wyq::nembrix::model;
using wyq_schema_test::CheckTextMerge;
using wyq_schema_test::CheckTextRead;
using wyq_schema_test::CheckTextWrite;
using wyq_schema_test::ExpectSameFields;
using wyq_schema_test::FromText;
using wyq_schema_test::kMinusOneVarintHex;
using wyq_schema_test::ProtobufLogCapture;
using wyq_schema_test::TextMergeCase;
using wyq_schema_test::TextReadCase;
using wyq_schema_test::TextWriteCase;
using wyq_schema_test::ToHex;

// Each accessor returns a type's default instance, which the case tables hold by reference as the
// record type to build or read.
const pb::Message& Option() {
  return model::MDOption::default_instance();
}
const pb::Message& Future() {
  return model::MDFuture::default_instance();
}
const pb::Message& HighAccuracy() {
  return model::MDHighAccuracyFuture::default_instance();
}
const pb::Message& SP() {
  return model::SPFuture::default_instance();
}
const pb::Message& Spot() {
  return model::MDSpot::default_instance();
}
const pb::Message& Forex() {
  return model::MDForex::default_instance();
}
const pb::Message& Rate() {
  return model::MDRate::default_instance();
}

// Fields 1 to 59 shared by the three futures layouts, and 60 to 65 of the two
// that have them.
const char kFutureCommon[] =
    "TAZQSecurityID: 'IF2406.CFFEX' MDDate: 20240612 MDTime: 93000000 DataTimestamp: 1718155800000 "
    "TradingPhaseCode: 'T' securityIDSource: 1000 securityType: 7 MaxPx: 1 MinPx: -2 PreClosePx: 3 "
    "NumTrades: 4 TotalVolumeTrade: 5 TotalValueTrade: 6 LastPx: 7 OpenPx: 8 ClosePx: 9 HighPx: 10 "
    "LowPx: 11 TradingDate: 12 PreOpenInterest: 13 PreSettlePrice: 14 OpenInterest: 15 "
    "SettlePrice: 16 PreDelta: 17 CurrDelta: 18 MiddlePx: 19 ImpliedBuyPx: 20 ImpliedBuyQty: 21 "
    "ImpliedSellPx: 22 ImpliedSellQty: 23 PositionTrend: 24 ChangeSpeed: 25 ChangeRate: 26 "
    "ChangeValue: 27 Swing: 28 CommodityContractNumber: 'IF' ExchangeDate: 29 ExchangeTime: 30 "
    "ChannelNo: 31 BuyPriceQueue: [1, -1] BuyOrderQtyQueue: [2] SellPriceQueue: [3] "
    "SellOrderQtyQueue: [4] BuyOrderQueue: [5] SellOrderQueue: [6] BuyNumOrdersQueue: [7] "
    "SellNumOrdersQueue: [8] DataMultiplePowerOf10: -4 ";
// Appended to kFutureCommon to give all 65 fields of MDFuture and MDHighAccuracyFuture; SPFuture
// rows use the common part alone.
const char kFutureTail[] =
    "BlockVolumeTrade: 60 EligibleVolumeTrade: 61 StrategyVolumeTrade: 62 "
    "PreOpenInterestDate: 63 PreSettleDate: 64 PreCloseDate: 65";

// One layout case: from_text is built as the from type, its bytes are read as the to type, and the
// result must match want_text built as the to type. from and to refer to default instances, which
// outlive the table.
struct CrossCase {
  const char* name;
  const pb::Message& from;
  std::string from_text;
  const pb::Message& to;
  std::string want_text;
};

// Serializes the source record, parses the bytes into a fresh message of the target type, and
// compares that field by field with the expected record; a failed serialize or parse ends this
// case only.
void CheckCross(const CrossCase& c) {
  SCOPED_TRACE(c.name);
  std::string bytes;
  ASSERT_TRUE(FromText(c.from, c.from_text)->SerializeToString(&bytes));
  std::unique_ptr<pb::Message> m(c.to.New());
  ASSERT_TRUE(m->ParseFromString(bytes));
  ExpectSameFields(*m, *FromText(c.to, c.want_text));
}

TEST(DerivativeFxRateRecords, WireFormReadSkipAndMerge) {
  // ten is the hex of the ten value bytes a varint -1 takes: negative int32 and enum values are
  // sign-extended to 64 bits, so each row that writes or reads -1 spells those bytes through it.
  const std::string ten = kMinusOneVarintHex;
  // Each row gives a name, a record type, text to fill and the exact hex expected. A tag is (field
  // << 3) | wire type written as a varint. LastPx, field 14 as a varint, gives 14*8 = 112 = 0x70,
  // one byte. From field 16 up the tag needs two bytes, so D8 03 is 0x58 + (0x03 << 7) = 472 =
  // 59*8, which is field 59. Values follow the same varint rule: 1000 is E8 07. Fields left at
  // zero, empty or default are not written.
  const TextWriteCase writes[] = {
      {"empty option writes nothing", Option(), "", ""},
      {"empty future writes nothing", Future(), "", ""},
      {"empty high-accuracy future writes nothing", HighAccuracy(), "", ""},
      {"empty SPFuture writes nothing", SP(), "", ""},
      {"empty spot writes nothing", Spot(), "", ""},
      {"empty forex writes nothing", Forex(), "", ""},
      {"empty rate writes nothing", Rate(), "", ""},
      {"zero numbers, empty strings and queues are left out", Option(),
       "LastPx: 0 TAZQSecurityID: '' securityType: DefaultSecurityType", ""},
      {"option negative LastPx takes ten value bytes", Option(), "LastPx: -1", "70 " + ten},
      {"option negative scale has a two-byte tag", Option(), "DataMultiplePowerOf10: -1",
       "D8 03 " + ten},
      {"option id source outside the enum is written as set", Option(), "securityIDSource: 1000",
       "30 E8 07"},
      {"option fields go out in number order", Option(),
       "DataMultiplePowerOf10: 2 BuyPriceQueue: 1 ChannelNo: 3 ReferencePrice: 4 "
       "TAZQSecurityID: 'A'",
       "0A 01 41 F0 02 04 90 03 03 9A 03 01 01 D8 03 02"},
      {"future negative MDDate is sign-extended", Future(), "MDDate: -1", "10 " + ten},
      {"future PreCloseDate has a two-byte tag", Future(), "PreCloseDate: 1", "88 04 01"},
      {"future contract number is length-delimited under 290", Future(),
       "CommodityContractNumber: 'IF'", "A2 02 02 49 46"},
      {"high-accuracy OpenPx has a one-byte tag", HighAccuracy(), "OpenPx: 1", "78 01"},
      {"high-accuracy ClosePx has a two-byte tag", HighAccuracy(), "ClosePx: 1", "80 01 01"},
      {"high-accuracy ChannelNo sits between ExchangeTime and the queues", HighAccuracy(),
       "BuyPriceQueue: 9 ChannelNo: 7 ExchangeTime: 1", "B0 02 01 90 03 07 9A 03 01 09"},
      {"high-accuracy queue is one packed run", HighAccuracy(), "BuyPriceQueue: [1, 2, 3]",
       "9A 03 03 01 02 03"},
      {"high-accuracy negative id source takes ten value bytes", HighAccuracy(),
       "securityIDSource: -5", "30 FB FF FF FF FF FF FF FF FF 01"},
      {"SPFuture negative MaxPx", SP(), "MaxPx: -1", "40 " + ten},
      {"SPFuture scale -2", SP(), "DataMultiplePowerOf10: -2",
       "D8 03 FE FF FF FF FF FF FF FF FF 01"},
      {"SPFuture listed security type", SP(), "securityType: 1", "38 01"},
      {"SPFuture unlisted security type 77", SP(), "securityType: 77", "38 4D"},
      {"spot negative MDDate is eleven bytes", Spot(), "MDDate: -1", "10 " + ten},
      {"spot LastPx is field 15", Spot(), "LastPx: -5", "78 FB FF FF FF FF FF FF FF FF 01"},
      {"spot TotalWeightTrade is field 14", Spot(), "TotalWeightTrade: 1", "70 01"},
      {"spot scale follows the queues", Spot(), "DataMultiplePowerOf10: 1 SellNumOrdersQueue: 2",
       "D2 03 01 02 D8 03 01"},
      {"forex negative Tenor is twelve bytes", Forex(), "Tenor: -1", "F8 03 " + ten},
      {"forex queue with a negative element", Forex(), "BuyPriceQueue: [1, -1]",
       "9A 03 0B 01 " + ten},
      {"forex HighPx has a two-byte tag", Forex(), "HighPx: 1", "80 01 01"},
      {"forex own fields follow the scale", Forex(),
       "Tenor: 3 SellCurrency: 'CNY' BuyCurrency: 'USD' MidPx: 5 DataMultiplePowerOf10: 4",
       "D8 03 04 E0 03 05 EA 03 03 55 53 44 F2 03 03 43 4E 59 F8 03 03"},
      {"rate scale is field 29", Rate(), "DataMultiplePowerOf10: -2",
       "E8 01 FE FF FF FF FF FF FF FF FF 01"},
      {"rate queue is field 21", Rate(), "BuyPriceQueue: 5", "AA 01 01 05"},
      {"rate ExchangeTime is field 19", Rate(), "ExchangeTime: 1", "98 01 01"},
  };
  // A failing row is reported and the loop moves on to the next row.
  for (const auto& c : writes) CheckTextWrite(c);

  // Each row gives a name, a record type, input hex, whether the parse must succeed, the expected
  // fields as text, the hex written back, and the full field name tied to a UTF-8 failure.
  // Repeated numeric fields accept both forms: 98 03 is field 51 as a single varint, and 9A 03 is
  // the same field as a packed run. Either form is appended in arrival order and written back
  // packed. Undeclared numbers and a known number with the wrong wire type, such as 12 for field
  // 2, leave the declared fields unchanged. Proto3 strings must be valid UTF-8 or the read fails.
  const TextReadCase reads[] = {
      {"zero bytes give the empty option", Option(), "", true, "", "", ""},
      {"zero bytes give the empty rate", Rate(), "", true, "", "", ""},
      {"option unpacked queue elements are appended and written back packed", Option(),
       "98 03 01 98 03 02", true, "BuyPriceQueue: [1, 2]", "9A 03 02 01 02", ""},
      {"option two packed runs concatenate", Option(), "9A 03 01 01 9A 03 02 02 03", true,
       "BuyPriceQueue: [1, 2, 3]", "9A 03 03 01 02 03", ""},
      {"option id source outside the enum is kept", Option(), "30 E8 07", true,
       "securityIDSource: 1000", "30 E8 07", ""},
      {"option field 47 is skipped", Option(), "F8 02 01 70 02", true, "LastPx: 2", "", ""},
      {"option MDDate sent length-delimited is skipped", Option(), "10 05 12 01 07", true,
       "MDDate: 5", "", ""},
      {"option singular field twice keeps the later value", Option(), "70 01 70 02", true,
       "LastPx: 2", "70 02", ""},
      {"option invalid UTF-8 id fails", Option(), "0A 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDOption.TAZQSecurityID"},
      {"future fields 45 and 100 are skipped", Future(), "E8 02 01 A0 06 01 10 03", true,
       "MDDate: 3", "", ""},
      {"future MDDate sent length-delimited keeps the earlier value", Future(), "10 05 12 01 07",
       true, "MDDate: 5", "", ""},
      {"future negative int32 reads back", Future(), "10 " + ten, true, "MDDate: -1", "", ""},
      {"future invalid UTF-8 trading phase fails", Future(), "2A 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDFuture.TradingPhaseCode"},
      {"high-accuracy run then unpacked elements keep the run first", HighAccuracy(),
       "9A 03 02 01 02 98 03 03", true, "BuyPriceQueue: [1, 2, 3]", "9A 03 03 01 02 03", ""},
      {"high-accuracy fields 45 and 66 are skipped", HighAccuracy(), "E8 02 01 90 04 01", true, "",
       "", ""},
      {"high-accuracy unlisted security type is kept", HighAccuracy(), "38 F4 03", true,
       "securityType: 500", "38 F4 03", ""},
      {"high-accuracy invalid UTF-8 contract number fails", HighAccuracy(), "A2 02 01 FF", false,
       "", "", "com.tazq.wyq.nembrix.model.MDHighAccuracyFuture.CommodityContractNumber"},
      {"SPFuture empty packed run adds nothing", SP(), "9A 03 00", true, "", "", ""},
      {"SPFuture second trading phase replaces the first", SP(), "2A 01 41 2A 01 42", true,
       "TradingPhaseCode: 'B'", "2A 01 42", ""},
      {"SPFuture field 60 is not declared", SP(), "E0 03 01", true, "", "", ""},
      {"SPFuture invalid UTF-8 contract number fails", SP(), "A2 02 01 C0", false, "", "",
       "com.tazq.wyq.nembrix.model.SPFuture.CommodityContractNumber"},
      {"spot packed run then two unpacked values", Spot(), "9A 03 02 01 02 98 03 03 98 03 04", true,
       "BuyPriceQueue: [1, 2, 3, 4]", "9A 03 04 01 02 03 04", ""},
      {"spot fields 45 and 60 are skipped", Spot(), "E8 02 01 E0 03 01", true, "", "", ""},
      {"spot second id wins", Spot(), "0A 01 41 0A 01 42", true, "TAZQSecurityID: 'B'", "0A 01 42",
       ""},
      {"spot invalid UTF-8 trading phase fails", Spot(), "2A 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDSpot.TradingPhaseCode"},
      {"forex unpacked elements equal the packed form", Forex(), "98 03 01 98 03 " + ten, true,
       "BuyPriceQueue: [1, -1]", "9A 03 0B 01 " + ten, ""},
      {"forex run then single elements under 424", Forex(), "AA 03 01 01 A8 03 02 A8 03 03", true,
       "SellPriceQueue: [1, 2, 3]", "AA 03 03 01 02 03", ""},
      {"forex unlisted security type 500 is kept", Forex(), "38 F4 03", true, "securityType: 500",
       "38 F4 03", ""},
      {"forex field 50 is skipped", Forex(), "90 03 01", true, "", "", ""},
      {"forex id sent as a varint is skipped", Forex(), "08 05", true, "", "", ""},
      {"forex invalid UTF-8 currency fails", Forex(), "EA 03 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDForex.BuyCurrency"},
      {"rate unpacked queue under 168 is written back under 170", Rate(), "A8 01 05 A8 01 06", true,
       "BuyPriceQueue: [5, 6]", "AA 01 02 05 06", ""},
      {"rate numbers 51 to 59 and 20 are not declared", Rate(), "9A 03 01 05 D8 03 02 A0 01 07",
       true, "", "", ""},
      {"rate two runs append in order", Rate(), "AA 01 01 01 AA 01 01 02", true,
       "BuyPriceQueue: [1, 2]", "AA 01 02 01 02", ""},
      {"rate unlisted id source is kept", Rate(), "30 8F 4E", true, "securityIDSource: 9999",
       "30 8F 4E", ""},
      {"rate invalid UTF-8 trading phase fails", Rate(), "2A 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDRate.TradingPhaseCode"},
      {"tag without its value fails", Option(), "70", false, "", "", ""},
      {"string longer than the input fails", Spot(), "0A 05 41", false, "", "", ""},
      {"packed run longer than the input fails", Future(), "9A 03 02 01", false, "", "", ""},
      {"packed run ending inside an element fails", Rate(), "AA 01 01 FF", false, "", "", ""},
      {"varint longer than ten bytes fails", Forex(), "68 FF FF FF FF FF FF FF FF FF FF 01", false,
       "", "", ""},
      {"wire type 6 fails", SP(), "0E", false, "", "", ""},
      {"wire type 7 fails", HighAccuracy(), "0F", false, "", "", ""},
      {"zero tag inside the record fails its read", Future(), "70 01 00 78 01", false, "", "", ""},
      {"end-group tag inside the record fails its read", Spot(), "78 01 0C", false, "", "", ""},
  };
  // Names such as "under 168" quote the tag value: A8 01 is 168 = 21*8, field 21 unpacked, and AA
  // 01 is 170, its packed form. The last rows cover malformed input. 0E and 0F are field 1 with
  // wire types 6 and 7, which do not exist. 00 is field 0, which is never valid. 0C is an
  // end-group for field 1 with no group open. A varint may take at most ten bytes, so the
  // eleven-byte run fails.
  for (const auto& c : reads) CheckTextRead(c);

  // Each row gives a name, a record type, the target text, the source text and the result of
  // merging the source into the target. Under proto3 merge rules a source scalar or string
  // replaces the target's only when it is non-zero or non-empty. Repeated fields append the
  // source's elements after the target's, so merging a source [1, 2] into a target [3] gives [3,
  // 1, 2].
  const TextMergeCase merges[] = {
      {"option zero source LastPx keeps the target's", Option(), "LastPx: 5 BuyPriceQueue: [1, 2]",
       "LastPx: 0 BuyPriceQueue: 3", "LastPx: 5 BuyPriceQueue: [1, 2, 3]"},
      {"future empty and zero source fields keep the target's", Future(),
       "LastPx: 5 TradingPhaseCode: 'T1' BuyPriceQueue: [1, 2]", "BuyPriceQueue: [3]",
       "LastPx: 5 TradingPhaseCode: 'T1' BuyPriceQueue: [1, 2, 3]"},
      {"high-accuracy sell queue appends", HighAccuracy(),
       "LastPx: 5 TradingPhaseCode: 'T1' SellPriceQueue: [1, 2]", "SellPriceQueue: 3",
       "LastPx: 5 TradingPhaseCode: 'T1' SellPriceQueue: [1, 2, 3]"},
      {"SPFuture non-zero source replaces, queues give five", SP(),
       "LastPx: 5 TradingPhaseCode: 'T1' BuyPriceQueue: [1, 2, 3]",
       "LastPx: 7 BuyPriceQueue: [4, 5]",
       "LastPx: 7 TradingPhaseCode: 'T1' BuyPriceQueue: [1, 2, 3, 4, 5]"},
      {"spot queue keeps the target's first", Spot(), "LastPx: 5 BuyPriceQueue: 1",
       "BuyPriceQueue: [2, 3]", "LastPx: 5 BuyPriceQueue: [1, 2, 3]"},
      {"forex zero MidPx and empty currency keep the target's", Forex(),
       "MidPx: 5 BuyCurrency: 'USD' SellPriceQueue: 1", "SellCurrency: 'CNY' SellPriceQueue: 2",
       "MidPx: 5 BuyCurrency: 'USD' SellCurrency: 'CNY' SellPriceQueue: [1, 2]"},
      {"rate queue appends after the target's", Rate(),
       "LastPx: 5 TradingPhaseCode: 'T1' "
       "BuyPriceQueue: 3",
       "BuyPriceQueue: [1, 2]", "LastPx: 5 TradingPhaseCode: 'T1' BuyPriceQueue: [3, 1, 2]"},
  };
  for (const auto& c : merges) CheckTextMerge(c);

  // all sets every field from 1 to 65.
  const std::string all = std::string(kFutureCommon) + kFutureTail;
  // The rows require MDFuture and MDHighAccuracyFuture to read each other's bytes in full, so
  // fields 1 to 65 must keep the same numbers and wire types in both. SPFuture bytes stop at 59,
  // and future bytes read as SPFuture must match the common part alone. The shared text also
  // carries a negative queue element and an id source outside the enum, so those values cross
  // layouts too.
  const CrossCase crosses[] = {
      {"high-accuracy bytes read as a future keep all fields", HighAccuracy(), all, Future(), all},
      {"future bytes read as high-accuracy keep all fields", Future(), all, HighAccuracy(), all},
      {"SPFuture bytes read as a future leave 60 to 65 at zero", SP(), kFutureCommon, Future(),
       kFutureCommon},
      {"SPFuture bytes read as high-accuracy leave 60 to 65 at zero", SP(), kFutureCommon,
       HighAccuracy(), kFutureCommon},
      {"future bytes read as SPFuture drop 60 to 65", Future(), all, SP(), kFutureCommon},
  };
  // Each case runs under its own SCOPED_TRACE name, and a failing case does not stop the ones
  // after it.
  for (const auto& c : crosses) CheckCross(c);

  // A string set in memory with invalid UTF-8 is still written byte for byte;
  // only an error naming the field is logged.
  {
    SCOPED_TRACE("invalid UTF-8 is written and logged");
    model::MDSpot spot;
    // The single byte FF is never valid UTF-8, so the setter stores bytes that a read of the same
    // record rejects.
    spot.set_tradingphasecode("\xFF");
    // Created before serializing so that it collects the error logged during the write.
    ProtobufLogCapture log;
    std::string bytes;
    ASSERT_TRUE(spot.SerializeToString(&bytes));
    // 2A is field 5 with wire type 2, followed by length 01 and the FF byte unchanged.
    EXPECT_EQ(ToHex(bytes), "2A 01 FF");
    EXPECT_TRUE(log.Mentions("com.tazq.wyq.nembrix.model.MDSpot.TradingPhaseCode")) << log.Text();
  }
}

}  // namespace
