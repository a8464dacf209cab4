// Wire-level cases of the securities-lending records and of the interbank
// bond deal, bond snapshot, ODM snapshot and QDM quote records: exact bytes
// written, what received bytes parse into, merging, and the parse failures
// on invalid UTF-8.

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "MDCfetsBondDeal.pb.h"
#include "MDCfetsBondSnapshot.pb.h"
#include "MDCfetsODMSnapshot.pb.h"
#include "MDCfetsQDMQuote.pb.h"
#include "MDSLEstimation.pb.h"
#include "MDSLIndicativeQuote.pb.h"
#include "MDSLOrder.pb.h"
#include "MDSLStatistics.pb.h"
#include "MDSLTransaction.pb.h"
#include "MDSecurityLending.pb.h"
#include "schema/schema_test_support.h"

namespace {

namespace model = com::tazq::wyq::nembrix::model;
using google::protobuf::Message;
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

// Little-endian IEEE 754 bytes of 1.0 and of a quiet NaN.
constexpr std::initializer_list<int> kOneDouble = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
constexpr std::initializer_list<int> kNanDouble = {0, 0, 0, 0, 0, 0, 0xF8, 0x7F};

// Sets every double field of a message to 1.0 through reflection.
void SetAllDoublesToOne(Message* message) {
  // Only the message's own declared double fields are touched; nested records and other numeric
  // types stay at their defaults.
  const auto* descriptor = message->GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_DOUBLE) {
      // A non-zero value makes each field count as set, so every double is written as a key plus
      // eight bytes.
      message->GetReflection()->SetDouble(message, field, 1.0);
    }
  }
}

