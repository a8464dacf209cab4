// ReceivePipeline: frame decoding and the hand-offs between the receive threads, and the start
// and stop of the three pools. DecodeMessage: message thread; PublishMessage: message or
// decompression thread; PutReply/PublishToHandlers: dispatch thread; Start/Close: the owner's
// logging-in and closing threads.
#include "pipeline/receive_pipeline.h"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "base/out_of_memory.h"
#include "base_define.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {}  // namespace

ReceivePipeline::ReceivePipeline(Router router) : gate_(ReadMaxQueuedRecords()) {
  decompress_pool_.SetPublisher([this](NembrixMessage* message) { PublishMessage(message); });
  decompress_pool_.SetRoomCheck([this] {
    BacklogSample sample;
    Sample(&sample);
    return sample.records() < gate_.max_records();
  });
  // A record of a pushed batch travels unparsed and goes where the router sends every pushed
  // record: to the handle threads.
  dispatch_pool_.SetDispatcher([this, router = std::move(router)](NembrixMessage* message) {
    if (BatchRecordMessage::Of(message) != nullptr) {
      PublishToHandlers(message);
      return;
    }
    router(message);
  });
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
  // side by side bounds Close by one such wait instead of three.
  std::thread dispatch_closer;
  std::thread decompress_closer;
  try {
    dispatch_closer = std::thread([this] { dispatch_pool_.Close(); });
    decompress_closer = std::thread([this] { decompress_pool_.Close(); });
  } catch (const std::system_error& e) {
    warning_print("Close: stopping the pools one after another (%s)", e.what());
  }
  work_thread_pool_.Close();
  if (dispatch_closer.joinable()) {
    dispatch_closer.join();
  } else {
    dispatch_pool_.Close();
  }
  if (decompress_closer.joinable()) {
    decompress_closer.join();
  } else {
    decompress_pool_.Close();
  }
}

void ReceivePipeline::DecodeMessage(const char* data, int length) {
  auto* message = new (std::nothrow) NembrixMessage(true);
  if (message == nullptr) {
    log_out_of_memory();
    return;
  }
  int decoded = 0;
  try {
    decoded = message->Decode(data, length);
  } catch (const std::bad_alloc&) {
    delete message;
    log_out_of_memory();
    return;
  }
  if (decoded < 0) {
    delete message;
    error_print("invalid buf, parse to nembrix message failed!");
    return;
  }
  // With the switch off, messages still pass the decompression thread until everything put
  // there has been published: the dispatch queue keeps one producer and the order is kept.
  if (is_compress() || !decompress_pool_.drained()) {
    decompress_pool_.SaveMessage(message);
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

void ReceivePipeline::Sample(BacklogSample* sample) const {
  // Later stages first: a message that moves on while the sample is taken is then counted
  // once (or, for a moment, not at all), never twice.
  work_thread_pool_.QueuedPerThread(&sample->handle);
  sample->dispatch = dispatch_pool_.queue_count();
  sample->frame_bytes = decompress_pool_.queued_bytes();
  sample->batch_records =
      static_cast<std::size_t>(std::max<std::int64_t>(0, decompress_pool_.live_batch_records()));
}

bool ReceivePipeline::BacklogFull() {
  Sample(&sample_);
  return gate_.MustWait(sample_);
}

std::string ReceivePipeline::BacklogLine(double paused_seconds) {
  Sample(&sample_);
  return SlowConsumerLine(sample_, gate_.max_records(), paused_seconds);
}

std::size_t ReceivePipeline::queued_record_count() const {
  BacklogSample sample;
  Sample(&sample);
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
