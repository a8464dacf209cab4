// (1) The bare loop: one thread decompressing LZ4 batches of stock snapshots and parsing each
// into a MarketDataList, the ceiling the receive pipeline is measured against. Items are
// records.
#include <benchmark/benchmark.h>

#include "pipeline_bench_support.h"

namespace {

using namespace pipeline_bench;

void BM_BareLoop(benchmark::State& state) {
  const Batch first = RunBareLoop(state);
  state.counters["bytes_per_record"] =
      static_cast<double>(first.original_length) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_BareLoop)->ArgName("batch")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// The bare single-record loop: whole single-record frames decoded on one thread.
void BM_BareSingleFrame(benchmark::State& state) {
  RunBareSingleFrameLoop(state);
}
BENCHMARK(BM_BareSingleFrame);

// The LZ4 share of the bare loop.
void BM_Lz4Only(benchmark::State& state) {
  BatchCycle batches(static_cast<int>(state.range(0)));
  std::string buffer;
  std::int64_t records = 0;
  for (auto _ : state) {
    const Batch& batch = batches.Next();
    benchmark::DoNotOptimize(gw::DecodeLz4Block(batch.compressed, batch.original_length, &buffer));
    records += batch.records;
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_Lz4Only)->ArgName("batch")->Arg(100);

}  // namespace

BENCHMARK_MAIN();