// Each row's lambda builds a record and returns its bytes, and CheckByteEncode compares them
// exactly; the two size rows return the byte count as text instead, so "205" is compared as a
// string.
std::vector<ByteEncodeCase> EncodeCases() {
  // Captured by copy into the NaN price row, which checks that a NaN double is written like any
  // other value rather than dropped as a default.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"default entry alone is empty",
       [] { return Serialize(model::ADValidSecurityLendingEntry()); }, ""},
      {"default entry in a list is still written",
       [] {
         // A record with only default values writes nothing, but an element of a repeated record
         // field is written even when empty, as its key and a zero length.
         model::MDSecurityLending s;
         s.add_validborrows();
         return Serialize(s);
       },
       Bytes({0xDA, 0x01, 0x00})},
      {"house-provided flag true",
       [] {
         // A false flag writes nothing; true writes its key and the single byte 1.
         model::ADValidSecurityLendingEntry e;
         e.set_tazqprovided(true);
         return Serialize(e);
       },
       Bytes({0x28, 0x01})},
      {"snapshot BorrowAmount takes a two-byte key",
       [] {
         model::MDSecurityLending s;
         s.set_borrowamount(5);
         return Serialize(s);
       },
       Bytes({0x90, 0x04, 0x05})},
      {"snapshot lists in field order",
       [] {
         // Output follows field numbers, not the order of calls: marketborrows is added first yet
         // written last, while the three validborrows keep their order and the duplicate level 2
         // is written twice.
         model::MDSecurityLending s;
         s.add_marketborrows()->set_level(4);
         s.add_validborrows()->set_level(1);
         s.add_validborrows()->set_level(2);
         s.add_validborrows()->set_level(2);
         return Serialize(s);
       },
       Bytes({0xDA, 0x01, 0x02, 0x08, 0x01, 0xDA, 0x01, 0x02, 0x08, 0x02,
              0xDA, 0x01, 0x02, 0x08, 0x02, 0x8A, 0x04, 0x02, 0x08, 0x04})},
      {"snapshot external lend with a text term",
       [] {
         model::MDSecurityLending s;
         s.add_externallends()->set_term("7D");
         return Serialize(s);
       },
       Bytes({0xB2, 0x03, 0x04, 0x1A, 0x02, 0x37, 0x44})},
      {"estimation empty long-term entry",
       [] {
         model::MDSLEstimation e;
         e.add_longtermlends();
         return Serialize(e);
       },
       Bytes({0x4A, 0x00})},
      {"order scale 1 is three bytes",
       [] {
         // A field whose key needs two varint bytes makes the value 1 three bytes long, against
         // two for a low-numbered field such as tradeqty below.
         model::MDSLOrder o;
         o.set_datamultiplepowerof10(1);
         return Serialize(o);
       },
       Bytes({0x80, 0x01, 0x01})},
      {"order negative buy/sell flag",
       [] {
         model::MDSLOrder o;
         // A negative int32 is sign-extended to 64 bits, so -1 takes one key byte plus ten value
         // bytes, eleven in all.
         o.set_orderbsflag(-1);
         return Serialize(o);
       },
       Cat({Bytes({0x68}), Bytes(kMinusOneVarint)})},
      {"empty order", [] { return Serialize(model::MDSLOrder()); }, ""},
      {"trade term 1 is three bytes",
       [] {
         model::MDSLTransaction t;
         t.set_tradeterm(1);
         return Serialize(t);
       },
       Bytes({0x90, 0x01, 0x01})},
      {"trade quantity 1 is two bytes",
       [] {
         model::MDSLTransaction t;
         t.set_tradeqty(1);
         return Serialize(t);
       },
       Bytes({0x78, 0x01})},
      {"trade negative buy/sell flag",
       [] {
         model::MDSLTransaction t;
         t.set_tradebsflag(-1);
         return Serialize(t);
       },
       Cat({Bytes({0x68}), Bytes(kMinusOneVarint)})},
      {"empty quote and statistics",
       [] { return Serialize(model::MDSLIndicativeQuote()) + Serialize(model::MDSLStatistics()); },
       ""},
      {"deal with both payloads empty",
       [] {
         // mutable_ on a submessage marks it present even with no field set, so each payload is
         // written as its key and a zero length.
         model::MDCfetsBondDeal d;
         d.mutable_cashbondtradingdeal();
         d.mutable_bondlendingdeal();
         return Serialize(d);
       },
       Bytes({0xB2, 0x01, 0x00, 0xBA, 0x01, 0x00})},
      {"deal header, number and kind",
       [] {
         model::MDCfetsBondDeal d;
         d.set_datamultiplepowerof10(2);
         d.set_messagenumber(3);
         d.set_bonddealtype(4);
         return Serialize(d);
       },
       Bytes({0x48, 0x02, 0x80, 0x01, 0x03, 0xA8, 0x01, 0x04})},
      {"deal NaN price is written",
       [nan] {
         model::BondLendingDeal d;
         d.set_price(nan);
         return Serialize(d);
       },
       Cat({Bytes({0x19}), Bytes(kNanDouble)})},
      {"cash-bond payload with all doubles set is 205 bytes",
       [] {
         // The size depends on how many double fields the record declares and how long each key
         // is; adding, removing or renumbering a double changes it.
         model::CashBondTradingSnapshot c;
         SetAllDoublesToOne(&c);
         return std::to_string(Serialize(c).size());
       },
       "205"},
      {"forward payload with all doubles set is 175 bytes",
       [] {
         model::BondForwardSnapshot f;
         SetAllDoublesToOne(&f);
         return std::to_string(Serialize(f).size());
       },
       "175"},
      {"cash-bond keys of doubles 11, 16 and 31",
       [] {
         // A double key is (number << 3) | 1: field 11 gives 0x59, field 16 gives 129 written as
         // 0x81 0x01, and field 31 gives 249 written as 0xF9 0x01.
         model::CashBondTradingSnapshot c;
         c.set_preclosecleanpx(1.0);
         c.set_highcleanpx(1.0);
         c.set_yieldchangebp(1.0);
         return Serialize(c);
       },
       Cat({Bytes({0x59}), Bytes(kOneDouble), Bytes({0x81, 0x01}), Bytes(kOneDouble),
            Bytes({0xF9, 0x01}), Bytes(kOneDouble)})},
      {"forward clean-price change is field 13",
       [] {
         model::BondForwardSnapshot f;
         // Field 13 as a double: 13 * 8 + 1 = 105, the single key byte 0x69.
         f.set_cleanpxchangepercent(1.0);
         return Serialize(f);
       },
       Cat({Bytes({0x69}), Bytes(kOneDouble)})},
      {"cash-bond negative trade method",
       [] {
         model::CashBondTradingSnapshot c;
         c.set_trademethod(-1);
         return Serialize(c);
       },
       Cat({Bytes({0x08}), Bytes(kMinusOneVarint)})},
      {"standardised forward settlement price and date last",
       [] {
         // settlepxdate is set first but written last, after both doubles, because its field
         // number is higher; the one-letter text is a length byte 1 followed by the letter.
         model::StandardisedBondForwardSnapshot s;
         s.set_settlepxdate("D");
         s.set_settlepx(1.0);
         s.set_lastvolumetrade(1.0);
         return Serialize(s);
       },
       Cat({Bytes({0x81, 0x01}), Bytes(kOneDouble), Bytes({0x91, 0x03}), Bytes(kOneDouble),
            Bytes({0x9A, 0x03, 0x01, 0x44})})},
      {"lending snapshot keys of rates 15 to 19",
       [] {
         // highrate at field 15 gives 15 * 8 + 1 = 121 = 0x79; tradevolume at field 19 gives 153,
         // which needs two bytes, 0x99 0x01.
         model::BondLendingSnapshot b;
         b.set_highrate(1.0);
         b.set_tradevolume(1.0);
         return Serialize(b);
       },
       Cat({Bytes({0x79}), Bytes(kOneDouble), Bytes({0x99, 0x01}), Bytes(kOneDouble)})},
      {"bond snapshot writes kind, payloads in order, then the number",
       [] {
         // The calls run in no particular order, yet the bytes come out by field number: kind, the
         // four empty payloads, then messagenumber, whose key is highest.
         model::MDCfetsBondSnapshot s;
         s.set_messagenumber(5);
         s.mutable_standardisedbondforwardsnapshot();
         s.mutable_bondlendingsnapshot();
         s.mutable_bondforwardsnapshot();
         s.mutable_cashbondtradingsnapshot();
         s.set_bondsnapshottype(1);
         return Serialize(s);
       },
       Bytes({0x80, 0x01, 0x01, 0x8A, 0x01, 0x00, 0x92, 0x01, 0x00, 0x9A, 0x01, 0x00, 0xA2, 0x01,
              0x00, 0xA0, 0x06, 0x05})},
      {"bond snapshot number 0 is not written",
       [] {
         model::MDCfetsBondSnapshot s;
         // Setting zero leaves nothing to write, so the bytes match an untouched record.
         s.set_messagenumber(0);
         return Serialize(s);
       },
       ""},
      {"empty ODM snapshot and QDM quote",
       [] { return Serialize(model::MDCfetsODMSnapshot()) + Serialize(model::MDCfetsQDMQuote()); },
       ""},
  };
}

