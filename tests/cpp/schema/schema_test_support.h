// Helpers shared by the schema wire tests: byte and hex literals, reflection views of a
// record, capture of what the protobuf library logs, text-format filling and comparison,
// and the checks that run one row of each kind of case table. Test thread only.
#ifndef WYQ_GATEWAY_TESTS_SCHEMA_SCHEMA_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_SCHEMA_SCHEMA_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wyq_schema_test {

using google::protobuf::Message;
using MessagePtr = std::unique_ptr<Message>;
// Makes a fresh record for one table row.
using MessageBuild = std::function<MessagePtr()>;
// Checks a record whose concrete type the row knows.
using MessageCheck = std::function<void(const Message&)>;

// ---------------------------------------------------------------------------
// Bytes and hex

// Bytes from a list of octets, so that expected encodings read as in a dump.
inline std::string Bytes(std::initializer_list<int> octets) {
  std::string out;
  for (const int octet : octets) out.push_back(static_cast<char>(octet));
  return out;
}

inline std::string Cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& chunk : parts) out += chunk;
  return out;
}

// "80 01 0a" -> the three bytes 0x80 0x01 0x0A. White space is ignored; any other
// character, or a digit left without its pair, is a mistake in the test data.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char c : hex) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) != 0) continue;
    if (std::isxdigit(u) == 0) {
      ADD_FAILURE() << "not a hex digit '" << c << "' in \"" << hex << "\"";
      return out;
    }
    const int nibble = std::isdigit(u) != 0 ? c - '0' : std::tolower(u) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>((high << 4) | nibble));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in \"" << hex << "\"";
  return out;
}

