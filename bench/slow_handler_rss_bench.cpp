// The memory of a client whose handler is slower than the feed: the simulated server offers
// LZ4 batches of stock snapshots at a steady rate for a minute while every callback takes a
// millisecond, and the process's resident memory is sampled each second. With a bounded
// receive path the resident memory stays flat once the queues are full. Arguments: seconds of
// feed, offered thousands of records per second, handle threads. Counters in MB; the feed is
// then cut short and the backlog delivered without the delay, so the program ends.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "message_handle.h"
#include "pipeline_bench_support.h"
#include "sim_bench_support.h"

namespace {

using namespace pipeline_bench;

constexpr auto kHandlerDelay = std::chrono::milliseconds(1);

// Takes a millisecond per record until told to hurry.
class SlowHandler : public gw::MessageHandle {
 public:
  void OnMarketData(const md::MarketData&) override {
    if (!hurry_.load(std::memory_order_relaxed)) std::this_thread::sleep_for(kHandlerDelay);
    records_.Add();
  }
  void Hurry() { hurry_.store(true); }
  std::int64_t count() const { return records_.count(); }

 private:
  std::atomic<bool> hurry_{false};
  ThreadSlotCounter records_;
};

// Resident memory of this process in MB.
double ResidentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0;
  long pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

long long LoginsSince(long long since) {
  const std::string reply = Sim().Control(R"({"cmd":"events","event":"logged_in","since":)" +
                                          std::to_string(since) + "}");
  return static_cast<long long>(
      wyq_test::JsonElements(wyq_test::JsonMember(reply, "entries")).size());
}

void BM_SlowHandlerRss(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const double rate = static_cast<double>(state.range(1)) * 1000.0;
  const int threads = static_cast<int>(state.range(2));
  for (auto _ : state) {
    SlowHandler handler;
    SimClient sim = LoginSimClient(&handler, threads);
    if (!sim.error.empty()) {
      state.SkipWithError(sim.error.c_str());
      return;
    }
    const long long since = NextEventSeq();
    FeedPlan feed;
    feed.records_per_frame = 100;
    feed.rate = rate;
    feed.records = static_cast<std::int64_t>(rate * seconds);
    const std::string reply = Sim().Control(BlastCommand(sim.conn, feed));
    if (!wyq_test::ReplyOk(reply)) {
      state.SkipWithError("blast refused");
      return;
    }
    const double start_mb = ResidentMb();
    std::vector<double> samples;
    const auto begin = Clock::now();
    for (int s = 1; s <= seconds; ++s) {
      std::this_thread::sleep_until(begin + std::chrono::seconds(s));
      samples.push_back(ResidentMb());
      std::fprintf(stderr, "t=%3d s  rss=%8.1f MB  delivered=%lld\n", s, samples.back(),
                   static_cast<long long>(handler.count()));
    }
    const double end_mb = samples.back();
    const double half_mb = samples[samples.size() / 2];
    state.counters["rss_start_mb"] = start_mb;
    state.counters["rss_half_mb"] = half_mb;
    state.counters["rss_end_mb"] = end_mb;
    state.counters["rss_max_mb"] = *std::max_element(samples.begin(), samples.end());
    state.counters["delivered"] = static_cast<double>(handler.count());
    state.counters["relogins"] = static_cast<double>(LoginsSince(since));
    handler.Hurry();
    sim.client.reset();
  }
}
BENCHMARK(BM_SlowHandlerRss)
    ->ArgNames({"seconds", "krps", "threads"})
    ->Args({60, 10, 5})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
