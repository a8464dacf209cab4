// Expansion of compressed market-data batches (LZ4 block -> walked or parsed MarketDataList ->
// re-issued messages). Pure functions: the decompression thread calls them, each call on one
// thread.
#include "pipeline/batch_decompress.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <new>

#include "MDPlayback.pb.h"
#include "MDQuery.pb.h"
#include "MessageBody.pb.h"
#include "base/out_of_memory.h"
#include "log_define.h"
#include "wire/market_data_walk.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;
using MessageBody = NembrixMessage::MessageBody;
using MessageHeader = NembrixMessage::MessageHeader;

// LZ4 block format constants (lz4_Block_format.md): a match copies at least 4 bytes; the last
// match starts at least 12 bytes before the end of the output; the last 5 bytes are literals.
constexpr std::int64_t kMinMatch = 4;
constexpr std::int64_t kMatchFromEndLimit = 12;
constexpr std::int64_t kLastLiterals = 5;
constexpr unsigned kRunMask = 15;  // a 4-bit length of 15 continues in following bytes

// Reads the continuation bytes of a 4-bit length of 15 starting at *pos. False when the bytes
// end first or the length exceeds `limit` (no valid block needs more).
bool ReadLongLength(std::string_view block, std::size_t* pos, std::int64_t limit,
                    std::int64_t* length) {
  for (;;) {
    if (*pos >= block.size()) return false;
    const auto byte = static_cast<unsigned char>(block[(*pos)++]);
    *length += byte;
    if (*length > limit) return false;
    if (byte != 255) return true;
  }
}

// A new message with a copy of the received header and a body of `type` carrying the received
// interactionId. The caller fills the body's sub-message and then sets the total length.
template <typename Message>
std::unique_ptr<Message> NewReissued(const NembrixMessage& received, Message* message,
                                     model::EMessageType type) {
  std::unique_ptr<Message> owned(message);
  if (const MessageHeader* header = received.const_message_header()) {
    owned->set_message_header(new MessageHeader(*header));
  }
  auto* body = new MessageBody();
  owned->set_message_body(body);
  body->set_type(type);
  body->set_interactionid(received.const_message_body()->interactionid());
  return owned;
}

// The plain stream that replaces a compressed one: numbering copied, the expanded list held.
void FillPlainStream(const MarketDataStream& received, std::unique_ptr<MarketDataList> list,
                     MarketDataStream* plain) {
  plain->set_iscompressed(false);
  plain->set_serial(received.serial());
  plain->set_totalnumber(received.totalnumber());
  plain->set_isfinished(received.isfinished());
  plain->set_allocated_marketdatalist(list.release());
}

// Logs a failure and the carrier's line.
void LogDropped(ExpandResult result, int body_type) {
  LogExpandFailure(result);
  if (const char* line = CarrierFailureLine(body_type)) error_print("%s", line);
}

// The checks and the decoding of a compressed stream, without the parse: data not empty,
// originalLength above 0 (and within the limits), the block decoded into `buffer`.
ExpandResult DecodeMarketDataStream(const MarketDataStream& stream, std::string* buffer) {
  if (stream.compresseddata().empty()) return ExpandResult::kEmptyCompressedData;
  if (stream.originallength() <= 0) return ExpandResult::kBadOriginalLength;
  return DecodeLz4Block(stream.compresseddata(), stream.originallength(), buffer);
}

// Capacity of the thread's walk vector kept between batches; an outsized batch walked whole
// (without portions) gives back what it grew beyond.
constexpr std::size_t kKeptWalkCapacity = kMaxBatchPortion;

// Walks the whole of `list` a portion at a time (memory for one portion only); false when any
// part is broken. `count` gets its records.
bool CheckListInPortions(std::string_view list, std::size_t portion,
                         std::vector<WalkedRecord>* records, std::int64_t* count) {
  std::size_t position = 0;
  *count = 0;
  while (position < list.size()) {
    if (!WalkMarketDataListPart(list, &position, portion, records)) return false;
    *count += static_cast<std::int64_t>(records->size());
  }
  return true;
}

