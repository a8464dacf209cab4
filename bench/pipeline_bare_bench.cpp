// (1) The bare loop: one thread decompressing LZ4 batches of stock snapshots and parsing each
// into a MarketDataList, the ceiling the receive pipeline is measured against. Items are
// records.
#include <benchmark/benchmark.h>

#include <google/protobuf/arena.h>

#include <vector>

#include "pipeline_bench_support.h"
#include "wire/market_data_walk.h"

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
    benchmark::DoNotOptimize(Lz4Decompress(batch, &buffer));
    records += batch.records;
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_Lz4Only)->ArgName("batch")->Arg(100);

// LZ4 and the wire walk of each list (what one thread does when records are parsed elsewhere).
void BM_Lz4AndWalk(benchmark::State& state) {
  BatchCycle batches(static_cast<int>(state.range(0)));
  std::string buffer;
  std::vector<gw::WalkedRecord> records;
  std::int64_t count = 0;
  for (auto _ : state) {
    const Batch& batch = batches.Next();
    Lz4Decompress(batch, &buffer);
    if (!gw::WalkMarketDataList(buffer, &records)) {
      state.SkipWithError("walk failed");
      return;
    }
    count += static_cast<std::int64_t>(records.size());
  }
  state.SetItemsProcessed(count);
}
BENCHMARK(BM_Lz4AndWalk)->ArgName("batch")->Arg(100);

// The walk's records parsed one by one into a message on an arena reset per batch (what the
// handle threads do between them when the records are spread over them).
void BM_ParseWalkedRecords(benchmark::State& state) {
  const BatchCycle batches(static_cast<int>(state.range(0)));
  const Batch& batch = batches.front();
  std::string buffer;
  Lz4Decompress(batch, &buffer);
  std::vector<gw::WalkedRecord> records;
  gw::WalkMarketDataList(buffer, &records);
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 * 1024;
  google::protobuf::Arena arena(options);
  std::int64_t count = 0;
  for (auto _ : state) {
    for (const gw::WalkedRecord& r : records) {
      auto* record = google::protobuf::Arena::CreateMessage<md::MarketData>(&arena);
      if (!record->ParseFromArray(buffer.data() + r.offset, static_cast<int>(r.length))) {
        state.SkipWithError("parse failed");
        return;
      }
    }
    arena.Reset();
    count += static_cast<std::int64_t>(records.size());
  }
  state.SetItemsProcessed(count);
}
BENCHMARK(BM_ParseWalkedRecords)->ArgName("batch")->Arg(100);

}  // namespace

BENCHMARK_MAIN();
