// NembrixMessage: encoding of one frame for sending and decoding of one received frame.
// Entered by whichever thread currently owns the message (builders, the message thread, the
// pipeline threads); a message is never shared between threads.
#include "wire/nembrix_message.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/out_of_memory.h"
#include "base_define.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {

// Serialized size of a message part; protobuf keeps sizes of valid messages below 2 GiB.
std::int64_t PartSize(const google::protobuf::MessageLite* part) {
  // A null part counts as 0 bytes, so frame_length and set_message_header also work for a message
  // without header or body. The 64-bit result lets sizes be added and compared with the limits
  // without int overflow.
  return part == nullptr ? 0 : static_cast<std::int64_t>(part->ByteSizeLong());
}

}  // namespace

// Only the mark is written here. Total length (16), version (20), header length (0) and check code
// (0) take the member defaults, which together satisfy the Encode invariant for a message that has
// no parts yet.
NembrixMessage::NembrixMessage(bool check) : check_(check) {
  std::memcpy(mark_, BEGIN_STRING, wire::kMarkBytes);
}

// set_message_header recomputes header_length_ from the copied header, and the total length is
// recomputed from the copies' sizes. So the copy meets the Encode invariant even when the source's
// stored lengths were stale, for example when its body changed after Seal.
NembrixMessage::NembrixMessage(const NembrixMessage& other) : check_(other.check_) {
  std::memcpy(mark_, BEGIN_STRING, wire::kMarkBytes);
  if (other.header_) set_message_header(new MessageHeader(*other.header_));
  if (other.body_) set_message_body(new MessageBody(*other.body_));
  message_length_ = static_cast<std::int32_t>(frame_length());
}

// The whole copy is built before any field of this object changes. If copying header or body
// throws, the target keeps its old contents. The moves then hand over ownership of the copy's
// parts without copying them again.
NembrixMessage& NembrixMessage::operator=(const NembrixMessage& other) {
  if (this == &other) return *this;
  NembrixMessage copy(other);
  std::memcpy(mark_, copy.mark_, wire::kMarkBytes);
  message_length_ = copy.message_length_;
  version_ = copy.version_;
  header_length_ = copy.header_length_;
  header_ = std::move(copy.header_);
  body_ = std::move(copy.body_);
  check_code_ = 0;
  check_ = copy.check_;
  return *this;
}

NembrixMessage::~NembrixMessage() = default;

void NembrixMessage::set_message_mark(const char* mark) {
  if (mark != nullptr) std::memcpy(mark_, mark, wire::kMarkBytes);
}

// header_length_ is taken from the header's size at this moment. If the header is changed after
// this call, header_length_ no longer matches, and CheckEncodable refuses the message until the
// header is set again.
void NembrixMessage::set_message_header(MessageHeader* header) {
  header_.reset(header);
  header_length_ = static_cast<int>(PartSize(header));
}

// Unlike set_message_header, no length is updated here. The total length changes only through Seal
// or set_message_length, so a body set after Seal leaves message_length_ stale.
void NembrixMessage::set_message_body(MessageBody* body) {
  body_.reset(body);
}

int NembrixMessage::length() const {
  if (!header_) {
    error_print("invalid message header!");
    return INVALID_NEMBRIX_MESSAGE_HEADER;
  }
  return static_cast<int>(frame_length());
}

// For example, a 20-byte header and a 100-byte body give 16 + 20 + 100 = 136. Sizes are recomputed
// by serializing on each call, not read from the stored fields.
std::int64_t NembrixMessage::frame_length() const {
  return static_cast<std::int64_t>(wire::kEnvelopeBytes) + PartSize(header_.get()) +
         PartSize(body_.get());
}

// This must run after the last change to header or body. Any later change makes message_length_
// disagree with frame_length(), and Encode then returns INVALID_PACKAGE_SIZE.
void NembrixMessage::Seal() {
  message_length_ = static_cast<std::int32_t>(frame_length());
  check_code_ = 0;
}

