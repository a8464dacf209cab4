// Fuzz target: a byte stream from a data server. It is cut into frames the way the session's
// reader cuts it (8-byte prefix, declared total length checked, then the rest), each frame is
// decoded, a decoded frame is encoded again and must decode to the same message, and a frame
// that carries a compressed batch is expanded. libFuzzer's thread only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pipeline/batch_decompress.h"
#include "wire/nembrix_message.h"
#include "wire/wire_frame.h"

namespace gw = com::tazq::wyq::gateway;
namespace wire = com::tazq::wyq::gateway::wire;

namespace {

// The bytes of a part; an absent part and one that serializes to nothing both give "" (a frame
// has no way to tell them apart: a body of 0 bytes is no body).
std::string Serialized(const google::protobuf::MessageLite* part) {
  return part == nullptr ? std::string() : part->SerializeAsString();
}

// Encodes `message` again and checks the copy decodes to the same header and body.
void CheckReencodes(gw::NembrixMessage& message) {
  const gw::NembrixMessage::MessageBody* body = message.const_message_body();
  message.set_message_length(static_cast<int>(wire::kEnvelopeBytes +
                                              message.const_message_header()->ByteSizeLong() +
                                              (body == nullptr ? 0 : body->ByteSizeLong())));
  char* encoded = nullptr;
  const int result = message.Encode(encoded);
  std::unique_ptr<char[]> owned(encoded);
  if (result != 0) {
    // Only a header too long for the 16-bit length field may refuse to encode.
    wyq_fuzz::Check(message.const_message_header()->ByteSizeLong() > wire::kMaxEncodableHeaderBytes,
                    "a decoded frame does not encode again");
    return;
  }
  gw::NembrixMessage again(true);
  wyq_fuzz::Check(again.Decode(encoded, message.message_length()) == 0,
                  "an encoded frame does not decode");
  wyq_fuzz::Check(
      Serialized(again.const_message_header()) == Serialized(message.const_message_header()),
      "header changed by a round trip");
  wyq_fuzz::Check(
      Serialized(again.const_message_body()) == Serialized(message.const_message_body()),
      "body changed by a round trip");
}

void ReadFrame(const char* frame, int length, std::string* buffer) {
  gw::NembrixMessage message(true);
  if (message.Decode(frame, length) != 0) return;
  wyq_fuzz::Check(message.const_message_header() != nullptr, "decoded frame without header");
  if (gw::NeedsExpansion(message)) {
    std::vector<std::unique_ptr<gw::NembrixMessage>> expanded;
    gw::ExpandMessage(message, buffer, &expanded);
  }
  CheckReencodes(message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wyq_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* stream = reinterpret_cast<const char*>(data);
  std::string buffer;
  std::size_t pos = 0;
  while (size - pos >= wire::kStreamPrefixBytes) {
    const std::int32_t total = wire::LoadTotalLength(stream + pos);
    // The reader drops the stream at a length it refuses, and at a frame cut short.
    if (!wire::IsAcceptableStreamLength(total)) break;
    if (static_cast<std::size_t>(total) > size - pos) break;
    // A frame is handed over in a buffer of exactly its length, so ASan sees any read past it.
    std::unique_ptr<char[]> frame(new char[static_cast<std::size_t>(total)]);
    std::copy(stream + pos, stream + pos + total, frame.get());
    ReadFrame(frame.get(), total, &buffer);
    pos += static_cast<std::size_t>(total);
  }
  return 0;
}
