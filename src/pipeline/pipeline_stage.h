// PipelineStage: one thread taking messages from one queue, the shape shared by the
// decompression pool and the dispatch pool. Start and Close run on the application's thread
// that logs the client in or closes it; SaveMessage on the stage's one producer thread; the
// stage's own thread runs the loop and calls Process.
#pragma once

#include <ace/Thread_Manager.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pipeline/message_queue.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

class PipelineStage;

// The argument of a stage thread: the stage and the thread's index (always 0: one thread).
struct StageThreadData {
  PipelineStage* pool = nullptr;
  int index = 0;
};

// The log texts of one stage kind (formats taken as they are written in the log).
struct StageTexts {
  const char* spawn_failed;     // "start ... [%d] thread failed! ret=%d\n": index, spawn result
  const char* started;          // "=== ... pool starts successfully!"
  const char* thread_start;     // "=== ... pool thread[%d] start....\n": kernel thread id
  const char* thread_quit;      // "... pool thread[%d, %d] quit....\n": index, thread id
  const char* traffic;          // "=== ... [%llu] messages, current[%llu]!!!\n"
  std::uint64_t traffic_every;  // the clock is read every this many counted messages
};

// Process-wide traffic counters of one stage kind, shared by every client of the process.
struct StageTraffic {
  std::atomic<std::uint64_t> count{0};        // messages counted while tracing was on
  std::atomic<std::int64_t> last_line_ms{0};  // time of the last traffic line; 0: not yet taken
};

// One thread and its queue. Created with its owner, stopped; Start spawns the
// thread, Close stops and joins it. Messages left in the queue at Close stay there and are
// processed after the next Start; messages handed in while the stage is stopped are freed, so
// the queue of a closed stage never grows without a consumer.
//
// Thread rule: SaveMessage has one producer thread at a time (the owner arranges hand-offs);
// the stage thread is the queue's one consumer. Start/Close from one thread at a time; Close
// may run while SaveMessage runs.
class PipelineStage {
 public:
  // Wait of one take, and so the longest time Close waits for an idle thread.
  static constexpr int kTakeWaitMs = 1000;
  // The taker of the messages leaving a stage (owns each).
  using Output = std::function<void(NembrixMessage*)>;

  // Messages leave through the output the owner installs (SetOutput), before Start.
  PipelineStage(const StageTexts& texts, StageTraffic& traffic);
  PipelineStage(const PipelineStage&) = delete;
  PipelineStage& operator=(const PipelineStage&) = delete;
  virtual ~PipelineStage();

  // Spawns the thread (a joinable ACE thread). 0, or START_HANDLE_THREAD_FAILED (logged).
  // A stage already running is left as it is and 0 returned.
  int Start();
  // True while a thread is started.
  bool is_start() const { return running_.load(std::memory_order_acquire); }
  // Puts the message into the queue; takes ownership. A stopped stage frees it.
  void SaveMessage(NembrixMessage* message);
  // Sets the stop flag and joins the thread (at most one take wait and one message later),
  // then Clear(). Safe to call again.
  void Close();
  // Forgets the started thread, so that is_start() is false and Start spawns a new one.
  void Clear();
  // Messages in the queue (approximate while the thread works).
  std::size_t queue_count() const { return queue_.count(); }

  // The thread function; `argument` is a StageThreadData.
  static ACE_THR_FUNC_RETURN WorkFunc(void* argument);
  // Counts one message and, every `traffic_every` messages once `gap_ms` have passed, writes
  // the traffic line. Called with tracing on only.
  void LogTraffic(int gap_ms);

 protected:
  // Handles one message taken from the queue; owns it.
  virtual void Process(NembrixMessage* message) = 0;
  // Called by the stage thread when a take found nothing (at most once per take wait).
  virtual void OnIdle() {}
  // Called when a message is dropped because the stage is stopped.
  virtual void OnDropped() {}
  // Called by Close once the stop flag is set, before the join: a stage whose thread may wait
  // for something other than its queue wakes it here.
  virtual void OnStopping() {}

  // Messages leave through `output`. Set once, before Start.
  void SetOutput(Output output) { output_ = std::move(output); }
  // Passes `message` (owned) on: to the output when set, else frees it.
  void HandOn(NembrixMessage* message);
  // True once Close has asked the stage thread to stop.
  bool stopping() const { return stop_.load(std::memory_order_acquire); }

 private:
  void Run(int index);
  static void SleepWhenEmpty();

  const StageTexts& texts_;
  StageTraffic& traffic_;
  Output output_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::mutex threads_mutex_;  // guards the two thread lists and thread_data_
  std::vector<ACE_thread_t> thread_ids_;
  std::vector<ACE_hthread_t> thread_handles_;
  std::vector<std::unique_ptr<StageThreadData>> thread_data_;  // one appended per Start, kept
  MessageQueue queue_;
};

// "thread_sleep_time" in microseconds, read now; the idle sleep of every pipeline thread. No
// sleep call is made for 0 or less.
void SleepPipelineIdle();
// "traffic_check_gap" in milliseconds, read now; below 1 it is 10000.
int ReadTrafficGapMs();
// Milliseconds since the epoch.
std::int64_t NowMs();

}  // namespace com::tazq::wyq::gateway
