// ReceivePipeline: frame decoding and the hand-offs between the receive threads, and the start
// and stop of the three pools. OnFrame: message thread; PublishMessage: message or
// decompression thread; Deliver, PutReply: dispatch thread; PublishToHandlers: dispatch
// thread, or the message thread while the stages between have nothing in flight; Start/Close:
// the owner's logging-in and closing threads.
#include "pipeline/receive_pipeline.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "base/out_of_memory.h"
#include "base/thread_spawn.h"
#include "base_define.h"
#include "log_define.h"
#include "pipeline/pushed_record.h"
#include "wire/market_data_walk.h"
#include "wire/wire_frame.h"

namespace com::tazq::wyq::gateway {

namespace {

// A frame whose body is exactly one pushed record that passes the walk, as an unparsed record
// message (the record is parsed on its handle thread); null for any other frame, which is then
// decoded whole. Checks the envelope as Decode does and parses only the header.
std::unique_ptr<NembrixMessage> TakePushedRecordFrame(const char* data, int length) {
  if (data == nullptr || length < NembrixMessage::MIN_LENGTH) return nullptr;
  const std::int32_t total_length = wire::LoadTotalLength(data);
  const std::int64_t header_size = wire::LoadBigEndian16(data + wire::kHeaderLengthOffset);
  const std::int64_t body_offset = static_cast<std::int64_t>(wire::kHeaderOffset) + header_size;
  const std::int64_t body_size =
      static_cast<std::int64_t>(total_length) - header_size - NembrixMessage::MIN_LENGTH;
  if (body_size <= 0 ||
      body_offset + body_size + static_cast<std::int64_t>(wire::kCheckCodeBytes) > length) {
    return nullptr;
  }
  const std::string_view body(data + body_offset, static_cast<std::size_t>(body_size));
  std::int64_t interaction_id = 0;
  WalkedRecord record;
  if (!WalkPushedRecordBody(body, &interaction_id, &record)) return nullptr;
  auto header = std::make_unique<NembrixMessage::MessageHeader>();
  if (!header->ParseFromArray(data + wire::kHeaderOffset, static_cast<int>(header_size))) {
    return nullptr;
  }
  auto batch = std::make_shared<PushedBatch>();
  const std::string_view bytes = body.substr(record.offset, record.length);
  batch->bytes.assign(bytes.data(), bytes.size());
  // The routing id is a view into the frame: the same bytes in the batch's copy.
  if (!record.security_id.empty()) {
    record.security_id =
        std::string_view(batch->bytes)
            .substr(static_cast<std::size_t>(record.security_id.data() - bytes.data()),
                    record.security_id.size());
  }
  record.offset = 0;
  batch->header = std::move(header);
  batch->interaction_id = interaction_id;
  batch->record_count = 1;
  batch->single_frame = true;
  auto message = std::make_unique<BatchRecordMessage>(std::move(batch), record, 0);
  message->set_message_length(total_length);
  return message;
}

// Any frame decoded whole; null (logged) when it does not decode.
NembrixMessage* DecodeWholeFrame(const char* data, int length) {
  auto* message = new (std::nothrow) NembrixMessage(true);
  if (message == nullptr) {
    log_out_of_memory();
    return nullptr;
  }
  int decoded = 0;
  try {
    decoded = message->Decode(data, length);
  } catch (const std::bad_alloc&) {
    delete message;
    log_out_of_memory();
    return nullptr;
  }
  if (decoded < 0) {
    delete message;
    error_print("invalid buf, parse to nembrix message failed!");
    return nullptr;
  }
  return message;
}

// Closes `stage` on a thread of the library's own (joined with JoinAceThread, so that it never
// ends unjoined while the process exits); false when no thread could be started.
bool CloseAside(PipelineStage* stage, ACE_thread_t* id) {
  auto close = [](void* argument) -> ACE_THR_FUNC_RETURN {
    static_cast<PipelineStage*>(argument)->Close();
    return 0;
  };
  return SpawnAceThread(close, stage, THR_NEW_LWP | THR_JOINABLE, id) != -1;
}

}  // namespace

ReceivePipeline::ReceivePipeline(DispatchSink* sink) : gate_(ReadMaxQueuedRecords()), sink_(sink) {
  decompress_pool_.SetPublisher([this](NembrixMessage* message) { PublishMessage(message); });
  decompress_pool_.SetRoomCheck([this] { return RecordsAtLeast() < gate_.max_records(); });
  decompress_pool_.SetPortion(BatchPortion(gate_.max_records()));
  // The bytes of a frame taken by the decompression thread and the records of a handle thread
  // that finished no longer count: a paused reader may go on.
  decompress_pool_.SetFrameTaken([this] { WakeIfRoom(); });
  work_thread_pool_.SetFinishedHook([this] { WakeIfRoom(); });
  dispatch_pool_.SetDispatcher([this](NembrixMessage* message) { Deliver(message); });
}

void ReceivePipeline::Deliver(NembrixMessage* message) {
  // A record of a pushed batch travels unparsed and goes where every pushed record goes: to
  // the handle threads.
  if (BatchRecordMessage::Of(message) != nullptr) {
    PublishToHandlers(message);
    return;
  }
  MessageQueue* reply_queue = nullptr;
  const auto route =
      message == nullptr ? DispatchSink::Route::kDrop : sink_->RouteOf(*message, &reply_queue);
  switch (route) {
    case DispatchSink::Route::kReply:
      PutReply(reply_queue, message);
      break;
    case DispatchSink::Route::kHandlers:
      PublishToHandlers(message);
      break;
    case DispatchSink::Route::kDrop:
      delete message;
      break;
  }
  // A reply or a heartbeat leaves the receive path here.
  WakeIfRoom();
}

ReceivePipeline::~ReceivePipeline() = default;

int ReceivePipeline::Start(MessageHandle* handle) {
  int result = decompress_pool_.is_start() ? 0 : decompress_pool_.Start();
  if (result == 0 && !dispatch_pool_.is_start()) result = dispatch_pool_.Start();
  if (result == 0 && !work_thread_pool_.is_start()) result = work_thread_pool_.Start(handle);
  return result;
}

void ReceivePipeline::Close() {
  // Each pool thread notices its stop flag within one 1000 ms take: stopping the three pools
  // side by side bounds Close by one such wait instead of three. A pool that is not running, or
  // whose closing thread cannot be started, is closed in place (a client that never logged in
  // starts no thread).
  ACE_thread_t dispatch_closer{};
  ACE_thread_t decompress_closer{};
  const bool dispatch_aside =
      dispatch_pool_.is_start() && CloseAside(&dispatch_pool_, &dispatch_closer);
  const bool decompress_aside =
      decompress_pool_.is_start() && CloseAside(&decompress_pool_, &decompress_closer);
  work_thread_pool_.Close();
  if (dispatch_aside) {
    JoinAceThread(dispatch_closer);
  } else {
    dispatch_pool_.Close();
  }
  if (decompress_aside) {
    JoinAceThread(decompress_closer);
  } else {
    decompress_pool_.Close();
  }
}

void ReceivePipeline::OnFrame(const char* data, int length) {
  NembrixMessage* message = nullptr;
  try {
    message = TakePushedRecordFrame(data, length).release();
  } catch (const std::bad_alloc&) {
    log_out_of_memory();
    return;
  }
  if (message == nullptr) message = DecodeWholeFrame(data, length);
  if (message == nullptr) return;
  // A message with nothing to expand (a single-record frame, a reply, any message with
  // "compress_switch" off) skips the decompression thread once everything put there has been
  // published: the dispatch queue keeps one producer at a time and the order is kept. A record
  // skips the dispatch thread as well once that has routed everything put into its queue: the
  // handle queues, too, keep one producer at a time and their order.
  const bool expand = is_compress() && Decompress_pool::NeedDecompressed(message);
  if (expand || !decompress_pool_.drained()) {
    decompress_pool_.SaveMessage(message);
  } else if (BatchRecordMessage::Of(message) != nullptr && dispatch_pool_.drained() &&
             dispatch_pool_.is_start()) {
    PublishToHandlers(message);
  } else {
    PublishMessage(message);
  }
}

void ReceivePipeline::PublishMessage(NembrixMessage* message) {
  dispatch_pool_.SaveMessage(message);
}

std::size_t ReceivePipeline::dispatch_queue_count() const {
  return dispatch_pool_.queue_count();
}

void ReceivePipeline::FastSample(BacklogSample* sample) const {
  // Later stages first: a message that moves on while the sample is taken is then counted
  // once (or, for a moment, not at all), never twice.
  sample->handle.clear();
  sample->unhandled = work_thread_pool_.unfinished();
  sample->dispatch = dispatch_pool_.queue_count();
  sample->frame_bytes = decompress_pool_.queued_bytes();
}

std::size_t ReceivePipeline::RecordsAtLeast() const {
  // Earlier stage first: a message the dispatch thread hands on between the two looks counts
  // twice for a moment. Looked at the other way round, every record the dispatch thread moved
  // while this thread was descheduled between the looks would be missing from the sum, and a
  // whole portion could go out on top of a backlog already at the bound.
  BacklogSample sample;
  sample.dispatch = dispatch_pool_.queue_count();
  sample.unhandled = work_thread_pool_.unfinished();
  return sample.records();
}

void ReceivePipeline::Sample(BacklogSample* sample) const {
  FastSample(sample);
  work_thread_pool_.QueuedPerThread(&sample->handle);
}

bool ReceivePipeline::BacklogFull() {
  FastSample(&sample_);
  if (!gate_.MustWait(sample_)) {
    reader_waiting_.store(false, std::memory_order_seq_cst);
    return false;
  }
  // Raised before a second look: a thread that lowers the backlog meanwhile either shows in it
  // or finds the flag raised and wakes the reader (WakeIfRoom).
  reader_waiting_.store(true, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  FastSample(&sample_);
  if (gate_.MustWait(sample_)) return true;
  reader_waiting_.store(false, std::memory_order_seq_cst);
  return false;
}

void ReceivePipeline::WakeIfRoom() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const bool reader = reader_waiting_.load(std::memory_order_seq_cst);
  const bool decompressor = decompress_pool_.waiting_for_room();
  if (!reader && !decompressor) return;
  BacklogSample sample;
  FastSample(&sample);
  if (decompressor && sample.records() < gate_.max_records()) decompress_pool_.WakeForRoom();
  if (reader && gate_.CanResume(sample) &&
      reader_waiting_.exchange(false, std::memory_order_seq_cst) && reader_waker_) {
    reader_waker_();
  }
}

std::string ReceivePipeline::BacklogLine(double paused_seconds) {
  Sample(&sample_);
  return SlowConsumerLine(sample_, gate_.max_records(), paused_seconds);
}

std::size_t ReceivePipeline::queued_record_count() const {
  BacklogSample sample;
  FastSample(&sample);
  return sample.records();
}

std::size_t ReceivePipeline::queued_frame_bytes() const {
  return decompress_pool_.queued_bytes();
}

void ReceivePipeline::PutReply(MessageQueue* queue, NembrixMessage* message) {
  dispatch_pool_.PutReply(queue, message);
}

void ReceivePipeline::PublishToHandlers(NembrixMessage* message) {
  work_thread_pool_.PublishMessage(message);
}

void ReceivePipeline::set_handle_thread_count(short count) {
  work_thread_pool_.set_init_count(count);
}

std::size_t ReceivePipeline::handle_thread_count() const {
  return work_thread_pool_.count();
}

void ReceivePipeline::ClearExpireMessage() {
  work_thread_pool_.ClearExpireMessage();
}

bool ReceivePipeline::RunsOnHandleThread() const {
  return work_thread_pool_.RunsOnPoolThread();
}

bool ReceivePipeline::RunsOnAnyHandleThread() {
  return WorkThreadPool::RunsOnAnyPoolThread();
}

}  // namespace com::tazq::wyq::gateway
