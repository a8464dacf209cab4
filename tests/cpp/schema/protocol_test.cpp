// Wire-level checks of the protocol messages: envelope, shared enums, login and
// discovery, generic record, market-data container and batches, subscription,
// query and playback messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "DynamicPacket.pb.h"
#include "EMDPeriodType.pb.h"
#include "EMDTickLevel.pb.h"
#include "EMarketDataType.pb.h"
#include "EMessageType.pb.h"
#include "ESecurityIDSource.pb.h"
#include "ESecurityType.pb.h"
#include "Login.pb.h"
#include "MDPlayback.pb.h"
#include "MDQuery.pb.h"
#include "MDSubscribe.pb.h"
#include "MarketData.pb.h"
#include "MessageBody.pb.h"
#include "MessageHeader.pb.h"
#include "NembrixErrorContext.pb.h"
#include "SecuritySourceType.pb.h"
#include "ServiceDiscovery.pb.h"
#include "schema/schema_test_support.h"

namespace {

namespace nm = com::tazq::wyq::nembrix::model;
namespace wm = com::tazq::wyq::model;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using wyq_schema_test::As;
using wyq_schema_test::CheckEncode;
using wyq_schema_test::EncodeCase;
using wyq_schema_test::FromHex;
using wyq_schema_test::Make;
using wyq_schema_test::MessagePtr;
using wyq_schema_test::ReadBack;
using wyq_schema_test::SetFieldCount;
using wyq_schema_test::ToHex;

// Returns a factory for a default-constructed T, so each parse or reject case starts from a fresh
// message of the right type behind a MessagePtr.
template <typename T>
std::function<MessagePtr()> Empty() {
  return [] { return std::make_unique<T>(); };
}

// One parse check: input is spaced hex, check receives the parsed message, and when
// reserializes_unchanged is true the loop also requires serialization to give back the exact input
// bytes.
struct ParseCase {
  const char* name;
  std::function<MessagePtr()> make;
  const char* input;
  std::function<void(const Message&)> check;
  // Left false where the writer rewrites the bytes. Fields in reverse order come back sorted by
  // number, and kinds sent as single elements come back packed.
  bool reserializes_unchanged;
};

// Input whose ParseFromString is expected to return false.
struct RejectCase {
  const char* name;
  std::function<MessagePtr()> make;
  const char* input;
};

// Covers encoding of built messages, parsing of hand-written hex, record-field tags in the
// container, UTF-8 rejection and enum bounds. SCOPED_TRACE labels each case so a failure names the
// case it came from.
TEST(ProtocolSchema, WireFormat) {
  const std::vector<EncodeCase> encode_cases = {
      {"heartbeat request body, interaction id 300",
       [] {
         // 08 01 is field 1 = HEARTBEAT_REQUEST. 300 splits into 7-bit groups 44 and 2, written
         // low first as AC 02, which is 0x2C with the continuation bit set.
         return Make<nm::MessageBody>([](nm::MessageBody& b) {
           b.set_type(nm::HEARTBEAT_REQUEST);
           b.set_interactionid(300);
         });
       },
       "08 01 10 AC 02"},
      {"header appType 101, classification 1001",
       [] {
         // 101 fits in one byte (65), while 1001 = 105 + 7 × 128 becomes E9 07.
         return Make<nm::MessageHeader>([](nm::MessageHeader& h) {
           h.set_apptype(101);
           h.set_messageclassification(1001);
         });
       },
       "08 65 10 E9 07"},
      {"body of unknown type without payload is empty",
       [] { return Make<nm::MessageBody>([](nm::MessageBody&) {}); }, ""},
      {"present but empty general error",
       [] {
         // The sub-record is present though empty, so field 10 is written as 52 00.
         return Make<nm::MessageBody>([](nm::MessageBody& b) { b.mutable_generalerrormessage(); });
       },
       "52 00"},
      {"negative error code takes ten bytes",
       [] {
         // -1001 is sign-extended to 64 bits, so the varint runs to ten bytes ending in 01.
         return Make<nm::NembrixErrorContext>(
             [](nm::NembrixErrorContext& e) { e.set_errorcode(-1001); });
       },
       "08 97 F8 FF FF FF FF FF FF FF 01"},
      {"push market data record rides in field 20",
       [] {
         // 08 11 is field 1 = 17, and A2 01 is 162 = 20 × 8 + 2, the key of field 20.
         return Make<nm::MessageBody>([](nm::MessageBody& b) {
           b.set_type(nm::PUSH_MARKET_DATA);
           b.mutable_pushmarketdata();
         });
       },
       "08 11 A2 01 00"},
      {"playback payload rides in field 38",
       [] {
         // B2 02 is 306 = 38 × 8 + 2, and the type 26 is written as 1A.
         return Make<nm::MessageBody>([](nm::MessageBody& b) {
           b.set_type(nm::PLAYBACK_PAYLOAD);
           b.mutable_playbackpayload();
         });
       },
       "08 1A B2 02 00"},
      {"undeclared message type 99 is written as is",
       [] {
         // An undeclared number can be cast into the enum and is written as its plain varint, 99 =
         // 63.
         return Make<nm::MessageBody>(
             [](nm::MessageBody& b) { b.set_type(static_cast<nm::EMessageType>(99)); });
       },
       "08 63"},
      {"segment XSHG / StockType",
       [] {
         // XSHG travels as 101 (65) and StockType as 2.
         return Make<nm::SecuritySourceType>([](nm::SecuritySourceType& s) {
           s.set_securityidsource(wm::XSHG);
           s.set_securitytype(wm::StockType);
         });
       },
       "08 65 10 02"},
      {"segment XHKG / BondType",
       [] {
         // XHKG needs two bytes, CB 01 = 75 + 128 = 203, while BondType is 4.
         return Make<nm::SecuritySourceType>([](nm::SecuritySourceType& s) {
           s.set_securityidsource(wm::XHKG);
           s.set_securitytype(wm::BondType);
         });
       },
       "08 CB 01 10 04"},
      {"segment DefaultSecurityIDSource / IndexType",
       [] {
         // The zero source is left out, so only field 2 = 1 appears.
         return Make<nm::SecuritySourceType>([](nm::SecuritySourceType& s) {
           s.set_securityidsource(wm::DefaultSecurityIDSource);
           s.set_securitytype(wm::IndexType);
         });
       },
       "10 01"},
      {"segment HNX / OtherType",
       [] {
         // HNX is BD 07 = 61 + 7 × 128 = 957, the same number checked as the source maximum below,
         // and OtherType is 99 (63).
         return Make<nm::SecuritySourceType>([](nm::SecuritySourceType& s) {
           s.set_securityidsource(wm::HNX);
           s.set_securitytype(wm::OtherType);
         });
       },
       "08 BD 07 10 63"},
      {"segment with both values zero is empty",
       [] { return Make<nm::SecuritySourceType>([](nm::SecuritySourceType&) {}); }, ""},
      {"negative enum value takes ten bytes",
       [] {
         return Make<nm::SecuritySourceType>([](nm::SecuritySourceType& s) {
           // Enum fields go on the wire as int32 varints, so -5 is sign-extended to ten bytes like
           // any negative int.
           s.set_securitytype(static_cast<wm::ESecurityType>(-5));
         });
       },
       "10 FB FF FF FF FF FF FF FF FF 01"},
      {"zero-valued segment still travels as a list element",
       [] {
         // A repeated entry is written even when every field in it is zero, as key 12 (field 2)
         // with length 00.
         return Make<nm::MDQueryRequest>([](nm::MDQueryRequest& q) { q.add_securitysourcetype(); });
       },
       "12 00"},
      {"market data with only kind MD_TICK",
       [] {
         // MD_TICK is 1, so field 1 = 1.
         return Make<nm::MarketData>([](nm::MarketData& m) { m.set_marketdatatype(nm::MD_TICK); });
       },
       "08 01"},
      {"dynamic packet with every field at default is empty",
       [] { return Make<nm::DynamicPacket>([](nm::DynamicPacket&) {}); }, ""},
      {"empty dynamic packet is still present in market data",
       [] { return Make<nm::MarketData>([](nm::MarketData& m) { m.mutable_dynamicpacket(); }); },
       "CA 01 00"},
      {"list elements are separate embedded messages",
       [] {
         // Each element gets its own key 0A and length 02, and MD_TRANSACTION is 2.
         return Make<nm::MarketDataList>([](nm::MarketDataList& l) {
           l.add_marketdatas()->set_marketdatatype(nm::MD_TICK);
           l.add_marketdatas()->set_marketdatatype(nm::MD_TRANSACTION);
         });
       },
       "0A 02 08 01 0A 02 08 02"},
      {"cover all securities with MD_TICK",
       [] {
         // COVERAGE writes nothing, so it is the zero value. 12 03 is field 2 wrapping the packed
         // list 0A 01 01 that holds MD_TICK.
         return Make<nm::MDSubscribeRequest>([](nm::MDSubscribeRequest& r) {
           r.set_subscribeactiontype(nm::COVERAGE);
           r.mutable_subscribeall()->add_marketdatatypes(nm::MD_TICK);
         });
       },
       "12 03 0A 01 01"},
      {"cover all securities without kinds",
       [] {
         // With no kinds the subscribe-all sub-record is still present and written as 12 00.
         return Make<nm::MDSubscribeRequest>(
             [](nm::MDSubscribeRequest& r) { r.mutable_subscribeall(); });
       },
       "12 00"},
      {"add security A with MD_TICK",
       [] {
         // Field 4 (22 08) holds a detail at field 1 (0A 06). The detail holds id "A" at field 1
         // and the kinds packed at field 2 (12 01 01).
         return Make<nm::MDSubscribeRequest>([](nm::MDSubscribeRequest& r) {
           r.set_subscribeactiontype(nm::ADD);
           auto* d = r.mutable_subscribebyid()->add_subscribebyiddetails();
           d->set_tazqsecurityid("A");
           d->add_marketdatatypes(nm::MD_TICK);
         });
       },
       "08 01 22 08 0A 06 0A 01 41 12 01 01"},
      {"add segment XSHG / StockType with MD_TICK and MD_TRANSACTION",
       [] {
         return Make<nm::MDSubscribeRequest>([](nm::MDSubscribeRequest& r) {
           r.set_subscribeactiontype(nm::ADD);
           // Field 3 (1A 0C) holds a detail (0A 0A). Its field 1 (0A 04) is the segment 08 65 10
           // 02, and its field 2 (12 02 01 02) packs both kinds.
           auto* d = r.mutable_subscribebysourcetype()->add_subscribebysourcetypedetail();
           auto* s = new nm::SecuritySourceType();
           s->set_securityidsource(wm::XSHG);
           s->set_securitytype(wm::StockType);
           // set_allocated_securitysourcetypes takes ownership of s, so s is not deleted here.
           d->set_allocated_securitysourcetypes(s);
           d->add_marketdatatypes(nm::MD_TICK);
           d->add_marketdatatypes(nm::MD_TRANSACTION);
         });
       },
       "08 01 1A 0C 0A 0A 0A 04 08 65 10 02 12 02 01 02"},
      {"playback sort type 1, no exrights type",
       [] {
         // DEFAULT_EXRIGHTS_TYPE is the zero value and is omitted. sorttype is field 12, key 60.
         return Make<nm::PlaybackRequest>([](nm::PlaybackRequest& p) {
           p.set_exrightstype(nm::DEFAULT_EXRIGHTS_TYPE);
           p.set_sorttype(1);
         });
       },
       "60 01"},
  };
  for (const auto& c : encode_cases) CheckEncode(c, ReadBack::kWritesSameBytes);

  const std::vector<ParseCase> parse_cases = {
      {"header with an undeclared field 8", Empty<nm::MessageHeader>(), "08 65 40 07",
       [](const Message& m) {
         // 40 07 is field 8 = 7, which the header does not declare, so only apptype counts as set.
         EXPECT_EQ(dynamic_cast<const nm::MessageHeader&>(m).apptype(), 101);
         EXPECT_EQ(SetFieldCount(m), 1u);
       },
       false},
      {"body of undeclared type 99", Empty<nm::MessageBody>(), "08 63",
       As<nm::MessageBody>([](const nm::MessageBody& b) {
         // The enum is open, so 99 is stored as read, and EMessageType_IsValid reports that it is
         // not a declared value.
         EXPECT_EQ(static_cast<int>(b.type()), 99);
         EXPECT_FALSE(nm::EMessageType_IsValid(b.type()));
       }),
       true},
      {"present but empty general error", Empty<nm::MessageBody>(), "52 00",
       As<nm::MessageBody>([](const nm::MessageBody& b) {
         EXPECT_EQ(b.type(), nm::UNKNOWN_MESSAGE_TYPE);
         // An empty sub-record on the wire still sets presence, while its own fields read as 0 and
         // "".
         ASSERT_TRUE(b.has_generalerrormessage());
         EXPECT_EQ(b.generalerrormessage().errorcode(), 0);
         EXPECT_EQ(b.generalerrormessage().message(), "");
       }),
       true},
      {"absent general error reads as an empty record", Empty<nm::MessageBody>(), "",
       As<nm::MessageBody>([](const nm::MessageBody& b) {
         // With no bytes the sub-record stays absent, yet its accessor returns the same zero
         // defaults.
         EXPECT_FALSE(b.has_generalerrormessage());
         EXPECT_EQ(b.generalerrormessage().errorcode(), 0);
         EXPECT_EQ(b.generalerrormessage().message(), "");
       }),
       true},
      {"negative error code", Empty<nm::NembrixErrorContext>(), "08 97 F8 FF FF FF FF FF FF FF 01",
       As<nm::NembrixErrorContext>(
           [](const nm::NembrixErrorContext& e) { EXPECT_EQ(e.errorcode(), -1001); }),
       true},
      {"segment fields in reverse order", Empty<nm::SecuritySourceType>(), "10 02 08 65",
       As<nm::SecuritySourceType>([](const nm::SecuritySourceType& s) {
         // Parsing accepts fields in either order. Writing would put 08 65 first, hence the false
         // flag.
         EXPECT_EQ(s.securityidsource(), wm::XSHG);
         EXPECT_EQ(s.securitytype(), wm::StockType);
       }),
       false},
      {"undeclared security type 17", Empty<nm::SecuritySourceType>(), "10 11",
       As<nm::SecuritySourceType>([](const nm::SecuritySourceType& s) {
         EXPECT_EQ(static_cast<int>(s.securitytype()), 17);
         EXPECT_FALSE(wm::ESecurityType_IsValid(s.securitytype()));
       }),
       true},
      {"negative enum value", Empty<nm::SecuritySourceType>(), "10 FB FF FF FF FF FF FF FF FF 01",
       As<nm::SecuritySourceType>([](const nm::SecuritySourceType& s) {
         // The ten-byte varint narrows back to the int32 -5.
         EXPECT_EQ(static_cast<int>(s.securitytype()), -5);
       }),
       true},
      {"zero-valued list element", Empty<nm::MDQueryRequest>(), "12 00",
       As<nm::MDQueryRequest>([](const nm::MDQueryRequest& q) {
         ASSERT_EQ(q.securitysourcetype_size(), 1);
         EXPECT_EQ(q.securitysourcetype(0).securityidsource(), wm::DefaultSecurityIDSource);
         EXPECT_EQ(q.securitysourcetype(0).securitytype(), wm::DefaultSecurityType);
       }),
       true},
      {"market data empty on the wire", Empty<nm::MarketData>(), "",
       As<nm::MarketData>([](const nm::MarketData& m) {
         // With nothing on the wire every field holds its default and none counts as set.
         EXPECT_EQ(m.marketdatatype(), nm::UNKNOWN_DATA_TYPE);
         EXPECT_EQ(m.messagechannelnumber(), 0);
         EXPECT_FALSE(m.has_dynamicpacket());
         EXPECT_EQ(SetFieldCount(m), 0u);
       }),
       true},
      {"market data kind 8 (a gap)", Empty<nm::MarketData>(), "08 08",
       As<nm::MarketData>([](const nm::MarketData& m) {
         // Kind 8 falls between declared values, so IsValid is false even though 8 is below the
         // maximum of 120.
         EXPECT_EQ(static_cast<int>(m.marketdatatype()), 8);
         EXPECT_FALSE(nm::EMarketDataType_IsValid(m.marketdatatype()));
       }),
       true},
      {"market data kind 100 (a gap)", Empty<nm::MarketData>(), "08 64",
       As<nm::MarketData>([](const nm::MarketData& m) {
         EXPECT_EQ(static_cast<int>(m.marketdatatype()), 100);
         EXPECT_FALSE(nm::EMarketDataType_IsValid(m.marketdatatype()));
       }),
       true},
      {"market data kind 121 (above the largest)", Empty<nm::MarketData>(), "08 79",
       As<nm::MarketData>([](const nm::MarketData& m) {
         // 121 is one past EMarketDataType_MAX, which is 120.
         EXPECT_EQ(static_cast<int>(m.marketdatatype()), 121);
         EXPECT_FALSE(nm::EMarketDataType_IsValid(m.marketdatatype()));
       }),
       true},
      {"market data kind 200", Empty<nm::MarketData>(), "08 C8 01",
       As<nm::MarketData>(
           [](const nm::MarketData& m) { EXPECT_EQ(static_cast<int>(m.marketdatatype()), 200); }),
       true},
      {"market data kind -1", Empty<nm::MarketData>(), "08 FF FF FF FF FF FF FF FF FF 01",
       As<nm::MarketData>([](const nm::MarketData& m) {
         EXPECT_EQ(static_cast<int>(m.marketdatatype()), -1);
         EXPECT_FALSE(nm::EMarketDataType_IsValid(m.marketdatatype()));
       }),
       true},
      {"binary content that is not UTF-8 inside market data", Empty<nm::MarketData>(),
       "CA 01 05 4A 03 FF 00 FE", As<nm::MarketData>([](const nm::MarketData& m) {
         // 4A is field 9, a bytes field, so FF 00 FE is kept as raw bytes with no UTF-8 check.
         ASSERT_TRUE(m.has_dynamicpacket());
         EXPECT_EQ(m.dynamicpacket().bytescontent(), FromHex("FF 00 FE"));
       }),
       true},
      {"undeclared security id source and type in a packet", Empty<nm::DynamicPacket>(),
       "28 E7 07 30 11", As<nm::DynamicPacket>([](const nm::DynamicPacket& p) {
         // 28 E7 07 is field 5 = 999 and 30 11 is field 6 = 17.
         EXPECT_EQ(static_cast<int>(p.securityidsource()), 999);
         EXPECT_EQ(static_cast<int>(p.securitytype()), 17);
       }),
       true},
      {"compressed data is not checked as text", Empty<nm::MarketDataStream>(),
       "08 01 10 05 1A 02 FF FE", As<nm::MarketDataStream>([](const nm::MarketDataStream& s) {
         // Fields 1 and 2 give the flag and the length 5, and field 3 (1A) is bytes, so FF FE is
         // accepted.
         EXPECT_TRUE(s.iscompressed());
         EXPECT_EQ(s.originallength(), 5);
         EXPECT_EQ(s.compresseddata(), FromHex("FF FE"));
         EXPECT_FALSE(s.has_marketdatalist());
       }),
       true},
      {"kinds as single elements", Empty<nm::SubscribeAll>(), "08 01 08 02",
       As<nm::SubscribeAll>([](const nm::SubscribeAll& a) {
         // Two single varints under key 08 are accepted as one list, and the writer packs them
         // under key 0A with length 02.
         ASSERT_EQ(a.marketdatatypes_size(), 2);
         EXPECT_EQ(a.marketdatatypes(0), nm::MD_TICK);
         EXPECT_EQ(a.marketdatatypes(1), nm::MD_TRANSACTION);
         EXPECT_EQ(ToHex(a.SerializeAsString()), "0A 02 01 02");
       }),
       false},
      {"kinds packed", Empty<nm::SubscribeAll>(), "0A 02 01 02",
       As<nm::SubscribeAll>([](const nm::SubscribeAll& a) {
         ASSERT_EQ(a.marketdatatypes_size(), 2);
         EXPECT_EQ(a.marketdatatypes(0), nm::MD_TICK);
         EXPECT_EQ(a.marketdatatypes(1), nm::MD_TRANSACTION);
       }),
       true},
      {"subscribe action 7", Empty<nm::MDSubscribeRequest>(), "08 07",
       As<nm::MDSubscribeRequest>([](const nm::MDSubscribeRequest& r) {
         EXPECT_EQ(static_cast<int>(r.subscribeactiontype()), 7);
         EXPECT_FALSE(nm::ESubscribeActionType_IsValid(r.subscribeactiontype()));
       }),
       true},
      {"subscribe response from zero bytes is a rejection", Empty<nm::MDSubscribeResponse>(), "",
       As<nm::MDSubscribeResponse>([](const nm::MDSubscribeResponse& r) {
         // The success flag defaults to false, so an empty response reads as a rejection with no
         // error record present.
         EXPECT_FALSE(r.issuccess());
         EXPECT_FALSE(r.has_errorcontext());
         EXPECT_EQ(r.errorcontext().errorcode(), 0);
         EXPECT_EQ(r.errorcontext().message(), "");
       }),
       true},
      {"subscribe response acceptance", Empty<nm::MDSubscribeResponse>(), "08 01",
       As<nm::MDSubscribeResponse>(
           [](const nm::MDSubscribeResponse& r) { EXPECT_TRUE(r.issuccess()); }),
       true},
      {"playback status outside the enum", Empty<nm::PlaybackStatus>(), "10 05",
       As<nm::PlaybackStatus>([](const nm::PlaybackStatus& s) {
         // 10 05 is field 2 = 5, which is not a declared status.
         EXPECT_EQ(static_cast<int>(s.taskstatus()), 5);
         EXPECT_FALSE(nm::EPlaybackTaskStatus_IsValid(s.taskstatus()));
       }),
       true},
      {"playback response without error record", Empty<nm::PlaybackResponse>(), "0A 01 74",
       As<nm::PlaybackResponse>([](const nm::PlaybackResponse& r) {
         // 0A 01 74 is the one-byte task id "t" at field 1.
         EXPECT_EQ(r.taskid(), "t");
         EXPECT_FALSE(r.has_errorcontext());
         EXPECT_EQ(r.errorcontext().errorcode(), 0);
         EXPECT_EQ(r.errorcontext().message(), "");
       }),
       true},
      {"playback payload without stream", Empty<nm::PlaybackPayload>(), "0A 01 74",
       As<nm::PlaybackPayload>([](const nm::PlaybackPayload& p) {
         // The accessor chain through the absent stream reaches an empty default list.
         EXPECT_FALSE(p.has_marketdatastream());
         EXPECT_EQ(p.marketdatastream().marketdatalist().marketdatas_size(), 0);
       }),
       true},
  };
  // ASSERT_TRUE inside this loop returns from the whole test on the first parse failure, so later
  // cases do not run.
  for (const auto& c : parse_cases) {
    SCOPED_TRACE(c.name);
    const MessagePtr m = c.make();
    const std::string input = FromHex(c.input);
    ASSERT_TRUE(m->ParseFromString(input));
    c.check(*m);
    if (c.reserializes_unchanged) {
      // Both sides go through ToHex, so a mismatch prints readable bytes.
      EXPECT_EQ(ToHex(m->SerializeAsString()), ToHex(input));
    }
  }

  // A record field is written with a one-byte tag for fields 10 to 15 and a
  // two-byte tag from field 16 on. Until its record type is declared in the
  // container, a received record is skipped and the container parses without it.
  struct RecordTagCase {
    // Field number to probe, and its expected key bytes for wire type 2.
    int number;
    const char* tag;
  };
  // 10 × 8 + 2 = 82 is 52. 16 × 8 + 2 = 130 is 82 01. 72 × 8 + 2 = 578 = 66 + 4 × 128 is C2 04.
  const std::vector<RecordTagCase> record_tags = {{10, "52"}, {16, "82 01"}, {72, "C2 04"}};
  for (const auto& c : record_tags) {
    SCOPED_TRACE(c.number);
    // The input is kind MD_TICK at field 1, followed by an empty length-delimited entry under the
    // probed key.
    const std::string input = FromHex(std::string("08 01 ") + c.tag + " 00");
    nm::MarketData m;
    ASSERT_TRUE(m.ParseFromString(input));
    EXPECT_EQ(m.marketdatatype(), nm::MD_TICK);
    // The descriptor lookup picks which rule applies, so the case holds both before and after a
    // record type is declared at that number.
    const FieldDescriptor* field = nm::MarketData::descriptor()->FindFieldByNumber(c.number);
    if (field == nullptr) {
      // When undeclared, the entry is skipped and only the kind counts as set.
      EXPECT_EQ(SetFieldCount(m), 1u);
    } else {
      // When declared, the field must be a message, present after parsing, and the bytes must
      // round-trip unchanged.
      EXPECT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE);
      EXPECT_TRUE(m.GetReflection()->HasField(m, field));
      EXPECT_EQ(ToHex(m.SerializeAsString()), ToHex(input));
    }
  }

