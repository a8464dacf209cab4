// Task ids of playback requests: host name, process id, local time and the caller's suffix.
// Entered by the threads that request playback and by the Python binding's threads, several at
// a time.
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/base_utilities.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {
// The host name is read into a buffer of 128 characters, so at most 127 are kept.
constexpr std::size_t kTaskIdHostChars = 127;

// The time of a new task id: the current time, or one microsecond after the last time handed
// out when the clock has not moved past it (several ids in one microsecond, or a clock set
// back), so that no two ids of the process share their time text.
std::int64_t NextTaskIdTime() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = now_microseconds();
  std::int64_t previous = last.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t next = now > previous ? now : previous + 1;
    if (last.compare_exchange_weak(previous, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace

std::string get_task_id(const std::string& suffix) {
  std::string task_id = get_host_name(kTaskIdHostChars);
  task_id += '_';
  task_id += std::to_string(::getpid());
  task_id += '_';
  task_id += local_time_text(NextTaskIdTime());
  task_id += '_';
  task_id += suffix;
  debug_print("taskid=%s", task_id.c_str());
  return task_id;
}

}  // namespace com::tazq::wyq::gateway
