// pb2json and json2pb: the exact JSON text of every kind of field, through the generated
// writers and through reflection; the text compared with jansson's own json_dumps of the same
// tree; base64 both ways; every error text; and round trips of every MarketData record kind.

#include <jansson.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "MarketData.pb.h"
#include "base64.h"
#include "json2pb.h"
#include "json_kinds.pb.h"
#include "json_writer.h"
#include "support/reflection_fill.h"

namespace wyq_json {
// The writers generated for json_kinds.proto, which holds every kind of field.
bool WriteTestKinds(const google::protobuf::Message& msg, TextBuffer& out);
}  // namespace wyq_json

namespace {

using com::tazq::wyq::nembrix::model::MarketData;
using com::tazq::wyq::nembrix::model::MDStock;
using google::protobuf::BoolValue;
using google::protobuf::BytesValue;
using google::protobuf::Descriptor;
using google::protobuf::DoubleValue;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::FieldDescriptor;
using google::protobuf::FloatValue;
using google::protobuf::Int32Value;
using google::protobuf::Int64Value;
using google::protobuf::Message;
using google::protobuf::StringValue;
using google::protobuf::UInt32Value;
using google::protobuf::UInt64Value;
using google::protobuf::util::MessageDifferencer;
using UpsDownsCount = com::tazq::wyq::nembrix::model::ADUpsDownsCount;
using MessagePtr = std::unique_ptr<Message>;
using MessageBuild = std::function<MessagePtr()>;

// Wraps a fill function into a builder that, on each call, makes a fresh T, fills it and returns
// it as a base Message pointer. A case table can then build a new message for every use and never
// share one object between the generated and reflection paths.
template <typename T>
MessageBuild Build(std::function<void(T&)> fill) {
  // The fill function is moved into the builder so the builder owns it; the builder can be called
  // any number of times, each call giving an independent message.
  return [fill = std::move(fill)] {
    auto m = std::make_unique<T>();
    fill(*m);
    return MessagePtr(std::move(m));
  };
}

// A wrapper message holding `value`.
template <typename W, typename V>
MessageBuild Wrapped(V value) {
  // The value is captured by copy, so the builder stays valid after the caller's argument is gone;
  // each wrapper type has a single field, "value", so the expected texts below all read {"value":
  // ...}.
  return Build<W>([value](W& m) { m.set_value(value); });
}

// The same content in a dynamic message, which no generated writer serves: pb2json of it
// takes the reflection path all the way down.
class DynamicCopy {
 public:
  // A prototype for m's descriptor comes from the factory, New() makes an empty dynamic message of
  // the same type, and CopyFrom moves the content across. Messages made this way depend on the
  // factory, so a DynamicCopy must outlive every copy it returns; each test keeps one for the
  // whole test for that reason.
  MessagePtr Of(const Message& m) {
    MessagePtr copy(factory_.GetPrototype(m.GetDescriptor())->New());
    copy->CopyFrom(m);
    return copy;
  }

