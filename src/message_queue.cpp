// MessageQueue: timed takes, reply takes by interaction id, puts, and clearExpireQueue.
// Puts run on the queue's producer thread; takes on its consumer thread, or, for reply takes,
// on the request threads waiting for their replies.
#include "message_queue.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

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

int MessageQueue::PutMessage(NembrixMessage*& message) {
  try {
    return queue_.enqueue(message) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

bool MessageQueue::GetAMessage(NembrixMessage*& message, int timeout_ms) {
  // A negative time-out would make the underlying queue wait for ever.
  const std::int64_t timeout_us = static_cast<std::int64_t>(std::max(timeout_ms, 0)) * 1000;
  NembrixMessage* taken = nullptr;
  if (!queue_.wait_dequeue_timed(taken, timeout_us)) return false;
  message = taken;
  return true;
}

std::size_t MessageQueue::count() const {
  return queue_.size_approx();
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
  if (!IsRegistered(interaction_id)) waiting_ids_.push_back(interaction_id);
}

void MessageQueue::ForgetReply(std::int64_t interaction_id) {
  std::lock_guard<std::mutex> lock(reply_mutex_);
  ForgetWaiter(interaction_id);
}

void MessageQueue::ForgetWaiter(std::int64_t interaction_id) {
  auto it = std::find(waiting_ids_.begin(), waiting_ids_.end(), interaction_id);
  if (it != waiting_ids_.end()) waiting_ids_.erase(it);
}

// One waiter at a time takes from the underlying single-consumer queue (the "taker"); the
// others sleep on reply_cv_. The taker keeps each message it meets for a registered request
// (waiting, or announced before its send) and frees the rest.
// Every arrival restarts the wait of each waiter it does not satisfy.
bool MessageQueue::GetAMessageByMessageId(NembrixMessage*& message, std::int64_t interaction_id,
                                          int timeout_ms) {
  message = nullptr;
  const microseconds wait(static_cast<std::int64_t>(std::max(timeout_ms, 0)) * 1000);

  std::unique_lock<std::mutex> lock(reply_mutex_);
  if (!IsRegistered(interaction_id)) waiting_ids_.push_back(interaction_id);
  auto deadline = Clock::now() + wait;
  std::uint64_t arrivals_seen = reply_arrivals_;

  for (;;) {
    if (NembrixMessage* held = TakeHeldReply(interaction_id)) {
      ForgetWaiter(interaction_id);
      message = held;
      return true;
    }
    if (!held_replies_.empty()) DropUnclaimedHeldReplies();
    if (reply_arrivals_ != arrivals_seen) {
      arrivals_seen = reply_arrivals_;
      deadline = Clock::now() + wait;
    }

    if (reply_taker_active_) {
      if (Clock::now() >= deadline) break;
      reply_cv_.wait_until(lock, deadline);
      continue;
    }

    // Become the taker: wait on the queue without holding the lock.
    reply_taker_active_ = true;
    const auto left = std::max(std::chrono::duration_cast<microseconds>(deadline - Clock::now()),
                               microseconds(0));
    lock.unlock();
    NembrixMessage* taken = nullptr;
    const bool got = queue_.wait_dequeue_timed(taken, left.count());
    lock.lock();
    reply_taker_active_ = false;

    if (got) {
      ++reply_arrivals_;
      arrivals_seen = reply_arrivals_;
      std::int64_t id = 0;
      if (ReplyId(taken, &id) && id == interaction_id) {
        ForgetWaiter(interaction_id);
        reply_cv_.notify_all();
        message = taken;
        return true;
      }
      HoldOrDrop(taken);
      deadline = Clock::now() + wait;
    }
    // Wake the others: a reply may be held for one of them, or the taker role is free.
    reply_cv_.notify_all();
    if (!got && Clock::now() >= deadline) break;
  }

  ForgetWaiter(interaction_id);
  return false;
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
