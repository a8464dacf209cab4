// NembrixMessage: the in-memory form of one frame (a MessageHeader, an optional MessageBody and
// the envelope fields), with its encoder and decoder; and the scope guards that free messages
// and encoded buffers. A message is used by one thread at a time and handed between threads
// only through a MessageQueue, ownership passing with it. The byte layout is in wire_frame.h.
#pragma once

#include <cstdint>
#include <memory>

#include "MessageBody.pb.h"
#include "MessageHeader.pb.h"
#include "wire/wire_frame.h"

namespace com::tazq::wyq::gateway {

// One frame. The message owns its header and body; whoever holds the message pointer owns
// the message (the builder until it hands it on, the taker of a queue after a take).
//
// Invariant relied on by Encode: message_length() == 16 + header size + body size, and the
// stored header length equals the header's serialized size. Builders store the header and
// the body first, then set the total length, and change neither afterwards; Encode refuses
// a message that breaks the invariant instead of writing a wrong frame.
class NembrixMessage {
 public:
  using MessageHeader = ::com::tazq::wyq::nembrix::model::MessageHeader;
  using MessageBody = ::com::tazq::wyq::nembrix::model::MessageBody;

  static constexpr char BEGIN_STRING[wire::kMarkBytes + 1] = "WYQ:";
  static constexpr int MIN_LENGTH = static_cast<int>(wire::kEnvelopeBytes);  // 16
  static constexpr int MAX_LENGTH = wire::kMaxFrameBytes;                    // 32 MiB
  static constexpr std::int16_t VER_VERSION = 20;
  static constexpr int INT_BYTE_LENGTH = 4;
  static constexpr int SHORT_BYTE_LENGTH = 2;
  // messageClassification of the server's heartbeat, a frame without body.
  static constexpr int HEARTBEAT_MESSAGE_CLASS = 1000;
  // Defined beside the heartbeat class; the client does not use it.
  static constexpr int BUSINESS_MESSAGE_CLASS = 2000;

  // An empty message: mark "WYQ:", total length 16, version 20, no header, no body, check
  // code 0. `check` says whether Encode writes the check code.
  explicit NembrixMessage(bool check);
  // Deep copies of header and body; mark and version are set to the constants, the total
  // length to 16 + the copies' sizes, the check code to 0; the check flag is copied. A part
  // the source lacks stays absent in the copy.
  NembrixMessage(const NembrixMessage& other);
  NembrixMessage& operator=(const NembrixMessage& other);
  virtual ~NembrixMessage();

  int message_length() const { return message_length_; }
  void set_message_length(int length) { message_length_ = length; }
  int header_length() const { return header_length_; }
  // Stores the header length as the 16-bit field the frame carries.
  void set_header_length(int length) { header_length_ = static_cast<std::uint16_t>(length); }
  int version() const { return version_; }
  void set_version(int version) { version_ = static_cast<std::int16_t>(version); }
  // The 4 mark bytes as stored (not NUL-terminated).
  const char* message_mark() const { return mark_; }
  // Copies 4 bytes from `mark`; a null pointer leaves the mark unchanged.
  void set_message_mark(const char* mark);

  // Deletes the header held and takes ownership of `header`; the header length becomes its
  // serialized size (0 for a null header).
  void set_message_header(MessageHeader* header);
  MessageHeader* message_header() { return header_.get(); }
  MessageHeader* header() { return header_.get(); }
  const MessageHeader* const_message_header() const { return header_.get(); }

  // Deletes the body held and takes ownership of `body` (null allowed: a frame without body).
  void set_message_body(MessageBody* body);
  MessageBody* message_body() { return body_.get(); }
  MessageBody* body() { return body_.get(); }
  const MessageBody* const_message_body() const { return body_.get(); }

  std::uint32_t check_code() const { return check_code_; }
  void set_check_code(unsigned int code) { check_code_ = code; }
  // No checksum is computed: sets the check code to 0.
  void calc_check_code() { check_code_ = 0; }
  bool is_check() const { return check_; }

  // 16 + the header's and the body's current serialized sizes; without header logs
  // "invalid message header!" and returns INVALID_NEMBRIX_MESSAGE_HEADER.
  int length() const;
  // The total length of the frame this message encodes to: 16 + the header's and the body's
  // current serialized sizes, an absent part counting 0. Every total length is computed here.
  std::int64_t frame_length() const;
  // The last step of every builder, once header and body are complete: stores frame_length()
  // as the total length and 0 as the check code.
  void Seal();

  // Writes the frame into a new buffer of message_length() bytes (array new) returned in
  // `out`; a buffer already in `out` is deleted first. The caller owns the buffer, also when
  // Encode fails after allocating. Returns 0 or a negative code:
  //   INVALID_NEMBRIX_MESSAGE_HEADER  no header;
  //   SERIALIZE_MESSAGE_HEADER_TO_ARRAY_FAILED  header of 32 KiB or more, or not serializable;
  //   INVALID_PACKAGE_SIZE  stored lengths differ from the parts' sizes, or the frame would
  //                         exceed MAX_LENGTH (nothing is allocated then);
  //   SERIALIZE_MESSAGE_BODY_TO_ARRAY_FAILED, OUT_OF_MEMORY.
  int Encode(char*& out) const;

  // Fills this message from the `len` bytes at `buf` (one whole frame). Reads nothing
  // outside those bytes and changes the message only when the whole frame is valid.
  // Returns 0, INVALID_NEMBRIX_MESSAGE_BUF, PARSE_MESSAGE_HEADER_FROM_ARRAY_FAILED or
  // PARSE_MESSAGE_BODY_FROM_ARRAY_FAILED.
  int Decode(const char* buf, int len);

 private:
  int CheckEncodable() const;

  char mark_[wire::kMarkBytes];
  std::int32_t message_length_ = MIN_LENGTH;
  std::int16_t version_ = VER_VERSION;
  // Header length H: the stored header's serialized size, or the frame's field after Decode.
  int header_length_ = 0;
  std::unique_ptr<MessageHeader> header_;
  std::unique_ptr<MessageBody> body_;
  std::uint32_t check_code_ = 0;
  bool check_;
};

// Scope guard that deletes an object (through its virtual destructor) when the guard goes
// out of scope. It copies the pointer's value at construction; later changes of the
// caller's pointer are not followed. Used with NembrixMessage on request and reply paths.
template <typename T>
class DescReleaseObj {
 public:
  explicit DescReleaseObj(T*& object) : object_(object) {}
  DescReleaseObj(const DescReleaseObj&) = delete;
  DescReleaseObj& operator=(const DescReleaseObj&) = delete;
  virtual ~DescReleaseObj() { delete object_; }

 private:
  T* object_;
};

// Scope guard that deletes a character array (array delete) when it goes out of scope; used
// for the encoded frame of the send path.
class DescDeleteCharArray {
 public:
  explicit DescDeleteCharArray(char* array) : array_(array) {}
  DescDeleteCharArray(const DescDeleteCharArray&) = delete;
  DescDeleteCharArray& operator=(const DescDeleteCharArray&) = delete;
  virtual ~DescDeleteCharArray() { delete[] array_; }

 private:
  char* array_;
};

}  // namespace com::tazq::wyq::gateway