 private:
  // Owns the dynamic prototypes; copies handed out by Of rely on it staying alive.
  DynamicMessageFactory factory_;
};

// The text of the reflection writer alone.
std::string ReflectionText(const Message& m) {
  // The bytes are taken by data() and size(), so zero bytes in the text survive into the returned
  // string.
  wyq_json::TextBuffer out;
  EXPECT_TRUE(wyq_json::WriteByReflection(m, out));
  return std::string(out.data(), out.size());
}

// True when pb2json takes a generated writer for messages of m's class.
bool HasGeneratedWriter(const Message& m) {
  const MessagePtr empty(m.New());
  wyq_json::TextBuffer out;
  return wyq_json::WriteGenerated(*empty, out);
}

// ---------------------------------------------------------------------------
// The text of each kind of value

struct WriteCase {
  // Name for SCOPED_TRACE, a builder called once per path, and the exact text pb2json must give.
  const char* name;
  MessageBuild build;
  std::string want;
};

// Casts any number, including ones the enum does not name (1234 below), so tests can store unnamed
// enum values.
com::tazq::wyq::model::ESecurityType SecurityType(int number) {
  return static_cast<com::tazq::wyq::model::ESecurityType>(number);
}

// Builds expected escaped text by repetition; Repeat("\\n", 5000) gives 10000 characters, the
// written form of 5000 newlines.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// An MDStock with only its security ID set.
MDStock Stock(const char* id) {
  MDStock stock;
  stock.set_tazqsecurityid(id);
  return stock;
}

// Built once, on the first call, and kept for the process. The expected texts show the written
// layout: ", " between members and ": " after keys; zero, false and empty scalars in proto3
// wrappers left out, but zeros inside repeated fields kept and a proto2 field with presence
// written even when false.
const std::vector<WriteCase>& WriteCases() {
  static const std::vector<WriteCase> cases = {
      {"nothing set", Build<MDStock>([](MDStock&) {}), "{}"},
      {"int32 zero is absent", Wrapped<Int32Value>(0), "{}"},
      {"int32 minus one", Wrapped<Int32Value>(-1), R"({"value": -1})"},
      {"int32 min", Wrapped<Int32Value>(std::numeric_limits<int32_t>::min()),
       R"({"value": -2147483648})"},
      {"int64 min", Wrapped<Int64Value>(std::numeric_limits<int64_t>::min()),
       R"({"value": -9223372036854775808})"},
      {"int64 max", Wrapped<Int64Value>(std::numeric_limits<int64_t>::max()),
       R"({"value": 9223372036854775807})"},
      {"uint32 max", Wrapped<UInt32Value>(std::numeric_limits<uint32_t>::max()),
       R"({"value": 4294967295})"},
      {"uint64 max", Wrapped<UInt64Value>(std::numeric_limits<uint64_t>::max()),
       R"({"value": 18446744073709551615})"},
      {"uint64 above int64", Wrapped<UInt64Value>(uint64_t{1} << 63),
       R"({"value": 9223372036854775808})"},
      {"double integral gets .0", Wrapped<DoubleValue>(2.0), R"({"value": 2.0})"},
      {"double 17 digits", Wrapped<DoubleValue>(0.1), R"({"value": 0.10000000000000001})"},
      {"double exponent without plus", Wrapped<DoubleValue>(1e20), R"({"value": 1e20})"},
      {"double exponent without leading zero", Wrapped<DoubleValue>(0.00001),
       R"({"value": 1.0000000000000001e-5})"},
      {"double three-digit exponent", Wrapped<DoubleValue>(1e300),
       R"({"value": 1.0000000000000001e300})"},
      {"double 17-digit integral", Wrapped<DoubleValue>(12345678901234567.0),
       R"({"value": 12345678901234568.0})"},
      {"double negative", Wrapped<DoubleValue>(-1.5), R"({"value": -1.5})"},
      {"double smallest subnormal", Wrapped<DoubleValue>(5e-324),
       R"({"value": 4.9406564584124654e-324})"},
      {"double negative zero is set", Wrapped<DoubleValue>(-0.0), R"({"value": -0.0})"},
      {"schema double", Build<UpsDownsCount>([](UpsDownsCount& m) {
         // 0.1 needs 17 significant digits to read back exactly; -0.0 is expected in the output,
         // so these schema doubles count negative zero as set even though it compares equal to
         // zero.
         m.set_upspercent(0.1);
         m.set_preupspercent(-0.0);
       }),
       R"({"UpsPercent": 0.10000000000000001, "PreUpsPercent": -0.0})"},
      {"float widened exactly", Wrapped<FloatValue>(0.1f), R"({"value": 0.10000000149011612})"},
      {"float integral", Wrapped<FloatValue>(3.0f), R"({"value": 3.0})"},
      {"bool true", Wrapped<BoolValue>(true), R"({"value": true})"},
      {"bool false is absent", Wrapped<BoolValue>(false), "{}"},
      {"string escapes", Wrapped<StringValue>(std::string("a\nb\"c\x01")),
       R"({"value": "a\nb\"c\u0001"})"},
      {"string short escapes", Wrapped<StringValue>(std::string("\\\b\f\r\t")),
       R"({"value": "\\\b\f\r\t"})"},
      {"string control bytes in upper-case hex", Wrapped<StringValue>(std::string("\x1f\x0b")),
       R"({"value": "\u001F\u000B"})"},
      {"string zero byte kept", Wrapped<StringValue>(std::string("ab\0cd", 5)),
       R"({"value": "ab\u0000cd"})"},
      {"string slash, DEL and UTF-8 as they are",
       Wrapped<StringValue>(std::string("a/b\x7f \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80")),
       "{\"value\": \"a/b\x7f \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\"}"},
      {"UTF-8 across a 4096-byte block",
       Wrapped<StringValue>(std::string(4095, 'a') + "\xe4\xb8\xad" + std::string(5000, '\n')),
       "{\"value\": \"" + std::string(4095, 'a') + "\xe4\xb8\xad" + Repeat("\\n", 5000) + "\"}"},
      {"empty string is absent", Wrapped<StringValue>(std::string()), "{}"},
      {"bytes one byte", Wrapped<BytesValue>(std::string(1, '\x01')), R"({"value": "AQ=="})"},
      {"bytes two bytes", Wrapped<BytesValue>(std::string("ab")), R"({"value": "YWI="})"},
      {"bytes three bytes", Wrapped<BytesValue>(std::string("\0\xff\xfe", 3)),
       R"({"value": "AP/+"})"},
      {"empty bytes are absent", Wrapped<BytesValue>(std::string()), "{}"},
      {"enum as number", Build<MDStock>([](MDStock& m) { m.set_securitytype(SecurityType(3)); }),
       R"({"securityType": 3})"},
      {"enum number no value names",
       Build<MDStock>([](MDStock& m) { m.set_securitytype(SecurityType(1234)); }),
       R"({"securityType": 1234})"},
      {"fields in number order, names as declared", Build<MDStock>([](MDStock& m) {
         // Set out of field-number order; the expected text lists the members by field number,
         // with keys as declared in the schema.
         m.set_lastpx(7);
         m.set_mddate(20240102);
         m.set_tazqsecurityid("600000.SH");
       }),
       R"({"TAZQSecurityID": "600000.SH", "MDDate": 20240102, "LastPx": 7})"},
      {"repeated keeps zeros", Build<MDStock>([](MDStock& m) {
         // A zero element is written, unlike a zero singular value.
         m.add_buypricequeue(0);
         m.add_buypricequeue(5);
       }),
       R"({"BuyPriceQueue": [0, 5]})"},
      {"set empty sub-message", Build<MarketData>([](MarketData& m) { m.mutable_mdstock(); }),
       R"({"mdStock": {}})"},
      {"nested objects", Build<MarketData>([](MarketData& m) {
         // The enum is written as its number, 2, not as a name.
         m.set_marketdatatype(com::tazq::wyq::nembrix::model::EMarketDataType(2));
         *m.mutable_mdstock() = Stock("x");
       }),
       R"({"marketDataType": 2, "mdStock": {"TAZQSecurityID": "x"}})"},
      {"unknown fields are left out", Build<MDStock>([](MDStock& m) {
         // The parsed bytes carry a field MDStock does not declare next to LastPx; the expected
         // text holds only the known LastPx.
         ASSERT_TRUE(m.ParseFromString(std::string("\xb8\x3e\x01\x70\x07", 5)));
       }),
       R"({"LastPx": 7})"},
      {"extension keyed by its full name, proto2 presence",
       Build<google::protobuf::MessageOptions>([](google::protobuf::MessageOptions& m) {
         // MessageOptions is proto2, so deprecated has explicit presence and false is written,
         // unlike the "bool false is absent" wrapper case.
         m.set_deprecated(false);
         // The extension's key in the text is its full name, not its short name.
         m.SetExtension(wyq_json_test::marker, 5);
       }),
       R"({"deprecated": false, "wyq_json_test.marker": 5})"},
      {"repeated messages",
       Build<com::tazq::wyq::nembrix::model::MarketDataList>(
           [](com::tazq::wyq::nembrix::model::MarketDataList& m) {
             // The first element is left empty and is written as {} inside the array.
             m.add_marketdatas();
             m.add_marketdatas()->set_messagechannelnumber(-4);
           }),
       R"({"marketDatas": [{}, {"MessageChannelNumber": -4}]})"},
  };
  return cases;
}

