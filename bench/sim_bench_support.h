// What the end-to-end benchmarks share: the simulated server (one per program), logged-in
// clients against it, a feed of stock snapshots at an offered rate (or as fast as the server
// writes), a record counter that handle threads bump without sharing a cache line, and the
// feed-and-count body every end-to-end benchmark runs, with the records delivered per 250 ms
// (printed when PIPELINE_BENCH_WINDOWS is set) and the bare loop timed beside each run.
// Benchmark threads and handle threads.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base_define.h"
#include "client/wyq_gateway_client.h"
#include "log_define.h"
#include "pipeline_bench_support.h"
#include "support/sim_server.h"

namespace pipeline_bench {

using Clock = std::chrono::steady_clock;

// Distinct records the simulated server cycles through.
constexpr int kSimRecordPool = 1024;
// `datatimestamp` of SampleStock(0); record i carries this plus i.
constexpr std::int64_t kSampleTimestampBase = 1704159000000LL;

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

// The simulator shared by every benchmark of a program, started on first use. The pipeline
// threads' idle sleep (microseconds) may be overridden with PIPELINE_BENCH_THREAD_SLEEP_TIME.
inline wyq_test::SimServer& Sim() {
  static wyq_test::SimServer* sim = [] {
    gw::init_env();
    gw::close_cout_log();
    if (const char* sleep_us = std::getenv("PIPELINE_BENCH_THREAD_SLEEP_TIME")) {
      gw::set_int_property_value("thread_sleep_time", std::atoi(sleep_us));
    }
    return new wyq_test::SimServer({"--max-seconds", "3000"});
  }();
  return *sim;
}

// The next sequence number of the simulator's event log.
inline long long NextEventSeq() {
  return wyq_test::JsonInt(Sim().Control(R"({"cmd":"events","event":"none"})"), "next", 0);
}

// The simulator's id of the connection that logged in after event `since`, or -1.
inline long long LoggedInConnection(long long since) {
  const std::string reply = Sim().Control(
      R"({"cmd":"wait","log":"events","event":"logged_in","count":1,"timeout":10,"since":)" +
      std::to_string(since) + "}");
  const std::vector<std::string> entries =
      wyq_test::JsonElements(wyq_test::JsonMember(reply, "entries"));
  return entries.empty() ? -1 : wyq_test::JsonInt(entries.front(), "conn", -1);
}

// A client logged in to the simulator, delivering to `handler` on `threads` handle threads.
struct SimClient {
  std::unique_ptr<gw::WyqGatewayClient> client;
  long long conn = -1;  // the simulator's id of its data connection
  std::string error;    // why it is not logged in
};

inline SimClient LoginSimClient(gw::MessageHandle* handler, int threads) {
  SimClient out;
  if (!Sim().ok()) {
    out.error = "simulator: " + Sim().error();
    return out;
  }
  out.client = std::make_unique<gw::WyqGatewayClient>(false);
  out.client->RegistHandle(handler);
  out.client->set_handle_pool_thread_count(static_cast<short>(threads));
  out.client->AddServerInfo("127.0.0.1", Sim().data_ports().at(0));
  const long long since = NextEventSeq();
  if (out.client->Login("bench", "bench") != 0) {
    out.error = "login failed";
    return out;
  }
  out.conn = LoggedInConnection(since);
  if (out.conn < 0) out.error = "no login seen by the simulator";
  return out;
}

// What the server sends in one run.
struct FeedPlan {
  int records_per_frame = 100;
  bool single = false;       // single-record frames instead of LZ4 batches
  double rate = 0;           // offered records per second; 0: as fast as the server writes
  std::int64_t records = 0;  // records per run (rounded down to whole frames)
  bool send_log = false;     // keep the server's write times (latency measurements)
  // Distinct frames cycled; the records then repeat every distinct * records_per_frame.
  int distinct_frames() const {
    return std::max(1, kSimRecordPool / (single ? 1 : records_per_frame));
  }
  int per_frame() const { return single ? 1 : records_per_frame; }
  std::int64_t frames() const { return records / per_frame(); }
  std::int64_t record_period() const {
    return static_cast<std::int64_t>(distinct_frames()) * per_frame();
  }
};

// One write of the server: its monotonic time and the frames sent once it was done.
struct SendEntry {
  std::int64_t ns = 0;
  std::int64_t frames_after = 0;
};

// The span over which deliveries are counted to show a stall.
constexpr auto kWindow = std::chrono::milliseconds(250);

// What one run measured.
struct FeedRun {
  std::string error;              // empty when every record arrived
  Clock::time_point first;        // first delivery
  Clock::time_point last;         // last delivery
  std::int64_t delivered = 0;     // records from the first delivery to the last
  double sent_seconds = 0;        // the server's sending time
  double server_cpu_seconds = 0;  // the time the server's sending thread was on a CPU
  std::int64_t records_sent = 0;
  double lag_ms = 0;           // last delivery after the server's last write
  double max_send_lag_ms = 0;  // how far the server fell behind its pacing
  std::vector<SendEntry> sends;
  // Records delivered in each whole kWindow from the first delivery on.
  std::vector<std::int64_t> windows;
};

// Windows without a delivery, the first (warm-up) not counted.
inline int EmptyWindows(const std::vector<std::int64_t>& windows) {
  return windows.empty() ? 0 : static_cast<int>(std::count(windows.begin() + 1, windows.end(), 0));
}

// Set PIPELINE_BENCH_WINDOWS (to anything) to have every run print its records per 250 ms.
inline bool PrintWindows() {
  static const bool on = std::getenv("PIPELINE_BENCH_WINDOWS") != nullptr;
  return on;
}

inline std::string BlastCommand(long long conn, const FeedPlan& feed) {
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%.0f", feed.rate);
  return R"({"cmd":"blast","conn":)" + std::to_string(conn) + R"(,"frames":)" +
         std::to_string(feed.frames()) + R"(,"seconds":100,"records_per_frame":)" +
         std::to_string(feed.per_frame()) + R"(,"distinct_frames":)" +
         std::to_string(feed.distinct_frames()) + R"(,"form":")" +
         (feed.single ? "single" : "stream") + R"(","rate":)" + rate + R"(,"send_log":)" +
         (feed.send_log ? "true" : "false") + R"(,"compressed":true,"wait":false,"records":[)" +
         SimRecords() + "]}";
}

