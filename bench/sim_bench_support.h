// What the end-to-end benchmarks share: a record counter that handle threads bump without
// sharing a cache line, and the records the simulated server cycles through. Benchmark threads
// and handle threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "pipeline_bench_support.h"
#include "support/sim_server.h"

namespace pipeline_bench {

// Distinct records the simulated server cycles through.
constexpr int kSimRecordPool = 1024;

// Counts events with one padded counter per thread slot, so that counting costs no shared
// cache line.
class ThreadSlotCounter {
 public:
  void Add() {
    static thread_local const std::size_t slot =
        std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
    counters_[slot].value.fetch_add(1, std::memory_order_relaxed);
  }
  std::int64_t count() const {
    std::int64_t total = 0;
    for (const Slot& s : counters_) total += s.value.load(std::memory_order_relaxed);
    return total;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<std::int64_t> value{0};
  };
  std::array<Slot, kSlots> counters_;
};

// The records of the simulated server's blast command, as raw serialized MarketData.
inline const std::string& SimRecords() {
  static const std::string records = [] {
    std::string out;
    for (int i = 0; i < kSimRecordPool; ++i) {
      if (!out.empty()) out += ",";
      out += R"({"raw_b64":")" + wyq_test::Base64(SampleStock(i).SerializeAsString()) + "\"}";
    }
    return out;
  }();
  return records;
}

}  // namespace pipeline_bench
