// Wire behaviour of the reference data, ETF, IOPV, delayed snapshot and
// derived analysis records: exact bytes written, what a read accepts, skips
// and rejects, and how records and their entry lists merge, copy and swap.
// Records are filled and compared through the text format, so each case is
// one table row.

#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <string>

#include "ADDerivedAnalysis.pb.h"
#include "MDBasicInfo.pb.h"
#include "MDDelaySnapshot.pb.h"
#include "MDETFBasicInfo.pb.h"
#include "MDIopvSnapshot.pb.h"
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

// Each accessor returns a generated type's default instance as a base Message. That lets one case
// table mix record types, and the shared helpers work on the Message interface instead of on each
// generated class.
const pb::Message& Basic() {
  return model::MDBasicInfo::default_instance();
}
const pb::Message& Etf() {
  return model::MDETFBasicInfo::default_instance();
}
const pb::Message& Component() {
  return model::MDETFComponentDetail::default_instance();
}
const pb::Message& Iopv() {
  return model::MDIopvSnapshot::default_instance();
}
const pb::Message& Delay() {
  return model::MDDelaySnapshot::default_instance();
}
const pb::Message& Derived() {
  return model::ADDerivedAnalysis::default_instance();
}
// Amv through Wr are the entry types held in the derived record's lists. They are tested on their
// own too, for field order, integer width and what a read skips.
const pb::Message& Amv() {
  return model::ADAmv::default_instance();
}
const pb::Message& Bias() {
  return model::ADBias::default_instance();
}
const pb::Message& Boll() {
  return model::ADBoll::default_instance();
}
const pb::Message& Cr() {
  return model::ADCr::default_instance();
}
const pb::Message& VmaMa() {
  return model::ADVmaMa::default_instance();
}
const pb::Message& Wr() {
  return model::ADWr::default_instance();
}

// Doubles go out as eight little-endian bytes after a fixed 64-bit tag. A NaN counts as a set
// value and is written, while 0 is left out, so the NaN rows expect bytes and the zero rows expect
// none.
const char kOne[] = "00 00 00 00 00 00 F0 3F";  // double 1.0
const char kNaN[] = "00 00 00 00 00 00 F8 7F";  // quiet NaN

