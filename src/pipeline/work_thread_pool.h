// WorkThreadPool: the handle threads, on which every received message reaches the handler.
// Each thread has its own queue; the dispatch thread puts each message into the queue of the
// thread its routing picks (channel number, security-id hash, playback task id, else thread 0).
// Start/Close run on the application's thread that logs in or closes (or in a handler callback);
// PublishMessage on the dispatch thread (or the message thread in its stead); ClearExpireMessage
// on any thread.
#pragma once

#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pipeline/message_queue.h"
#include "pipeline/pushed_record.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

class MessageHandle;
class WorkThreadPool;

// The argument of one handle thread. The pool keeps the records of a run; each thread works on
// its own one.
struct PoolThreadEnv {
  int index = 0;  // 0 to N-1
  WorkThreadPool* pool = nullptr;
  MessageQueue* queue = nullptr;         // normal queue: dispatch thread -> this thread
  MessageQueue* expire_queue = nullptr;  // parked records: this thread only
  MessageHandle* handle = nullptr;       // the handler of the Start that spawned this thread
  ACE_Time_Value last_tv;                // time of the last traffic line (Start at first)
  std::uint64_t last_count = 0;          // count at the last traffic line
  std::uint64_t count = 0;               // messages counted while tracing was on
  // Run-specific state.
  const std::atomic<bool>* stop = nullptr;  // the stop flag of this thread's run
  std::uint64_t clears_seen = 0;            // clear requests this thread has acted on
  // Messages this thread finished and has not yet counted out of the pool's unfinished().
  std::int64_t finished = 0;
  // Parses the records of pushed batches; made at this thread's first such record.
  std::unique_ptr<RecordParser> parser;
};

// The handle thread that routing picks for a message among `thread_count` threads (at least 1),
// or -1 when the message is to be freed; logs the two routing errors ("========= message body
// is NULL!", "illegal push market data stream"). Pure apart from those lines.
int RouteToHandleThread(const NembrixMessage& message, std::size_t thread_count);

// True when now (ms since the epoch) is later than `last` and more than gap seconds after it.
bool ExceedTimeGap(std::uint64_t last, short gap);

// The most handle threads a pool runs, whatever "thread_pool_max_size" says: each thread has a
// stack and two queues that grow with the records waiting for it.
constexpr int kMaxHandleThreads = 256;

// The number of handle threads a Start with `requested` runs: `requested` when it lies in
// [1, "thread_pool_max_size"], cut to kMaxHandleThreads (logged); any other value logs
// "invalid work thread count, set to [%d]" and gives "thread_pool_init_size" clamped into
// [1, min("thread_pool_max_size", kMaxHandleThreads)]. Never 0, so routing never divides by 0.
int EffectiveHandleThreadCount(int requested);

// Created stopped with its client. Started by a login with the client's current handler; Close
// stops and joins the threads and frees the messages still waiting for them, but keeps the
// records parked under "forbid_destruct" (the application may still hold references to them)
// until ClearExpireMessage or the pool's destruction; a later Start builds fresh queues and
// threads with the handler it is given. While stopped, published messages are freed, so no
// queue grows without a consumer.
//
// Thread rules: PublishMessage has one caller thread at a time (the dispatch thread, or the
// message thread while the dispatch thread has nothing in flight, which orders the two). Start and
// Close come from one thread at a time; Close may be called from a handler callback on a handle
// thread (that thread is then joined by the next Start or by the destructor).
class WorkThreadPool {
 public:
  // Wait of one take, and so the longest time Close waits for an idle thread.
  static constexpr int kTakeWaitMs = 1000;
  // A handle thread counts its finished messages out every this many messages, and whenever it
  // finds its queue empty.
  static constexpr std::int64_t kFinishedBunch = 32;
  // Handle threads: called after a thread counted finished messages out (the receive path may
  // have room again).
  using FinishedHook = std::function<void()>;
  // AllExpireQueueEmpty: an expire queue holding more than this many messages is "not empty".
  static constexpr std::size_t kExpireQueueSlack = 10;

  WorkThreadPool();
  WorkThreadPool(const WorkThreadPool&) = delete;
  WorkThreadPool& operator=(const WorkThreadPool&) = delete;
  virtual ~WorkThreadPool();

  // For the next Start: n when 1 <= n <= "thread_pool_max_size", cut to kMaxHandleThreads
  // (logged); any other n is ignored silently.
  void set_init_count(short n);
  short init_count() const { return init_count_.load(std::memory_order_relaxed); }

  // Start(handle, init_count()).
  int Start(MessageHandle* handle);
  // Starts EffectiveHandleThreadCount(n) threads with `handle`. A running pool is left as it
  // is. 0, OUT_OF_MEMORY or START_HANDLE_THREAD_FAILED (threads already spawned keep running
  // and are routed to).
  int Start(MessageHandle* handle, short n);

