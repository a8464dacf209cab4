// Fuzz target: expansion of a compressed market-data batch. The input is one carrier byte
// (pushed batch, playback payload or query reply), the 4-byte big-endian originalLength and the
// compressed bytes. The LZ4 step must agree with liblz4's own decoder, and the expansion must
// re-issue exactly the records the decoded list holds. libFuzzer's thread only.
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MessageHeader.pb.h"
#include "fuzz_support.h"
#include "pipeline/batch_decompress.h"
#include "wire/market_data_walk.h"
#include "wire/nembrix_message.h"
#include "wire/wire_frame.h"

namespace gw = com::tazq::wyq::gateway;
namespace model = com::tazq::wyq::nembrix::model;

namespace {

constexpr std::size_t kCarrierBytes = 1;
constexpr std::size_t kLengthBytes = 4;

constexpr model::EMessageType kCarriers[] = {model::PUSH_MARKET_DATA_STREAM,
                                             model::PLAYBACK_PAYLOAD, model::MD_QUERY_RESPONSE};

// What liblz4 makes of `block` for `original_length` bytes of output: the bytes, or nothing
// when it refuses.
bool ReferenceDecode(std::string_view block, std::int64_t original_length, std::string* out) {
  out->assign(static_cast<std::size_t>(original_length), '\0');
  const int produced = LZ4_decompress_safe(
      block.data(), out->data(), static_cast<int>(block.size()), static_cast<int>(original_length));
  return produced == original_length;
}

// DecodeLz4Block agrees with liblz4: whatever liblz4 decodes whole it decodes the same, and
// what it decodes is liblz4's decoding of the whole input or of the block Lz4BlockLength finds.
void CheckBlockDecode(std::string_view block, std::int64_t original_length) {
  std::string ours;
  const gw::ExpandResult result = gw::DecodeLz4Block(block, original_length, &ours);
  if (original_length <= 0 || original_length > gw::kMaxOriginalLength) {
    wyq_fuzz::Check(result == gw::ExpandResult::kBadOriginalLength, "bad length accepted");
    return;
  }
  // Beyond what a block of this size can produce, nothing is allocated or decoded.
  const auto input = static_cast<std::int64_t>(block.size());
  if (original_length > input * gw::kLz4MaxExpansion + gw::kLz4ExpansionSlack) {
    wyq_fuzz::Check(result == gw::ExpandResult::kDecodeFailed, "impossible length decoded");
    return;
  }
  std::string reference;
  if (ReferenceDecode(block, original_length, &reference)) {
    wyq_fuzz::Check(result == gw::ExpandResult::kOk && ours == reference,
                    "a block liblz4 decodes was refused or decoded differently");
    return;
  }
  if (result != gw::ExpandResult::kOk) return;
  wyq_fuzz::Check(ours.size() == static_cast<std::size_t>(original_length), "wrong output size");
  const std::int64_t length = gw::Lz4BlockLength(block, original_length);
  wyq_fuzz::Check(length > 0 && length <= input, "decoded without a block length");
  wyq_fuzz::Check(ReferenceDecode(block.substr(0, static_cast<std::size_t>(length)),
                                  original_length, &reference) &&
                      ours == reference,
                  "the found block decodes differently in liblz4");
}

std::unique_ptr<gw::NembrixMessage> Carrier(model::EMessageType type, std::int32_t original_length,
                                            std::string_view compressed) {
  auto message = std::make_unique<gw::NembrixMessage>(true);
  auto* header = new model::MessageHeader();
  header->set_messageid(7);
  message->set_message_header(header);
  auto* body = new model::MessageBody();
  body->set_type(type);
  body->set_interactionid(11);
  model::MarketDataStream* stream = nullptr;
  switch (type) {
    case model::PUSH_MARKET_DATA_STREAM:
      stream = body->mutable_pushmarketdatastream();
      break;
    case model::PLAYBACK_PAYLOAD:
      stream = body->mutable_playbackpayload()->mutable_marketdatastream();
      break;
    default:
      stream = body->mutable_mdqueryresponse()->mutable_marketdatastream();
      break;
  }
  stream->set_iscompressed(true);
  stream->set_originallength(original_length);
  stream->set_compresseddata(compressed.data(), compressed.size());
  message->set_message_body(body);
  return message;
}

// The expansion re-issues the decoded list: one message per record of a pushed batch, one
// message holding the whole list otherwise.
void CheckExpansion(model::EMessageType type, std::int32_t original_length,
                    std::string_view compressed) {
  const auto message = Carrier(type, original_length, compressed);
  std::string buffer;
  std::vector<std::unique_ptr<gw::NembrixMessage>> out;
  const bool expanded = gw::ExpandMessage(*message, &buffer, &out);

  std::string decoded;
  model::MarketDataList list;
  const bool decodes = !compressed.empty() && gw::DecodeLz4Block(compressed, original_length,
                                                                 &decoded) == gw::ExpandResult::kOk;
  const bool parses = decodes && list.ParseFromString(decoded);
  // A pushed list is walked, not parsed: text that is not UTF-8 fails only its record later.
  std::vector<gw::WalkedRecord> walked;
  const bool expected = type == model::PUSH_MARKET_DATA_STREAM
                            ? decodes && gw::WalkMarketDataList(decoded, &walked)
                            : parses;
  wyq_fuzz::Check(expanded == expected, "expansion verdict differs from its steps");
  if (!expanded) {
    wyq_fuzz::Check(out.empty(), "a failed expansion issued messages");
    return;
  }
  if (type == model::PUSH_MARKET_DATA_STREAM) {
    wyq_fuzz::Check(out.size() == walked.size(), "record count differs");
    wyq_fuzz::Check(!parses || out.size() == static_cast<std::size_t>(list.marketdatas_size()),
                    "record count differs from the parsed list");
    for (std::size_t i = 0; i < out.size(); ++i) {
      const gw::BatchRecordMessage* record = gw::BatchRecordMessage::Of(out[i].get());
      wyq_fuzz::Check(record != nullptr, "a re-issued record is not a batch record");
      model::MessageBody body;
      const bool record_parses = record->ParseInto(&body);
      wyq_fuzz::Check(body.type() == model::PUSH_MARKET_DATA && body.interactionid() == 11,
                      "a re-issued record has the wrong type or interactionId");
      // Every record of a list that parses parses alone, to the same record.
      if (parses) {
        wyq_fuzz::Check(
            record_parses && body.pushmarketdata().SerializeAsString() ==
                                 list.marketdatas(static_cast<int>(i)).SerializeAsString(),
            "a re-issued record differs");
      }
    }
    return;
  }
  wyq_fuzz::Check(out.size() == 1 && out[0]->const_message_body()->type() == type,
                  "a reply must be re-issued as one message of its type");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wyq_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kCarrierBytes + kLengthBytes) return 0;
  const model::EMessageType type = kCarriers[data[0] % std::size(kCarriers)];
  const auto original_length = static_cast<std::int32_t>(
      gw::wire::LoadBigEndian32(reinterpret_cast<const char*>(data + kCarrierBytes)));
  // The compressed bytes in a buffer of their own size, so ASan sees any read past them.
  const std::size_t offset = kCarrierBytes + kLengthBytes;
  const std::size_t length = size - offset;
  const std::unique_ptr<char[]> copy(new char[length]);
  std::copy(data + offset, data + size, copy.get());
  const std::string_view compressed(copy.get(), length);
  CheckBlockDecode(compressed, original_length);
  CheckExpansion(type, original_length, compressed);
  return 0;
}
