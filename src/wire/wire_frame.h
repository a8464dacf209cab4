// Byte layout of one frame on the wire and the big-endian field helpers that read and write it.
// Pure constants and functions over bytes: safe on any thread.
//
// Frame (all integers big-endian, H = header length, B = body length):
//   offset 0        4 bytes  begin mark "WYQ:" (as stored, no byte swap)
//   offset 4        4 bytes  total length, signed: 16 + H + B (the whole frame)
//   offset 8        2 bytes  version (20 when the client writes it)
//   offset 10       2 bytes  header length H, unsigned on input
//   offset 12       H bytes  serialized MessageHeader
//   offset 12+H     B bytes  serialized MessageBody (B = 0: no body, the server's heartbeat)
//   offset 12+H+B   4 bytes  check code (0 when the client writes it)
#pragma once

#include <cstddef>
#include <cstdint>

namespace com::tazq::wyq::gateway::wire {

constexpr std::size_t kMarkBytes = 4;
constexpr std::size_t kTotalLengthBytes = 4;
constexpr std::size_t kVersionBytes = 2;
constexpr std::size_t kHeaderLengthBytes = 2;
constexpr std::size_t kCheckCodeBytes = 4;

constexpr std::size_t kMarkOffset = 0;
constexpr std::size_t kTotalLengthOffset = kMarkOffset + kMarkBytes;             // 4
constexpr std::size_t kVersionOffset = kTotalLengthOffset + kTotalLengthBytes;   // 8
constexpr std::size_t kHeaderLengthOffset = kVersionOffset + kVersionBytes;      // 10
constexpr std::size_t kHeaderOffset = kHeaderLengthOffset + kHeaderLengthBytes;  // 12

// Bytes of a frame besides header and body: the 12-byte prefix and the 4-byte check code.
constexpr std::size_t kEnvelopeBytes = kHeaderOffset + kCheckCodeBytes;  // 16

// A stream reader first reads the mark and the total length, then the rest of the frame.
constexpr std::size_t kStreamPrefixBytes = kMarkBytes + kTotalLengthBytes;  // 8
// Smallest total length a stream reader accepts: the envelope plus the 8 prefix bytes again.
constexpr std::int32_t kMinStreamFrameBytes =
    static_cast<std::int32_t>(kEnvelopeBytes + kStreamPrefixBytes);  // 24
// Largest total length a receiver accepts; also the size of the session's receive buffer.
constexpr std::int32_t kMaxFrameBytes = 32 * 1024 * 1024;  // 33554432

// The sender keeps the header length as a signed 16-bit quantity, so a header of 32 KiB or
// more cannot be framed.
constexpr std::size_t kMaxEncodableHeaderBytes = 0x7FFF;  // 32767

static_assert(kEnvelopeBytes == 16, "frame envelope is 16 bytes");
static_assert(kMinStreamFrameBytes == 24, "stream frames start at 24 bytes");

// True when a total length read from a stream prefix may be accepted.
constexpr bool IsAcceptableStreamLength(std::int32_t total_length) {
  return total_length >= kMinStreamFrameBytes && total_length <= kMaxFrameBytes;
}

inline void StoreBigEndian16(char* out, std::uint16_t value) {
  out[0] = static_cast<char>(value >> 8);
  out[1] = static_cast<char>(value & 0xFFu);
}

inline void StoreBigEndian32(char* out, std::uint32_t value) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>((value >> 16) & 0xFFu);
  out[2] = static_cast<char>((value >> 8) & 0xFFu);
  out[3] = static_cast<char>(value & 0xFFu);
}

inline std::uint16_t LoadBigEndian16(const char* in) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in);
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

inline std::uint32_t LoadBigEndian32(const char* in) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in);
  return (static_cast<std::uint32_t>(bytes[0]) << 24) |
         (static_cast<std::uint32_t>(bytes[1]) << 16) |
         (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

// The total length field of a stream prefix (bytes 4-7), as the signed value it carries.
inline std::int32_t LoadTotalLength(const char* frame) {
  return static_cast<std::int32_t>(LoadBigEndian32(frame + kTotalLengthOffset));
}

}  // namespace com::tazq::wyq::gateway::wire