// Each case goes through pb2json twice: on the generated class, which takes a generated writer
// where one exists, and on a dynamic copy, which forces reflection all the way down; both must
// give the same exact text.
TEST(Pb2Json, WritesEachKindOfValueExactly) {
  DynamicCopy dynamic;
  for (const auto& c : WriteCases()) {
    SCOPED_TRACE(c.name);
    const MessagePtr m = c.build();
    EXPECT_EQ(pb2json(*m), c.want);
    EXPECT_EQ(pb2json(*dynamic.Of(*m)), c.want) << "reflection path";
  }
}

// The dynamic copy of MDStock has the same descriptor as MDStock yet is expected to get no
// generated writer, so the choice does not rest on the descriptor alone; UInt64Value has none
// either way.
TEST(Pb2Json, SchemaMessagesUseGeneratedWritersAndOthersReflection) {
  DynamicCopy dynamic;
  EXPECT_TRUE(HasGeneratedWriter(MarketData()));
  EXPECT_TRUE(HasGeneratedWriter(MDStock()));
  EXPECT_FALSE(HasGeneratedWriter(UInt64Value()));
  EXPECT_FALSE(HasGeneratedWriter(*dynamic.Of(MDStock())));
}

// ---------------------------------------------------------------------------
// Values without a JSON form

struct WriteFailureCase {
  // The exception text expected from pb2json, "<short field name>: Fail to convert to json".
  const char* name;
  MessageBuild build;
  std::string want;
};

// Every value with no JSON form must throw j2pb_error naming only the field's short name, on both
// the generated and the reflection paths, even when the field sits inside a nested record.
TEST(Pb2Json, ValueWithoutJsonFormThrowsForItsField) {
  // Invalid UTF-8, reused by the schema cases below.
  const std::string bad_utf8 = "\xc3\x28";
  const WriteFailureCase cases[] = {
      {"NaN double", Wrapped<DoubleValue>(std::nan("")), "value: Fail to convert to json"},
      {"infinite double", Wrapped<DoubleValue>(-HUGE_VAL), "value: Fail to convert to json"},
      {"infinite float", Wrapped<FloatValue>(HUGE_VALF), "value: Fail to convert to json"},
      {"invalid UTF-8", Wrapped<StringValue>(bad_utf8), "value: Fail to convert to json"},
      {"invalid UTF-8 after a long text", Wrapped<StringValue>(std::string(9000, 'x') + "\xff"),
       "value: Fail to convert to json"},
      {"truncated UTF-8", Wrapped<StringValue>(std::string("ok\xe4\xb8")),
       "value: Fail to convert to json"},
      {"UTF-16 surrogate in UTF-8", Wrapped<StringValue>(std::string("\xed\xa0\x80")),
       "value: Fail to convert to json"},
      {"overlong UTF-8", Wrapped<StringValue>(std::string("\xe0\x80\xaf")),
       "value: Fail to convert to json"},
      {"above U+10FFFF", Wrapped<StringValue>(std::string("\xf4\x90\x80\x80")),
       "value: Fail to convert to json"},
      {"schema string, short name", Build<MarketData>([bad_utf8](MarketData& m) {
         // The bad value is inside mdStock; the expected error names only TradingPhaseCode,
         // without the enclosing field.
         m.mutable_mdstock()->set_tradingphasecode(bad_utf8);
       }),
       "TradingPhaseCode: Fail to convert to json"},
      {"schema repeated string", Build<UpsDownsCount>([bad_utf8](UpsDownsCount& m) {
         // Other content comes first, and the first repeated element is valid, so the throw must
         // come from the second element rather than the start of the message.
         m.set_preequals(1);
         m.add_leadingupids("fine");
         m.add_leadingupids(bad_utf8);
       }),
       "LeadingUpIds: Fail to convert to json"},
  };
  // One DynamicCopy for all cases keeps its factory alive while every copy made in the loop is
  // used.
  DynamicCopy dynamic;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MessagePtr m = c.build();
    const MessagePtr copy = dynamic.Of(*m);
    // The original and its dynamic copy, so both writer paths are checked for the same value.
    for (const Message* path : {m.get(), copy.get()}) {
      try {
        pb2json(*path);
        // Reached only when pb2json returned normally.
        ADD_FAILURE() << "no exception";
      } catch (const j2pb_error& e) {
        EXPECT_STREQ(e.what(), c.want.c_str());
      }
    }
  }
}

// The field is found at run time, so the test keeps working whichever record first has a singular
// double field.
TEST(Pb2Json, NaNInGeneratedRealFieldThrows) {
  const Descriptor* type = MarketData::descriptor();
  // Find a schema record with a double field, to exercise the generated writer's check.
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* record = type->field(i);
    if (record->message_type() == nullptr) continue;
    const Descriptor* rd = record->message_type();
    for (int k = 0; k < rd->field_count(); ++k) {
      const FieldDescriptor* f = rd->field(k);
      // Repeated and non-double fields are skipped; only the first match is used.
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_DOUBLE || f->is_repeated()) continue;
      MarketData m;
      // MutableMessage creates the record as a set sub-message, so the NaN below is actually
      // written out.
      Message* r = m.GetReflection()->MutableMessage(&m, record);
      r->GetReflection()->SetDouble(r, f, std::nan(""));
      // Confirms MarketData takes a generated writer, so the throw tested below comes from
      // generated code's own check rather than from reflection.
      ASSERT_TRUE(HasGeneratedWriter(m));
      try {
        pb2json(m);
        ADD_FAILURE() << "no exception";
      } catch (const j2pb_error& e) {
        // The expected text is built from f->name(), the short field name.
        EXPECT_EQ(std::string(e.what()), f->name() + ": Fail to convert to json");
      }
      // One field suffices; FAIL below is reached only when no record has a singular double.
      return;
    }
  }
  FAIL() << "no record with a double field";
}

// j2pb_error has two forms: plain text, or a field descriptor and text joined as "<name>: <text>".
// It is also caught through std::exception with the same what().
TEST(J2pbError, HoldsTextOrShortFieldNameAndText) {
  EXPECT_STREQ(j2pb_error("plain").what(), "plain");
  const FieldDescriptor* f = MDStock::descriptor()->FindFieldByName("LastPx");
  EXPECT_STREQ(j2pb_error(f, "Not array").what(), "LastPx: Not array");
  // Binding the temporary to a const reference keeps it alive for the check on the next line.
  const std::exception& as_base = j2pb_error("base");
  EXPECT_STREQ(as_base.what(), "base");
}

