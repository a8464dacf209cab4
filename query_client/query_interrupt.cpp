// ScopedInterruptCheck: the calling thread's stack of interrupt checks, asked by the waits of
// its Login and Query. Each thread sees only its own checks (thread-local).
#include "wyq_query_client.h"

namespace com::tazq::wyq::query {

namespace {

thread_local ScopedInterruptCheck* t_innermost = nullptr;

// Least time between two questions to a check: a wait may ask at every short read.
constexpr std::chrono::milliseconds kAskInterval{20};

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(Check check, void* context)
    : check_(check), context_(context), outer_(t_innermost) {
  t_innermost = this;
}

ScopedInterruptCheck::~ScopedInterruptCheck() {
  t_innermost = outer_;
}

ScopedInterruptCheck* ScopedInterruptCheck::Current() {
  return t_innermost;
}

bool ScopedInterruptCheck::Ask() {
  if (interrupted_ || check_ == nullptr) return interrupted_;
  const auto time = std::chrono::steady_clock::now();
  if (time - last_asked_ < kAskInterval) return false;
  last_asked_ = time;
  interrupted_ = check_(context_);
  return interrupted_;
}

}  // namespace com::tazq::wyq::query
