// Decompress_pool: the decompression thread's work. SaveMessage runs on the message thread,
// Process/DecompressMessage on the decompression thread, Start/Close on the client's
// logging-in and closing threads.
#include "pipeline/decompress_pool.h"

#include <algorithm>
#include <chrono>

#include "MessageBody.pb.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {

const StageTexts kDecompressTexts = {
    "start decompressor [%d] thread failed! ret=%d\n",
    "=== decompressor pool starts successfully!",
    "=== decompressor pool thread[%d] start....\n",
    "decompressor pool thread[%d, %d] quit....\n",
    "=== decompress [%llu] messages, current[%llu]!!!\n",
    1000,
};

// The longest single wait for room: WakeForRoom ends it as soon as there is room; the bound
// only keeps a wake-up that never came from stalling the thread for good.
constexpr std::chrono::milliseconds kRoomWaitBound{1000};

// Shared by every decompression pool of the process.
StageTraffic g_decompress_traffic;

}  // namespace

Decompress_pool::Decompress_pool() : PipelineStage(kDecompressTexts, g_decompress_traffic) {
  portions_.issue = [this](std::vector<std::unique_ptr<NembrixMessage>>* portion) {
    IssuePortion(portion);
  };
}

Decompress_pool::~Decompress_pool() {
  Close();
}

void Decompress_pool::SaveMessage(NembrixMessage* message) {
  if (message == nullptr) return;
  in_flight_.fetch_add(1, std::memory_order_acq_rel);
  saving_bytes_ = static_cast<std::size_t>(std::max(0, message->message_length()));
  queued_bytes_.fetch_add(saving_bytes_, std::memory_order_relaxed);
  PipelineStage::SaveMessage(message);  // a drop calls OnDropped
}

void Decompress_pool::OnDropped() {
  queued_bytes_.fetch_sub(saving_bytes_, std::memory_order_relaxed);
  in_flight_.fetch_sub(1, std::memory_order_acq_rel);
}

bool Decompress_pool::NeedDecompressed(const NembrixMessage* message) {
  return message != nullptr && NeedsExpansion(*message);
}

void Decompress_pool::OnStopping() {
  room_signal_.Wake();
}

void Decompress_pool::Process(NembrixMessage* message) {
  queued_bytes_.fetch_sub(static_cast<std::size_t>(std::max(0, message->message_length())),
                          std::memory_order_seq_cst);
  if (frame_taken_) frame_taken_();
  DecompressMessage(message);
  // Released after the publication: a message thread that sees 0 follows every put above.
  in_flight_.fetch_sub(1, std::memory_order_acq_rel);
}

void Decompress_pool::DecompressMessage(NembrixMessage* message) {
  // Before the expansion: the batch's own records are not yet in the count it waits on.
  WaitForRoom();
  if (!NeedDecompressed(message)) {
    HandOn(message);
    return;
  }
  std::unique_ptr<NembrixMessage> received(message);
  issued_.clear();
  // Replies come back in `issued_`; a pushed batch's records go out a portion at a time.
  if (!ExpandMessage(*received, &decode_buffer_, &issued_, &portions_)) return;
  received.reset();
  for (auto& issued : issued_) HandOn(issued.release());
  issued_.clear();
}

void Decompress_pool::IssuePortion(std::vector<std::unique_ptr<NembrixMessage>>* portion) {
  WaitForRoom();
  for (auto& issued : *portion) HandOn(issued.release());
  portion->clear();
}

void Decompress_pool::WaitForRoom() {
  if (!has_room_) return;
  while (!stopping()) {
    // Raised before the look: a change of the room made meanwhile either shows in the look or
    // finds the flag raised and wakes the wait.
    waiting_for_room_.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (has_room_()) break;
    room_signal_.WaitFor(kRoomWaitBound, [this] {
      return stopping() || !waiting_for_room_.load(std::memory_order_seq_cst);
    });
  }
  waiting_for_room_.store(false, std::memory_order_seq_cst);
}

void Decompress_pool::WakeForRoom() {
  if (waiting_for_room_.exchange(false, std::memory_order_seq_cst)) room_signal_.Wake();
}

bool Decompress_pool::GetOriginalMarketDataList(const MarketDataStream& stream,
                                                MarketDataList* list) {
  const ExpandResult result = ExpandMarketDataStream(stream, &decode_buffer_, list);
  LogExpandFailure(result);
  return result == ExpandResult::kOk;
}

}  // namespace com::tazq::wyq::gateway
