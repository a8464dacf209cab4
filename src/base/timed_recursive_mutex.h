// TimedRecursiveMutex: a recursive mutex whose timed take sleeps on a condition variable (woken
// by each release) and gives up at a deadline or when the caller's cancel condition holds.
// Built on std::mutex and std::condition_variable, which the thread sanitizer models (it does
// not model the timed lock of std::recursive_timed_mutex). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace com::tazq::wyq::gateway {

class TimedRecursiveMutex {
 public:
  using Clock = std::chrono::steady_clock;

  TimedRecursiveMutex() = default;
  TimedRecursiveMutex(const TimedRecursiveMutex&) = delete;
  TimedRecursiveMutex& operator=(const TimedRecursiveMutex&) = delete;

  // Takes the mutex, waiting as long as another thread holds it.
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    cv_.wait(guard, [&] { return depth_ == 0 || owner_ == me; });
    owner_ = me;
    ++depth_;
  }

  // Takes the mutex unless another thread holds it until `deadline`, or `cancelled()` holds
  // first; `cancelled` is looked at on each release and at least every `slice`. True when taken.
  template <typename Cancelled>
  bool try_lock_until(Clock::time_point deadline, const Cancelled& cancelled,
                      Clock::duration slice) {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    for (;;) {
      if (depth_ == 0 || owner_ == me) {
        owner_ = me;
        ++depth_;
        return true;
      }
      const Clock::time_point now = Clock::now();
      if (cancelled() || now >= deadline) return false;
      cv_.wait_until(guard, deadline - now < slice ? deadline : now + slice);
    }
  }

  // REQUIRES: the calling thread holds the mutex.
  void unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--depth_ == 0) {
      owner_ = std::thread::id();
      cv_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id owner_;  // guarded by mutex_; meaningful while depth_ > 0
  int depth_ = 0;          // guarded by mutex_
};

}  // namespace com::tazq::wyq::gateway
