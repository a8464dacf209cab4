// PipelineStage: start, stop and loop of the one thread of the decompression and dispatch
// pools. Start/Close: the application's logging-in or closing thread; SaveMessage: the stage's
// producer; Run: the stage thread.
#include "pipeline/pipeline_stage.h"

#include <ace/OS_NS_unistd.h>
#include <ace/Thread.h>

#include <chrono>

#include "base/base_utilities.h"
#include "base/out_of_memory.h"
#include "base/thread_spawn.h"
#include "base_define.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

// Reads the property on every call, so a changed setting applies at the next idle pass; for
// example 500 sleeps half a millisecond before the take, and 0 skips the sleep.
void SleepPipelineIdle() {
  const int sleep_us = get_int_property_value(TAZQ_NEMBRIX_CONFIG_THREAD_SLEEP_TIME);
  if (sleep_us > 0) ACE_OS::sleep(ACE_Time_Value(0, sleep_us));
}

// Any value below 1, such as 0 or -5, falls back to TRAFFIC_CHECK_GAP.
int ReadTrafficGapMs() {
  const int gap = get_int_property_value(TAZQ_NEMBRIX_CONFIG_TRAFFIC_CHECK_GAP);
  return gap < 1 ? TRAFFIC_CHECK_GAP : gap;
}

// Wall-clock time: if the clock steps back, LogTraffic's now > last test skips lines until it
// passes the stored time again.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PipelineStage::PipelineStage(const StageTexts& texts, StageTraffic& traffic)
    : texts_(texts), traffic_(traffic) {}

// Ownership passes either way, so a stage with no output installed frees its messages.
void PipelineStage::HandOn(NembrixMessage* message) {
  if (output_) {
    output_(message);
  } else {
    delete message;
  }
}

PipelineStage::~PipelineStage() {
  // The owner's destructor closes first (the thread calls the owner's Process); this is the
  // last resort for a stage that is destroyed running.
  Close();
}

// Clears the stop flag before spawning, so a thread started after a Close does not quit at once;
// the record stays in thread_data_ because the new thread reads it after Start returns.
int PipelineStage::Start() {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  if (!thread_ids_.empty()) return 0;  // a second consumer would break the queue
  stop_.store(false, std::memory_order_release);
  thread_data_.push_back(std::make_unique<StageThreadData>(StageThreadData{this, 0}));
  StageThreadData* data = thread_data_.back().get();
  ACE_thread_t thread_id{};
  ACE_hthread_t thread_handle{};
  const int spawned = SpawnAceThread(&PipelineStage::WorkFunc, data, THR_NEW_LWP | THR_JOINABLE,
                                     &thread_id, &thread_handle);
  if (spawned == -1) {
    error_print(texts_.spawn_failed, data->index, spawned);
    return START_HANDLE_THREAD_FAILED;
  }
  thread_ids_.push_back(thread_id);
  thread_handles_.push_back(thread_handle);
  running_.store(true, std::memory_order_release);
  debug_print("%s", texts_.started);
  return 0;
}

// When PutMessage fails, the message is still the caller's, so it is freed here and counted
// through OnDropped.
void PipelineStage::SaveMessage(NembrixMessage* message) {
  if (message == nullptr) return;
  if (!is_start()) {
    delete message;
    OnDropped();
    return;
  }
  if (queue_.PutMessage(message) != 0) {
    log_out_of_memory();
    delete message;
    OnDropped();
  }
}

// The flag is set before OnStopping so a woken thread sees it; the ids are swapped out under the
// lock and joined outside it, so a second Close finds an empty list and joins nothing.
void PipelineStage::Close() {
  stop_.store(true, std::memory_order_release);
  OnStopping();
  std::vector<ACE_thread_t> to_join;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    to_join.swap(thread_ids_);
    thread_handles_.clear();
    running_.store(false, std::memory_order_release);
  }
  for (ACE_thread_t thread_id : to_join) {
    JoinAceThread(thread_id);
  }
}

// Only forgets the thread; it neither sets the stop flag nor joins.
void PipelineStage::Clear() {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  thread_ids_.clear();
  thread_handles_.clear();
  running_.store(false, std::memory_order_release);
}

ACE_THR_FUNC_RETURN PipelineStage::WorkFunc(void* argument) {
  auto* data = static_cast<StageThreadData*>(argument);
  if (data == nullptr || data->pool == nullptr) {
    // Without a stage there is no text table either: the decompression text stands for both.
    error_print("invalid pipeline pool ... thread[%d] quit....\n", static_cast<int>(get_tid()));
    return 0;
  }
  data->pool->Run(data->index);
  return 0;
}

// The stop flag is checked once per pass, so a Close waits out the current take (up to
// kTakeWaitMs) and one Process.
void PipelineStage::Run(int index) {
  const int thread_id = static_cast<int>(get_tid());
  debug_print(texts_.thread_start, thread_id);
  const int gap_ms = ReadTrafficGapMs();
  for (;;) {
    if (stop_.load(std::memory_order_acquire)) {
      debug_print(texts_.thread_quit, index, thread_id);
      return;
    }
    if (queue_.empty()) SleepPipelineIdle();
    NembrixMessage* message = nullptr;
    if (!queue_.GetAMessage(message, kTakeWaitMs)) {
      OnIdle();
      continue;
    }
    Process(message);
    if (is_trace()) LogTraffic(gap_ms);
  }
}

// Example: traffic_every 1000 and gap 10000 write a line at count 1000 only if 10 s have passed
// since the last one; the compare-exchange lets one caller win among the threads sharing traffic_.
void PipelineStage::LogTraffic(int gap_ms) {
  if (traffic_.last_line_ms.load(std::memory_order_relaxed) == 0) {
    std::int64_t unset = 0;  // the first call takes the time of the first line
    traffic_.last_line_ms.compare_exchange_strong(unset, NowMs());
  }
  const std::uint64_t counted = traffic_.count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (counted % texts_.traffic_every != 0) return;
  const std::int64_t now = NowMs();
  std::int64_t last = traffic_.last_line_ms.load(std::memory_order_relaxed);
  if (now > last && now - last >= gap_ms &&
      traffic_.last_line_ms.compare_exchange_strong(last, now)) {
    debug_print(texts_.traffic, static_cast<unsigned long long>(counted),
                static_cast<unsigned long long>(queue_.count()));
  }
}

}  // namespace com::tazq::wyq::gateway
