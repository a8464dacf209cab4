// Local-time conversion under the library's time lock, taken around fork() by the fork
// handler (innermost rank: a thread that holds it takes no other lock).
#include "base/local_time.h"

#include <mutex>

#include "base/never_destroyed.h"
#include "base/process_fork.h"

namespace com::tazq::wyq::gateway {

namespace {

// Built on first use, so that a line logged while other units are still being constructed at
// load time finds it; never destroyed, so that threads still logging at exit find it too.
std::mutex& local_time_mutex() {
  static NeverDestroyed<std::mutex> mutex;
  return *mutex;
}

// Taken by the forking thread before fork() and released after it, in the parent and in the
// child alike (the child's one thread is that thread's copy, and a plain mutex has no owner to
// check).
[[maybe_unused]] const bool local_time_fork_safe = [] {
  const auto release = [] { local_time_mutex().unlock(); };
  register_fork_lock(ForkLockRank::kLocalTime,
                     {[] { local_time_mutex().lock(); }, release, release});
  return true;
}();

}  // namespace

bool to_local_time(std::time_t seconds, std::tm* local) {
  *local = std::tm{};
  std::lock_guard<std::mutex> lock(local_time_mutex());
  return ::localtime_r(&seconds, local) != nullptr;
}

}  // namespace com::tazq::wyq::gateway
