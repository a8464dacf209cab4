// MessageQueue: timed takes, reply takes by interaction id, puts, and clearExpireQueue.
// Puts run on the queue's producer thread; takes on its consumer thread, or, for reply takes,
// on the request threads waiting for their replies.
#include "pipeline/message_queue.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Tells the core a poll loop is spinning (lets a sibling hyper-thread run meanwhile).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The interaction id a reply carries; a message without body pairs with no request.
bool ReplyId(const NembrixMessage* message, std::int64_t* id) {
  const auto* body = message->const_message_body();
  if (body == nullptr) return false;
  *id = body->interactionid();
  return true;
}

}  // namespace

MessageQueue::MessageQueue() : queue_(kReservedEntries) {}

MessageQueue::~MessageQueue() {
  NembrixMessage* message = nullptr;
  while (queue_.try_dequeue(message)) delete message;
  for (NembrixMessage* held : held_replies_) delete held;
}

bool MessageQueue::TakeHead(NembrixMessage*& message) {
  if (!queue_.try_dequeue(message)) return false;
  queued_.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

int MessageQueue::PutMessage(NembrixMessage*& message) {
  queued_.fetch_add(1, std::memory_order_acq_rel);
  bool put = false;
  try {
    put = queue_.enqueue(message);
  } catch (const std::bad_alloc&) {
  }
  if (!put) {
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    return -1;
  }
  // Only a put that finds the taker asleep (so the queue was empty) pays for a wake-up.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (taker_asleep_.load(std::memory_order_seq_cst) &&
      taker_asleep_.exchange(false, std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lock(take_mutex_);
    take_cv_.notify_one();
  }
  // A read-modify-write, not a plain load: it is ordered after the put, so a reply waiter that
  // registered before its take either finds the message or is counted here and woken.
  if (reply_waiting_threads_.fetch_add(0, std::memory_order_seq_cst) != 0) WakeReplyWaiters();
  return 0;
}

bool MessageQueue::GetAMessage(NembrixMessage*& message, int timeout_ms) {
  NembrixMessage* taken = nullptr;
  if (TakeHead(taken)) {
    message = taken;
    return true;
  }
  // A negative time-out counts as 0.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  if (SpinTake(taken, deadline) || SleepTake(taken, deadline)) {
    message = taken;
    return true;
  }
  return false;
}

bool MessageQueue::SpinTake(NembrixMessage*& message, Clock::time_point deadline) {
  const Clock::time_point spin_end = std::min(deadline, Clock::now() + kSpinBeforeSleep);
  for (;;) {
    // The clock is read every few dozen polls; a poll is a couple of loads.
    for (int i = 0; i < 32; ++i) {
      if (queue_.peek() != nullptr) return TakeHead(message);
      CpuRelax();
    }
    if (Clock::now() >= spin_end) return TakeHead(message);
  }
}

