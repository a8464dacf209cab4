// Conversion of wait-time settings (whole seconds in 32-bit properties) into the millisecond
// waits that every timed call takes. Computed in 64 bits and clamped, so that a huge setting means
// "wait very long" and never overflows into an immediate time-out. Any thread.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

namespace com::tazq::wyq::gateway {

// Longest single timed wait, in milliseconds (INT_MAX ms, about 24.8 days): fits every `int`
// millisecond parameter and every std::chrono duration.
constexpr std::int64_t kMaxWaitMs = INT_MAX;

// `ms` clamped into [0, kMaxWaitMs].
constexpr int clamp_wait_ms(std::int64_t ms) {
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, kMaxWaitMs));
}

// `seconds` as milliseconds in [0, kMaxWaitMs]; a negative value gives 0.
constexpr int seconds_to_wait_ms(std::int64_t seconds) {
  return clamp_wait_ms(std::clamp<std::int64_t>(seconds, 0, kMaxWaitMs) * 1000);
}

}  // namespace com::tazq::wyq::gateway
