// StopSignal: the one wake-up of an owner's waits that must end when the owner stops. A thread
// that changes a stop condition calls Wake(); a waiting thread sleeps on the signal with its own
// predicate and wakes at once, instead of polling the condition in short sleeps. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace com::tazq::wyq::gateway {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Wakes every wait so that it checks its predicate again. Called after each change of a
  // condition some wait observes (the change itself may be an atomic store made before).
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }

  // Waits until `done()` is true or `timeout` has passed; the value of `done()` at the end.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, done);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace com::tazq::wyq::gateway
