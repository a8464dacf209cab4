// Unparsed records of pushed batches and the handle threads' record parser. Messages are built
// on the decompression thread; ParseInto and RecordParser run on the handle thread holding the
// message.
#include "pipeline/pushed_record.h"

#include <typeinfo>
#include <utility>

#include "MarketData.pb.h"
#include "MessageBody.pb.h"

namespace com::tazq::wyq::gateway {

namespace model = ::com::tazq::wyq::nembrix::model;

BatchRecordMessage::BatchRecordMessage(std::shared_ptr<const PushedBatch> batch,
                                       const WalkedRecord& record, std::uint32_t index,
                                       RecordRecycler* recycler)
    : NembrixMessage(true),
      batch_(std::move(batch)),
      offset_(record.offset),
      length_(record.length),
      channel_(record.channel),
      security_id_(record.security_id),
      kind_(record.kind),
      index_(index),
      recycler_(recycler) {}

const BatchRecordMessage* BatchRecordMessage::Of(const NembrixMessage* message) {
  if (message == nullptr || typeid(*message) != typeid(BatchRecordMessage)) return nullptr;
  return static_cast<const BatchRecordMessage*>(message);
}

RecordRecycler* BatchRecordMessage::RecyclerOf(const NembrixMessage* message) {
  const BatchRecordMessage* record = Of(message);
  return record == nullptr ? nullptr : record->recycler_;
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
