// The library's side of ScopedInterruptCheck: whether the calling thread's innermost check
// asks its Login or Query to give up. Any thread; each asks its own checks.
#pragma once

#include "wyq_query_client.h"

namespace com::tazq::wyq::query {

// True when the calling thread's innermost check answers true (or did before).
inline bool InterruptRequested() {
  ScopedInterruptCheck* check = ScopedInterruptCheck::Current();
  return check != nullptr && check->Ask();
}

// True when the calling thread has a check installed.
inline bool InterruptCheckInstalled() {
  return ScopedInterruptCheck::Current() != nullptr;
}

}  // namespace com::tazq::wyq::query