// ---------------------------------------------------------------------------
// Base64

TEST(Base64, EncodesWithPadding) {
  // The usual base64 vectors, one to six bytes, with one or two '=' of padding where the length is
  // not a multiple of 3; the last covers bytes 0x00 and 0xff.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xfb\xff", 3), "APv/"},
  };
  // Each pair is checked both ways: encoding the bytes and decoding the text.
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wyq_json::b64_encode(bytes), text);
    EXPECT_EQ(wyq_json::b64_decode(text), bytes);
  }
}

// The decoder does not treat '=' as an end mark: it counts as zero bits wherever it stands and
// only trims output bytes within its group, so "Zg==Zm8=" decodes the padded first group to "f"
// and then keeps going to "fo".
TEST(Base64, DecodesEqualsAsZeroWhereverItStands) {
  const std::pair<std::string, std::string> cases[] = {
      {"====", std::string(1, '\0')},
      {"=A==", std::string(1, '\0')},
      {"Zg==Zm8=", "ffo"},             // '=' in a group before the last
      {"AA=A", std::string(2, '\0')},  // third character '=': second byte left out
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wyq_json::b64_decode(text), bytes);
  }
}

// A length not a multiple of 4 gives "Invalid base64 data size"; a character outside the alphabet
// gives "Invalid hex data: " followed by the four-character group that holds it. For "Zm9vAB*D"
// only the second group, "AB*D", is quoted; for "Zm9v Zg=" the quoted group starts with the space.
TEST(Base64, RejectsBadSizeAndCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9vY", "Invalid base64 data size"},  {"Zg=", "Invalid base64 data size"},
      {"Zm9vAB*D", "Invalid hex data: AB*D"}, {"Zm9-", "Invalid hex data: Zm9-"},
      {"Zm9v Zg=", "Invalid hex data:  Zg="},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    try {
      wyq_json::b64_decode(text);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

// ---------------------------------------------------------------------------
// JSON text to message

struct ReadCase {
  // json2pb writes into the message built by start, so cases can check how new members combine
  // with what it already holds; the result is compared with want by MessageDifferencer.
  const char* name;
  MessageBuild start;  // the message before json2pb
  std::string json;
  MessageBuild want;
};

// Integer members that do not fit their field are truncated, not rejected: 4294967297 (2^32 + 1)
// stored in int32 gives 1, -1 stored in uint32 gives 4294967295, and -1 in uint64 gives the
// all-ones value.
TEST(Json2Pb, StoresEachKindOfValue) {
  using com::tazq::wyq::nembrix::model::MarketDataList;
  const ReadCase cases[] = {
      {"enum by number", Build<MDStock>([](MDStock&) {}), R"({"securityType": 2})",
       Build<MDStock>([](MDStock& m) { m.set_securitytype(SecurityType(2)); })},
      {"enum by name", Build<MDStock>([](MDStock&) {}),
       "{\"securityType\": \"" + com::tazq::wyq::model::ESecurityType_Name(SecurityType(2)) + "\"}",
       Build<MDStock>([](MDStock& m) { m.set_securitytype(SecurityType(2)); })},
      {"int32 keeps the low 32 bits", Build<Int32Value>([](Int32Value&) {}),
       R"({"value": 4294967297})", Wrapped<Int32Value>(1)},
      {"uint32 keeps the low 32 bits", Build<UInt32Value>([](UInt32Value&) {}), R"({"value": -1})",
       Wrapped<UInt32Value>(4294967295u)},
      {"uint64 takes the bit pattern", Build<UInt64Value>([](UInt64Value&) {}), R"({"value": -1})",
       Wrapped<UInt64Value>(std::numeric_limits<uint64_t>::max())},
      {"int64 extremes", Build<Int64Value>([](Int64Value&) {}),
       R"({"value": -9223372036854775808})",
       Wrapped<Int64Value>(std::numeric_limits<int64_t>::min())},
      {"double from integer", Build<DoubleValue>([](DoubleValue&) {}), R"({"value": 3})",
       Wrapped<DoubleValue>(3.0)},
      {"float narrowed", Build<FloatValue>([](FloatValue&) {}), R"({"value": 0.10000000149011612})",
       Wrapped<FloatValue>(0.1f)},
      {"bool", Build<BoolValue>([](BoolValue&) {}), R"({"value": true})", Wrapped<BoolValue>(true)},
      {"string with escapes and zero byte", Build<StringValue>([](StringValue&) {}),
       R"({"value": "a\u0000b\n\u00e9\/"})",
       Wrapped<StringValue>(std::string("a\0b\n\xc3\xa9/", 7))},
      {"bytes from base64", Build<BytesValue>([](BytesValue&) {}), R"({"value": "AP/+"})",
       Wrapped<BytesValue>(std::string("\0\xff\xfe", 3))},
      {"bytes ==== is one zero byte", Build<BytesValue>([](BytesValue&) {}), R"({"value": "===="})",
       Wrapped<BytesValue>(std::string(1, '\0'))},
      {"on top of what the message holds", Build<MDStock>([](MDStock& m) {
         // The starting message holds LastPx 1 and one queue element; the JSON names MDDate and
         // two more queue elements.
         m.set_lastpx(1);
         m.add_buypricequeue(9);
       }),
       R"({"MDDate": 5, "BuyPriceQueue": [0, 8]})", Build<MDStock>([](MDStock& m) {
         // LastPx is kept because the JSON does not name it, and the queue grows to 9, 0, 8:
         // repeated members are appended to the existing elements, not replacing them.
         m.set_lastpx(1);
         m.set_mddate(5);
         m.add_buypricequeue(9);
         m.add_buypricequeue(0);
         m.add_buypricequeue(8);
       })},
      {"later member replaces", Build<MDStock>([](MDStock& m) { m.set_lastpx(1); }),
       R"({"LastPx": 0})", Build<MDStock>([](MDStock&) {})},
      {"nested and repeated messages", Build<MarketDataList>([](MarketDataList&) {}),
       R"({"marketDatas": [{"mdStock": {"LastPx": 3}}, {}]})",
       Build<MarketDataList>([](MarketDataList& m) {
         // A nested message in the first array element and an empty object as the second, which
         // still adds an element.
         m.add_marketdatas()->mutable_mdstock()->set_lastpx(3);
         m.add_marketdatas();
       })},
      {"non-object value leaves a present empty sub-message", Build<MarketData>([](MarketData&) {}),
       R"({"mdStock": 5})", Build<MarketData>([](MarketData& m) { m.mutable_mdstock(); })},
      {"empty object", Build<MDStock>([](MDStock&) {}), "{}", Build<MDStock>([](MDStock&) {})},
      {"extension by full name",
       Build<google::protobuf::MessageOptions>([](google::protobuf::MessageOptions&) {}),
       R"({"wyq_json_test.marker": 5, "deprecated": true})",
       Build<google::protobuf::MessageOptions>([](google::protobuf::MessageOptions& m) {
         // The extension is read by its full name; the order of members in the JSON does not
         // matter.
         m.set_deprecated(true);
         m.SetExtension(wyq_json_test::marker, 5);
       })},
  };
  // Each case builds a fresh start message, feeds it the JSON and compares; on a mismatch both
  // messages are printed in short debug form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MessagePtr m = c.start();
    // The text is passed by pointer and length; no terminating zero is needed, as
    // ReadsOnlyTheGivenBytes checks.
    json2pb(*m, c.json.data(), c.json.size());
    const MessagePtr want = c.want();
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *want))
        << "got  " << m->ShortDebugString() << "\nwant " << want->ShortDebugString();
  }
}

