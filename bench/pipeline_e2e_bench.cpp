// (3) End to end: the simulated server writes stock snapshots into a loopback socket, as LZ4
// batches or as single-record frames, paced at an offered rate (or as fast as it can); a
// logged-in client decodes, expands, routes and delivers every record to a handler that only
// counts. Throughput items are records delivered, timed from the first delivery to the last
// of each run; the latency benchmarks time each record from the server's write to the
// callback. The bare loop is timed right after each sustained run, for the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MarketData.pb.h"
#include "base_define.h"
#include "message_handle.h"
#include "pipeline_bench_support.h"
#include "sim_bench_support.h"

namespace {

using namespace pipeline_bench;

// Seconds of feed per run at an offered rate; records per run when the server writes as fast as
// it can (long enough to cover the stalls of a bounded receive path, not only its first burst).
constexpr double kRunSeconds = 3.0;
constexpr std::int64_t kUnpacedRecordsPerRun = 2000000;
constexpr int kDefaultSleep = -1;  // leaves "thread_sleep_time" as it is

// Counts the records it receives.
class CountingHandler : public gw::MessageHandle {
 public:
  void OnMarketData(const md::MarketData&) override { records_.Add(); }
  std::int64_t count() const { return records_.count(); }

 private:
  ThreadSlotCounter records_;
};

// Sets "thread_sleep_time" for one benchmark and puts the previous value back afterwards.
class SleepSetting {
 public:
  explicit SleepSetting(int sleep_us)
      : previous_(gw::get_int_property_value(gw::TAZQ_NEMBRIX_CONFIG_THREAD_SLEEP_TIME)),
        set_(sleep_us >= 0) {
    if (set_) gw::set_int_property_value(gw::TAZQ_NEMBRIX_CONFIG_THREAD_SLEEP_TIME, sleep_us);
  }
  ~SleepSetting() {
    if (set_) gw::set_int_property_value(gw::TAZQ_NEMBRIX_CONFIG_THREAD_SLEEP_TIME, previous_);
  }

 private:
  int previous_;
  bool set_;
};

FeedPlan SpecOf(int batch, double rate) {
  FeedPlan feed;
  feed.single = batch == 1;
  feed.records_per_frame = batch;
  feed.rate = rate;
  feed.records = rate > 0 ? static_cast<std::int64_t>(rate * kRunSeconds) : kUnpacedRecordsPerRun;
  return feed;
}

// Arguments: records per frame (1: single-record frames, else LZ4 batches), handle threads,
// offered thousands of records per second (0: as fast as the server writes), the pipeline
// threads' idle sleep in microseconds (-1: the default).
void BM_Sustained(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const SleepSetting sleep(static_cast<int>(state.range(3)));
  CountingHandler handler;
  SimClient sim = LoginSimClient(&handler, threads);
  if (!sim.error.empty()) {
    state.SkipWithError(sim.error.c_str());
    return;
  }
  const std::string label =
      "BM_Sustained batch:" + std::to_string(batch) + " threads:" + std::to_string(threads) +
      " krps:" + std::to_string(state.range(2)) + " sleep_us:" + std::to_string(state.range(3));
  const FeedPlan feed = SpecOf(batch, static_cast<double>(state.range(2)) * 1000.0);
  FeedAndCount(
      state, label, sim.conn, feed, [&] { return handler.count(); }, batch);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_Sustained)
    ->ArgNames({"batch", "threads", "krps", "sleep_us"})
    ->Args({100, 5, 0, kDefaultSleep})
    ->Args({100, 5, 0, 0})
    ->Args({100, 1, 0, kDefaultSleep})
    ->Args({100, 5, 400, kDefaultSleep})
    ->Args({100, 5, 1000, kDefaultSleep})
    ->Args({100, 5, 1500, kDefaultSleep})
    ->Args({1, 5, 0, kDefaultSleep})
    ->Args({1, 5, 0, 0})
    ->Args({1, 1, 0, kDefaultSleep})
    ->Args({1, 5, 100, kDefaultSleep})
    ->Args({1, 5, 500, kDefaultSleep})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Remembers when each record reached its handler, keyed by its place in the server's record
// pool. Each handle thread appends to its own list.
class LatencyHandler : public gw::MessageHandle {
 public:
  struct Entry {
    int pool_index;
    std::int64_t ns;
  };

  void OnMarketData(const md::MarketData& data) override {
    const std::int64_t ns = Clock::now().time_since_epoch().count();
    Local().push_back(
        {static_cast<int>(data.mdstock().datatimestamp() - kSampleTimestampBase), ns});
    records_.Add();
  }
  std::int64_t count() const { return records_.count(); }