namespace detail {

inline std::string HexPairs(std::string_view bytes, const char (&digits)[17]) {
  std::string out;
  for (const unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace detail

// Bytes as upper-case hex pairs separated by one space: "4A 00".
inline std::string ToHex(std::string_view bytes) {
  return detail::HexPairs(bytes, "0123456789ABCDEF");
}

// Bytes as lower-case hex pairs separated by one space: "4a 00".
inline std::string ToLowerHex(std::string_view bytes) {
  return detail::HexPairs(bytes, "0123456789abcdef");
}

// -1 in an int32, int64 or enum field: sign-extended to 64 bits, a ten-byte varint.
inline constexpr std::initializer_list<int> kMinusOneVarint = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                               0xFF, 0xFF, 0xFF, 0xFF, 0x01};
inline const std::string kMinusOneVarintHex = "FF FF FF FF FF FF FF FF FF 01";

// The two bytes C3 28 are not valid UTF-8.
inline const std::string kBadUtf8 = "\xc3\x28";

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Reflection views of a record

// Number of declared fields that reflection reports as set; fields that a parse
// skipped never count here.
inline size_t SetFieldCount(const Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  return fields.size();
}

// Names of the declared fields that reflection reports as set, in number order.
inline std::vector<std::string> SetFieldNames(const Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::vector<std::string> names;
  for (const auto* f : fields) names.push_back(f->name());
  return names;
}

// The elements of a repeated field, for one EXPECT_EQ against a vector.
template <class R>
std::vector<typename R::value_type> Values(const R& repeated) {
  return {repeated.begin(), repeated.end()};
}

// ---------------------------------------------------------------------------
// Building, writing and reading records

// A new T, filled by `fill`.
template <typename T>
MessagePtr Make(const std::function<void(T&)>& fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

// A builder that makes a new T filled by `fill` each time it is called.
template <typename T>
MessageBuild Builder(std::function<void(T&)> fill) {
  return [fill = std::move(fill)] { return Make<T>(fill); };
}

// A check of a record known to be a T.
template <typename T>
MessageCheck As(std::function<void(const T&)> check) {
  return [check = std::move(check)](const Message& m) { check(dynamic_cast<const T&>(m)); };
}

template <class M>
std::string Serialize(const M& message) {
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

template <class M>
M Parse(const std::string& bytes) {
  M message;
  EXPECT_TRUE(message.ParseFromString(bytes)) << ToHex(bytes);
  return message;
}

// Serializes through a coded stream, the path a container writer takes.
inline std::string SerializeToStream(const Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  }
  return out;
}

// ---------------------------------------------------------------------------
// What the protobuf library logs (its UTF-8 errors name the field)

// Collects the library's log lines while alive and restores the previous handler.
// Captures nest: the innermost one alive receives the lines.
class ProtobufLogCapture {
 public:
  ProtobufLogCapture()
      : previous_handler_(google::protobuf::SetLogHandler(&ProtobufLogCapture::Record)),
        previous_capture_(active_) {
    active_ = this;
  }
  ~ProtobufLogCapture() {
    active_ = previous_capture_;
    google::protobuf::SetLogHandler(previous_handler_);
  }
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  // Every captured line, each followed by '\n'.
  const std::string& Text() const { return text_; }

  // True when a captured line contains `text`.
  bool Mentions(std::string_view text) const { return text_.find(text) != std::string::npos; }

  // True when a captured line names the field `full_name` in single quotes.
  bool NamesField(std::string_view full_name) const {
    return Mentions("'" + std::string(full_name) + "'");
  }

 private:
  static void Record(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    if (active_ == nullptr) return;
    active_->text_ += message;
    active_->text_ += '\n';
  }

  static inline ProtobufLogCapture* active_ = nullptr;
  google::protobuf::LogHandler* previous_handler_;
  ProtobufLogCapture* previous_capture_;
  std::string text_;
};

// ---------------------------------------------------------------------------
// Records written as the text format

inline MessagePtr FromText(const Message& prototype, const std::string& text) {
  MessagePtr m(prototype.New());
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  return m;
}

// Compares declared fields only (a newer protobuf keeps skipped fields as unknown
// fields, which are not part of the record's content); a NaN double equals a NaN double.
inline void ExpectSameFields(const Message& got, const Message& want) {
  MessagePtr declared(got.New());
  declared->CopyFrom(got);
  declared->DiscardUnknownFields();
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  EXPECT_TRUE(differencer.Compare(*declared, want))
      << "got:  " << declared->ShortDebugString() << "\nwant: " << want.ShortDebugString();
}

// ---------------------------------------------------------------------------
// Case tables whose records are given in the text format

struct TextWriteCase {
  const char* name;
  const Message& type;
  std::string text;
  std::string want_hex;
};

struct TextReadCase {
  const char* name;
  const Message& type;
  std::string input_hex;
  bool ok;
  std::string want_text;      // declared fields after a successful read
  std::string rewritten_hex;  // when set: the bytes the read record writes back
  std::string want_log;       // when set: text the library must log
};

struct TextMergeCase {
  const char* name;
  const Message& type;
  std::string target;
  std::string source;
  std::string want;
};

// The record writes exactly want_hex, directly and through a coded stream, and reads back
// to the same fields.
inline void CheckTextWrite(const TextWriteCase& c) {
  SCOPED_TRACE(c.name);
  const auto m = FromText(c.type, c.text);
  const std::string want = FromHex(c.want_hex);
  EXPECT_EQ(m->ByteSizeLong(), want.size());
  std::string bytes;
  ASSERT_TRUE(m->SerializeToString(&bytes));
  EXPECT_EQ(ToHex(bytes), ToHex(want));
  EXPECT_EQ(ToHex(SerializeToStream(*m)), ToHex(want));
  MessagePtr back(c.type.New());
  ASSERT_TRUE(back->ParseFromString(bytes));
  ExpectSameFields(*back, *m);
}

// The read succeeds or fails as stated, logs nothing or the stated text, and on success
// holds the stated fields and writes back rewritten_hex when that is set.
inline void CheckTextRead(const TextReadCase& c) {
  SCOPED_TRACE(c.name);
  MessagePtr m(c.type.New());
  ProtobufLogCapture log;
  const bool ok = m->ParseFromString(FromHex(c.input_hex));
  ASSERT_EQ(ok, c.ok);
  if (c.want_log.empty()) {
    EXPECT_EQ(log.Text(), "");
  } else {
    EXPECT_TRUE(log.Mentions(c.want_log)) << log.Text();
  }
  if (!ok) return;
  ExpectSameFields(*m, *FromText(c.type, c.want_text));
  if (!c.rewritten_hex.empty()) {
    std::string bytes;
    ASSERT_TRUE(m->SerializeToString(&bytes));
    EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.rewritten_hex)));
  }
}

inline void CheckTextMerge(const TextMergeCase& c) {
  SCOPED_TRACE(c.name);
  const auto target = FromText(c.type, c.target);
  target->MergeFrom(*FromText(c.type, c.source));
  ExpectSameFields(*target, *FromText(c.type, c.want));
}

// ---------------------------------------------------------------------------
// Case tables whose records are built in code and whose bytes are given in hex

struct EncodeCase {
  const char* name;
  MessageBuild build;
  std::string want_hex;
};

// What a row checks about its bytes once they are read back into a new record.
enum class ReadBack {
  kWritesSameBytes,  // the record read back writes the same bytes again
  kEqualsRecord,     // the record read back equals the built one
};

// The built record writes exactly want_hex, and those bytes read back as `read_back` says.
inline void CheckEncode(const EncodeCase& c, ReadBack read_back) {
  SCOPED_TRACE(c.name);
  const MessagePtr record = c.build();
  const std::string bytes = record->SerializeAsString();
  EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.want_hex)));
  const MessagePtr back(record->New());
  if (read_back == ReadBack::kWritesSameBytes) {
    ASSERT_TRUE(back->ParseFromString(bytes));
    EXPECT_EQ(ToHex(back->SerializeAsString()), ToHex(bytes));
  } else {
    EXPECT_TRUE(back->ParseFromString(bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*record, *back));
  }
}

