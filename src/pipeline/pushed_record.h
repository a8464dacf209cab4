// Records of pushed batches (and of single-record frames) carried unparsed to the handle
// threads: the batch's bytes shared by its record messages, the light message of one record
// (byte range, routing key), and the per-thread parser that turns a record into the body its
// callback gets. The decompression thread (the message thread for a single-record frame) builds
// batches and messages; a message then moves with its ownership; each handle thread has its
// own parser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/arena.h>

#include "wire/market_data_walk.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

class RecordRecycler;

// The decompressed list of one pushed batch and what its records share: the received header
// and interactionId. Read only once its messages exist; lives until the last of them is freed.
struct PushedBatch {
  PushedBatch() = default;
  PushedBatch(const PushedBatch&) = delete;
  PushedBatch& operator=(const PushedBatch&) = delete;

  std::string bytes;                                            // the serialized MarketDataList
  std::unique_ptr<const NembrixMessage::MessageHeader> header;  // null: the batch had none
  std::int64_t interaction_id = 0;
  std::int64_t record_count = 0;
  // The record came alone in its frame (not in a compressed batch): a record that does not
  // parse fails as that frame's decoding would have.
  bool single_frame = false;
};

// One PUSH_MARKET_DATA record of a pushed batch, not parsed yet: the batch, the record's bytes
// in it, its position and kind, and its routing key. It carries no header and no body of its
// own (the handle thread parses the record just before the callback), except when parked under
// "forbid_destruct": then it owns the parsed body it was delivered with.
class BatchRecordMessage final : public NembrixMessage {
 public:
  BatchRecordMessage(std::shared_ptr<const PushedBatch> batch, const WalkedRecord& record,
                     std::uint32_t index, RecordRecycler* recycler);

  // `message` as a BatchRecordMessage, or null for any other message.
  static const BatchRecordMessage* Of(const NembrixMessage* message);
  // The recycler of a BatchRecordMessage that has one, else null (any other message).
  static RecordRecycler* RecyclerOf(const NembrixMessage* message);

  std::string_view record_bytes() const {
    return std::string_view(batch_->bytes).substr(offset_, length_);
  }
  std::int64_t channel() const { return channel_; }
  // The routing text, as get_tazq_security_id gives it for the parsed record.
  std::string_view security_id() const { return security_id_; }
  std::int32_t kind() const { return kind_; }
  std::uint32_t index() const { return index_; }  // position in the batch, from 0
  std::int64_t batch_size() const { return batch_->record_count; }
  const MessageHeader* batch_header() const { return batch_->header.get(); }
  bool from_single_frame() const { return batch_->single_frame; }

  // Fills `body` (empty, on any arena) as the PUSH_MARKET_DATA body of this record: the type,
  // the batch's interactionId and the parsed record. False when the record's bytes do not
  // parse (text that is not UTF-8, say); `body` is then unspecified.
  bool ParseInto(MessageBody* body) const;

 private:
  std::shared_ptr<const PushedBatch> batch_;
  std::uint32_t offset_;
  std::uint32_t length_;
  std::int64_t channel_;
  std::string_view security_id_;  // into batch_->bytes
  std::int32_t kind_;
  std::uint32_t index_;
  RecordRecycler* recycler_;
};

// A handle thread's parser of batch records: each record is parsed into a body on one arena
// just before its callback, and the arena is emptied every few records. Nothing parsed here
// outlives the callback (a record parked under "forbid_destruct" is parsed into a body of its
// own instead), so the arena may be reset at any later Parse. One thread only.
class RecordParser {
 public:
  RecordParser();
  RecordParser(const RecordParser&) = delete;
  RecordParser& operator=(const RecordParser&) = delete;

  // The body of `record`, valid until the next call; null when the record does not parse.
  const NembrixMessage::MessageBody* Parse(const BatchRecordMessage& record);

 private:
  static constexpr std::size_t kInitialBlock = 64 * 1024;
  static constexpr int kResetEvery = 32;

  static google::protobuf::ArenaOptions Options(char* initial_block);

  std::unique_ptr<char[]> initial_block_;
  google::protobuf::Arena arena_;  // after initial_block_, which it uses
  int parsed_since_reset_ = 0;
};

}  // namespace com::tazq::wyq::gateway