struct ReadFailureCase {
  const char* name;
  MessageBuild start;
  std::string json;
  std::string want;    // the exception's text, or its beginning when `prefix_only`
  bool prefix_only;    // the rest is jansson's own wording
  bool runtime_error;  // std::runtime_error rather than j2pb_error
};

// Errors from the JSON parser are reported as "Load failed: " followed by the parser's own
// wording. Keys are matched with case, so "lastpx" is unknown. An error inside a nested message
// carries no prefix for the enclosing field. Base64 errors pass through as plain
// std::runtime_error.
TEST(Json2Pb, ReportsEveryFailure) {
  // Shared by many cases; each call still makes a new, empty MDStock.
  const auto stock = Build<MDStock>([](MDStock&) {});
  const ReadFailureCase cases[] = {
      {"does not parse", stock, R"({"LastPx": )", "Load failed: ", true, false},
      {"top-level array", stock, "[1, 2]", "Malformed JSON: not an object", false, false},
      {"key in another case", stock, R"({"lastpx": 1})", "Unknown field: lastpx", false, false},
      {"unknown key", stock, R"({"NoSuchField": 1})", "Unknown field: NoSuchField", false, false},
      {"string for int64", stock, R"({"MaxPx": "12"})", "MaxPx: Failed to unpack: ", true, false},
      {"real for int32", stock, R"({"MDDate": 1.5})", "MDDate: Failed to unpack: ", true, false},
      {"string for double", Build<DoubleValue>([](DoubleValue&) {}), R"({"value": "1"})",
       "value: Failed to unpack: ", true, false},
      {"number for bool", Build<BoolValue>([](BoolValue&) {}), R"({"value": 1})",
       "value: Failed to unpack: ", true, false},
      {"number for string", stock, R"({"TAZQSecurityID": 7})", "TAZQSecurityID: Not a string",
       false, false},
      {"number for bytes", Build<BytesValue>([](BytesValue&) {}), R"({"value": 7})",
       "value: Not a string", false, false},
      {"bool for enum", stock, R"({"securityType": true})",
       "securityType: Not an integer or string", false, false},
      {"enum number not named", stock, R"({"securityType": 1234})",
       "securityType: Enum value not found", false, false},
      {"enum name not known", stock, R"({"securityType": "NOPE"})",
       "securityType: Enum value not found", false, false},
      {"scalar for repeated", stock, R"({"BuyPriceQueue": 5})", "BuyPriceQueue: Not array", false,
       false},
      {"wrong element in array", stock, R"({"BuyPriceQueue": [1, "x"]})",
       "BuyPriceQueue: Failed to unpack: ", true, false},
      {"failure inside a nested message", Build<MarketData>([](MarketData&) {}),
       R"({"mdStock": {"Bogus": 1}})", "Unknown field: Bogus", false, false},
      {"uint64 above int64 does not parse", Build<UInt64Value>([](UInt64Value&) {}),
       R"({"value": 18446744073709551615})", "Load failed: ", true, false},
      {"bad base64 size", Build<BytesValue>([](BytesValue&) {}), R"({"value": "AAAAA"})",
       "Invalid base64 data size", false, true},
      {"bad base64 character", Build<BytesValue>([](BytesValue&) {}), R"({"value": "AAAAAB*D"})",
       "Invalid hex data: AB*D", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MessagePtr m = c.start();
    std::string what;
    bool was_runtime_error = false;
    // j2pb_error is caught first, so was_runtime_error is set only for other std::runtime_error
    // exceptions even if j2pb_error were one too.
    try {
      json2pb(*m, c.json.data(), c.json.size());
      ADD_FAILURE() << "no exception";
      // Nothing was thrown, so the checks on the text are skipped.
      continue;
    } catch (const j2pb_error& e) {
      what = e.what();
    } catch (const std::runtime_error& e) {
      what = e.what();
      was_runtime_error = true;
    }
    EXPECT_EQ(was_runtime_error, c.runtime_error);
    if (c.prefix_only) {
      // rfind with position 0 tests that the text starts with want; the next check makes sure the
      // parser's own wording follows the prefix.
      EXPECT_EQ(what.rfind(c.want, 0), 0u) << what;
      EXPECT_GT(what.size(), c.want.size()) << "library text missing";
    } else {
      EXPECT_EQ(what, c.want);
    }
  }
}

// Each of the three inputs fails to parse in a different way: a control byte inside a string, a
// bare word, and an unterminated string. The error must give line, column and offset, but never
// the text itself, so the marker "Qx7" from the input must not appear in it.
TEST(Json2Pb, LoadFailureGivesThePositionNeverTheText) {
  MDStock m;
  for (const std::string& json :
       {std::string("{\"TAZQSecurityID\": \"Qx7Jv\x01\"}"),
        std::string("{\"TAZQSecurityID\": Qx7Jv}"), std::string("{\"TAZQSecurityID\": \"Qx7Jv")}) {
    SCOPED_TRACE(json);
    try {
      json2pb(m, json.data(), json.size());
      ADD_FAILURE() << "no exception";
    } catch (const j2pb_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Load failed: line 1, column ", 0), 0u) << what;
      EXPECT_NE(what.find(", offset "), std::string::npos) << what;
      EXPECT_EQ(what.find("Qx7"), std::string::npos) << what;
    }
  }
}

// Members are stored in the order of the text, and nothing is rolled back: LastPx before the bad
// MDDate is kept, while MDDate and the later MDTime stay unset.
TEST(Json2Pb, KeepsMembersStoredBeforeFailure) {
  MDStock m;
  const std::string json = R"({"LastPx": 4, "MDDate": "bad", "MDTime": 6})";
  EXPECT_THROW(json2pb(m, json.data(), json.size()), j2pb_error);
  EXPECT_EQ(m.lastpx(), 4);
  EXPECT_EQ(m.mddate(), 0);
  EXPECT_EQ(m.mdtime(), 0);
}

// "garbage" is 7 characters, so only {"LastPx": 4} is passed; bytes past the given length are
// never read.
TEST(Json2Pb, ReadsOnlyTheGivenBytes) {
  MDStock m;
  const std::string json = R"({"LastPx": 4}garbage)";
  json2pb(m, json.data(), json.size() - 7);
  EXPECT_EQ(m.lastpx(), 4);
}

// ---------------------------------------------------------------------------
// Every record kind, with varied values: the text equals jansson's own text of the same
// tree, by both writers, and reads back to an equal message.

// Values chosen for their text: extremes, exponents, escapes, zero bytes, multi-byte UTF-8.
class VariedValues {
 public:
  // A seeded mt19937 gives the same sequence of values on every run for a given seed.
  explicit VariedValues(uint32_t seed) : random_(seed) {}

  // The value callback for FillByReflection: it picks a value by the field's C++ type and stores
  // it, or appends it to a repeated field. The int argument is ignored, and message fields get
  // nothing here.
  void operator()(Message* m, const FieldDescriptor* f, int) {
    using wyq_test::SetOrAdd;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        SetOrAdd(m, f, Pick<int64_t>({0, 1, -1, 7, 20240102, 93015000, INT32_MAX, INT32_MIN}));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        SetOrAdd(m, f, Pick<int64_t>({0, 1, -1, 1234567890123, INT64_MAX, INT64_MIN, 10000}));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        SetOrAdd(m, f, Pick<uint32_t>({0, 1, UINT32_MAX}));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        SetOrAdd(m, f, Pick<uint64_t>({0, 1, uint64_t{INT64_MAX}}));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // Doubles include both zeros, 17-digit values, the smallest subnormal, the smallest normal
        // and the largest finite value, and values written in both fixed and exponent form.
        SetOrAdd(m, f,
                 Pick<double>({0.0, -0.0, 0.1, 2.0, 1e20, 1e-5, 1e16, 1e17, -123.456, 5e-324,
                               2.2250738585072014e-308, 1.7976931348623157e308, 3.0e-7,
                               123456789.125, -1e-100}));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // 1e-45f rounds to the smallest float subnormal, which is written as
        // 1.4012984643248171e-45 once widened to double.
        SetOrAdd(m, f, Pick<float>({0.0f, 0.1f, 3.0f, 1e-38f, 3.4e38f, -0.0f, 1e-45f}));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        // Bools are picked as the ints 0 and 1.
        SetOrAdd(m, f, Pick<int>({0, 1}));
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto* e = f->enum_type();
        // Only declared enum values are picked, because json2pb rejects numbers the enum does not
        // name and these records must read back.
        SetOrAdd(m, f, e->value(static_cast<int>(random_() % e->value_count()))->number());
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING:
        wyq_test::SetOrAddString(
            m, f, f->type() == FieldDescriptor::TYPE_BYTES ? PickBytes() : PickText());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
  }

 private:
  template <typename T>
  T Pick(std::initializer_list<T> values) {
    // Indexes the initializer list through its begin pointer; the modulo keeps the index within
    // the list.
    return values.begin()[random_() % values.size()];
  }
  std::string PickText() {
    // Covers an ID-like value, the empty string, a slash, 2- and 3-byte UTF-8, short escapes, a
    // zero byte, control bytes with DEL, and a 4-byte character.
    static const std::string texts[] = {"600000.SH",
                                        "",
                                        "a/b",
                                        "\xe4\xb8\xad\xe6\x96\x87\xc3\xa9",
                                        "tab\tnl\nq\"bs\\",
                                        std::string("nul\0mid", 7),
                                        "\x01\x1f\x7f\x08\x0c\r",
                                        "\xf0\x9f\x98\x80 x"};
    return texts[random_() % std::size(texts)];
  }
  std::string PickBytes() {
    // The 70-byte entry is 23 full groups plus one byte, so it encodes to 96 characters ending in
    // "==".
    static const std::string bytes[] = {std::string("\0\xff\x01", 3), "a", "ab", "abc", "",
                                        std::string(70, '\xfe')};
    return bytes[random_() % std::size(bytes)];
  }

  // Shared by every pick, so the order of calls through the filler decides which values land
  // where.
  std::mt19937 random_;
};

// jansson's tree of a message, built by reflection, as the reference text.
json_t* JanssonTree(const Message& m);

// i >= 0 selects element i of a repeated field; -1 selects the singular value. Each C++ type maps
// to the jansson value pb2json is expected to match: enums as integers, floats widened to double,
// and bytes base64-encoded with the library's own encoder, so the comparison checks layout and
// escaping rather than base64.
json_t* JanssonValue(const Message& m, const FieldDescriptor* f, int i) {
  const auto* r = m.GetReflection();
  const bool e = i >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return json_integer(e ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return json_integer(e ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return json_integer(e ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64: {
      const uint64_t v = e ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f);
      EXPECT_LE(v, uint64_t{INT64_MAX}) << "jansson cannot hold it";
      return json_integer(static_cast<json_int_t>(v));
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return json_real(e ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return json_real(e ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return json_boolean(e ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      return json_integer(e ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v = e ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_BYTES) v = wyq_json::b64_encode(v);
      // json_stringn takes an explicit length, so zero bytes stay in the value and are escaped by
      // jansson's own writer.
      return json_stringn(v.data(), v.size());
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Nested messages recurse through JanssonTree.
      return JanssonTree(e ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
  }
  return nullptr;
}

// ListFields gives only the fields that are set (non-empty ones for repeated fields) in
// field-number order, the same set and order pb2json writes; keys are the short field names.
json_t* JanssonTree(const Message& m) {
  json_t* object = json_object();
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    json_t* value;
    if (f->is_repeated()) {
      value = json_array();
      for (int i = 0; i < m.GetReflection()->FieldSize(m, f); ++i) {
        // json_array_append_new takes over the element's reference, so nothing is released
        // separately.
        json_array_append_new(value, JanssonValue(m, f, i));
      }
    } else {
      value = JanssonValue(m, f, -1);
    }
    EXPECT_NE(value, nullptr) << f->full_name();
    // json_object_set_new takes over the value's reference; the whole tree is released at once by
    // json_decref in JanssonText.
    json_object_set_new(object, f->name().c_str(), value);
  }
  return object;
}

// Flags 0 give jansson's default separators, ", " and ": ", the same spacing the expected texts
// above use.
std::string JanssonText(const Message& m) {
  json_t* tree = JanssonTree(m);
  char* text = json_dumps(tree, 0);
  json_decref(tree);
  // A dump failure becomes a marker text that can never equal real output, so the comparison fails
  // visibly.
  std::string out = text == nullptr ? "<json_dumps failed>" : text;
  // json_dumps returns a buffer the caller frees; free on null does nothing.
  free(text);
  return out;
}

// A MarketData carrying one record kind, every field of it given a value.
std::vector<MessagePtr> EveryRecordKind(uint32_t seed, int repeated_count) {
  // One MarketData per message-typed field of MarketData, each with only that record filled.
  std::vector<MessagePtr> records;
  VariedValues values(seed);
  const wyq_test::FillShape shape{4, repeated_count};
  const Descriptor* type = MarketData::descriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    // Scalar fields of MarketData are not record kinds and are skipped.
    if (f->message_type() == nullptr) continue;
    auto m = std::make_unique<MarketData>();
    const auto* kinds = m->GetDescriptor()->FindFieldByName("marketDataType")->enum_type();
    // The modulo keeps the index within the enum's values; the type only varies from record to
    // record and is not matched to the record filled.
    m->set_marketdatatype(com::tazq::wyq::nembrix::model::EMarketDataType(
        kinds->value(i % kinds->value_count())->number()));
    // std::ref makes the filler use this very generator, so its random state carries on from one
    // record to the next instead of restarting in a copy.
    wyq_test::FillByReflection(m->GetReflection()->MutableMessage(m.get(), f), std::ref(values),
                               shape, 1);
    records.push_back(std::move(m));
  }
  return records;
}

// Three texts must equal jansson's for each record: pb2json on the generated class, pb2json on a
// dynamic copy, and the reflection writer run on the generated class. Seeds 1 to 6 use repeated
// counts seed % 4, so 1, 2, 3, 0, 1, 2.
TEST(Pb2Json, TextEqualsJanssonsForEveryRecordKind) {
  DynamicCopy dynamic;
  int compared = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    for (const auto& m : EveryRecordKind(seed, static_cast<int>(seed % 4))) {
      SCOPED_TRACE(m->ShortDebugString().substr(0, 200));
      const std::string want = JanssonText(*m);
      ASSERT_EQ(pb2json(*m), want);
      ASSERT_EQ(pb2json(*dynamic.Of(*m)), want);
      ASSERT_EQ(ReflectionText(*m), want);
      ++compared;
    }
  }
  // More than 360 comparisons means more than 60 record kinds per seed, which guards against the
  // loop quietly covering only a few.
  EXPECT_GT(compared, 6 * 60);
}

TEST(Pb2Json, WholeMarketDataStreamEqualsJanssons) {
  using com::tazq::wyq::nembrix::model::MarketDataStream;
  // The whole stream is filled through reflection and must take a generated writer, so the
  // top-level generated code is compared with jansson as well.
  MarketDataStream stream;
  VariedValues values(99);
  wyq_test::FillByReflection(&stream, std::ref(values), {6, 3});
  ASSERT_TRUE(HasGeneratedWriter(stream));
  EXPECT_EQ(pb2json(stream), JanssonText(stream));
}

// ---------------------------------------------------------------------------
// Generated writers of field kinds the schema files do not use

std::string KindsText(const Message& m) {
  // Calls the writer generated for json_kinds.proto directly, bypassing pb2json's choice of
  // writer.
  wyq_json::TextBuffer out;
  EXPECT_TRUE(wyq_json::WriteTestKinds(m, out));
  return std::string(out.data(), out.size());
}

// For each seed the generated Kinds writer must equal the reflection writer, jansson and pb2json,
// and its text must read back into a message equal to the original.
TEST(GeneratedWriter, EveryFieldKindEqualsReflectionAndJansson) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    wyq_json_test::Kinds m;
    VariedValues values(seed);
    wyq_test::FillByReflection(&m, std::ref(values), {3, static_cast<int>(seed % 4)});
    SCOPED_TRACE(m.ShortDebugString().substr(0, 300));
    const std::string text = KindsText(m);
    EXPECT_EQ(text, ReflectionText(m));
    EXPECT_EQ(text, JanssonText(m));
    EXPECT_EQ(text, pb2json(m));
    wyq_json_test::Kinds back;
    json2pb(back, text.data(), text.size());
    EXPECT_TRUE(MessageDifferencer::Equals(m, back));
  }
}

// Values beyond jansson's integer range, such as UINT64_MAX, so the text is compared with the
// reflection writer only. set_default_ writes the key "default" and set_camelcase writes
// "CamelCase": keys are the declared field names, not the C++ accessor names.
TEST(GeneratedWriter, WritesUnsignedExtremesAndFloats) {
  wyq_json_test::Kinds m;
  m.set_u32(UINT32_MAX);
  m.set_u64(UINT64_MAX);
  m.set_s32(-1);
  m.set_fx64(UINT64_MAX);
  m.set_sfx64(INT64_MIN);
  m.set_f(0.1f);
  m.add_ru64(0);
  m.add_ru64(UINT64_MAX);
  m.add_rf(1e-45f);
  m.add_rb(false);
  m.add_rby("ab");
  m.set_default_(3);
  m.set_camelcase(-2);
  m.mutable_wrapped()->set_value(UINT64_MAX);
  // An empty sub-message that is set is written as {}.
  m.mutable_nothing();
  const std::string want =
      R"({"f": 0.10000000149011612, "u32": 4294967295, "u64": 18446744073709551615, )"
      R"("s32": -1, "fx64": 18446744073709551615, "sfx64": -9223372036854775808, )"
      R"("wrapped": {"value": 18446744073709551615}, "nothing": {}, )"
      R"("rf": [1.4012984643248171e-45], "ru64": [0, 18446744073709551615], "rb": [false], )"
      R"("rby": ["YWI="], "default": 3, "CamelCase": -2})";
  EXPECT_EQ(KindsText(m), want);
  EXPECT_EQ(ReflectionText(m), want);
}

// Each bad value must throw from both the generated and the reflection writer, naming the
// innermost field: the bad string inside child is reported as "s", not with the child's name.
TEST(GeneratedWriter, ValueWithoutJsonFormThrowsForItsField) {
  const std::pair<std::function<void(wyq_json_test::Kinds&)>, std::string> cases[] = {
      {[](wyq_json_test::Kinds& m) {
         m.add_rd(1);
         m.add_rd(std::nan(""));
       },
       "rd"},
      {[](wyq_json_test::Kinds& m) { m.add_rf(-HUGE_VALF); }, "rf"},
      {[](wyq_json_test::Kinds& m) { m.set_f(HUGE_VALF); }, "f"},
      {[](wyq_json_test::Kinds& m) { m.add_rs("\xff"); }, "rs"},
      {[](wyq_json_test::Kinds& m) { m.mutable_child()->set_s("\xc0\x80"); }, "s"},
      {[](wyq_json_test::Kinds& m) { m.mutable_choice()->set_b("\x80"); }, "b"},
  };
  for (const auto& [fill, field] : cases) {
    SCOPED_TRACE(field);
    wyq_json_test::Kinds m;
    // Gives the message a valid member ahead of the bad one.
    m.set_i32(1);
    fill(m);
    // Both functions have the same signature, so the braced list holds two function pointers and
    // each writer runs in turn.
    for (const auto& write : {KindsText, ReflectionText}) {
      try {
        write(m);
        ADD_FAILURE() << "no exception";
      } catch (const j2pb_error& e) {
        EXPECT_EQ(std::string(e.what()), field + ": Fail to convert to json");
      }
    }
  }
}

// Text from pb2json must read back into an equal generated message. It must also read into a
// dynamic MarketData and give the same text again, which covers json2pb through reflection alone.
TEST(Json2Pb, EveryRecordKindRoundTrips) {
  DynamicCopy dynamic;
  for (uint32_t seed = 11; seed <= 14; ++seed) {
    for (const auto& m : EveryRecordKind(seed, 3)) {
      SCOPED_TRACE(m->ShortDebugString().substr(0, 200));
      const std::string json = pb2json(*m);
      MessagePtr back(m->New());
      json2pb(*back, json.data(), json.size());
      EXPECT_TRUE(MessageDifferencer::Equals(*m, *back)) << json;
      // A copy of an empty MarketData gives an empty dynamic message of that type.
      MessagePtr dynamic_back = dynamic.Of(MarketData());
      json2pb(*dynamic_back, json.data(), json.size());
      EXPECT_EQ(pb2json(*dynamic_back), json);
    }
  }
}

TEST(Json2Pb, StringWithZeroByteRoundTrips) {
  MDStock m;
  // The literal is split so the zero escape is not followed by digits that would extend it; the
  // string is 7 bytes: "60", a zero byte and "0000".
  m.set_tazqsecurityid(
      std::string("60\0"
                  "0000",
                  7));
  const std::string json = pb2json(m);
  EXPECT_EQ(json, R"({"TAZQSecurityID": "60\u00000000"})");
  MDStock back;
  json2pb(back, json.data(), json.size());
  EXPECT_EQ(back.tazqsecurityid(), m.tazqsecurityid());
}

// ---------------------------------------------------------------------------
// Buffers

TEST(Pb2Json, HugeTextThenSmallText) {
  StringValue big;
  big.set_value(std::string(3 << 20, '\x01'));  // six times longer once escaped
  const std::string text = pb2json(big);
  // {"value": ""} is 13 characters, so the text must be 13 + 6 * 3145728 = 18874381 characters
  // long.
  ASSERT_EQ(text.size(), std::string(R"({"value": ""})").size() + 6 * big.value().size());
  EXPECT_EQ(text.substr(0, 17), R"({"value": "\u0001)");
  // A small conversion right after the huge one must come out exact, whatever buffer the huge one
  // left behind.
  EXPECT_EQ(pb2json(Stock("a")), R"({"TAZQSecurityID": "a"})");
}

// The expected texts are made on this thread first; each thread then converts only its own records
// and counts mismatches in its own slot, so the records are only read and no counter is shared.
TEST(Pb2Json, ThreadsConvertAtTheSameTime) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::vector<MessagePtr>> records;
  std::vector<std::vector<std::string>> want;
  for (int t = 0; t < kThreads; ++t) {
    records.push_back(EveryRecordKind(static_cast<uint32_t>(100 + t), 2));
    want.emplace_back();
    for (const auto& m : records.back()) want.back().push_back(pb2json(*m));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The round number modulo the record count cycles through all of a thread's records.
        const size_t k = static_cast<size_t>(round) % records[t].size();
        if (pb2json(*records[t][k]) != want[t][k]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
