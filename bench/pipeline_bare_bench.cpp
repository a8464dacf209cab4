// (1) The bare loop: one thread decompressing LZ4 batches of stock snapshots and parsing each
// into a MarketDataList, the ceiling the receive pipeline is measured against. Items are
// records.
#include <benchmark/benchmark.h>

#include "pipeline_bench_support.h"

namespace {

using namespace pipeline_bench;

void BM_BareLoop(benchmark::State& state) {
  const int batch_size = static_cast<int>(state.range(0));
  const std::vector<Batch> batches = MakeBatches(batch_size, std::max(1, kRecordPool / batch_size));
  std::string buffer;
  std::int64_t records = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    records += BareDecodeAndParse(batches[next], &buffer);
    next = (next + 1) % batches.size();
  }
  state.SetItemsProcessed(records);
  state.counters["bytes_per_record"] = static_cast<double>(batches[0].original_length) / batch_size;
}
BENCHMARK(BM_BareLoop)->ArgName("batch")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// The LZ4 share of the bare loop.
void BM_Lz4Only(benchmark::State& state) {
  const int batch_size = static_cast<int>(state.range(0));
  const std::vector<Batch> batches = MakeBatches(batch_size, std::max(1, kRecordPool / batch_size));
  std::string buffer;
  std::int64_t records = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const Batch& batch = batches[next];
    benchmark::DoNotOptimize(gw::DecodeLz4Block(batch.compressed, batch.original_length, &buffer));
    records += batch.records;
    next = (next + 1) % batches.size();
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_Lz4Only)->ArgName("batch")->Arg(100);

}  // namespace

BENCHMARK_MAIN();
