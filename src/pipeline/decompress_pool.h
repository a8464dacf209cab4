// Decompress_pool: the decompression thread. It expands LZ4-compressed batches (a pushed batch
// into one unparsed record message per record, a playback payload or query reply into one
// message carrying the expanded list) and passes everything on to the dispatch queue. The
// message thread puts into its queue; its own thread expands and publishes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/stop_signal.h"
#include "pipeline/batch_decompress.h"
#include "pipeline/pipeline_stage.h"

namespace com::tazq::wyq::gateway {

class Decompress_pool;

// The argument of the decompression thread (the stage's thread record).
using DecompressThreadData = StageThreadData;

// Created stopped with its owner (ReceivePipeline), which starts and closes it.
//
// Hand-off to the dispatch queue: the decompression thread is the dispatch queue's producer
// while messages pass through here. When "compress_switch" goes off, the message thread may
// publish to the dispatch queue directly only once drained() is true, that is once everything
// it put here has been published (or dropped): so the dispatch queue never has two producers
// at once, and the order of messages is kept across the switch.
class Decompress_pool : public PipelineStage {
 public:
  using Publisher = Output;

  // Messages leave through the publisher (SetPublisher).
  Decompress_pool();
  ~Decompress_pool() override;

  // Messages leave through `publisher` (takes ownership of each). Set once, before Start.
  void SetPublisher(Publisher publisher) { SetOutput(std::move(publisher)); }
  // Decompression thread: true while the stages after this one may take more. A message (the
  // records of an expanded batch) is published only then; meanwhile frames wait here, batches
  // compressed. Set once, before Start; unset, there is always room.
  void SetRoomCheck(std::function<bool()> has_room) { has_room_ = std::move(has_room); }
  // Records of one batch issued at once (see BatchPortion); set once, before Start.
  void SetPortion(std::size_t portion) { portions_.portion = portion; }
  // Decompression thread: called after a frame was taken from the queue (its bytes no longer
  // wait). Set once, before Start.
  void SetFrameTaken(std::function<void()> taken) { frame_taken_ = std::move(taken); }
  // True while the decompression thread waits for room after it (any thread).
  bool waiting_for_room() const { return waiting_for_room_.load(std::memory_order_seq_cst); }
  // Any thread, once the stages after this one have room: wakes a wait for it.
  void WakeForRoom();

  // Message thread: counts the message as in flight and queues it (a stopped pool frees it).
  void SaveMessage(NembrixMessage* message);
  // True when every message handed to SaveMessage has been published or dropped.
  bool drained() const { return in_flight_.load(std::memory_order_acquire) == 0; }
  // Bytes of the frames waiting in the queue (their total lengths); any thread.
  std::size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_relaxed); }

  // True when the message carries a compressed stream that this pool expands.
  static bool NeedDecompressed(const NembrixMessage* message);
  // Decompression thread: expands the message when needed and publishes the result through
  // the publisher; owns the message. Failures are logged and the message dropped.
  void DecompressMessage(NembrixMessage* message);
  // Expands one compressed stream into `list` (reusing this pool's decode buffer). False, with
  // the failed step's line logged, when it cannot be expanded. Decompression thread only.
  bool GetOriginalMarketDataList(const MarketDataStream& stream, MarketDataList* list);

 protected:
  void Process(NembrixMessage* message) override;
  void OnDropped() override;
  void OnStopping() override;
  // Waits while the stages after this one are full (or until Close); woken by WakeForRoom.
  void WaitForRoom();
  // Hands a portion of a batch's record messages on, once there is room for them.
  void IssuePortion(std::vector<std::unique_ptr<NembrixMessage>>* portion);

 private:
  // Messages put by SaveMessage and not yet published or dropped.
  std::atomic<std::int64_t> in_flight_{0};
  // Bytes of the frames queued and not yet taken by the decompression thread.
  std::atomic<std::size_t> queued_bytes_{0};
  // Message thread: the bytes of the message SaveMessage is putting (a drop takes them back).
  std::size_t saving_bytes_ = 0;
  // Decompression thread only: the decode buffer and the list of issued messages, reused.
  std::string decode_buffer_;
  std::vector<std::unique_ptr<NembrixMessage>> issued_;
  std::function<bool()> has_room_;
  std::function<void()> frame_taken_;
  RecordPortions portions_;
  // The wait for room: raised before the last look at the room check, lowered by WakeForRoom.
  std::atomic<bool> waiting_for_room_{false};
  StopSignal room_signal_;
};

}  // namespace com::tazq::wyq::gateway
