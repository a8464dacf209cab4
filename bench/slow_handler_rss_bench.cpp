// The memory of a client whose handler is slower than the feed: the simulated server offers
// LZ4 batches of stock snapshots at a steady rate for a minute while every callback takes a
// millisecond, and the process's resident memory is sampled each second. With a bounded
// receive path the resident memory stays flat once the queues are full. Arguments: seconds of
// feed, offered thousands of records per second, handle threads. Counters in MB. Then the
// handler stops taking its time, the rest of the feed and the backlog are delivered, and every
// record the server sent must reach the handler: a lost record fails the benchmark.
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

// Waits for the feed to end (false when it does not) and for the handler to have every record
// the server sent; `lost` is the records that never arrived (negative: delivered twice).
bool DrainFeed(long long job, const SlowHandler& handler, std::int64_t* lost) {
  const std::string done = FinishedJob(job, std::chrono::seconds(120));
  if (done.empty()) return false;
  const std::int64_t sent = wyq_test::JsonInt(done, "records_sent", 0);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (handler.count() < sent && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *lost = sent - handler.count();
  return true;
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
    const long long job = wyq_test::JsonInt(wyq_test::JsonMember(reply, "blast"), "job", -1);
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
    std::int64_t lost = 0;
    const bool finished = DrainFeed(job, handler, &lost);
    state.counters["lost"] = static_cast<double>(lost);
    sim.client.reset();
    if (!finished || lost != 0) {
      state.SkipWithError(!finished  ? "the feed did not finish"
                          : lost > 0 ? "records were lost"
                                     : "records were delivered twice");
      return;
    }
  }
}
BENCHMARK(BM_SlowHandlerRss)
    ->ArgNames({"seconds", "krps", "threads"})
    ->Args({60, 10, 5})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
