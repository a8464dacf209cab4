// (3) End to end: the simulated server's high-rate mode writes LZ4 batches of stock snapshots
// into a loopback socket; a logged-in client decodes, expands, routes and delivers every record
// to a handler that only counts. Arguments: records per batch, handle threads. Items are
// records delivered, timed from the first to the last delivery of each run. The bare loop of
// (1) runs in the same program as the reference for the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base_define.h"
#include "client/wyq_gateway_client.h"
#include "log_define.h"
#include "message_handle.h"
#include "pipeline_bench_support.h"
#include "sim_bench_support.h"

#include "support/sim_server.h"

namespace {

using namespace pipeline_bench;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kRecordsPerRun = 200000;
constexpr auto kRunTimeout = std::chrono::seconds(120);

// Counts the records it receives.
class CountingHandler : public gw::MessageHandle {
 public:
  void OnMarketData(const md::MarketData&) override { records_.Add(); }
  std::int64_t count() const { return records_.count(); }

 private:
  ThreadSlotCounter records_;
};

wyq_test::SimServer& Sim() {
  static wyq_test::SimServer* sim = [] {
    gw::init_env();
    gw::close_cout_log();
    // The pipeline threads' idle sleep (microseconds) may be overridden for comparisons.
    if (const char* sleep_us = std::getenv("PIPELINE_BENCH_THREAD_SLEEP_TIME")) {
      gw::set_int_property_value("thread_sleep_time", std::atoi(sleep_us));
    }
    return new wyq_test::SimServer({"--max-seconds", "3000"});
  }();
  return *sim;
}

// The next sequence number of the simulator's event log.
long long NextEventSeq() {
  return wyq_test::JsonInt(Sim().Control(R"({"cmd":"events","event":"none"})"), "next", 0);
}

// The simulator's id of the connection that logged in after event `since`, or -1.
long long LoggedInConnection(long long since) {
  const std::string reply = Sim().Control(
      R"({"cmd":"wait","log":"events","event":"logged_in","count":1,"timeout":10,"since":)" +
      std::to_string(since) + "}");
  const std::vector<std::string> entries =
      wyq_test::JsonElements(wyq_test::JsonMember(reply, "entries"));
  return entries.empty() ? -1 : wyq_test::JsonInt(entries.front(), "conn", -1);
}

void BM_EndToEnd(benchmark::State& state) {
  const int batch_size = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  if (!Sim().ok()) {
    state.SkipWithError(("simulator: " + Sim().error()).c_str());
    return;
  }
  CountingHandler handler;
  auto client = std::make_unique<gw::WyqGatewayClient>(false);
  client->RegistHandle(&handler);
  client->set_handle_pool_thread_count(static_cast<short>(threads));
  client->AddServerInfo("127.0.0.1", Sim().data_ports().at(0));
  const long long since = NextEventSeq();
  if (client->Login("bench", "bench") != 0) {
    state.SkipWithError("login failed");
    return;
  }
  const long long conn = LoggedInConnection(since);
  const std::int64_t frames = kRecordsPerRun / batch_size;
  const std::int64_t per_run = frames * batch_size;
  const int distinct = std::max(1, std::min(64, kSimRecordPool / batch_size));
  const std::string command =
      R"({"cmd":"blast","conn":)" + std::to_string(conn) + R"(,"frames":)" +
      std::to_string(frames) + R"(,"seconds":100,"records_per_frame":)" +
      std::to_string(batch_size) + R"(,"distinct_frames":)" + std::to_string(distinct) +
      R"(,"compressed":true,"wait":false,"records":[)" + SimRecords() + "]}";

  std::int64_t delivered = 0;
  for (auto _ : state) {
    const std::int64_t base = handler.count();
    const std::int64_t target = base + per_run;
    const std::string reply = Sim().Control(command);
    if (!wyq_test::ReplyOk(reply)) {
      state.SkipWithError(("blast refused: " + reply.substr(0, 200)).c_str());
      break;
    }
    // Timed from the first record delivered to the last.
    const auto deadline = Clock::now() + kRunTimeout;
    std::int64_t first_count = base;
    Clock::time_point first;
    while ((first_count = handler.count()) == base && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    first = Clock::now();
    while (handler.count() < target && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const auto last = Clock::now();
    if (handler.count() < target) {
      state.SkipWithError("records missing");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(last - first).count());
    delivered += target - first_count;
  }
  state.SetItemsProcessed(delivered);
  state.counters["threads"] = threads;
  client.reset();
}
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"batch", "threads"})
    ->ArgsProduct({{1, 10, 100, 1000}, {1, 2, 5}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The bare loop of (1) with batches of 100, measured in this run for the ratio.
void BM_BareLoopReference(benchmark::State& state) {
  RunBareLoop(state);
}
BENCHMARK(BM_BareLoopReference)->ArgName("batch")->Arg(100);

}  // namespace

BENCHMARK_MAIN();