TEST(ReferenceDataRecords, WireFormReadSkipMergeAndLists) {
  // The hex pieces are copied into std::string so the table initialisers can join them with +. The
  // name ten refers to the ten-byte varint that protobuf writes for any negative int32, int64 or
  // enum value, because the value is sign-extended to 64 bits first. That is why a negative
  // MDDate, a negative substitution flag and a negative id source all end in the same bytes.
  const std::string ten = kMinusOneVarintHex;
  const std::string one = kOne;
  const std::string nan = kNaN;
  // Each row names the case, gives the record prototype and the text that fills it, and gives the
  // expected bytes in hex. Proto3 scalars without presence are skipped at zero, false, empty or
  // the zero enum, so those rows expect no output. An empty submessage placed in a list still
  // costs a tag and a zero length. Rows that set fields out of number order check that output
  // follows field number, not the order in the text. Unlisted enum numbers such as 9999 are
  // written as set.
  const TextWriteCase writes[] = {
      {"empty basic information writes nothing", Basic(), "", ""},
      {"empty ETF information writes nothing", Etf(), "", ""},
      {"empty component writes nothing", Component(), "", ""},
      {"empty IOPV snapshot writes nothing", Iopv(), "", ""},
      {"empty delayed snapshot writes nothing", Delay(), "", ""},
      {"empty derived analysis writes nothing", Derived(), "", ""},
      {"zero, empty and false fields are left out", Basic(),
       "TickSize: 0 ShortSellFlag: false Symbol: '' MDDate: 0 securityType: DefaultSecurityType",
       ""},
      {"empty constant parameter is still an entry", Basic(), "constantParams {}", "DA 0A 00"},
      {"basic information negative MDDate", Basic(), "MDDate: -1", "68 " + ten},
      {"basic information NaN double is written", Basic(), "TickSize: nan", "B1 01 " + nan},
      {"basic information bool is written as 1", Basic(), "ShortSellFlag: true", "98 01 01"},
      {"basic information integer price", Basic(), "PreClosePx: 1", "78 01"},
      {"basic information FI double", Basic(), "FIFaceAmount: 1", "B9 05 " + one},
      {"basic information unlisted enums are written as set", Basic(),
       "securityIDSource: 9999 securityType: 55", "30 8F 4E 38 37"},
      {"constant parameters sit between 170 and 172", Basic(),
       "InterestAccrualDate: 'D' DataMultiplePowerOf10: 2 "
       "constantParams { ParamName: 'N' ParamValue: 'V' } BaseContractID: 'B'",
       "D2 0A 01 42 DA 0A 06 0A 01 4E 12 01 56 E0 0A 02 EA 0A 01 44"},
      {"component share 1.0 is nine bytes", Component(), "ComponentShare: 1", "29 " + one},
      {"component unlisted substitution flag", Component(), "SubstituteFlag: 7", "30 07"},
      {"component negative substitution flag", Component(), "SubstituteFlag: -1", "30 " + ten},
      {"component listed substitution flag", Component(), "SubstituteFlag: MUST_SUBSTITUTE",
       "30 03"},
      {"component NaN ratio is written", Component(), "DiscountRatio: nan", "59 " + nan},
      {"empty component is still an entry", Etf(), "ETFComponents {}", "DA 02 00"},
      {"component inside the ETF record", Etf(), "ETFComponents { ComponentShare: 1 }",
       "DA 02 09 29 " + one},
      {"ETF negative MDDate", Etf(), "MDDate: -1", "20 " + ten},
      {"ETF publish flag", Etf(), "IsPublish: true", "C8 01 01"},
      {"ETF NAV 1.0", Etf(), "NAV: 1", "89 02 " + one},
      {"ETF record number is int64", Etf(), "RecordNum: 3", "E0 01 03"},
      {"ETF unlisted underlying id source", Etf(), "UnderlyingSecurityIDSource: 4242",
       "A8 01 92 21"},
      {"ETF components sit between 42 and 44", Etf(),
       "DataMultiplePowerOf10: 1 CrossMarket: true FormerSymbol: 'F' ETFComponents {} "
       "NetRedemptionLimitPerUser: 1",
       "D1 02 " + one + " DA 02 00 E2 02 01 46 E8 02 01 F0 02 01"},
      {"IOPV alone", Iopv(), "IOPV: 12345", "40 B9 60"},
      {"IOPV and scale at zero are left out", Iopv(), "IOPV: 0 DataMultiplePowerOf10: 0", ""},
      {"IOPV security type comes before the dates", Iopv(), "MDDate: 1 SecurityType: 999",
       "10 E7 07 20 01"},
      {"IOPV fields from 21 on have two-byte tags", Iopv(),
       "ArrivalDateTime: 1 ApplSeqNum: 2 ChannelNo: 3 ExchangeTime: 'T' ExchangeDate: 'D' "
       "DataMultiplePowerOf10: 4 IOPV: 5 TradingPhaseCode: 'P' TAZQSecurityID: 'S'",
       "0A 01 53 3A 01 50 40 05 48 04 AA 01 01 44 B2 01 01 54 B8 01 03 C0 01 02 C8 01 01"},
      {"delay snapshot type", Delay(), "DelaySnapshotType: 1", "E0 03 01"},
      {"delay channel", Delay(), "ChannelNo: 3", "90 03 03"},
      {"delay negative scale is twelve bytes", Delay(), "DataMultiplePowerOf10: -2",
       "D8 03 FE FF FF FF FF FF FF FF FF 01"},
      {"delay queue with a negative entry", Delay(), "BuyPriceQueue: [100, -1]",
       "9A 03 0B 64 " + ten},
      {"delay queue holding a zero entry is written", Delay(), "BuyPriceQueue: 0", "9A 03 01 00"},
      {"delay last queue", Delay(), "SellNumOrdersQueue: 1", "D2 03 01 01"},
      {"Boll entry", Boll(), "NValue: 20 PValue: 2", "08 14 10 02"},
      {"Amv negative NValue is eleven bytes", Amv(), "NValue: -1", "08 " + ten},
      {"Cr fields in number order", Cr(), "YM: 5 P2: 4 P1: 3 Cr: 2 NValue: 1",
       "08 01 10 02 18 03 20 04 28 05"},
      {"VmaMa period type is field 4", VmaMa(), "PeriodType: 1", "20 01"},
      {"derived record order: header, BBI, lists, scale", Derived(),
       "DataMultiplePowerOf10: 2 Wr { NValue: 1 } Amv {} BBI: 1 TAZQSecurityID: 'A'",
       "0A 01 41 C0 02 01 CA 02 00 82 03 02 08 01 88 03 02"},
      {"derived lists go out Amv to Wr", Derived(),
       "Wr {} Vr {} VmaMa {} Cr {} Boll {} Bias {} ArBr {} Amv {}",
       "CA 02 00 D2 02 00 DA 02 00 E2 02 00 EA 02 00 F2 02 00 FA 02 00 82 03 00"},
      {"derived negative id source", Derived(), "securityIDSource: -1", "30 " + ten},
      {"derived exchange time", Derived(), "ExchangeTime: 1", "C0 01 01"},
  };
  for (const auto& c : writes) CheckTextWrite(c);

  // Read rows add three things: whether the parse must succeed, the text the parsed record must
  // equal, and a rewrite in hex. Failing UTF-8 rows also carry the fully qualified field name.
  // Singular fields keep the last value read. A repeated scalar accepts both one tag per entry and
  // packed runs, and either form comes back as one run. A field sent with a wire type it does not
  // declare is skipped like an undeclared number. Input fails on a zero tag, wire type 6, an
  // unmatched group start, a truncated varint or length, or invalid UTF-8 in a proto3 string.
  const TextReadCase reads[] = {
      {"zero bytes give the empty basic information", Basic(), "", true, "", "", ""},
      {"basic information undeclared 32 and 151 are skipped", Basic(), "80 02 01 B8 09 01 68 02",
       true, "MDDate: 2", "", ""},
      {"basic information id sent as a varint is skipped", Basic(), "08 01", true, "", "", ""},
      {"basic information unlisted id source is kept", Basic(), "30 8F 4E", true,
       "securityIDSource: 9999", "30 8F 4E", ""},
      {"constant parameters keep count and order", Basic(), "DA 0A 00 DA 0A 03 0A 01 41", true,
       "constantParams {} constantParams { ParamName: 'A' }", "DA 0A 00 DA 0A 03 0A 01 41", ""},
      {"singular field twice keeps the later value", Basic(), "12 01 41 12 01 42", true,
       "SecurityID: 'B'", "12 01 42", ""},
      {"invalid UTF-8 security id fails", Basic(), "12 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDBasicInfo.SecurityID"},
      {"invalid UTF-8 in one constant parameter fails the record", Basic(),
       "0A 01 41 DA 0A 03 0A 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDBasicInfo.ConstantParam.ParamName"},
      {"component unlisted flag reads back", Component(), "30 07", true, "SubstituteFlag: 7",
       "30 07", ""},
      {"invalid UTF-8 component symbol fails the ETF record", Etf(), "DA 02 03 1A 01 FF", false, "",
       "", "com.tazq.wyq.nembrix.model.MDETFComponentDetail.Symbol"},
      {"invalid UTF-8 former symbol fails", Etf(), "E2 02 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDETFBasicInfo.FormerSymbol"},
      {"ETF undeclared 8 and 47 are skipped", Etf(), "40 01 F8 02 01 20 03", true, "MDDate: 3", "",
       ""},
      {"ETF unlisted enums are kept", Etf(), "30 8F 4E 38 37 A8 01 92 21", true,
       "securityIDSource: 9999 securityType: 55 UnderlyingSecurityIDSource: 4242",
       "30 8F 4E 38 37 A8 01 92 21", ""},
      {"ETF components keep count and order", Etf(), "DA 02 00 DA 02 02 1A 00 DA 02 02 30 01", true,
       "ETFComponents {} ETFComponents {} ETFComponents { SubstituteFlag: DISALLOW_SUBSTITUTE }",
       "DA 02 00 DA 02 00 DA 02 02 30 01", ""},
      {"IOPV security type 999 reads back", Iopv(), "10 E7 07", true, "SecurityType: 999",
       "10 E7 07", ""},
      {"IOPV numbers 10 to 20 are not declared", Iopv(), "50 01 78 01 A0 01 01 40 07", true,
       "IOPV: 7", "", ""},
      {"IOPV invalid UTF-8 exchange time fails", Iopv(), "B2 01 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDIopvSnapshot.ExchangeTime"},
      {"delay single entries", Delay(), "98 03 05 98 03 07", true, "BuyPriceQueue: [5, 7]",
       "9A 03 02 05 07", ""},
      {"delay one run", Delay(), "9A 03 02 05 07", true, "BuyPriceQueue: [5, 7]", "9A 03 02 05 07",
       ""},
      {"delay two runs", Delay(), "9A 03 01 05 9A 03 01 07", true, "BuyPriceQueue: [5, 7]",
       "9A 03 02 05 07", ""},
      {"delay field 45 and queue with wire type 5 are dropped", Delay(),
       "E8 02 01 9D 03 01 00 00 00 70 02", true, "LastPx: 2", "", ""},
      {"delay unlisted id source is kept", Delay(), "30 8F 4E", true, "securityIDSource: 9999",
       "30 8F 4E", ""},
      {"delay invalid UTF-8 trading phase fails", Delay(), "2A 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.MDDelaySnapshot.TradingPhaseCode"},
      {"delay group start without its end fails", Delay(), "0B 70 01", false, "", "", ""},
      {"delay zero tag fails", Delay(), "70 01 00", false, "", "", ""},
      {"delay wire type 6 fails", Delay(), "76", false, "", "", ""},
      {"delay queue run ending inside an entry fails", Delay(), "9A 03 01 FF", false, "", "", ""},
      {"Boll reads back", Boll(), "08 14 10 02", true, "NValue: 20 PValue: 2", "08 14 10 02", ""},
      {"Wr undeclared field 6 and length-delimited NValue are skipped", Wr(),
       "30 01 0A 01 05 18 07", true, "ClosePx: 7", "", ""},
      {"Amv second value wins", Amv(), "10 01 10 02", true, "Amv: 2", "10 02", ""},
      {"int32 NValue keeps the low 32 bits", Amv(), "08 85 80 80 80 10", true, "NValue: 5", "", ""},
      {"int64 NValue of VmaMa keeps all bits", VmaMa(), "08 85 80 80 80 10", true,
       "NValue: 4294967301", "08 85 80 80 80 10", ""},
      {"entry end-group tag fails", Bias(), "08 01 0C", false, "", "", ""},
      {"entry truncated varint fails", Bias(), "08 FF", false, "", "", ""},
      {"derived list elements interleaved with fields", Derived(),
       "CA 02 02 08 01 10 05 CA 02 02 08 02", true, "MDDate: 5 Amv { NValue: 1 } Amv { NValue: 2 }",
       "10 05 CA 02 02 08 01 CA 02 02 08 02", ""},
      {"derived numbers 25 to 39 and above 49 are skipped", Derived(), "C8 01 01 F0 01 01 90 03 01",
       true, "", "", ""},
      {"derived id sent as a varint keeps the id", Derived(), "0A 01 41 08 05", true,
       "TAZQSecurityID: 'A'", "", ""},
      {"derived failed list entry fails the record", Derived(), "CA 02 01 08", false, "", "", ""},
      {"derived invalid UTF-8 id fails", Derived(), "0A 01 FF", false, "", "",
       "com.tazq.wyq.nembrix.model.ADDerivedAnalysis.TAZQSecurityID"},
      {"string longer than the input fails", Etf(), "0A 05 41", false, "", "", ""},
  };
  // A record whose list entry fails to parse fails as a whole, as the ETF component and derived
  // list rows expect. There is no partial result for the later checks.
  for (const auto& c : reads) CheckTextRead(c);

  // Merge rows give the target text, the source text and the expected result. Proto3 merging
  // copies a singular scalar only when the source value is non-zero. Zero, false, empty strings
  // and the zero enum in the source therefore leave the target's value in place. A NaN source
  // replaces the target value. Repeated fields and lists append the source entries after the
  // target's, in order and including empty entries. For example, a SellPriceQueue of [1, 2] merged
  // with 3 becomes [1, 2, 3].
  const TextMergeCase merges[] = {
      {"basic information zero source fields keep the target's, entries append", Basic(),
       "TickSize: 1.5 ShortSellFlag: true Symbol: 'S' MDDate: 3 constantParams { ParamName: 'A' }",
       "constantParams { ParamName: 'B' } constantParams {} TickSize: 0 ShortSellFlag: false",
       "TickSize: 1.5 ShortSellFlag: true Symbol: 'S' MDDate: 3 "
       "constantParams { ParamName: 'A' } constantParams { ParamName: 'B' } constantParams {}"},
      {"basic information NaN source replaces", Basic(), "TickSize: 1.5", "TickSize: nan",
       "TickSize: nan"},
      {"ETF false and zero source fields keep the target's", Etf(),
       "IsPublish: true NAV: 2 ETFComponents { Symbol: 'A' }",
       "ETFComponents {} NAV: 0 IsAllowCreation: true",
       "IsPublish: true IsAllowCreation: true NAV: 2 ETFComponents { Symbol: 'A' } ETFComponents "
       "{}"},
      {"component default flag keeps the target's", Component(),
       "ComponentShare: 2 SubstituteFlag: ALLOW_SUBSTITUTE",
       "SubstituteFlag: DEFAULT_SUBSTITUTE_FLAG PremiumRatio: 0.5",
       "ComponentShare: 2 SubstituteFlag: ALLOW_SUBSTITUTE PremiumRatio: 0.5"},
      {"IOPV zero source keeps the target's", Iopv(), "IOPV: 5 ExchangeDate: 'D'",
       "IOPV: 0 ChannelNo: 2", "IOPV: 5 ExchangeDate: 'D' ChannelNo: 2"},
      {"delay zero LastPx keeps 5, queue appends", Delay(), "LastPx: 5 SellPriceQueue: [1, 2]",
       "LastPx: 0 SellPriceQueue: 3", "LastPx: 5 SellPriceQueue: [1, 2, 3]"},
      {"Wr zero close keeps 5", Wr(), "ClosePx: 5", "ClosePx: 0", "ClosePx: 5"},
      {"Wr non-zero close replaces", Wr(), "ClosePx: 5", "ClosePx: 7", "ClosePx: 7"},
      {"derived lists append, BBI kept", Derived(), "BBI: 5 Amv { NValue: 1 }",
       "Amv { NValue: 2 } Boll {} BBI: 0", "BBI: 5 Amv { NValue: 1 } Amv { NValue: 2 } Boll {}"},
  };
  for (const auto& c : merges) CheckTextMerge(c);

  // The substitution flag is an open enum: the companions report only 0 to 3.
  {
    SCOPED_TRACE("substitution flag companions");
    // IsValid, MIN, MAX and ARRAYSIZE are the generated enum companions, and ARRAYSIZE is MAX plus
    // one, so 3 gives 4. The values 7 and -1 fail IsValid, yet the write and read rows above keep
    // them unchanged. Validity here is only a check callers may make; it does not limit what the
    // record stores or sends.
    for (int v = 0; v <= 3; ++v) EXPECT_TRUE(model::MDETFSubstituteFlag_IsValid(v)) << v;
    EXPECT_FALSE(model::MDETFSubstituteFlag_IsValid(7));
    EXPECT_FALSE(model::MDETFSubstituteFlag_IsValid(-1));
    EXPECT_EQ(model::MDETFSubstituteFlag_MIN, 0);
    EXPECT_EQ(model::MDETFSubstituteFlag_MAX, 3);
    EXPECT_EQ(model::MDETFSubstituteFlag_ARRAYSIZE, 4);
  }

  // Copy and swap keep the number and order of list entries, empty ones too.
  {
    SCOPED_TRACE("copy and swap keep entry lists");
    // The record holds three entries, two of them empty. A copy or swap that dropped empty
    // submessages, or reordered them, would fail the field comparison and the size checks below.
    const auto original = FromText(
        Basic(),
        "Symbol: 'S' constantParams {} constantParams { ParamName: 'A' } constantParams {}");
    model::MDBasicInfo copy;
    // CopyFrom clears the destination before merging. A reused destination therefore ends with
    // exactly the original's entries and no leftovers appended.
    copy.CopyFrom(*original);
    ExpectSameFields(copy, *original);
    model::MDBasicInfo swapped;
    // Swap exchanges the two records' contents. swapped receives all three entries and copy is
    // left as an empty record.
    swapped.Swap(&copy);
    ExpectSameFields(swapped, *original);
    // Checking the emptied side proves the entries were moved by the swap and not duplicated into
    // both records.
    EXPECT_EQ(copy.constantparams_size(), 0);
    EXPECT_EQ(swapped.constantparams_size(), 3);
  }

  // A string set in memory with invalid UTF-8 is written byte for byte with an
  // error naming the field; reading those bytes back fails.
  {
    SCOPED_TRACE("invalid UTF-8 in a constant parameter");
    model::MDBasicInfo basic;
    // The setter accepts any bytes. Proto3 checks UTF-8 only when the record is written or parsed,
    // so the invalid byte sits in memory without complaint until then.
    basic.add_constantparams()->set_paramname("\xFF");
    // The capture is created before serialising so that it records the error the library logs
    // while writing.
    ProtobufLogCapture log;
    std::string bytes;
    // Writing still reports success and emits the bytes unchanged. The only sign of the bad string
    // is the logged error naming the field, including the nested ConstantParam path.
    ASSERT_TRUE(basic.SerializeToString(&bytes));
    EXPECT_EQ(ToHex(bytes), "DA 0A 03 0A 01 FF");
    EXPECT_TRUE(log.Mentions("com.tazq.wyq.nembrix.model.MDBasicInfo.ConstantParam.ParamName"))
        << log.Text();
    model::MDBasicInfo back;
    // Reading the same bytes back fails, because parsing enforces UTF-8 on proto3 string fields. A
    // record with bad text can be written but never read back.
    EXPECT_FALSE(back.ParseFromString(bytes));
  }
  {
    // The same write-side behaviour is checked for a top-level string of the delayed snapshot. The
    // field name in the log is then the snapshot's own TradingPhaseCode, not a nested one.
    SCOPED_TRACE("invalid UTF-8 in a delayed snapshot");
    model::MDDelaySnapshot delay;
    delay.set_tradingphasecode("\xFF");
    ProtobufLogCapture log;
    std::string bytes;
    ASSERT_TRUE(delay.SerializeToString(&bytes));
    // The single field comes out as its tag, a length of one and the raw byte, identical to the
    // bytes the read table expects to reject for this field.
    EXPECT_EQ(ToHex(bytes), "2A 01 FF");
    EXPECT_TRUE(log.Mentions("com.tazq.wyq.nembrix.model.MDDelaySnapshot.TradingPhaseCode"))
        << log.Text();
  }
}

}  // namespace