// Issues the messages of `records` (the batch's records from `first_index` on) to `out`, or
// to portions->issue when given.
void IssueRecords(const std::shared_ptr<const PushedBatch>& batch,
                  const std::vector<WalkedRecord>& records, std::uint32_t first_index,
                  const RecordPortions* portions,
                  std::vector<std::unique_ptr<NembrixMessage>>* out) {
  if (records.empty()) return;
  std::vector<std::unique_ptr<NembrixMessage>> part;
  std::vector<std::unique_ptr<NembrixMessage>>* target = portions != nullptr ? &part : out;
  target->reserve(target->size() + records.size());
  const RecordBlock::Holder block = RecordBlock::Create(batch, records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    target->push_back(block->Add(records[i], first_index + static_cast<std::uint32_t>(i)));
  }
  if (portions != nullptr) portions->issue(&part);
}

// A pushed batch: decoded into a buffer of its own, walked, and one unparsed message issued
// per record. A batch of more records than a portion (with `portions`) is checked whole
// first, then walked and issued again a portion at a time.
bool ExpandPushedBatchRecords(const NembrixMessage& received, const MarketDataStream& stream,
                              std::vector<std::unique_ptr<NembrixMessage>>* out,
                              const RecordPortions* portions, std::vector<WalkedRecord>* records) {
  auto batch = std::make_shared<PushedBatch>();
  ExpandResult result = DecodeMarketDataStream(stream, &batch->bytes);
  const std::string_view list(batch->bytes);
  const std::size_t portion = portions != nullptr ? std::max<std::size_t>(1, portions->portion)
                                                  : static_cast<std::size_t>(-1);
  std::size_t position = 0;
  std::int64_t count = 0;
  bool whole = true;
  if (result == ExpandResult::kOk) {
    if (!WalkMarketDataListPart(list, &position, portion, records)) {
      result = ExpandResult::kParseFailed;
    } else if (position < list.size()) {
      whole = false;
      if (!CheckListInPortions(list, portion, records, &count)) result = ExpandResult::kParseFailed;
    } else {
      count = static_cast<std::int64_t>(records->size());
    }
  }
  if (result != ExpandResult::kOk) {
    LogDropped(result, model::PUSH_MARKET_DATA_STREAM);
    return false;
  }
  if (count == 0) return true;
  if (const MessageHeader* header = received.const_message_header()) {
    batch->header = std::make_unique<const MessageHeader>(*header);
  }
  batch->interaction_id = received.const_message_body()->interactionid();
  batch->record_count = count;
  const std::shared_ptr<const PushedBatch> shared = std::move(batch);
  if (whole) {
    IssueRecords(shared, *records, 0, portions, out);
    return true;
  }
  std::uint32_t index = 0;
  position = 0;
  while (position < list.size()) {
    WalkMarketDataListPart(list, &position, portion, records);  // checked above
    IssueRecords(shared, *records, index, portions, out);
    index += static_cast<std::uint32_t>(records->size());
  }
  return true;
}

bool ExpandPushedBatch(const NembrixMessage& received, const MarketDataStream& stream,
                       std::vector<std::unique_ptr<NembrixMessage>>* out,
                       const RecordPortions* portions) {
  // Reused by every batch of the (decompression) thread.
  thread_local std::vector<WalkedRecord> records;
  const bool expanded = ExpandPushedBatchRecords(received, stream, out, portions, &records);
  if (records.capacity() > kKeptWalkCapacity) std::vector<WalkedRecord>().swap(records);
  return expanded;
}

bool ExpandPlaybackPayload(const NembrixMessage& received, std::string* buffer,
                           std::vector<std::unique_ptr<NembrixMessage>>* out) {
  const model::PlaybackPayload& payload = received.const_message_body()->playbackpayload();
  auto list = std::make_unique<MarketDataList>();
  const ExpandResult result =
      ExpandMarketDataStream(payload.marketdatastream(), buffer, list.get());
  if (result != ExpandResult::kOk) {
    LogDropped(result, model::PLAYBACK_PAYLOAD);
    return false;
  }
  auto message = NewReissued(received, new NembrixMessage(true), model::PLAYBACK_PAYLOAD);
  auto* reissued = message->message_body()->mutable_playbackpayload();
  reissued->set_taskid(payload.taskid());
  FillPlainStream(payload.marketdatastream(), std::move(list),
                  reissued->mutable_marketdatastream());
  message->Seal();
  out->push_back(std::move(message));
  return true;
}