  // Every entry, sorted by pool index then time. Call when no record is being delivered.
  std::vector<Entry> Collect() {
    std::vector<Entry> all;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& list : lists_) all.insert(all.end(), list->begin(), list->end());
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
      return a.pool_index != b.pool_index ? a.pool_index < b.pool_index : a.ns < b.ns;
    });
    return all;
  }

 private:
  std::vector<Entry>& Local() {
    thread_local const LatencyHandler* owner = nullptr;
    thread_local std::uint64_t owner_id = 0;
    thread_local std::vector<Entry>* list = nullptr;
    if (owner != this || owner_id != id_) {
      std::lock_guard<std::mutex> lock(mutex_);
      lists_.push_back(std::make_unique<std::vector<Entry>>());
      lists_.back()->reserve(1 << 20);
      list = lists_.back().get();
      owner = this;
      owner_id = id_;
    }
    return *list;
  }

  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
  }

  const std::uint64_t id_ = NextId();
  ThreadSlotCounter records_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<Entry>>> lists_;
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const std::size_t k =
      std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// Latencies in microseconds from the server's write of each record's frame to its callback.
// The n-th delivery of pool index i is record i + n * period of the run (per security the
// order is kept); `first`/`last` collect the first and last record of every frame.
struct Latencies {
  std::vector<double> all, first, last;
};

Latencies MatchLatencies(const std::vector<LatencyHandler::Entry>& entries, const FeedPlan& feed,
                         const std::vector<SendEntry>& sends) {
  Latencies out;
  const std::int64_t period = feed.record_period();
  const std::int64_t per_frame = feed.per_frame();
  // Records of the first tenth are the warm-up and not counted.
  const std::int64_t warm_up = feed.frames() / 10;
  std::int64_t nth = 0;
  int index = -1;
  for (const auto& e : entries) {
    nth = e.pool_index == index ? nth + 1 : 0;
    index = e.pool_index;
    const std::int64_t record = e.pool_index + nth * period;
    const std::int64_t frame = record / per_frame;
    if (frame < warm_up) continue;
    const auto it =
        std::upper_bound(sends.begin(), sends.end(), frame,
                         [](std::int64_t f, const SendEntry& s) { return f < s.frames_after; });
    if (it == sends.end()) continue;
    const double us = static_cast<double>(e.ns - it->ns) / 1e3;
    out.all.push_back(us);
    if (record % per_frame == 0) out.first.push_back(us);
    if (record % per_frame == per_frame - 1) out.last.push_back(us);
  }
  return out;
}

void Append(std::vector<double>& to, const std::vector<double>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Arguments: records per frame (1: single-record frames), handle threads, offered thousands of
// records per second, the idle sleep in microseconds (-1: the default). Counters: percentiles
// of the time from the server's write to the callback, in microseconds; for batches also the
// median of the first and of the last record of each batch.
void BM_Latency(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const SleepSetting sleep(static_cast<int>(state.range(3)));
  FeedPlan feed = SpecOf(batch, static_cast<double>(state.range(2)) * 1000.0);
  feed.send_log = true;
  Latencies latencies;
  double send_lag_ms = 0;
  for (auto _ : state) {
    LatencyHandler handler;
    SimClient sim = LoginSimClient(&handler, threads);
    if (!sim.error.empty()) {
      state.SkipWithError(sim.error.c_str());
      return;
    }
    const FeedRun run = RunFeed(sim.conn, feed, [&] { return handler.count(); });
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    sim.client.reset();  // no delivery runs while the entries are read
    state.SetIterationTime(std::chrono::duration<double>(run.last - run.first).count());
    Latencies one = MatchLatencies(handler.Collect(), feed, run.sends);
    Append(latencies.all, one.all);
    Append(latencies.first, one.first);
    Append(latencies.last, one.last);
    send_lag_ms = std::max(send_lag_ms, run.max_send_lag_ms);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.all.size()));
  state.counters["p50_us"] = Percentile(latencies.all, 0.50);
  state.counters["p99_us"] = Percentile(latencies.all, 0.99);
  state.counters["p999_us"] = Percentile(latencies.all, 0.999);
  if (batch > 1) {
    state.counters["first_p50_us"] = Percentile(latencies.first, 0.50);
    state.counters["last_p50_us"] = Percentile(latencies.last, 0.50);
  }
  state.counters["server_lag_ms"] = send_lag_ms;
}
BENCHMARK(BM_Latency)
    ->ArgNames({"batch", "threads", "krps", "sleep_us"})
    ->Args({1, 5, 10, 0})
    ->Args({1, 5, 10, kDefaultSleep})
    ->Args({1, 5, 100, 0})
    ->Args({1, 5, 100, kDefaultSleep})
    ->Args({100, 5, 100, 0})
    ->Args({100, 5, 100, kDefaultSleep})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
