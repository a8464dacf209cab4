// Encoding and decoding of the query exchange's frame prefix. Any thread.
#include "query_frame.h"

#include <google/protobuf/message_lite.h>

namespace com::tazq::wyq::query {

std::uint32_t DecodeFrameLength(const unsigned char (&prefix)[kFramePrefixBytes]) {
  // The most significant byte comes first, so the prefix bytes 00 00 01 02 decode to 258.
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

bool AppendFrame(const google::protobuf::MessageLite& message, std::uint32_t max_payload_bytes,
                 std::string* out) {
  const std::size_t size = message.ByteSizeLong();
  // A zero size is refused as well, matching ReceiveLength's refusal of length 0. Passing the
  // check keeps size within 32 bits, so the four shifted bytes below lose nothing.
  if (size == 0 || size > max_payload_bytes) return false;
  // The size before appending, so a failed serialization can cut `out` back and leave earlier
  // frames intact.
  const std::size_t start = out->size();
  out->push_back(static_cast<char>((size >> 24) & 0xFF));
  out->push_back(static_cast<char>((size >> 16) & 0xFF));
  out->push_back(static_cast<char>((size >> 8) & 0xFF));
  out->push_back(static_cast<char>(size & 0xFF));
  if (!message.AppendToString(out)) {
    out->resize(start);
    return false;
  }
  return true;
}

}  // namespace com::tazq::wyq::query