bool ExpandQueryResponse(const NembrixMessage& received, std::string* buffer,
                         std::vector<std::unique_ptr<NembrixMessage>>* out) {
  const model::MDQueryResponse& reply = received.const_message_body()->mdqueryresponse();
  auto list = std::make_unique<MarketDataList>();
  const ExpandResult result = ExpandMarketDataStream(reply.marketdatastream(), buffer, list.get());
  if (result != ExpandResult::kOk) {
    LogDropped(result, model::MD_QUERY_RESPONSE);
    return false;
  }
  auto message = NewReissued(received, new NembrixMessage(true), model::MD_QUERY_RESPONSE);
  auto* reissued = message->message_body()->mutable_mdqueryresponse();
  reissued->set_querytype(reply.querytype());
  reissued->set_issuccess(reply.issuccess());
  FillPlainStream(reply.marketdatastream(), std::move(list), reissued->mutable_marketdatastream());
  message->Seal();
  out->push_back(std::move(message));
  return true;
}

}  // namespace

std::int64_t Lz4BlockLength(std::string_view block, std::int64_t original_length) {
  if (original_length <= 0) return -1;
  std::size_t pos = 0;
  std::int64_t produced = 0;
  for (;;) {
    if (pos >= block.size()) return -1;
    const auto token = static_cast<unsigned char>(block[pos++]);

    std::int64_t literals = token >> 4;
    if (literals == kRunMask && !ReadLongLength(block, &pos, original_length, &literals)) {
      return -1;
    }
    if (original_length - produced < literals) return -1;  // needs more output room
    if (static_cast<std::int64_t>(block.size() - pos) < literals) return -1;  // cut short
    pos += static_cast<std::size_t>(literals);
    produced += literals;
    if (original_length - produced < kMatchFromEndLimit) {
      // Only a literal run may end the block, and it must end exactly at original_length.
      return produced == original_length ? static_cast<std::int64_t>(pos) : -1;
    }

    if (block.size() - pos < 2) return -1;
    const std::int64_t offset =
        static_cast<unsigned char>(block[pos]) | (static_cast<unsigned char>(block[pos + 1]) << 8);
    pos += 2;
    if (offset == 0 || offset > produced) return -1;  // points before the output start
    std::int64_t match = token & kRunMask;
    if (match == kRunMask && !ReadLongLength(block, &pos, original_length, &match)) return -1;
    match += kMinMatch;
    if (original_length - produced < match) return -1;
    produced += match;
    if (original_length - produced < kLastLiterals) return -1;  // the block ends in literals
  }
}

ExpandResult DecodeLz4Block(std::string_view compressed, std::int64_t original_length,
                            std::string* out) {
  if (original_length <= 0 || original_length > kMaxOriginalLength) {
    return ExpandResult::kBadOriginalLength;
  }
  const auto input_size = static_cast<std::int64_t>(compressed.size());
  if (input_size > INT_MAX) return ExpandResult::kDecodeFailed;
  // More output than any block of this size can produce: refused before allocating.
  if (original_length > input_size * kLz4MaxExpansion + kLz4ExpansionSlack) {
    return ExpandResult::kDecodeFailed;
  }
  try {
    out->resize(static_cast<std::size_t>(original_length));
  } catch (const std::bad_alloc&) {
    log_out_of_memory();
    return ExpandResult::kOutOfMemory;
  }
  const int capacity = static_cast<int>(original_length);
  // The usual case: the field holds exactly the block.
  int produced =
      LZ4_decompress_safe(compressed.data(), out->data(), static_cast<int>(input_size), capacity);
  if (produced == capacity) return ExpandResult::kOk;
  // The whole input decoded but yielded fewer bytes: no prefix can yield more.
  if (produced >= 0) return ExpandResult::kDecodeFailed;
  // Refused: malformed, more output needed, or bytes after the block. Find where a block of
  // exactly original_length bytes ends and decode just that.
  const std::int64_t block_size = Lz4BlockLength(compressed, original_length);
  if (block_size < 0 || block_size == input_size) return ExpandResult::kDecodeFailed;
  produced =
      LZ4_decompress_safe(compressed.data(), out->data(), static_cast<int>(block_size), capacity);
  return produced == capacity ? ExpandResult::kOk : ExpandResult::kDecodeFailed;
}