// Checks the invariant Encode relies on, so that the frame written fills exactly the buffer
// of message_length() bytes.
int NembrixMessage::CheckEncodable() const {
  if (!header_) {
    error_print("invalid message header!");
    return INVALID_NEMBRIX_MESSAGE_HEADER;
  }
  const std::int64_t header_size = PartSize(header_.get());
  // The header size is checked first, so an oversized header is reported as a header failure
  // rather than as a length mismatch.
  if (header_size > static_cast<std::int64_t>(wire::kMaxEncodableHeaderBytes)) {
    error_print("header too large to frame: %lld bytes, at most %zu",
                static_cast<long long>(header_size), wire::kMaxEncodableHeaderBytes);
    return SERIALIZE_MESSAGE_HEADER_TO_ARRAY_FAILED;
  }
  const std::int64_t frame_size = frame_length();
  // For example, a body that grew by 5 bytes after Seal makes frame_size 5 larger than
  // message_length_. The message is refused instead of being serialized into a buffer 5 bytes too
  // short.
  if (header_length_ != header_size || message_length_ != frame_size) {
    error_print("frame lengths out of date: total %d header %d, parts need total %lld header %lld",
                message_length_, header_length_, static_cast<long long>(frame_size),
                static_cast<long long>(header_size));
    return INVALID_PACKAGE_SIZE;
  }
  // This runs only after the lengths agree, so message_length_ is known to lie between 16 and
  // MAX_LENGTH when Encode uses it as the allocation size.
  if (frame_size > MAX_LENGTH) {
    error_print("frame of %lld bytes exceeds max[%d]", static_cast<long long>(frame_size),
                MAX_LENGTH);
    return INVALID_PACKAGE_SIZE;
  }
  return 0;
}

int NembrixMessage::Encode(char*& out) const {
  // Any old buffer is freed first. Every failure before the allocation therefore leaves out null,
  // while failures after it leave the new buffer in out for the caller to free.
  delete[] out;
  out = nullptr;

  const int checked = CheckEncodable();
  if (checked != 0) return checked;

  const std::size_t total = static_cast<std::size_t>(message_length_);
  out = new (std::nothrow) char[total];
  if (out == nullptr) {
    log_out_of_memory();
    return OUT_OF_MEMORY;
  }
  // Zeroing the buffer means the last 4 bytes hold a check code of 0 when check_ is false and
  // nothing is written there.
  std::memset(out, 0, total);

  std::memcpy(out + wire::kMarkOffset, mark_, wire::kMarkBytes);
  wire::StoreBigEndian32(out + wire::kTotalLengthOffset,
                         static_cast<std::uint32_t>(message_length_));
  wire::StoreBigEndian16(out + wire::kVersionOffset, static_cast<std::uint16_t>(version_));
  wire::StoreBigEndian16(out + wire::kHeaderLengthOffset,
                         static_cast<std::uint16_t>(header_length_));

  const std::size_t header_size = static_cast<std::size_t>(header_length_);
  // header_length_ equals the header's size, as CheckEncodable checked, so the header fills
  // exactly bytes 12 to 12+H-1.
  if (!header_->SerializeToArray(out + wire::kHeaderOffset, header_length_)) {
    return SERIALIZE_MESSAGE_HEADER_TO_ARRAY_FAILED;
  }

  const std::size_t body_offset = wire::kHeaderOffset + header_size;
  // By the invariant this equals the body's serialized size. For example, 136 - 16 - 20 = 100; it
  // is 0 when there is no body.
  const std::size_t body_size = total - wire::kEnvelopeBytes - header_size;
  if (body_ && !body_->SerializeToArray(out + body_offset, static_cast<int>(body_size))) {
    error_print("body SerializeToArray failed!!!");
    return SERIALIZE_MESSAGE_BODY_TO_ARRAY_FAILED;
  }

  // The offset 12 + H + B is always total - 4: the last 4 bytes of the buffer.
  if (check_) wire::StoreBigEndian32(out + body_offset + body_size, check_code_);
  return 0;
}

