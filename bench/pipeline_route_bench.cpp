// (2) Decode + expand + route on one thread: a whole frame decoded as the message thread does,
// the batch expanded into one message per record as the decompression thread does, each
// routed to a handle thread index and freed. Items are records.
#include <benchmark/benchmark.h>

#include "pipeline/batch_decompress.h"
#include "pipeline/work_thread_pool.h"
#include "pipeline_bench_support.h"

namespace {

using namespace pipeline_bench;

constexpr std::size_t kHandleThreads = 5;

void BM_DecodeExpandRoute(benchmark::State& state) {
  const int batch_size = static_cast<int>(state.range(0));
  const std::vector<Batch> batches = PoolBatches(batch_size);
  std::vector<std::string> frames;
  for (const Batch& batch : batches) frames.push_back(PushFrame(batch));
  std::string buffer;
  std::vector<std::unique_ptr<gw::NembrixMessage>> issued;
  std::int64_t records = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string& frame = frames[next];
    next = (next + 1) % frames.size();
    auto received = std::make_unique<gw::NembrixMessage>(true);
    if (received->Decode(frame.data(), static_cast<int>(frame.size())) != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    issued.clear();
    if (!gw::ExpandMessage(*received, &buffer, &issued)) {
      state.SkipWithError("expand failed");
      break;
    }
    received.reset();
    for (auto& message : issued) {
      benchmark::DoNotOptimize(gw::RouteToHandleThread(*message, kHandleThreads));
    }
    records += static_cast<std::int64_t>(issued.size());
    issued.clear();  // freed here, on the thread that built them
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_DecodeExpandRoute)->ArgName("batch")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