  // Text fields that are not valid UTF-8 fail the parse of their message and
  // of every message around it; bytes fields are not checked.
  const std::vector<RejectCase> reject_cases = {
      {"header traceId", Empty<nm::MessageHeader>(), "3A 01 FF"},
      {"header senderId", Empty<nm::MessageHeader>(), "2A 01 FF"},
      {"header targetId", Empty<nm::MessageHeader>(), "32 01 FF"},
      {"error message inside a body", Empty<nm::MessageBody>(), "52 03 12 01 FF"},
      {"server ip inside a login reply inside a body", Empty<nm::MessageBody>(),
       "62 07 4A 05 1A 03 0A 01 FF"},
      {"login request appVersion", Empty<nm::LoginRequest>(), "12 01 FF"},
      {"account user name", Empty<nm::LoginResponse>(), "52 03 0A 01 FF"},
      {"subscribed security id inside a body", Empty<nm::MessageBody>(),
       "7A 07 22 05 0A 03 0A 01 FF"},
      {"query security id", Empty<nm::MDQueryRequest>(), "1A 01 FF"},
      {"query parameter value", Empty<nm::MDQueryRequest>(), "22 03 12 01 FF"},
      {"playback task id inside a body", Empty<nm::MessageBody>(), "AA 02 03 0A 01 FF"},
      {"playback start time", Empty<nm::PlaybackRequest>(), "22 01 FF"},
      {"packet text content inside market data", Empty<nm::MarketData>(), "CA 01 03 42 01 FF"},
      {"packet security id inside a list", Empty<nm::MarketDataList>(),
       "0A 05 CA 01 02 0A 00 0A 06 CA 01 03 0A 01 FF"},
      {"length past the end", Empty<nm::MarketData>(), "CA 01 05 4A 03 FF"},
  };
  for (const auto& c : reject_cases) {
    SCOPED_TRACE(c.name);
    const MessagePtr m = c.make();
    // Most inputs reach a single FF byte inside a string field at some depth. The last one
    // declares length 05 but only three bytes follow.
    EXPECT_FALSE(m->ParseFromString(FromHex(c.input)));
  }

