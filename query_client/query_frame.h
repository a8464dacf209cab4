// The frame of the query exchange: a 4-byte big-endian payload length, then the payload (one
// serialized protobuf message). Functions over bytes only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace com::tazq::wyq::query {

constexpr std::size_t kFramePrefixBytes = 4;  // payload length, unsigned 32-bit big-endian

// The payload length a prefix announces.
std::uint32_t DecodeFrameLength(const unsigned char (&prefix)[kFramePrefixBytes]);

// Appends the frame of `message` to `out`. False (nothing appended) when the message is empty
// or larger than `max_payload_bytes`, or cannot be serialized.
bool AppendFrame(const google::protobuf::MessageLite& message, std::uint32_t max_payload_bytes,
                 std::string* out);

}  // namespace com::tazq::wyq::query