bool MessageQueue::SleepTake(NembrixMessage*& message, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(take_mutex_);
  for (;;) {
    taker_asleep_.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (queue_.peek() != nullptr) break;
    if (take_cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  taker_asleep_.store(false, std::memory_order_seq_cst);
  return TakeHead(message);
}

std::size_t MessageQueue::count() const {
  return queued_.load(std::memory_order_acquire);
}

std::size_t MessageQueue::reply_waiters() const {
  std::lock_guard<std::mutex> lock(reply_mutex_);
  return waiting_ids_.size();
}

NembrixMessage* MessageQueue::TakeHeldReply(std::int64_t interaction_id) {
  for (auto it = held_replies_.begin(); it != held_replies_.end(); ++it) {
    std::int64_t id = 0;
    if (ReplyId(*it, &id) && id == interaction_id) {
      NembrixMessage* reply = *it;
      held_replies_.erase(it);
      return reply;
    }
  }
  return nullptr;
}

void MessageQueue::DropUnclaimedHeldReplies() {
  auto unclaimed = [this](NembrixMessage* message) {
    std::int64_t id = 0;
    if (ReplyId(message, &id) && IsRegistered(id)) return false;
    debug_print("drop reply interaction id[%lld] of no waiting request on queue[%s]",
                static_cast<long long>(id), name_.c_str());
    delete message;
    return true;
  };
  held_replies_.erase(std::remove_if(held_replies_.begin(), held_replies_.end(), unclaimed),
                      held_replies_.end());
}

void MessageQueue::HoldOrDrop(NembrixMessage* message) {
  std::int64_t id = 0;
  const bool has_id = ReplyId(message, &id);
  if (has_id && IsRegistered(id)) {
    held_replies_.push_back(message);
    return;
  }
  debug_print("drop reply type[%d] interaction id[%lld] of no waiting request on queue[%s]",
              has_id ? static_cast<int>(message->const_message_body()->type()) : -1,
              static_cast<long long>(id), name_.c_str());
  delete message;
}

bool MessageQueue::IsRegistered(std::int64_t interaction_id) const {
  return std::find(waiting_ids_.begin(), waiting_ids_.end(), interaction_id) != waiting_ids_.end();
}

void MessageQueue::ExpectReply(std::int64_t interaction_id) {
  std::lock_guard<std::mutex> lock(reply_mutex_);
  waiting_ids_.push_back(interaction_id);
}

void MessageQueue::ForgetReply(std::int64_t interaction_id) {
  std::lock_guard<std::mutex> lock(reply_mutex_);
  ForgetWaiter(interaction_id);
}

void MessageQueue::ForgetWaiter(std::int64_t interaction_id) {
  auto it = std::find(waiting_ids_.begin(), waiting_ids_.end(), interaction_id);
  if (it != waiting_ids_.end()) waiting_ids_.erase(it);
}

void MessageQueue::WakeReplyWaiters() {
  std::lock_guard<std::mutex> lock(reply_mutex_);
  reply_cv_.notify_all();
}

NembrixMessage* MessageQueue::DrainArrivals(std::int64_t interaction_id) {
  NembrixMessage* taken = nullptr;
  while (TakeHead(taken)) {
    ++reply_arrivals_;
    std::int64_t id = 0;
    if (ReplyId(taken, &id) && id == interaction_id) return taken;
    HoldOrDrop(taken);
  }
  return nullptr;
}

// Waiters take from the underlying single-consumer queue only under reply_mutex_, so it keeps
// one consumer at a time. Each keeps the messages it meets for a registered request (waiting,
// or announced before its send) and frees the rest; every arrival restarts every waiter's wait.
// Between passes a waiter sleeps on reply_cv_, which a put, a held reply and a stop signal.
bool MessageQueue::GetAMessageByMessageId(NembrixMessage*& message, std::int64_t interaction_id,
                                          int timeout_ms, const StopCondition* stop) {
  message = nullptr;
  const microseconds wait(static_cast<std::int64_t>(std::max(timeout_ms, 0)) * 1000);

  std::unique_lock<std::mutex> lock(reply_mutex_);
  waiting_ids_.push_back(interaction_id);  // this wait's own registration
  reply_waiting_threads_.fetch_add(1, std::memory_order_seq_cst);
  auto deadline = Clock::now() + wait;
  std::uint64_t arrivals_seen = reply_arrivals_;

  NembrixMessage* found = nullptr;
  for (;;) {
    found = TakeHeldReply(interaction_id);
    if (found != nullptr) break;
    const std::uint64_t before = reply_arrivals_;
    found = DrainArrivals(interaction_id);
    // What was held for the others wakes them.
    if (reply_arrivals_ != before) reply_cv_.notify_all();
    if (found != nullptr) break;
    if (!held_replies_.empty()) DropUnclaimedHeldReplies();
    if (reply_arrivals_ != arrivals_seen) {
      arrivals_seen = reply_arrivals_;
      deadline = Clock::now() + wait;
    }
    if (stop != nullptr && (*stop)()) break;
    if (Clock::now() >= deadline) break;
    reply_cv_.wait_until(lock, deadline);
  }

  reply_waiting_threads_.fetch_sub(1, std::memory_order_seq_cst);
  ForgetWaiter(interaction_id);
  message = found;
  return found != nullptr;
}

void clearExpireQueue(MessageQueue* queue) {
  if (queue == nullptr) return;
  constexpr int kTakeWaitMs = 1000;
  while (!queue->empty()) {
    NembrixMessage* message = nullptr;
    if (queue->GetAMessage(message, kTakeWaitMs)) delete message;
  }
}

}  // namespace com::tazq::wyq::gateway