// The pairs of the job's "sends" array: [[seconds, frames], ...].
inline std::vector<SendEntry> ParseSends(const std::string& job) {
  std::vector<SendEntry> out;
  std::size_t at = job.find("\"sends\"");
  if (at == std::string::npos) return out;
  at = job.find('[', at);
  if (at == std::string::npos) return out;
  const char* p = job.c_str() + at + 1;
  while (*p != '\0' && *p != ']') {
    if (*p != '[') {
      ++p;
      continue;
    }
    char* end = nullptr;
    const double seconds = std::strtod(p + 1, &end);
    p = end;
    while (*p == ',' || *p == ' ') ++p;
    const long long frames = std::strtoll(p, &end, 10);
    p = end;
    while (*p != '\0' && *p != ']') ++p;
    if (*p == ']') ++p;
    out.push_back({static_cast<std::int64_t>(seconds * 1e9), frames});
  }
  return out;
}

// The job's state once done (polls blast_status), or "" after `timeout`.
inline std::string FinishedJob(long long job, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const std::string reply =
        Sim().Control(R"({"cmd":"blast_status","job":)" + std::to_string(job) + "}");
    const std::string state = wyq_test::JsonMember(reply, "blast");
    if (wyq_test::JsonString(state, "state") == "done") return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Sends one run of `feed` to `conn` and waits until `count()` grew by every record sent.
inline FeedRun RunFeed(long long conn, const FeedPlan& feed,
                       const std::function<std::int64_t()>& count,
                       std::chrono::seconds timeout = std::chrono::seconds(120)) {
  FeedRun run;
  const std::int64_t base = count();
  const std::int64_t target = base + feed.frames() * feed.per_frame();
  const std::string reply = Sim().Control(BlastCommand(conn, feed));
  if (!wyq_test::ReplyOk(reply)) {
    run.error = "blast refused: " + reply.substr(0, 200);
    return run;
  }
  const long long job = wyq_test::JsonInt(wyq_test::JsonMember(reply, "blast"), "job", -1);
  const auto deadline = Clock::now() + timeout;
  std::int64_t first_count = base;
  while ((first_count = count()) == base && Clock::now() < deadline) std::this_thread::yield();
  run.first = Clock::now();
  std::int64_t window_start = first_count;
  auto window_end = run.first + kWindow;
  std::int64_t now_count = first_count;
  while ((now_count = count()) < target) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    for (; now >= window_end; window_end += kWindow) {
      run.windows.push_back(now_count - window_start);
      window_start = now_count;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  run.last = Clock::now();
  if (count() < target) {
    run.error = "records missing";
    return run;
  }
  run.delivered = target - first_count;
  const std::string state = FinishedJob(job, std::chrono::seconds(30));
  if (state.empty()) {
    run.error = "blast did not finish";
    return run;
  }
  const std::string start_text = wyq_test::JsonMember(state, "start");
  const std::string seconds_text = wyq_test::JsonMember(state, "seconds");
  const double start = std::strtod(start_text.c_str(), nullptr);
  run.sent_seconds = std::strtod(seconds_text.c_str(), nullptr);
  run.max_send_lag_ms = std::strtod(wyq_test::JsonMember(state, "max_lag").c_str(), nullptr) * 1e3;
  run.server_cpu_seconds = std::strtod(wyq_test::JsonMember(state, "cpu_seconds").c_str(), nullptr);
  run.records_sent = wyq_test::JsonInt(state, "records_sent", 0);
  const double last_ns = static_cast<double>(run.last.time_since_epoch().count());
  run.lag_ms = (last_ns - (start + run.sent_seconds) * 1e9) / 1e6;
  if (feed.send_log) run.sends = ParseSends(state);
  return run;
}

// Seconds of bare loop timed after each run of an end-to-end benchmark.
constexpr double kBareSeconds = 0.5;

// The feed-and-count body of an end-to-end benchmark: per iteration one run of `feed`, timed
// from the first delivery to the last, then the bare loop of `bare_batch` records per batch (1:
// single-record frames) on this thread, for the ratio. Items are the records delivered.
// Counters: the offered rate; the server's own send rate and the share of its sending time its
// thread was on a CPU (near 1: the server was the bound); how long the last record took after
// the server's last write and how far the server fell behind its pacing (worst of the runs);
// the 250 ms windows without a delivery after the first; the bare loop's rate, the share of
// its time it had a CPU (below ~0.9: a busy machine) and the ratio.
// `label` names the runs printed with PIPELINE_BENCH_WINDOWS.
inline void FeedAndCount(benchmark::State& state, const std::string& label, long long conn,
                         const FeedPlan& feed, const std::function<std::int64_t()>& count,
                         int bare_batch) {
  std::int64_t delivered = 0;
  double delivery_seconds = 0;
  double lag_ms = 0;
  double send_lag_ms = 0;
  double sent_seconds = 0;
  double server_cpu_seconds = 0;
  std::int64_t records_sent = 0;
  int empty_windows = 0;
  double bare_rps = 0;
  double bare_cpu_share = 0;
  int runs = 0;
  for (auto _ : state) {
    const FeedRun run = RunFeed(conn, feed, count);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    const double seconds = std::chrono::duration<double>(run.last - run.first).count();
    state.SetIterationTime(seconds);
    delivered += run.delivered;
    delivery_seconds += seconds;
    lag_ms = std::max(lag_ms, run.lag_ms);
    send_lag_ms = std::max(send_lag_ms, run.max_send_lag_ms);
    sent_seconds += run.sent_seconds;
    server_cpu_seconds += run.server_cpu_seconds;
    records_sent += run.records_sent;
    empty_windows += EmptyWindows(run.windows);
    const BareFigure bare = BareRate(bare_batch, kBareSeconds);
    bare_rps += bare.records_per_second;
    bare_cpu_share += bare.cpu_share;
    ++runs;
    if (PrintWindows()) {
      std::fprintf(stderr, "%s run %d: records per 250 ms:", label.c_str(), runs);
      for (const std::int64_t n : run.windows)
        std::fprintf(stderr, " %lld", static_cast<long long>(n));
      std::fprintf(stderr, " (empty after the first: %d)\n", EmptyWindows(run.windows));
    }
  }
  if (runs == 0) return;
  state.SetItemsProcessed(delivered);
  bare_rps /= runs;
  bare_cpu_share /= runs;
  state.counters["offered_rps"] = feed.rate;
  state.counters["server_rps"] =
      sent_seconds > 0 ? static_cast<double>(records_sent) / sent_seconds : 0;
  state.counters["server_busy"] = sent_seconds > 0 ? server_cpu_seconds / sent_seconds : 0;
  state.counters["lag_ms"] = lag_ms;
  state.counters["server_lag_ms"] = send_lag_ms;
  state.counters["empty_250ms"] = empty_windows;
  state.counters["bare_rps"] = bare_rps;
  state.counters["bare_cpu"] = bare_cpu_share;
  state.counters["ratio"] = delivery_seconds > 0 && bare_rps > 0
                                ? static_cast<double>(delivered) / delivery_seconds / bare_rps
                                : 0;
}

}  // namespace pipeline_bench
