// Records of pushed batches (and of single-record frames) carried unparsed to the handle
// threads: the batch's bytes shared by its record messages, the light message of one record
// (byte range, routing key), the block that holds the messages of a batch in one allocation,
// and the per-thread parser that turns a record into the body its callback gets. The
// decompression thread (the message thread for a single-record frame) builds batches, blocks
// and messages; a message then moves with its ownership and is freed where it finishes, on
// any thread; each handle thread has its own parser.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/arena.h>

#include "wire/market_data_walk.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

class RecordBlock;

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
  // A message of its own (plain new), sharing `batch`.
  BatchRecordMessage(std::shared_ptr<const PushedBatch> batch, const WalkedRecord& record,
                     std::uint32_t index);

  // Each message is preceded by a word naming the block it lives in (none for a message of its
  // own), so that freeing it, on any thread, hands its slot back to its block.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, RecordBlock* block);
  static void operator delete(void* pointer);
  static void operator delete(void* pointer, RecordBlock* block);

  // `message` as a BatchRecordMessage, or null for any other message.
  static const BatchRecordMessage* Of(const NembrixMessage* message);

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
  friend class RecordBlock;
  // A message reading `batch`, which outlives it: a message in a block (RecordBlock::Add only)
  // reads its block's batch.
  BatchRecordMessage(const PushedBatch& batch, const WalkedRecord& record, std::uint32_t index);

  std::shared_ptr<const PushedBatch> owned_batch_;  // a message of its own: its batch
  const PushedBatch* batch_;                        // owned_batch_, or its block's batch
  std::uint32_t offset_;
  std::uint32_t length_;
  std::int64_t channel_;
  std::string_view security_id_;  // into batch_->bytes
  std::int32_t kind_;
  std::uint32_t index_;
};

// One allocation holding the record messages issued together (the records of a batch, or of
// one portion of it) and a reference to the batch they share: building a record message costs
// no allocation of its own, freeing one (where it finishes, on its handle thread) a count, and
// the last one freed frees the block. Filled on one thread (Create, Add); its messages are
// then freed on any thread.
class RecordBlock {
 public:
  // Releases the filler's reference to a block.
  struct Releaser {
    void operator()(RecordBlock* block) const { block->Release(); }
  };
  using Holder = std::unique_ptr<RecordBlock, Releaser>;

  // A block for at most `capacity` messages of `batch`. The holder keeps it until it is
  // released; each message added keeps it too.
  static Holder Create(std::shared_ptr<const PushedBatch> batch, std::size_t capacity);
  // The next message of the block, for `record`, number `index` in its batch. REQUIRES: fewer
  // than capacity messages added so far.
  std::unique_ptr<NembrixMessage> Add(const WalkedRecord& record, std::uint32_t index);
  const PushedBatch& batch() const { return *batch_; }

  // BatchRecordMessage's allocation: the next slot (counted as a reference), and the release
  // of a reference (the last frees the block).
  void* TakeSlot();
  void Release();

 private:
  RecordBlock(std::shared_ptr<const PushedBatch> batch, std::size_t capacity)
      : capacity_(capacity), batch_(std::move(batch)) {}
  ~RecordBlock() = default;
  static std::size_t HeaderBytes();
  static std::size_t SlotBytes();

  std::atomic<std::size_t> references_{1};  // the filler's and one per live message
  std::size_t capacity_;
  std::size_t used_ = 0;  // filling thread only
  std::shared_ptr<const PushedBatch> batch_;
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