int NembrixMessage::Decode(const char* buf, int len) {
  if (buf == nullptr || len < MIN_LENGTH) {
    error_print("buf size less than MIN_LENGTH!!");
    return INVALID_NEMBRIX_MESSAGE_BUF;
  }
  // The length is widened to 64 bits so that offset sums below, such as 12 + 65535, cannot
  // overflow int.
  const std::int64_t buf_len = len;

  char mark[wire::kMarkBytes];
  std::memcpy(mark, buf + wire::kMarkOffset, wire::kMarkBytes);
  // The total length is read as a signed value. A field of 0x80000000 or above becomes negative
  // and is caught by the body_size check below.
  const std::int32_t total_length = wire::LoadTotalLength(buf);
  const auto version = static_cast<std::int16_t>(wire::LoadBigEndian16(buf + wire::kVersionOffset));
  // Unsigned: a length field of 0x8000 and above is a large header, never a negative one.
  const std::int64_t header_size = wire::LoadBigEndian16(buf + wire::kHeaderLengthOffset);

  const std::int64_t body_offset = static_cast<std::int64_t>(wire::kHeaderOffset) + header_size;
  // This also refuses a header that ends exactly at the end of the buffer. For example, with len
  // 20 and H 8, body_offset is 20 and the frame is refused, because no room is left for the check
  // code.
  if (body_offset >= buf_len) {
    error_print("header size exceed!");
    return INVALID_NEMBRIX_MESSAGE_BUF;
  }

  // The parsed header is held by unique_ptr, so it is freed on every later error return.
  auto header = std::make_unique<MessageHeader>();
  if (!header->ParseFromArray(buf + wire::kHeaderOffset, static_cast<int>(header_size))) {
    error_print("header ParseFromArray failed!");
    return PARSE_MESSAGE_HEADER_FROM_ARRAY_FAILED;
  }

  // For example, total 136 and H 20 give 136 - 20 - 16 = 100 body bytes. A total length smaller
  // than 16 + H gives a negative size.
  const std::int64_t body_size = static_cast<std::int64_t>(total_length) - header_size - MIN_LENGTH;
  if (body_size < 0) {
    error_print("INVALID_NEMBRIX_MESSAGE_BUF body size < 0!!");
    return INVALID_NEMBRIX_MESSAGE_BUF;
  }
  const std::int64_t check_offset = body_offset + body_size;
  if (check_offset >= buf_len) {
    error_print("body exceed buf!!");
    return INVALID_NEMBRIX_MESSAGE_BUF;
  }

  std::unique_ptr<MessageBody> body;
  // A body_size of 0 leaves the body null, which describes a frame without body such as the
  // server's heartbeat.
  if (body_size > 0) {
    body = std::make_unique<MessageBody>();
    if (!body->ParseFromArray(buf + body_offset, static_cast<int>(body_size))) {
      error_print("body ParseFromArray faiuled!!");
      return PARSE_MESSAGE_BODY_FROM_ARRAY_FAILED;
    }
  }

  // The check code is cut off: the frame is incomplete.
  if (check_offset + static_cast<std::int64_t>(wire::kCheckCodeBytes) > buf_len) {
    return INVALID_NEMBRIX_MESSAGE_BUF;
  }
  // Decode stores the check code as read; no comparison is made with it here.
  const std::uint32_t check_code = wire::LoadBigEndian32(buf + check_offset);

  std::memcpy(mark_, mark, wire::kMarkBytes);
  message_length_ = total_length;
  version_ = version;
  // set_message_header sets header_length_ to the parsed header's serialized size, not to the
  // 16-bit field read from the frame. message_length_ keeps the frame's total length.
  set_message_header(header.release());
  body_ = std::move(body);
  check_code_ = check_code;
  return 0;
}

}  // namespace com::tazq::wyq::gateway