  // The largest declared number fixes _MAX and _ARRAYSIZE, not the count.
  struct EnumRange {
    const char* name;
    int min, max, arraysize;
  };
  // Each row reads the generated constants for one enum.
  const std::vector<EnumRange> ranges = {
      {"EMarketDataType", nm::EMarketDataType_MIN, nm::EMarketDataType_MAX,
       nm::EMarketDataType_ARRAYSIZE},
      {"ESecurityType", wm::ESecurityType_MIN, wm::ESecurityType_MAX, wm::ESecurityType_ARRAYSIZE},
      {"ESecurityIDSource", wm::ESecurityIDSource_MIN, wm::ESecurityIDSource_MAX,
       wm::ESecurityIDSource_ARRAYSIZE},
      {"EMDPeriodType", wm::EMDPeriodType_MIN, wm::EMDPeriodType_MAX, wm::EMDPeriodType_ARRAYSIZE},
      {"EMDTickLevel", nm::EMDTickLevel_MIN, nm::EMDTickLevel_MAX, nm::EMDTickLevel_ARRAYSIZE},
      {"EMessageType", nm::EMessageType_MIN, nm::EMessageType_MAX, nm::EMessageType_ARRAYSIZE},
      {"ESubscribeActionType", nm::ESubscribeActionType_MIN, nm::ESubscribeActionType_MAX,
       nm::ESubscribeActionType_ARRAYSIZE},
  };
  // Rows are compared by index, so this list must keep the same order as the one above. MIN is 0
  // in each row and ARRAYSIZE is MAX + 1.
  const std::vector<EnumRange> want_ranges = {
      {"EMarketDataType", 0, 120, 121},   {"ESecurityType", 0, 99, 100},
      {"ESecurityIDSource", 0, 957, 958}, {"EMDPeriodType", 0, 19, 20},
      {"EMDTickLevel", 0, 5, 6},          {"EMessageType", 0, 27, 28},
      {"ESubscribeActionType", 0, 3, 4},
  };
  // Guarantees that the index loop below stays in range for both vectors.
  ASSERT_EQ(ranges.size(), want_ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(ranges[i].name);
    EXPECT_EQ(ranges[i].min, want_ranges[i].min);
    EXPECT_EQ(ranges[i].max, want_ranges[i].max);
    EXPECT_EQ(ranges[i].arraysize, want_ranges[i].arraysize);
  }
}

}  // namespace
