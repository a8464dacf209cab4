// Unparsed records of pushed batches, their blocks and the handle threads' record parser.
// Blocks and messages are built on the decompression thread (a single-record frame's message on
// the message thread); ParseInto and RecordParser run on the handle thread holding the message,
// which also frees it.
#include "pipeline/pushed_record.h"

#include <cstring>
#include <new>
#include <typeinfo>
#include <utility>

#include "MarketData.pb.h"
#include "MessageBody.pb.h"

namespace com::tazq::wyq::gateway {

namespace model = ::com::tazq::wyq::nembrix::model;

namespace {

constexpr std::size_t kAlign = alignof(std::max_align_t);
constexpr std::size_t RoundUp(std::size_t bytes) {
  return (bytes + kAlign - 1) / kAlign * kAlign;
}
// The word before each message naming its block (null for a message of its own).
constexpr std::size_t kPrefixBytes = RoundUp(sizeof(RecordBlock*));

void WriteOwner(char* prefix, RecordBlock* block) {
  std::memcpy(prefix, &block, sizeof(block));
}

RecordBlock* ReadOwner(const char* prefix) {
  RecordBlock* block = nullptr;
  std::memcpy(&block, prefix, sizeof(block));
  return block;
}

}  // namespace

BatchRecordMessage::BatchRecordMessage(std::shared_ptr<const PushedBatch> batch,
                                       const WalkedRecord& record, std::uint32_t index)
    : BatchRecordMessage(*batch, record, index) {
  owned_batch_ = std::move(batch);
}

BatchRecordMessage::BatchRecordMessage(const PushedBatch& batch, const WalkedRecord& record,
                                       std::uint32_t index)
    : NembrixMessage(true),
      batch_(&batch),
      offset_(record.offset),
      length_(record.length),
      channel_(record.channel),
      security_id_(record.security_id),
      kind_(record.kind),
      index_(index) {}

void* BatchRecordMessage::operator new(std::size_t size) {
  char* memory = static_cast<char*>(::operator new(kPrefixBytes + size));
  WriteOwner(memory, nullptr);
  return memory + kPrefixBytes;
}

void* BatchRecordMessage::operator new(std::size_t /*size*/, RecordBlock* block) {
  return block->TakeSlot();
}

void BatchRecordMessage::operator delete(void* pointer) {
  if (pointer == nullptr) return;
  char* memory = static_cast<char*>(pointer) - kPrefixBytes;
  if (RecordBlock* block = ReadOwner(memory)) {
    block->Release();
  } else {
    ::operator delete(memory);
  }
}

void BatchRecordMessage::operator delete(void* pointer, RecordBlock* /*block*/) {
  operator delete(pointer);  // a constructor threw: the slot's reference goes
}

const BatchRecordMessage* BatchRecordMessage::Of(const NembrixMessage* message) {
  if (message == nullptr || typeid(*message) != typeid(BatchRecordMessage)) return nullptr;
  return static_cast<const BatchRecordMessage*>(message);
}

std::size_t RecordBlock::HeaderBytes() {
  return RoundUp(sizeof(RecordBlock));
}

std::size_t RecordBlock::SlotBytes() {
  return kPrefixBytes + RoundUp(sizeof(BatchRecordMessage));
}

RecordBlock::Holder RecordBlock::Create(std::shared_ptr<const PushedBatch> batch,
                                        std::size_t capacity) {
  void* memory = ::operator new(HeaderBytes() + capacity * SlotBytes());
  return Holder(new (memory) RecordBlock(std::move(batch), capacity));
}

std::unique_ptr<NembrixMessage> RecordBlock::Add(const WalkedRecord& record, std::uint32_t index) {
  return std::unique_ptr<NembrixMessage>(new (this) BatchRecordMessage(batch(), record, index));
}

void* RecordBlock::TakeSlot() {
  if (used_ >= capacity_) throw std::bad_alloc();
  char* slot = reinterpret_cast<char*>(this) + HeaderBytes() + used_ * SlotBytes();
  ++used_;
  WriteOwner(slot, this);
  references_.fetch_add(1, std::memory_order_relaxed);
  return slot + kPrefixBytes;
}

void RecordBlock::Release() {
  // The last reference sees every message's use of the block before it frees it.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~RecordBlock();
  ::operator delete(static_cast<void*>(this));
}

bool BatchRecordMessage::ParseInto(MessageBody* body) const {
  body->set_type(model::PUSH_MARKET_DATA);
  body->set_interactionid(batch_->interaction_id);
  const std::string_view bytes = record_bytes();
  return body->mutable_pushmarketdata()->ParseFromArray(bytes.data(),
                                                        static_cast<int>(bytes.size()));
}

google::protobuf::ArenaOptions RecordParser::Options(char* initial_block) {
  google::protobuf::ArenaOptions options;
  options.initial_block = initial_block;
  options.initial_block_size = kInitialBlock;
  options.start_block_size = kInitialBlock;
  options.max_block_size = 1024 * 1024;
  return options;
}

RecordParser::RecordParser()
    : initial_block_(std::make_unique<char[]>(kInitialBlock)),
      arena_(Options(initial_block_.get())) {}

const NembrixMessage::MessageBody* RecordParser::Parse(const BatchRecordMessage& record) {
  if (parsed_since_reset_ >= kResetEvery) {
    arena_.Reset();  // the bodies parsed since the last reset are no longer in use
    parsed_since_reset_ = 0;
  }
  ++parsed_since_reset_;
  auto* body = google::protobuf::Arena::CreateMessage<NembrixMessage::MessageBody>(&arena_);
  return record.ParseInto(body) ? body : nullptr;
}

}  // namespace com::tazq::wyq::gateway
