// MessageQueue: the hand-off of decoded frames (NembrixMessage pointers) from one thread to
// another, over readerwriterqueue's single-producer single-consumer queue. PutMessage runs on
// the queue's one producer thread, GetAMessage on its one consumer thread; waiters in
// GetAMessageByMessageId (reply queues) take under the queue's lock, one at a time, and sleep on
// a condition that puts and WakeReplyWaiters signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/rwq.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

// A blocking FIFO of NembrixMessage pointers. A message put into the queue belongs to the
// queue until it is taken; the taker owns it and frees it. Messages still queued when the
// queue is destroyed are freed with it.
//
// Thread rule: one producer thread (PutMessage) and one consumer side. The consumer side is
// either one thread calling GetAMessage, or any number of threads calling
// GetAMessageByMessageId (they take under the queue's lock); never both kinds on one queue. count()
// and empty() may be called from anywhere and are approximate while the other side works.
class MessageQueue {
 public:
  // Slots per block of the underlying queue.
  static constexpr std::size_t kBlockSlots = 512;
  // Entries reserved at construction (one block): this many messages can wait before the queue
  // allocates. Beyond it the queue grows a block at a time, as far as the messages put into it
  // reach; the receive backlog bound ("max_queued_record_count") stops the reader before the
  // handle queues grow past it. Grown blocks stay with the queue until it is destroyed.
  static constexpr std::size_t kReservedEntries = kBlockSlots - 1;

  MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;
  virtual ~MessageQueue();

  // Appends `message` at the tail. Returns 0, or -1 when memory for a further block cannot be
  // obtained (the message then stays the caller's). The caller's pointer is not changed.
  int PutMessage(NembrixMessage*& message);

  // Waits at most `timeout_ms` milliseconds (a negative value counts as 0) for the message at
  // the head. True: the message is removed and stored in `message`, the caller owns it.
  // False: the time ran out and `message` is unchanged. A queued message is taken at once.
  // An empty queue is first polled for up to kSpinBeforeSleep, then the taker sleeps until a
  // put wakes it; only the put that finds the taker asleep signals it, so a busy stream of
  // puts costs no system call per message.
  bool GetAMessage(NembrixMessage*& message, int timeout_ms);
  // How long GetAMessage polls an empty queue before it sleeps.
  static constexpr std::chrono::microseconds kSpinBeforeSleep{20};

  // What a reply wait observes besides its time-out: evaluated under the queue's lock; the
  // wait ends (false) once it is true. Whoever makes it true calls WakeReplyWaiters afterwards.
  using StopCondition = std::function<bool()>;

  // Waits for the reply whose body's interactionId equals `interaction_id`. The wait ends with
  // false after `timeout_ms` milliseconds in which no message arrived, or as soon as `stop`
  // (when given) is true; every message that arrives for someone else restarts the full wait.
  // True: the reply is in `message`, owned by the caller. On false `message` is null.
  //
  // A message met for an id that is registered (a request waiting here, or one announced with
  // ExpectReply) is kept for it; every other message (a late reply to a request that gave up)
  // is freed with a debug line naming its type and id, and so are kept messages whose request
  // is no longer registered. The wait registers its id for its own duration only: an
  // announcement made with ExpectReply outlives it.
  bool GetAMessageByMessageId(NembrixMessage*& message, std::int64_t interaction_id, int timeout_ms,
                              const StopCondition* stop = nullptr);
  // Announces a request before it is sent, so that its reply is kept for it even when another
  // waiter meets the reply before the requester starts waiting, or between two of its takes.
  // Each call is withdrawn by one ForgetReply.
  void ExpectReply(std::int64_t interaction_id);
  // Withdraws one announcement (the request was not sent, or its wait is over); a no-op when
  // the id is not registered.
  void ForgetReply(std::int64_t interaction_id);
  // Wakes every thread waiting in GetAMessageByMessageId, so that it tests its stop condition.
  void WakeReplyWaiters();

  // Number of queued messages, approximate while the other side works. Messages that one
  // waiter of GetAMessageByMessageId holds for another are not counted.
  std::size_t count() const;
  bool empty() const { return count() == 0; }