struct DecodeCase {
  const char* name;
  const Message* prototype;
  const char* hex;
  MessageCheck check;  // run on the record the bytes parse into
};

template <typename T>
DecodeCase Decode(const char* name, const char* hex, std::function<void(const T&)> check) {
  return {name, &T::default_instance(), hex, As<T>(std::move(check))};
}

inline void CheckDecode(const DecodeCase& c) {
  SCOPED_TRACE(c.name);
  const MessagePtr m(c.prototype->New());
  ASSERT_TRUE(m->ParseFromString(FromHex(c.hex)));
  c.check(*m);
}

// Bytes holding text that is not valid UTF-8.
struct Utf8ParseCase {
  const char* name;
  const Message* prototype;
  const char* hex;
  const char* field;  // full name the library's error gives
};

// The parse fails and the error names the field in quotes.
inline void CheckUtf8Parse(const Utf8ParseCase& c) {
  SCOPED_TRACE(c.name);
  ProtobufLogCapture log;
  const MessagePtr m(c.prototype->New());
  EXPECT_FALSE(m->ParseFromString(FromHex(c.hex)));
  EXPECT_TRUE(log.NamesField(c.field)) << log.Text();
}

struct RecordParseCase {
  const char* name;
  const Message& prototype;
  std::string input_hex;
  bool want_ok;
  MessageCheck check;  // run on the parsed record when the parse succeeds
};

inline void CheckRecordParse(const RecordParseCase& c) {
  SCOPED_TRACE(c.name);
  const MessagePtr record(c.prototype.New());
  ProtobufLogCapture quiet;  // invalid input is expected to be logged
  const bool ok = record->ParseFromString(FromHex(c.input_hex));
  EXPECT_EQ(ok, c.want_ok);
  if (ok && c.want_ok && c.check) c.check(*record);
}

struct RecordMergeCase {
  const char* name;
  MessageBuild target;
  MessageBuild source;
  MessageCheck check;  // run on the target after the merge
};

inline void CheckRecordMerge(const RecordMergeCase& c) {
  SCOPED_TRACE(c.name);
  const auto target = c.target();
  target->MergeFrom(*c.source());
  c.check(*target);
}

struct RecordUtf8Case {
  const char* name;
  MessageBuild build;  // a record holding kBadUtf8 in one text field
  const char* full_name;
};

// Writing only reports the bad text and writes it unchanged; reading it back fails and
// reports it again.
inline void CheckRecordUtf8(const RecordUtf8Case& c) {
  SCOPED_TRACE(c.name);
  const auto record = c.build();
  std::string bytes;
  {
    ProtobufLogCapture log;
    EXPECT_TRUE(record->SerializeToString(&bytes));
    EXPECT_NE(bytes.find(kBadUtf8), std::string::npos);
    EXPECT_TRUE(log.Mentions(c.full_name)) << log.Text();
  }
  ProtobufLogCapture log;
  const MessagePtr back(record->New());
  EXPECT_FALSE(back->ParseFromString(bytes));
  EXPECT_TRUE(log.Mentions(c.full_name)) << log.Text();
}

// ---------------------------------------------------------------------------
// Case tables whose bytes are given as octets

struct ByteEncodeCase {
  const char* name;
  std::function<std::string()> encode;
  std::string want;
};

inline void CheckByteEncode(const ByteEncodeCase& c) {
  SCOPED_TRACE(c.name);
  const std::string got = c.encode();
  EXPECT_EQ(got, c.want) << "got  " << ToHex(got) << "\nwant " << ToHex(c.want);
}

struct ByteDecodeCase {
  const char* name;
  std::string input;
  std::function<void(const std::string& input)> check;
};

inline void CheckByteDecode(const ByteDecodeCase& c) {
  SCOPED_TRACE(c.name);
  c.check(c.input);
}

struct ByteRejectCase {
  const char* name;
  const Message* prototype;
  std::string input;
  const char* logged_field;  // when not null: text the library must log
};

inline void CheckByteReject(const ByteRejectCase& c) {
  SCOPED_TRACE(c.name);
  ProtobufLogCapture log;
  const MessagePtr message(c.prototype->New());
  EXPECT_FALSE(message->ParseFromString(c.input)) << ToHex(c.input);
  if (c.logged_field != nullptr) {
    EXPECT_TRUE(log.Mentions(c.logged_field)) << log.Text();
  }
}

}  // namespace wyq_schema_test

#endif  // WYQ_GATEWAY_TESTS_SCHEMA_SCHEMA_TEST_SUPPORT_H