// Each row parses fixed bytes through Parse, which expects the parse to succeed, and checks the
// record with expectations of its own.
std::vector<ByteDecodeCase> DecodeCases() {
  return {
      {"list with duplicates and a default entry keeps length and order",
       Bytes({0xDA, 0x01, 0x02, 0x08, 0x01, 0x8A, 0x04, 0x00, 0xDA, 0x01, 0x00, 0xDA, 0x01, 0x02,
              0x08, 0x01}),
       [](const std::string& in) {
         // The empty marketborrows element between validborrows entries goes to its own list;
         // validborrows keeps arrival order, the duplicate level 1 and the empty middle entry,
         // which reads level 0.
         const auto s = Parse<model::MDSecurityLending>(in);
         ASSERT_EQ(s.validborrows_size(), 3);
         EXPECT_EQ(s.validborrows(0).level(), 1);
         EXPECT_EQ(s.validborrows(1).level(), 0);
         EXPECT_EQ(s.validborrows(2).level(), 1);
         EXPECT_EQ(s.marketborrows_size(), 1);
       }},
      {"flag read from any non-zero varint", Bytes({0x28, 0x05}),
       [](const std::string& in) {
         // A boolean read from varint 5 is true, and writing it back normalizes the value to 1.
         const auto e = Parse<model::ADValidSecurityLendingEntry>(in);
         EXPECT_TRUE(e.tazqprovided());
         EXPECT_EQ(Serialize(e), Bytes({0x28, 0x01}));
       }},
      {"numeric term sent as text is skipped", Bytes({0x08, 0x02, 0x1A, 0x01, 0x41, 0x20, 0x07}),
       [](const std::string& in) {
         // Field 3 arrives as length-delimited text while the declared field is numeric, so the
         // parser skips it: term stays 0 and only level and amount count as set.
         const auto e = Parse<model::ADValidSecurityLendingEntry>(in);
         EXPECT_EQ(e.level(), 2);
         EXPECT_EQ(e.term(), 0);
         EXPECT_EQ(e.amount(), 7);
         EXPECT_EQ(SetFieldCount(e), 2u);
         // The same bytes read into the other entry type put the trailing 7 in totalamount.
         const auto l = Parse<model::ADSecurityLendingEntry>(in);
         EXPECT_EQ(l.term(), 0);
         EXPECT_EQ(l.totalamount(), 7);
       }},
      {"text term sent as a number is skipped", Bytes({0x18, 0x05, 0x28, 0x03}),
       [](const std::string& in) {
         // The opposite mismatch: a varint for a text field is skipped, leaving term empty, while
         // the following varint field still reads 3.
         const auto e = Parse<model::ADEstimatedSecurityLendingEntry>(in);
         EXPECT_EQ(e.term(), "");
         EXPECT_EQ(e.postponeprobability(), 3);
         const auto l = Parse<model::ADSLEstimationEntry>(in);
         EXPECT_EQ(l.term(), "");
         EXPECT_EQ(SetFieldCount(l), 1u);
       }},
      {"snapshot undeclared numbers are skipped",
       Bytes({0x40, 0x01, 0x48, 0x01, 0xB0, 0x01, 0x01, 0xD0, 0x01, 0x01, 0xB8, 0x03, 0x01, 0xC0,
              0x03, 0x01, 0x78, 0x09}),
       [](const std::string& in) {
         // Every number not declared by the record is skipped, so weightedrate is the only field
         // reflection reports as set.
         const auto s = Parse<model::MDSecurityLending>(in);
         EXPECT_EQ(s.weightedrate(), 9);
         EXPECT_EQ(SetFieldCount(s), 1u);
       }},
      {"estimation default long-term entry keeps its place",
       Bytes({0x4A, 0x00, 0x4A, 0x02, 0x18, 0x05, 0x4A, 0x03, 0x1A, 0x01, 0x41}),
       [](const std::string& in) {
         // The empty first entry and the entry whose term arrived as a number both keep their
         // slots, so the text term lands at index 2.
         const auto e = Parse<model::MDSLEstimation>(in);
         ASSERT_EQ(e.longtermlends_size(), 3);
         EXPECT_EQ(e.longtermlends(1).term(), "");
         EXPECT_EQ(e.longtermlends(2).term(), "A");
       }},
      {"estimation entry bytes parse as the snapshot's estimated entry",
       Bytes({0x08, 0x01, 0x10, 0x02, 0x1A, 0x02, 0x33, 0x4D, 0x20, 0x04, 0x28, 0x05}),
       [](const std::string& in) {
         // Both entry types declare the same numbers and types for these five fields, so they read
         // the same values and write identical bytes.
         const auto a = Parse<model::ADSLEstimationEntry>(in);
         const auto b = Parse<model::ADEstimatedSecurityLendingEntry>(in);
         EXPECT_EQ(b.level(), a.level());
         EXPECT_EQ(b.rate(), a.rate());
         EXPECT_EQ(b.term(), "3M");
         EXPECT_EQ(b.amount(), a.amount());
         EXPECT_EQ(b.postponeprobability(), 5);
         EXPECT_EQ(Serialize(a), Serialize(b));
       }},
      {"quote terms sent as numbers are skipped", Bytes({0x58, 0x05, 0x70, 0x06, 0x78, 0x07}),
       [](const std::string& in) {
         // Both term fields arrive as varints and are skipped; only the borrow rate, sent as a
         // number, is kept.
         const auto q = Parse<model::MDSLIndicativeQuote>(in);
         EXPECT_EQ(q.tazqlendterms(), "");
         EXPECT_EQ(q.tazqborrowterms(), "");
         EXPECT_EQ(q.tazqborrowrate(), 7);
         EXPECT_EQ(SetFieldCount(q), 1u);
       }},
      {"statistics trade date sent as a number is skipped", Bytes({0x58, 0x05, 0x50, 0x02}),
       [](const std::string& in) {
         // The trade date arrives as a varint, is skipped and stays empty.
         const auto s = Parse<model::MDSLStatistics>(in);
         EXPECT_EQ(s.tradedate(), "");
         EXPECT_EQ(s.markettradevolume(), 2);
         EXPECT_EQ(SetFieldCount(s), 1u);
       }},
      {"order negative flag reads back", Cat({Bytes({0x68}), Bytes(kMinusOneVarint)}),
       [](const std::string& in) { EXPECT_EQ(Parse<model::MDSLOrder>(in).orderbsflag(), -1); }},
      {"deal payloads present when empty", Bytes({0xB2, 0x01, 0x00, 0xBA, 0x01, 0x00}),
       [](const std::string& in) {
         // Presence of an empty payload comes from the parse alone and survives the copy
         // constructor.
         const auto d = Parse<model::MDCfetsBondDeal>(in);
         EXPECT_TRUE(d.has_cashbondtradingdeal());
         EXPECT_TRUE(d.has_bondlendingdeal());
         model::MDCfetsBondDeal copy(d);
         EXPECT_TRUE(copy.has_cashbondtradingdeal());
         EXPECT_TRUE(copy.has_bondlendingdeal());
       }},
      {"deal without payloads", Bytes({0xA8, 0x01, 0x02}),
       [](const std::string& in) {
         // With no payload on the wire the accessor returns the shared default instance, which the
         // address comparison checks.
         const auto d = Parse<model::MDCfetsBondDeal>(in);
         EXPECT_EQ(d.bonddealtype(), 2);
         EXPECT_FALSE(d.has_cashbondtradingdeal());
         EXPECT_FALSE(d.has_bondlendingdeal());
         EXPECT_EQ(&d.bondlendingdeal(), &model::BondLendingDeal::default_instance());
       }},
      {"deal undeclared numbers 10 to 15 and 17 to 20 are skipped",
       Bytes({0x50, 0x01, 0x78, 0x01, 0x88, 0x01, 0x01, 0xA0, 0x01, 0x01, 0x20, 0x03}),
       [](const std::string& in) {
         // Each undeclared number is skipped without failing the parse; only mddate is set.
         const auto d = Parse<model::MDCfetsBondDeal>(in);
         EXPECT_EQ(d.mddate(), 3);
         EXPECT_EQ(SetFieldCount(d), 1u);
       }},
      {"pre-market flag from any non-zero varint", Bytes({0xB2, 0x01, 0x02, 0x30, 0x07}),
       [](const std::string& in) {
         // The nested flag is normalized from 7 to 1 on writing, while the payload keeps its
         // length of 2.
         const auto d = Parse<model::MDCfetsBondDeal>(in);
         EXPECT_TRUE(d.cashbondtradingdeal().premarketbondindicator());
         EXPECT_EQ(Serialize(d), Bytes({0xB2, 0x01, 0x02, 0x30, 0x01}));
       }},
      {"NaN price reads back as NaN", Cat({Bytes({0x19}), Bytes(kNanDouble)}),
       [](const std::string& in) {
         EXPECT_TRUE(std::isnan(Parse<model::CashBondTradingDeal>(in).price()));
       }},
      {"cash-bond double with another wire type and numbers 5 to 10 are skipped",
       Bytes({0x58, 0x01, 0x28, 0x01, 0x52, 0x00, 0x08, 0x02}),
       [](const std::string& in) {
         // Field 11 is a double but arrives as a varint, so it is skipped along with numbers 5 and
         // 10; only trademethod is set.
         const auto c = Parse<model::CashBondTradingSnapshot>(in);
         EXPECT_EQ(c.preclosecleanpx(), 0.0);
         EXPECT_EQ(c.trademethod(), 2);
         EXPECT_EQ(SetFieldCount(c), 1u);
       }},
      {"lending rate with another wire type is skipped", Bytes({0x78, 0x01, 0x1A, 0x00}),
       [](const std::string& in) {
         // highrate arrives as a varint instead of a fixed 64-bit value and field 3 with another
         // wire type, so neither is set.
         const auto b = Parse<model::BondLendingSnapshot>(in);
         EXPECT_EQ(b.highrate(), 0.0);
         EXPECT_EQ(SetFieldCount(b), 0u);
       }},
      {"bond snapshot with two payloads and an unnamed kind",
       Bytes({0x80, 0x01, 0x63, 0x9A, 0x01, 0x03, 0x0A, 0x01, 0x41, 0xA2, 0x01, 0x02, 0x08, 0x01}),
       [](const std::string& in) {
         // A kind with no name still reads back as 99, and the two payloads present are kept; the
         // input is already in field-number order, so writing it back reproduces it byte for byte.
         const auto s = Parse<model::MDCfetsBondSnapshot>(in);
         EXPECT_EQ(s.bondsnapshottype(), 99);
         EXPECT_TRUE(s.has_bondlendingsnapshot());
         EXPECT_TRUE(s.has_standardisedbondforwardsnapshot());
         EXPECT_FALSE(s.has_cashbondtradingsnapshot());
         EXPECT_FALSE(s.has_bondforwardsnapshot());
         EXPECT_EQ(s.standardisedbondforwardsnapshot().trademethod(), 1);
         EXPECT_EQ(Serialize(s), in);
       }},
      {"ODM bytes parse as a QDM quote and back",
       Bytes({0x0A, 0x01, 0x41, 0x10, 0x05, 0x18, 0x7F, 0x20, 0x01, 0x3A, 0x01, 0x54, 0x42, 0x01,
              0x4D, 0x48, 0x02}),
       [](const std::string& in) {
         // Both record types accept the same bytes and write them back unchanged; the enum-typed
         // fields of the quote are compared through a cast to int.
         const auto odm = Parse<model::MDCfetsODMSnapshot>(in);
         const auto qdm = Parse<model::MDCfetsQDMQuote>(in);
         EXPECT_EQ(static_cast<int>(qdm.securitytype()), 5);
         EXPECT_EQ(static_cast<int>(qdm.securityidsource()), 127);
         EXPECT_EQ(qdm.marketindicator(), "M");
         EXPECT_EQ(Serialize(odm), in);
         EXPECT_EQ(Serialize(qdm), in);
       }},
      {"QDM numbers from 10 up are skipped", Bytes({0x50, 0x01, 0x82, 0x01, 0x00, 0x28, 0x04}),
       [](const std::string& in) {
         // Numbers 10 and 16 are undeclared here and skipped, even the empty length-delimited one;
         // mdtime keeps its 4.
         const auto q = Parse<model::MDCfetsQDMQuote>(in);
         EXPECT_EQ(q.mdtime(), 4);
         EXPECT_EQ(SetFieldCount(q), 1u);
       }},
  };
}

