// DispatchPool: the dispatch thread. It takes each message from the dispatch queue and hands it
// to the owner's dispatcher (ReceivePipeline::Deliver), which puts it on a reply queue, hands it
// to the handle pool or frees it.
// The decompression thread (or the message thread, for a message that needs no expansion) puts
// into its queue; its own thread routes. It also frees replies that no request takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "pipeline/pipeline_stage.h"

namespace com::tazq::wyq::gateway {

// The argument of the dispatch thread (the stage's thread record).
using DispatchThreadData = StageThreadData;

// Created stopped with its owner (ReceivePipeline), which starts and closes it.
class DispatchPool : public PipelineStage {
 public:
  using Dispatcher = Output;

  // A reply that waited this long in a reply queue, with no later reply put there, answers no
  // waiting request (a waiting request takes each reply as it arrives) and is freed.
  static constexpr std::int64_t kUnclaimedReplyMs = 3000;

  // Messages are routed by the dispatcher (SetDispatcher).
  DispatchPool();
  ~DispatchPool() override;

  // Messages are routed by `dispatcher` (takes ownership). Set once, before Start.
  void SetDispatcher(Dispatcher dispatcher) { SetOutput(std::move(dispatcher)); }

  // The producer thread: counts the message as in flight and queues it (a stopped pool frees
  // it).
  void SaveMessage(NembrixMessage* message);
  // True when every message handed to SaveMessage has been routed (or dropped): the thread
  // that put them may then hand a record to the handle threads itself, in order.
  bool drained() const { return in_flight_.load(std::memory_order_acquire) == 0; }

  // Dispatch thread: puts a reply into `queue` and remembers when, so that replies nobody
  // takes are freed later (see kUnclaimedReplyMs).
  void PutReply(MessageQueue* queue, NembrixMessage* message);
  // Dispatch thread: frees the replies of every queue given to PutReply that have waited
  // longer than kUnclaimedReplyMs since that queue's last put; a reply a request waits for
  // meanwhile is handed to it. Runs by itself when the dispatch thread is idle and every
  // 4096 messages.
  void SweepUnclaimedReplies();

 protected:
  void Process(NembrixMessage* message) override;
  void OnIdle() override;
  void OnDropped() override;

 private:
  struct ReplyQueueState {
    MessageQueue* queue;
    std::int64_t last_put_ms;
  };

  // Messages put by SaveMessage and not yet routed or dropped.
  std::atomic<std::int64_t> in_flight_{0};
  std::vector<ReplyQueueState> reply_queues_;  // dispatch thread only
  std::uint64_t processed_ = 0;                // dispatch thread only
};

}  // namespace com::tazq::wyq::gateway