ExpandResult ExpandMarketDataStream(const MarketDataStream& stream, std::string* buffer,
                                    MarketDataList* list) {
  const ExpandResult decoded = DecodeMarketDataStream(stream, buffer);
  if (decoded != ExpandResult::kOk) return decoded;
  if (!list->ParseFromArray(buffer->data(), stream.originallength())) {
    return ExpandResult::kParseFailed;
  }
  return ExpandResult::kOk;
}

void LogExpandFailure(ExpandResult result) {
  switch (result) {
    case ExpandResult::kOk:
      return;
    case ExpandResult::kEmptyCompressedData:
      error_print("invalid compressed marketdatastream!");
      return;
    case ExpandResult::kBadOriginalLength:
      error_print("invalid original length of compressed datastream!");
      return;
    case ExpandResult::kDecodeFailed:
    case ExpandResult::kOutOfMemory:  // its "out of memory!" line is written where it happens
      error_print("decompressed push market data failed!");
      return;
    case ExpandResult::kParseFailed:
      error_print("decompressed market data list parse failed!");
      return;
  }
}

const char* CarrierFailureLine(int body_type) {
  switch (body_type) {
    case model::PUSH_MARKET_DATA_STREAM:
      return "PUSH_MARKET_DATA_STREAM dataList is empty!";
    case model::PLAYBACK_PAYLOAD:
      return "PLAYBACK_PAYLOAD dataList is empty!";
    case model::MD_QUERY_RESPONSE:
      return "MD_QUERY_RESPONSE dataList is empty!";
    default:
      return nullptr;
  }
}

bool NeedsExpansion(const NembrixMessage& message) {
  const MessageBody* body = message.const_message_body();
  if (body == nullptr) return false;
  switch (body->type()) {
    case model::PUSH_MARKET_DATA_STREAM:
      return body->has_pushmarketdatastream() && body->pushmarketdatastream().iscompressed();
    case model::PLAYBACK_PAYLOAD:
      return body->has_playbackpayload() && body->playbackpayload().has_marketdatastream() &&
             body->playbackpayload().marketdatastream().iscompressed();
    case model::MD_QUERY_RESPONSE:
      return body->has_mdqueryresponse() && body->mdqueryresponse().has_marketdatastream() &&
             body->mdqueryresponse().marketdatastream().iscompressed();
    default:
      return false;
  }
}

bool ExpandMessage(const NembrixMessage& received, std::string* buffer,
                   std::vector<std::unique_ptr<NembrixMessage>>* out,
                   const RecordPortions* portions) {
  if (!NeedsExpansion(received)) return false;
  const MessageBody& body = *received.const_message_body();
  const std::size_t issued_before = out->size();
  try {
    switch (body.type()) {
      case model::PUSH_MARKET_DATA_STREAM:
        return ExpandPushedBatch(received, body.pushmarketdatastream(), out, portions);
      case model::PLAYBACK_PAYLOAD:
        return ExpandPlaybackPayload(received, buffer, out);
      case model::MD_QUERY_RESPONSE:
        return ExpandQueryResponse(received, buffer, out);
      default:
        return false;
    }
  } catch (const std::bad_alloc&) {
    out->resize(issued_before);
    log_out_of_memory();
    LogDropped(ExpandResult::kOutOfMemory, body.type());
    return false;
  }
}

}  // namespace com::tazq::wyq::gateway
