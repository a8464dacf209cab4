// The sum of the results of several client calls, as the request functions return it (one
// result per request sent). Used on the calling thread only.
#pragma once

#include <climits>
#include <cstdint>

namespace python_binding {

// Adds in 64 bits, so that no count of results overflows; value() clamps the sum to the int
// range, so that a sum of failures (negative codes) stays negative however many there are.
class ResultSum {
 public:
  void Add(int result) { sum_ += result; }
  int value() const {
    if (sum_ < INT_MIN) return INT_MIN;
    if (sum_ > INT_MAX) return INT_MAX;
    return static_cast<int>(sum_);
  }

 private:
  std::int64_t sum_ = 0;
};

}  // namespace python_binding
