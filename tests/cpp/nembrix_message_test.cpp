// Wire frame: exact bytes written by Encode, what Decode makes of valid, truncated and
// malformed frames (codes and log lines), the stream length rule, copies and scope guards.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base_define.h"
#include "base_test_support.h"
#include "log_define.h"
#include "wire/nembrix_message.h"

namespace {

namespace gw = com::tazq::wyq::gateway;
namespace model = com::tazq::wyq::nembrix::model;
using gw::NembrixMessage;

// Builds the four-char big-endian form of a 32-bit value, most significant byte first, so that 146
// becomes 00 00 00 92; each static_cast<char> keeps only the low eight bits of its shifted value.
std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// Two-byte big-endian form used for the version and header-length fields, so that 20 becomes 00 14
// and 30 becomes 00 1E.
std::string Be16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A frame assembled by hand, with every field chosen freely.
std::string RawFrame(std::int64_t total, std::uint16_t header_len, const std::string& header,
                     const std::string& body, std::uint32_t check = 0,
                     const std::string& mark = "WYQ:", std::uint16_t version = 20) {
  // Lays the fields out in wire order: 4-byte mark, 4-byte total, 2-byte version, 2-byte header
  // length, header, body, 4-byte check code, so the fixed fields take 4+4+2+2+4 = 16 bytes. The
  // total is cut to 32 bits, so -5 goes out as FF FF FF FB and 0x80000000 keeps its bit pattern,
  // which lets tests put negative or oversized totals on the wire.
  return mark + Be32(static_cast<std::uint32_t>(total)) + Be16(version) + Be16(header_len) +
         header + body + Be32(check);
}

// A frame whose lengths agree with its parts.
std::string ValidFrame(const std::string& header, const std::string& body,
                       std::uint32_t check = 0) {
  // Counts the 16 fixed bytes plus header and body, so that a 30-byte header and a 100-byte body
  // give 146.
  return RawFrame(16 + header.size() + body.size(), static_cast<std::uint16_t>(header.size()),
                  header, body, check);
}

// Every field is set to a non-default value so that the serialized header is never empty and round
// trips can compare its bytes.
model::MessageHeader SampleHeader() {
  model::MessageHeader header;
  header.set_apptype(101);
  header.set_messageclassification(2001);
  header.set_sendingtime(1700000000123);
  header.set_messageid(1700000000123);
  header.set_senderid("host_42");
  return header;
}

// The interaction id is the one field the tests read back to tell which body a message holds.
model::MessageBody SampleBody(std::int64_t interaction_id = 1700000000123) {
  model::MessageBody body;
  body.set_type(model::MD_SUBSCRIBE_RESPONSE);
  body.set_interactionid(interaction_id);
  body.mutable_mdsubscriberesponse()->set_issuccess(true);
  return body;
}

// A message built the way every builder of the library builds one.
std::unique_ptr<NembrixMessage> BuildMessage(const model::MessageHeader& header,
                                             const model::MessageBody* body) {
  // The argument true sets is_check; with it Encode writes the stored check code, and without it
  // the check bytes stay zero (see EncodeWithoutCheckFlagLeavesCheckBytesZero).
  auto message = std::make_unique<NembrixMessage>(true);
  // Header and body are handed over as fresh heap copies, so tests can later change message_body()
  // without touching the caller's object.
  message->set_message_header(new model::MessageHeader(header));
  if (body != nullptr) message->set_message_body(new model::MessageBody(*body));
  // The message stores its total length and does not derive it, so it is set here as 16 plus both
  // serialized sizes, with the body counted as 0 when absent; Encode checks this stored value
  // against the parts.
  message->set_message_length(
      static_cast<int>(header.ByteSizeLong() + 16 + (body ? body->ByteSizeLong() : 0)));
  // Called last, once header, body and length are all set.
  message->calc_check_code();
  return message;
}

// Encode allocates the frame into out, which it takes by reference, and returns 0 on success. The
// unique_ptr takes the buffer at once, so it is freed on every return path.
std::string EncodeToString(const NembrixMessage& message, int* result) {
  char* out = nullptr;
  *result = message.Encode(out);
  std::unique_ptr<char[]> owned(out);
  // On any error an empty string comes back and the code is left in *result.
  if (*result != 0 || out == nullptr) return std::string();
  // The buffer carries no size of its own, so its length is taken from message_length().
  return std::string(out, static_cast<std::size_t>(message.message_length()));
}

// MIN_LENGTH equals the 16 fixed bytes of a frame, and MAX_LENGTH is 32 MiB.
TEST(NembrixMessageTest, ClassConstantsHaveTheirWireValues) {
  EXPECT_EQ(std::string(NembrixMessage::BEGIN_STRING), "WYQ:");
  EXPECT_EQ(NembrixMessage::MIN_LENGTH, 16);
  EXPECT_EQ(NembrixMessage::MAX_LENGTH, 33554432);
  EXPECT_EQ(NembrixMessage::VER_VERSION, 20);
  EXPECT_EQ(NembrixMessage::INT_BYTE_LENGTH, 4);
  EXPECT_EQ(NembrixMessage::SHORT_BYTE_LENGTH, 2);
  EXPECT_EQ(NembrixMessage::HEARTBEAT_MESSAGE_CLASS, 1000);
  EXPECT_EQ(NembrixMessage::BUSINESS_MESSAGE_CLASS, 2000);
}

// A new message is a bare envelope of length 16 with no header or body; only the constructor
// argument decides is_check.
TEST(NembrixMessageTest, NewMessageHoldsTheDefaults) {
  NembrixMessage message(false);
  EXPECT_EQ(std::string(message.message_mark(), 4), "WYQ:");
  EXPECT_EQ(message.message_length(), 16);
  EXPECT_EQ(message.version(), 20);
  EXPECT_EQ(message.header_length(), 0);
  EXPECT_EQ(message.const_message_header(), nullptr);
  EXPECT_EQ(message.const_message_body(), nullptr);
  EXPECT_EQ(message.check_code(), 0u);
  EXPECT_FALSE(message.is_check());
  EXPECT_TRUE(NembrixMessage(true).is_check());
}

// A 30-byte header and a 100-byte body frame to 146 bytes.
TEST(NembrixMessageTest, EncodesTheDocumentedFrameBytes) {
  model::MessageHeader header;
  header.set_senderid(std::string(28, 'h'));  // tag + length + 28 = 30 bytes
  model::MessageBody body;
  body.mutable_generalerrormessage()->set_message(std::string(96, 'b'));  // 2 + 2 + 96 = 100
  // These asserts pin the hand-counted sizes; if they failed, every offset checked below would be
  // wrong.
  ASSERT_EQ(header.ByteSizeLong(), 30u);
  ASSERT_EQ(body.ByteSizeLong(), 100u);

  auto message = BuildMessage(header, &body);
  int result = 0;
  const std::string frame = EncodeToString(*message, &result);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(frame.size(), 146u);
  // The first 12 bytes are "WYQ:", the total 146 as 00 00 00 92, the version 20 as 00 14 and the
  // header length 30 as 00 1E. The header then fills bytes 12 to 41, the body 42 to 141, and the
  // check code 142 to 145.
  EXPECT_EQ(frame.substr(0, 12), std::string("WYQ:\x00\x00\x00\x92\x00\x14\x00\x1E", 12));
  EXPECT_EQ(frame.substr(12, 30), header.SerializeAsString());
  EXPECT_EQ(frame.substr(42, 100), body.SerializeAsString());
  EXPECT_EQ(frame.substr(142), std::string(4, '\0'));
}

TEST(NembrixMessageTest, EncodeWithoutBodyPutsCheckCodeRightBehindHeader) {
  const model::MessageHeader header = SampleHeader();
  auto message = BuildMessage(header, nullptr);
  // Set after calc_check_code, so this is the value Encode writes; with no body the four check
  // bytes sit right at offset 12 plus the header size.
  message->set_check_code(0x01020304);
  int result = 0;
  const std::string frame = EncodeToString(*message, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(frame, ValidFrame(header.SerializeAsString(), "", 0x01020304));
}

TEST(NembrixMessageTest, EncodeWithoutCheckFlagLeavesCheckBytesZero) {
  const model::MessageHeader header = SampleHeader();
  // With is_check false the stored 0xAABBCCDD is kept in the object but never reaches the wire.
  NembrixMessage message(false);
  message.set_message_header(new model::MessageHeader(header));
  message.set_message_length(static_cast<int>(16 + header.ByteSizeLong()));
  message.set_check_code(0xAABBCCDD);
  int result = 0;
  const std::string frame = EncodeToString(message, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(frame.substr(frame.size() - 4), std::string(4, '\0'));
}

TEST(NembrixMessageTest, EncodeDeletesTheBufferAlreadyInOut) {
  auto message = BuildMessage(SampleHeader(), nullptr);
  char* out = new char[8];  // freed by Encode; a leak here fails the sanitizer run
  ASSERT_EQ(message->Encode(out), 0);
  // Only once Encode has returned does out point to the new frame buffer, which owned then frees.
  std::unique_ptr<char[]> owned(out);
  EXPECT_EQ(std::string(out, 4), "WYQ:");
}

// Encode never writes outside its buffer: a message whose stored lengths disagree with its
// parts, or whose header cannot be framed, is refused before anything is written.
TEST(NembrixMessageTest, EncodeRefusesMessagesThatCannotBeFramed) {
  const model::MessageHeader header = SampleHeader();
  const model::MessageBody body = SampleBody();
  // right is the only stored length Encode accepts for this header and body.
  const int right = static_cast<int>(16 + header.ByteSizeLong() + body.ByteSizeLong());
  model::MessageHeader huge_header;
  huge_header.set_senderid(std::string(40000, 'x'));
  model::MessageHeader largest_header;
  largest_header.set_senderid(std::string(32767 - 4, 'x'));  // tag + 3-byte length
  // 32767 is the largest header the cases show framed; the 40000-byte header is refused.
  ASSERT_EQ(largest_header.ByteSizeLong(), 32767u);

  struct Case {
    const char* name;
    std::unique_ptr<NembrixMessage> message;
    int want;
  };
  std::vector<Case> cases;
  // Without a header Encode fails before any size check.
  cases.push_back(
      {"no header", std::make_unique<NembrixMessage>(true), gw::INVALID_NEMBRIX_MESSAGE_HEADER});
  auto too_short = BuildMessage(header, &body);
  // Both 5 less and 5 more are refused, so the stored total must match exactly and being large
  // enough is not sufficient.
  too_short->set_message_length(right - 5);
  cases.push_back(
      {"stored total length too small", std::move(too_short), gw::INVALID_PACKAGE_SIZE});
  auto too_long = BuildMessage(header, &body);
  too_long->set_message_length(right + 5);
  cases.push_back({"stored total length too large", std::move(too_long), gw::INVALID_PACKAGE_SIZE});
  auto negative = BuildMessage(header, &body);
  negative->set_message_length(-1);
  cases.push_back({"negative total length", std::move(negative), gw::INVALID_PACKAGE_SIZE});
  auto body_changed = BuildMessage(header, &body);
  // Growing the body through message_body() after the length was set changes its serialized size,
  // so Encode measures the parts again and does not rely on message_length().
  body_changed->message_body()->mutable_mdsubscriberesponse()->mutable_errorcontext()->set_message(
      "grown after the length was set");
  cases.push_back(
      {"body grew after the length was set", std::move(body_changed), gw::INVALID_PACKAGE_SIZE});
  auto header_changed = BuildMessage(header, &body);
  // header_length is a stored field as well; a value of 3 disagrees with the serialized header and
  // is refused with the same code as a wrong total.
  header_changed->set_header_length(3);
  cases.push_back(
      {"stored header length wrong", std::move(header_changed), gw::INVALID_PACKAGE_SIZE});
  cases.push_back({"header of 32 KiB and more", BuildMessage(huge_header, nullptr),
                   gw::SERIALIZE_MESSAGE_HEADER_TO_ARRAY_FAILED});
  cases.push_back({"header of 32767 bytes is framed", BuildMessage(largest_header, nullptr), 0});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* out = nullptr;
    const int result = c.message->Encode(out);
    // owned is created even when out was never set, since deleting a null array does nothing.
    std::unique_ptr<char[]> owned(out);
    EXPECT_EQ(result, c.want);
    // On a refusal out must stay null, which shows that nothing was allocated or written.
    if (c.want != 0) {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST(NembrixMessageTest, LengthAddsEnvelopeHeaderAndBody) {
  // Collects the log lines written while it is in scope, for contains() and count().
  wyq_test::ScopedCaptureSink log;
  NembrixMessage empty(true);
  // With no header, length() returns the error code in place of a size and logs the reason.
  EXPECT_EQ(empty.length(), gw::INVALID_NEMBRIX_MESSAGE_HEADER);
  EXPECT_TRUE(log.contains("invalid message header!"));

  const model::MessageHeader header = SampleHeader();
  const model::MessageBody body = SampleBody();
  // length() adds up the parts: 16 plus the header plus the body, with an absent body counted as
  // 0.
  EXPECT_EQ(BuildMessage(header, nullptr)->length(), static_cast<int>(16 + header.ByteSizeLong()));
  EXPECT_EQ(BuildMessage(header, &body)->length(),
            static_cast<int>(16 + header.ByteSizeLong() + body.ByteSizeLong()));
}

TEST(NembrixMessageTest, DecodeReadsBackWhatEncodeWrote) {
  const model::MessageHeader header = SampleHeader();
  const model::MessageBody body = SampleBody(77);
  struct Case {
    const char* name;
    const model::MessageBody* body;
  };
  // The bodyless frame carries no body bytes, and Decode must then leave the body null and not
  // make an empty body.
  const Case cases[] = {{"with body", &body}, {"without body (server heartbeat)", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = BuildMessage(header, c.body);
    int result = 0;
    const std::string frame = EncodeToString(*sent, &result);
    ASSERT_EQ(result, 0);

    NembrixMessage received(true);
    ASSERT_EQ(received.Decode(frame.data(), static_cast<int>(frame.size())), 0);
    // Decode stores the total it read from the frame, which here equals the frame size.
    EXPECT_EQ(received.message_length(), static_cast<int>(frame.size()));
    EXPECT_EQ(received.header_length(), static_cast<int>(header.ByteSizeLong()));
    ASSERT_NE(received.const_message_header(), nullptr);
    EXPECT_EQ(received.const_message_header()->SerializeAsString(), header.SerializeAsString());
    if (c.body == nullptr) {
      EXPECT_EQ(received.const_message_body(), nullptr);
    } else {
      ASSERT_NE(received.const_message_body(), nullptr);
      EXPECT_EQ(received.const_message_body()->interactionid(), 77);
    }
  }
}

TEST(NembrixMessageTest, DecodeKeepsUnusualMarkVersionAndCheckCode) {
  const std::string header = SampleHeader().SerializeAsString();
  const std::string body = SampleBody().SerializeAsString();
  const std::string frame =
      RawFrame(16 + header.size() + body.size(), static_cast<std::uint16_t>(header.size()), header,
               body, 0xDEADBEEF, "ABC!", 7);
  NembrixMessage message(true);
  ASSERT_EQ(message.Decode(frame.data(), static_cast<int>(frame.size())), 0);
  EXPECT_EQ(std::string(message.message_mark(), 4), "ABC!");
  EXPECT_EQ(message.version(), 7);
  EXPECT_EQ(message.check_code(), 0xDEADBEEFu);
}

TEST(NembrixMessageTest, DecodeRefusesMalformedFrames) {
  const std::string header = SampleHeader().SerializeAsString();
  const std::string body = SampleBody().SerializeAsString();
  // whole is the valid frame that the truncated cases cut, and total is its true length, reused by
  // the cases with a wrong header length.
  const std::string whole = ValidFrame(header, body);
  const auto h = static_cast<std::uint16_t>(header.size());
  const std::int64_t total = static_cast<std::int64_t>(whole.size());
  const std::string bad_header_bytes("\xFF\xFF", 2);  // an unfinished varint tag
  const std::string bad_body_bytes("\x0F\x00", 2);    // wire type 7 does not exist

  struct Case {
    const char* name;
    std::string frame;
    int want;
    const char* log;  // nullptr: no log line expected
  };
  // The order of checks, as traced by the cases: at least 16 bytes; the header must end strictly
  // before the buffer, with the length field read unsigned, so that 0x8000 means 32768 and is not
  // negative; the header must parse; then total - 16 - H must not be negative, with the total read
  // signed, so that 0x80000000 fails here; then the body must also end strictly before the buffer,
  // so cutting 4 or more bytes logs "body exceed buf!!", while cutting 1 to 3 check bytes is
  // refused without a log line.
  const Case cases[] = {
      {"15 bytes", whole.substr(0, 15), gw::INVALID_NEMBRIX_MESSAGE_BUF,
       "buf size less than MIN_LENGTH!!"},
      {"header length reaches the end of the buffer",
       RawFrame(total, static_cast<std::uint16_t>(whole.size() - 12), header, body),
       gw::INVALID_NEMBRIX_MESSAGE_BUF, "header size exceed!"},
      {"header length 0xFFFF read unsigned", RawFrame(total, 0xFFFF, header, body),
       gw::INVALID_NEMBRIX_MESSAGE_BUF, "header size exceed!"},
      {"header length 0x8000 read unsigned", RawFrame(total, 0x8000, header, body),
       gw::INVALID_NEMBRIX_MESSAGE_BUF, "header size exceed!"},
      {"header does not parse", ValidFrame(bad_header_bytes, body),
       gw::PARSE_MESSAGE_HEADER_FROM_ARRAY_FAILED, "header ParseFromArray failed!"},
      {"total length below 16 + H", RawFrame(15 + h, h, header, body),
       gw::INVALID_NEMBRIX_MESSAGE_BUF, "INVALID_NEMBRIX_MESSAGE_BUF body size < 0!!"},
      {"negative total length", RawFrame(-5, h, header, body), gw::INVALID_NEMBRIX_MESSAGE_BUF,
       "INVALID_NEMBRIX_MESSAGE_BUF body size < 0!!"},
      {"total length 0x80000000", RawFrame(0x80000000LL, h, header, body),
       gw::INVALID_NEMBRIX_MESSAGE_BUF, "INVALID_NEMBRIX_MESSAGE_BUF body size < 0!!"},
      {"total length 0x7FFFFFFF", RawFrame(0x7FFFFFFF, h, header, body),
       gw::INVALID_NEMBRIX_MESSAGE_BUF, "body exceed buf!!"},
      {"check code cut by 1", whole.substr(0, whole.size() - 1), gw::INVALID_NEMBRIX_MESSAGE_BUF,
       nullptr},
      {"check code cut by 3", whole.substr(0, whole.size() - 3), gw::INVALID_NEMBRIX_MESSAGE_BUF,
       nullptr},
      {"4 bytes short", whole.substr(0, whole.size() - 4), gw::INVALID_NEMBRIX_MESSAGE_BUF,
       "body exceed buf!!"},
      {"10 bytes short", whole.substr(0, whole.size() - 10), gw::INVALID_NEMBRIX_MESSAGE_BUF,
       "body exceed buf!!"},
      {"nothing behind the header", whole.substr(0, 12 + header.size()),
       gw::INVALID_NEMBRIX_MESSAGE_BUF, "header size exceed!"},
      {"body does not parse", ValidFrame(header, bad_body_bytes),
       gw::PARSE_MESSAGE_BODY_FROM_ARRAY_FAILED, "body ParseFromArray faiuled!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wyq_test::ScopedCaptureSink log;
    // Decoding into a message that already holds parts: a failure keeps them.
    auto message = BuildMessage(SampleHeader(), nullptr);
    // The pointer is kept to show that a failed decode leaves the very same header object in
    // place.
    const model::MessageHeader* before = message->const_message_header();
    // A copy on the heap of exactly the frame's size, so that reading past it is caught.
    std::unique_ptr<char[]> exact(new char[c.frame.size()]);
    std::copy(c.frame.begin(), c.frame.end(), exact.get());
    EXPECT_EQ(message->Decode(exact.get(), static_cast<int>(c.frame.size())), c.want);
    EXPECT_EQ(message->const_message_header(), before);
    // BuildMessage gave the message no body, so a failure must not create one either.
    EXPECT_EQ(message->const_message_body(), nullptr);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log));
    } else {
      // Cases with a null log text require silence, that is, no line captured at all.
      EXPECT_EQ(log.count(), 0u);
    }
  }
}

TEST(NembrixMessageTest, DecodeRefusesNullBuffer) {
  NembrixMessage message(true);
  // A null buffer is refused even with a positive length.
  EXPECT_EQ(message.Decode(nullptr, 100), gw::INVALID_NEMBRIX_MESSAGE_BUF);
}

// The header length field is unsigned: a header of 32 KiB and more that fits in the buffer
// decodes, although such a header could not be framed by Encode.
TEST(NembrixMessageTest, DecodeAcceptsHeaderLengthAbove32KiB) {
  model::MessageHeader big;
  big.set_senderid(std::string(40000, 's'));
  const std::string header = big.SerializeAsString();
  // 0x8000 is 32768, the first length that a signed 16-bit read would turn negative.
  ASSERT_GT(header.size(), 0x8000u);
  // ValidFrame casts the size to 16 bits; the header is still below 65536 bytes, so the field
  // holds the true length.
  const std::string frame = ValidFrame(header, "");
  NembrixMessage message(true);
  ASSERT_EQ(message.Decode(frame.data(), static_cast<int>(frame.size())), 0);
  EXPECT_EQ(message.header_length(), static_cast<int>(header.size()));
  EXPECT_EQ(message.const_message_header()->senderid().size(), 40000u);
}

TEST(NembrixMessageTest, DecodeReplacesHeaderAndBodyHeldBefore) {
  const model::MessageBody old_body = SampleBody(1);
  auto message = BuildMessage(SampleHeader(), &old_body);
  model::MessageHeader header;
  header.set_messageclassification(NembrixMessage::HEARTBEAT_MESSAGE_CLASS);
  const model::MessageBody body = SampleBody(2);
  const std::string frame = ValidFrame(header.SerializeAsString(), body.SerializeAsString());
  // Decoding into a message that already holds a header and a body replaces both.
  ASSERT_EQ(message->Decode(frame.data(), static_cast<int>(frame.size())), 0);
  EXPECT_EQ(message->const_message_header()->messageclassification(), 1000);
  EXPECT_EQ(message->const_message_body()->interactionid(), 2);

  // A frame without body leaves the message without body.
  const std::string heartbeat = ValidFrame(header.SerializeAsString(), "");
  ASSERT_EQ(message->Decode(heartbeat.data(), static_cast<int>(heartbeat.size())), 0);
  // The body from the earlier decode does not survive a bodyless frame.
  EXPECT_EQ(message->const_message_body(), nullptr);
}

TEST(NembrixMessageTest, DecodeAcceptsTrailingBytesBeyondTheFrame) {
  const std::string frame =
      ValidFrame(SampleHeader().SerializeAsString(), SampleBody().SerializeAsString()) + "tail";
  NembrixMessage message(true);
  EXPECT_EQ(message.Decode(frame.data(), static_cast<int>(frame.size())), 0);
  // The stored length is the frame's own total, so it is the buffer size minus the 4 tail bytes.
  EXPECT_EQ(message.message_length(), static_cast<int>(frame.size() - 4));
}

TEST(NembrixMessageTest, StreamLengthRuleAcceptsTwentyFourTo32MiB) {
  struct Case {
    const char* name;
    std::int32_t total;
    bool want;
  };
  // 24 is the smallest accepted total, so a bare 16-byte envelope is refused; 33554432, equal to
  // MAX_LENGTH, is still accepted.
  const Case cases[] = {
      {"23", 23, false},
      {"24", 24, true},
      {"33554432", 33554432, true},
      {"33554433", 33554433, false},
      {"16 (a bare envelope)", 16, false},
      {"0", 0, false},
      {"-1", -1, false},
      {"INT32_MIN", std::numeric_limits<std::int32_t>::min(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gw::wire::IsAcceptableStreamLength(c.total), c.want);
    // The total length is read from bytes 4-7 of the 8-byte stream prefix, big-endian, signed.
    const std::string prefix = "WYQ:" + Be32(static_cast<std::uint32_t>(c.total));
    // The prefix is exactly 8 bytes, so LoadTotalLength must not read past byte 7.
    EXPECT_EQ(gw::wire::LoadTotalLength(prefix.data()), c.total);
  }
}

TEST(NembrixMessageTest, CopyMakesDeepCopiesAndResetsEnvelope) {
  const model::MessageHeader header = SampleHeader();
  const model::MessageBody body = SampleBody(5);
  NembrixMessage source(true);
  const std::string frame =
      RawFrame(16 + header.ByteSizeLong() + body.ByteSizeLong(),
               static_cast<std::uint16_t>(header.ByteSizeLong()), header.SerializeAsString(),
               body.SerializeAsString(), 9, "XYZ!", 3);
  // The source is decoded with mark XYZ!, version 3 and check code 9, so the copies show which
  // fields are reset.
  ASSERT_EQ(source.Decode(frame.data(), static_cast<int>(frame.size())), 0);

  // Copy construction and copy assignment behave alike: mark, version and check code return to
  // their defaults, is_check becomes true even for a target built with false, the length is kept,
  // and header and body are deep-copied into new objects.
  NembrixMessage copy(source);
  NembrixMessage assigned(false);
  assigned = source;
  for (const NembrixMessage* m : {&copy, &assigned}) {
    EXPECT_EQ(std::string(m->message_mark(), 4), "WYQ:");
    EXPECT_EQ(m->version(), 20);
    EXPECT_EQ(m->check_code(), 0u);
    EXPECT_TRUE(m->is_check());
    EXPECT_EQ(m->message_length(), source.message_length());
    EXPECT_NE(m->const_message_header(), source.const_message_header());
    EXPECT_NE(m->const_message_body(), source.const_message_body());
    EXPECT_EQ(m->const_message_body()->interactionid(), 5);
  }
  // Self-assignment must leave the body readable, so it cannot be freed before it is copied.
  assigned = assigned;  // self-assignment keeps everything
  EXPECT_EQ(assigned.const_message_body()->interactionid(), 5);

  // A copy is encodable as it stands.
  int result = 0;
  // Encoding works because the copy keeps a length that matches its deep-copied parts.
  EXPECT_FALSE(EncodeToString(copy, &result).empty());
  EXPECT_EQ(result, 0);
}

TEST(NembrixMessageTest, CopyOfMessageWithoutBodyHasNoBody) {
  auto source = BuildMessage(SampleHeader(), nullptr);
  NembrixMessage copy(*source);
  EXPECT_EQ(copy.const_message_body(), nullptr);
  // The length is copied as it stands, with no body bytes added.
  EXPECT_EQ(copy.message_length(), source->message_length());
}

TEST(NembrixMessageTest, SetMessageMarkIgnoresNull) {
  NembrixMessage message(true);
  // A null mark is ignored and the previous four bytes stay.
  message.set_message_mark(nullptr);
  EXPECT_EQ(std::string(message.message_mark(), 4), "WYQ:");
  // Only the first four bytes of the mark are compared.
  message.set_message_mark("ABCD");
  EXPECT_EQ(std::string(message.message_mark(), 4), "ABCD");
}

// Raises a counter owned by the test each time an instance is destroyed, so guard deletions can be
// counted directly; the destructor is virtual.
struct Counted {
  explicit Counted(int* deletions) : deletions_(deletions) {}
  virtual ~Counted() { ++*deletions_; }
  int* deletions_;
};

TEST(ScopeGuardTest, DescReleaseObjDeletesThePointerHeldAtConstruction) {
  int deletions = 0;
  Counted* first = new Counted(&deletions);
  Counted* kept = first;
  {
    gw::DescReleaseObj<Counted> guard(first);
    first = nullptr;  // later changes of the caller's pointer are not followed
  }
  // The guard deleted the object first pointed to, once, at the end of its scope; kept only names
  // that object and is never dereferenced.
  EXPECT_EQ(deletions, 1);
  (void)kept;

  Counted* none = nullptr;
  { gw::DescReleaseObj<Counted> guard(none); }
  // A guard made from a null pointer deletes nothing, so the count stays at 1.
  EXPECT_EQ(deletions, 1);
}

TEST(ScopeGuardTest, GuardsFreeMessagesAndEncodedBuffers) {
  // Leaks here would fail the sanitizer run.
  auto* message = BuildMessage(SampleHeader(), nullptr).release();
  // release() moves ownership out of the unique_ptr so that the guard alone deletes the message.
  gw::DescReleaseObj<NembrixMessage> message_guard(message);
  char* out = nullptr;
  const int result = message->Encode(out);
  // Local objects are destroyed in reverse order, so the encoded buffer is freed before the
  // message.
  gw::DescDeleteCharArray buffer_guard(out);
  EXPECT_EQ(result, 0);
  // A guard holding nullptr must go out of scope with no effect.
  gw::DescDeleteCharArray null_guard(nullptr);
}

}  // namespace