  // N, the number of threads running (0 when stopped).
  std::size_t count() const;
  // True when the calling thread is a handle thread of this pool (of any pool).
  bool RunsOnPoolThread() const;
  static bool RunsOnAnyPoolThread();
  bool is_start() const { return count() != 0; }

  // Dispatch thread: takes ownership of the message and queues it for the routed thread, or
  // frees it (routing says so, or the pool is stopped). Always 0.
  int PublishMessage(NembrixMessage* message);

  // Any thread, without a lock: messages queued for the handle threads plus those being
  // handled now. A message counts from its PublishMessage until its handler returned (a
  // thread counts its finished ones out in bunches of at most kFinishedBunch, at once when its
  // queue is empty), or until it is freed unhandled.
  std::size_t unfinished() const;
  // Set once, before the first Start.
  void SetFinishedHook(FinishedHook hook) { finished_hook_ = std::move(hook); }

  // Stops and joins the threads (not the calling one, when called from a handle thread), then
  // frees the messages still queued for them. Parked records stay valid (see the class
  // comment). Safe to call again.
  void Close();

  // Asks every handle thread to free its parked messages and returns; each thread does it at
  // the start of its next pass, without waiting for the others. Records parked by threads that
  // were closed are freed here, on the calling thread.
  void ClearExpireMessage();
  // Records parked by threads that were closed and not yet cleared.
  std::size_t parked_after_close() const;
  // True when no expire queue holds more than kExpireQueueSlack messages.
  bool AllExpireQueueEmpty() const;
  // True when every normal queue is empty.
  bool AllQueueEmpty() const;
  // Messages waiting in each handle thread's queue (none while stopped), into `out`.
  void QueuedPerThread(std::vector<std::size_t>* out) const;
  // Releases the records of runs whose threads have ended. REQUIRES: no thread of them runs.
  void Clear();

  // The handle thread's function; `argument` is its PoolThreadEnv.
  static ACE_THR_FUNC_RETURN WorkFunc(void* argument);
  // Counts one message of the thread and writes its traffic line every 1000th message once
  // `gap` milliseconds have passed. Called with tracing on only.
  void LogTraffic(PoolThreadEnv* env, std::uint64_t thread_id, int gap);

 private:
  // One start of the pool: its queues, thread records and threads.
  struct Run {
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<MessageQueue>> queues;
    std::vector<std::unique_ptr<MessageQueue>> expire_queues;
    std::vector<std::unique_ptr<PoolThreadEnv>> envs;
    std::vector<ACE_thread_t> thread_ids;
    std::vector<ACE_hthread_t> thread_handles;
    bool self_join_pending = false;  // closed from one of its own threads
  };

  int BuildRun(Run* run, MessageHandle* handle, int n);
  void RunThread(PoolThreadEnv* env, long thread_id);
  void HandleOne(PoolThreadEnv* env, NembrixMessage* message);
  // A record of a pushed batch: parsed just before its callback, dropped alone (logged) when
  // its bytes do not parse.
  void HandleBatchRecord(PoolThreadEnv* env, std::unique_ptr<NembrixMessage> owned,
                         const BatchRecordMessage& record);
  // Calls the handler; false when it threw (logged).
  static bool CallHandler(PoolThreadEnv* env, const NembrixMessage::MessageHeader* header,
                          const NembrixMessage::MessageBody* body);
  // Counts the thread's finished messages out; then, unless its run stops, the finished hook.
  void FlushFinished(PoolThreadEnv* env);
  void JoinRetired();
  // Takes the parked records of a run whose threads have all ended; the rest of it is freed.
  void KeepParked(std::unique_ptr<Run> run);

  std::atomic<short> init_count_;
  std::atomic<std::uint64_t> clear_requests_{0};
  std::atomic<std::size_t> thread_count_{0};
  // See unfinished(): raised by PublishMessage, lowered by the handle threads and when a run's
  // queues are freed.
  std::atomic<std::int64_t> unfinished_{0};
  FinishedHook finished_hook_;
  MessageHandle* handle_ = nullptr;  // the handler given to the last Start

  // Guards current_ against PublishMessage while Start/Close swap it; held only briefly.
  mutable std::mutex route_mutex_;
  std::unique_ptr<Run> current_;               // the running run, or null
  mutable std::mutex lifecycle_mutex_;         // guards retired_ and parked_
  std::vector<std::unique_ptr<Run>> retired_;  // closed from a handle thread, not yet joined
  // Expire queues of closed runs: their records stay valid until a clear or the destructor.
  std::vector<std::unique_ptr<MessageQueue>> parked_;
};

}  // namespace com::tazq::wyq::gateway