  // Registrations: threads waiting in GetAMessageByMessageId plus announced requests.
  std::size_t reply_waiters() const;

  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }

 private:
  using Queue = moodycamel::ReaderWriterQueue<NembrixMessage*, kBlockSlots>;

  // Takes the head message, if any, and counts it out.
  bool TakeHead(NembrixMessage*& message);
  // Polls the queue until `deadline` or for kSpinBeforeSleep, whichever comes first.
  bool SpinTake(NembrixMessage*& message, std::chrono::steady_clock::time_point deadline);
  // Sleeps until a put wakes the taker or `deadline` passes, then tries one take.
  bool SleepTake(NembrixMessage*& message, std::chrono::steady_clock::time_point deadline);

  // All under reply_mutex_.
  // Moves the message for `interaction_id` out of held_replies_, or returns null.
  NembrixMessage* TakeHeldReply(std::int64_t interaction_id);
  // Frees the held messages whose request is no longer registered.
  void DropUnclaimedHeldReplies();
  // A message the taker met for someone else: kept when its id is registered, else freed.
  void HoldOrDrop(NembrixMessage* message);
  bool IsRegistered(std::int64_t interaction_id) const;
  // Removes one registration of `interaction_id`.
  void ForgetWaiter(std::int64_t interaction_id);
  // Takes what has arrived: the first message for `interaction_id` is returned, the others
  // before it are held or freed.
  NembrixMessage* DrainArrivals(std::int64_t interaction_id);

  Queue queue_;
  // Messages in queue_: raised before a put, lowered after a take, so it never reads below the
  // true number and a message is never counted by two queues at once while it moves on.
  std::atomic<std::size_t> queued_{0};
  std::string name_;  // consumer-side label; set before the queue is shared

  // GetAMessage's sleep. The taker raises taker_asleep_ and looks at the queue once more
  // before it waits; a put clears the flag after its message is in and, when it was raised,
  // notifies under take_mutex_ (seq_cst on both sides: either the taker sees the message or
  // the put sees the flag).
  std::atomic<bool> taker_asleep_{false};
  std::mutex take_mutex_;
  std::condition_variable take_cv_;

  // Reply takes (GetAMessageByMessageId) only. Threads inside GetAMessageByMessageId; read by
  // PutMessage (an atomic read-modify-write after the put pairs with the waiter's increment
  // before its take, so either the waiter sees the message or the put sees the waiter).
  std::atomic<int> reply_waiting_threads_{0};
  // The rest is guarded by reply_mutex_; the consumer side of queue_ is used under it too.
  mutable std::mutex reply_mutex_;
  std::condition_variable reply_cv_;           // a put, a held reply, or a stop
  std::uint64_t reply_arrivals_ = 0;           // messages taken by waiters so far
  std::vector<std::int64_t> waiting_ids_;      // one entry per registration (waits, announcements)
  std::vector<NembrixMessage*> held_replies_;  // met by one waiter, kept for another (owned)
};

// Takes and frees every message of `queue` until it is empty (each take waits at most 1000 ms).
// The handle threads use it on their expire queues. A null queue is ignored.
void clearExpireQueue(MessageQueue* queue);

}  // namespace com::tazq::wyq::gateway

namespace com::tazq::wyq::gateway {

// Announces a request's interaction id to a reply queue for the scope of a request: from
// before its send until its last reply was taken or its wait gave up.
class ExpectedReply {
 public:
  ExpectedReply(MessageQueue* queue, std::int64_t interaction_id)
      : queue_(queue), interaction_id_(interaction_id) {
    queue_->ExpectReply(interaction_id_);
  }
  ~ExpectedReply() { queue_->ForgetReply(interaction_id_); }
  ExpectedReply(const ExpectedReply&) = delete;
  ExpectedReply& operator=(const ExpectedReply&) = delete;

 private:
  MessageQueue* queue_;
  std::int64_t interaction_id_;
};

}  // namespace com::tazq::wyq::gateway
