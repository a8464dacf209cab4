// Fuzz target: the query library's frame reader over a byte stream from the query service.
// Frames are cut as the client cuts them (4-byte length, refused when 0 or over the cap, then
// the payload), each payload is read as a ServiceMessage, and a message read is framed again
// with AppendFrame and must read back the same. libFuzzer's thread only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "QueryWire.pb.h"
#include "fuzz_support.h"
#include "query_frame.h"
#include "wyq_query_client.h"

namespace query = com::tazq::wyq::query;

namespace {

// The client's default cap; a stream the fuzzer makes never comes near it, so refusals of a
// large length are reached through the length field alone.
const std::uint32_t kCap = query::QueryLimits{}.max_frame_bytes;

std::uint32_t PrefixLength(const char* bytes) {
  unsigned char prefix[query::kFramePrefixBytes];
  std::copy(bytes, bytes + query::kFramePrefixBytes, prefix);
  return query::DecodeFrameLength(prefix);
}

void CheckReframes(const query::wire::ServiceMessage& message) {
  std::string frame;
  const bool framed = query::AppendFrame(message, kCap, &frame);
  wyq_fuzz::Check(framed == (message.ByteSizeLong() > 0), "a message read does not frame again");
  if (!framed) {
    wyq_fuzz::Check(frame.empty(), "a refused frame left bytes");
    return;
  }
  wyq_fuzz::Check(frame.size() >= query::kFramePrefixBytes &&
                      PrefixLength(frame.data()) == frame.size() - query::kFramePrefixBytes,
                  "frame length prefix differs from its payload");
  query::wire::ServiceMessage again;
  wyq_fuzz::Check(again.ParseFromArray(frame.data() + query::kFramePrefixBytes,
                                       static_cast<int>(frame.size() - query::kFramePrefixBytes)),
                  "a framed message does not read back");
  wyq_fuzz::Check(again.SerializeAsString() == message.SerializeAsString(),
                  "message changed by framing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wyq_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* stream = reinterpret_cast<const char*>(data);
  std::size_t pos = 0;
  while (size - pos >= query::kFramePrefixBytes) {
    const std::uint32_t length = PrefixLength(stream + pos);
    if (length == 0 || length > kCap) break;  // the client drops the connection
    pos += query::kFramePrefixBytes;
    if (length > size - pos) break;  // cut short
    // The payload in a buffer of its own size, as the client reads it.
    const std::string payload(stream + pos, length);
    pos += length;
    query::wire::ServiceMessage message;
    if (!message.ParseFromString(payload)) break;
    CheckReframes(message);
  }
  return 0;
}
