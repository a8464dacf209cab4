// DispatchPool: the dispatch thread's work and the release of unclaimed replies. Process,
// PutReply and the sweep run on the dispatch thread; Start/Close on the client's logging-in
// and closing threads.
#include "pipeline/dispatch_pool.h"

#include <limits>

#include "base/out_of_memory.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {

const StageTexts kDispatchTexts = {
    "start dispatch [%d] thread failed! ret=%d\n",      "=== dispatch pool starts successfully!",
    "=== dispatch pool thread[%d] start....\n",         "dispatch pool thread[%d, %d] quit....\n",
    "=== dispatch [%llu] messages, current[%llu]!!!\n", 10000,
};

// Shared by every dispatch pool of the process.
StageTraffic g_dispatch_traffic;

// The sweep also runs after this many messages, so a busy link cannot postpone it for ever.
constexpr std::uint64_t kSweepEveryMessages = 4096;
// No request carries this interaction id (ids are send times in milliseconds).
constexpr std::int64_t kNoRequestId = std::numeric_limits<std::int64_t>::min();

}  // namespace

DispatchPool::DispatchPool() : PipelineStage(kDispatchTexts, g_dispatch_traffic) {}

DispatchPool::~DispatchPool() {
  Close();
}

void DispatchPool::SaveMessage(NembrixMessage* message) {
  if (message == nullptr) return;
  in_flight_.fetch_add(1, std::memory_order_acq_rel);
  PipelineStage::SaveMessage(message);  // a drop calls OnDropped
}

void DispatchPool::OnDropped() {
  in_flight_.fetch_sub(1, std::memory_order_acq_rel);
}

void DispatchPool::Process(NembrixMessage* message) {
  HandOn(message);
  // Released after the routing: a thread that sees 0 follows every put it made.
  in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  if (++processed_ % kSweepEveryMessages == 0) SweepUnclaimedReplies();
}

void DispatchPool::OnIdle() {
  SweepUnclaimedReplies();
}

void DispatchPool::PutReply(MessageQueue* queue, NembrixMessage* message) {
  if (queue == nullptr) {
    delete message;
    return;
  }
  const std::int64_t now = NowMs();
  bool known = false;
  for (ReplyQueueState& state : reply_queues_) {
    if (state.queue == queue) {
      state.last_put_ms = now;
      known = true;
    }
  }
  if (!known) reply_queues_.push_back({queue, now});
  if (queue->PutMessage(message) != 0) {
    log_out_of_memory();
    delete message;
  }
}

void DispatchPool::SweepUnclaimedReplies() {
  if (reply_queues_.empty()) return;
  const std::int64_t now = NowMs();
  for (const ReplyQueueState& state : reply_queues_) {
    if (now - state.last_put_ms < kUnclaimedReplyMs || state.queue->empty()) continue;
    // A request waiting now takes (or frees) what is queued by itself.
    if (state.queue->reply_waiters() != 0) continue;
    // A take by an id no request uses, without waiting: frees each queued reply (with a debug
    // line), or keeps it for a request that starts waiting meanwhile.
    NembrixMessage* none = nullptr;
    state.queue->GetAMessageByMessageId(none, kNoRequestId, 0);
    delete none;  // null: nothing carries kNoRequestId
  }
}

}  // namespace com::tazq::wyq::gateway