// Every row except the truncated one puts the byte 0xFF, never valid in UTF-8, into a text field
// at the top level or inside a nested record; the parse must fail and the library's log must name
// that field's full name.
std::vector<ByteRejectCase> RejectCases() {
  return {
      {"external lend term", &model::MDSecurityLending::default_instance(),
       Bytes({0xB2, 0x03, 0x03, 0x1A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADEstimatedSecurityLendingEntry.Term"},
      {"snapshot house borrow term", &model::MDSecurityLending::default_instance(),
       Bytes({0xCA, 0x03, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.MDSecurityLending.TazqBorrowTerm"},
      {"estimation long-term entry term", &model::MDSLEstimation::default_instance(),
       Bytes({0x4A, 0x00, 0x4A, 0x03, 0x1A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.ADSLEstimationEntry.Term"},
      {"estimation phase code", &model::MDSLEstimation::default_instance(),
       Bytes({0x2A, 0x01, 0xFF}), "com.tazq.wyq.nembrix.model.MDSLEstimation.TradingPhaseCode"},
      {"quote borrow terms", &model::MDSLIndicativeQuote::default_instance(),
       Bytes({0x72, 0x01, 0xFF}), "com.tazq.wyq.nembrix.model.MDSLIndicativeQuote.TazqBorrowTerms"},
      {"quote lend terms", &model::MDSLIndicativeQuote::default_instance(),
       Bytes({0x5A, 0x01, 0xFF}), "com.tazq.wyq.nembrix.model.MDSLIndicativeQuote.TazqLendTerms"},
      {"order number", &model::MDSLOrder::default_instance(),
       Bytes({0x0A, 0x01, 0x41, 0x7A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.MDSLOrder.OrderNum"},
      {"statistics trade date", &model::MDSLStatistics::default_instance(),
       Bytes({0x5A, 0x01, 0xFF}), "com.tazq.wyq.nembrix.model.MDSLStatistics.TradeDate"},
      {"trade number", &model::MDSLTransaction::default_instance(), Bytes({0x9A, 0x01, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.MDSLTransaction.TradeNum"},
      {"deal lending underlying id", &model::MDCfetsBondDeal::default_instance(),
       Bytes({0xBA, 0x01, 0x03, 0x2A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.BondLendingDeal.UnderlyingSecurityID"},
      {"deal cash-bond transaction method", &model::MDCfetsBondDeal::default_instance(),
       Bytes({0xB2, 0x01, 0x03, 0x42, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.CashBondTradingDeal.TransactionMethod"},
      {"bond snapshot cash-bond side", &model::MDCfetsBondSnapshot::default_instance(),
       Bytes({0x8A, 0x01, 0x03, 0x1A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.CashBondTradingSnapshot.Side"},
      {"bond snapshot forward symbol", &model::MDCfetsBondSnapshot::default_instance(),
       Bytes({0x92, 0x01, 0x03, 0x0A, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.BondForwardSnapshot.UnderlyingSymbol"},
      {"bond snapshot settlement date", &model::MDCfetsBondSnapshot::default_instance(),
       Bytes({0xA2, 0x01, 0x04, 0x9A, 0x03, 0x01, 0xFF}),
       "com.tazq.wyq.nembrix.model.StandardisedBondForwardSnapshot.SettlePxDate"},
      {"bond snapshot transaction time", &model::MDCfetsBondSnapshot::default_instance(),
       Bytes({0x3A, 0x01, 0xFF}), "com.tazq.wyq.nembrix.model.MDCfetsBondSnapshot.TransactTime"},
      {"bond snapshot payload runs past the end", &model::MDCfetsBondSnapshot::default_instance(),
       Bytes({0x9A, 0x01, 0x09, 0x59, 0x00}), nullptr},
      {"ODM market indicator", &model::MDCfetsODMSnapshot::default_instance(),
       Bytes({0x42, 0x01, 0xFF}), "com.tazq.wyq.nembrix.model.MDCfetsODMSnapshot.MarketIndicator"},
      {"QDM market indicator", &model::MDCfetsQDMQuote::default_instance(),
       Bytes({0x42, 0x01, 0xFF}), "com.tazq.wyq.nembrix.model.MDCfetsQDMQuote.MarketIndicator"},
  };
}

// The merge expectations follow the protobuf rules for fields without presence: a zero number, an
// empty text or a false flag in the source leaves the target's value, repeated fields are
// appended, and present submessages are merged field by field.
void CheckMerges() {
  {
    SCOPED_TRACE("entry merge copies only non-zero numbers and a true flag");
    model::ADValidSecurityLendingEntry target, source;
    target.set_rate(5);
    target.set_tazqprovided(true);
    source.set_level(2);
    // The source holds only level, so rate and the true flag of the target survive and level
    // becomes 2.
    target.MergeFrom(source);
    EXPECT_EQ(target.rate(), 5);
    EXPECT_TRUE(target.tazqprovided());
    EXPECT_EQ(target.level(), 2);
    model::ADEstimatedSecurityLendingEntry text_target, text_source;
    text_target.set_term("1M");
    // An empty source term does not clear the target's "1M".
    text_target.MergeFrom(text_source);
    EXPECT_EQ(text_target.term(), "1M");
  }
  {
    SCOPED_TRACE("estimation merge appends every ladder and keeps a zero-sourced price");
    model::MDSLEstimation target, source;
    target.set_lastpx(10);
    target.add_longtermlends()->set_level(1);
    target.add_borrows()->set_level(1);
    source.add_longtermlends()->set_level(2);
    source.add_borrows()->set_level(2);
    source.add_validblends();
    // lastpx stays 10 because the source's zero is not copied; each list gains the source's
    // entries after the target's own.
    target.MergeFrom(source);
    EXPECT_EQ(target.lastpx(), 10);
    ASSERT_EQ(target.longtermlends_size(), 2);
    EXPECT_EQ(target.longtermlends(1).level(), 2);
    ASSERT_EQ(target.borrows_size(), 2);
    EXPECT_EQ(target.borrows(1).level(), 2);
    EXPECT_EQ(target.validblends_size(), 1);
  }
  {
    SCOPED_TRACE("quote and statistics merges keep target values over defaults");
    model::MDSLIndicativeQuote quote, empty_quote;
    quote.set_tazqborrowrate(3);
    quote.set_tazqborrowterms("7D");
    quote.MergeFrom(empty_quote);
    EXPECT_EQ(quote.tazqborrowrate(), 3);
    EXPECT_EQ(quote.tazqborrowterms(), "7D");
    model::MDSLStatistics stats, empty_stats;
    stats.set_markettradevolume(4);
    stats.set_tradedate("20240102");
    stats.MergeFrom(empty_stats);
    EXPECT_EQ(stats.markettradevolume(), 4);
    EXPECT_EQ(stats.tradedate(), "20240102");
  }
  {
    SCOPED_TRACE("bond snapshot merge unites payloads and merges a shared one");
    model::MDCfetsBondSnapshot target, source;
    target.mutable_cashbondtradingsnapshot()->set_trademethod(1);
    target.mutable_bondlendingsnapshot()->set_openrate(1.5);
    target.mutable_bondlendingsnapshot()->set_underlyingsymbol("X");
    source.mutable_bondlendingsnapshot()->set_lastrate(2.5);
    // The shared lending payload is merged field by field: openrate and the symbol stay, lastrate
    // is added, and the cash-bond payload present only in the target is kept.
    target.MergeFrom(source);
    EXPECT_TRUE(target.has_cashbondtradingsnapshot());
    EXPECT_TRUE(target.has_bondlendingsnapshot());
    EXPECT_EQ(target.bondlendingsnapshot().openrate(), 1.5);
    EXPECT_EQ(target.bondlendingsnapshot().lastrate(), 2.5);
    EXPECT_EQ(target.bondlendingsnapshot().underlyingsymbol(), "X");
    model::MDCfetsBondSnapshot only_lending;
    only_lending.mutable_bondlendingsnapshot();
    model::MDCfetsBondSnapshot only_cash;
    only_cash.mutable_cashbondtradingsnapshot();
    // A payload present only in the source is added, so both payloads end up present.
    only_cash.MergeFrom(only_lending);
    EXPECT_TRUE(only_cash.has_cashbondtradingsnapshot());
    EXPECT_TRUE(only_cash.has_bondlendingsnapshot());
  }
  {
    SCOPED_TRACE("NaN is merged, an invalid string is written with its field logged");
    model::CashBondTradingDeal target, source;
    source.set_yield(std::numeric_limits<double>::quiet_NaN());
    // The NaN in the source is copied, not treated as a zero to skip.
    target.MergeFrom(source);
    EXPECT_TRUE(std::isnan(target.yield()));
    // Writing text that is not valid UTF-8 still succeeds and keeps the byte unchanged; the
    // capture only collects the library's message naming the field.
    ProtobufLogCapture log;
    model::MDCfetsODMSnapshot odm;
    odm.set_marketindicator(Bytes({0xFF}));
    EXPECT_EQ(Serialize(odm), Bytes({0x42, 0x01, 0xFF}));
    EXPECT_TRUE(log.Mentions("com.tazq.wyq.nembrix.model.MDCfetsODMSnapshot.MarketIndicator"));
  }
}

// Encode, decode and reject tables run in that order, then the merges; each row has its own
// SCOPED_TRACE, so a failing row is named and the later rows still run.
TEST(SecuritiesLendingInterbankBondSchemas, EncodeDecodeMergeAndRejectAsDescribed) {
  for (const auto& c : EncodeCases()) CheckByteEncode(c);
  for (const auto& c : DecodeCases()) CheckByteDecode(c);
  for (const auto& c : RejectCases()) CheckByteReject(c);
  CheckMerges();
}

}  // namespace
