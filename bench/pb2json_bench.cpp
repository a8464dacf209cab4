// pb2json of stock snapshots (MDStock inside MarketData, ten-level queues): the generated
// writer, the reflection writer on the same content, and json2pb reading the text back.
// Items are messages. Single-threaded.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/dynamic_message.h>

#include "json2pb.h"
#include "pipeline_bench_support.h"

namespace {

using pipeline_bench::SampleStock;
using pipeline_bench::md::MarketData;

constexpr int kPool = 256;

std::vector<MarketData> StockPool() {
  std::vector<MarketData> pool;
  for (int i = 0; i < kPool; ++i) pool.push_back(SampleStock(i));
  return pool;
}

void SetCounters(benchmark::State& state, const google::protobuf::Message& sample) {
  state.SetItemsProcessed(state.iterations());
  state.counters["wire_bytes"] = static_cast<double>(sample.ByteSizeLong());
  state.counters["json_bytes"] = static_cast<double>(pb2json(sample).size());
}

void BM_Pb2JsonGenerated(benchmark::State& state) {
  const auto pool = StockPool();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pb2json(pool[i++ % kPool]));
  }
  SetCounters(state, pool[0]);
}
BENCHMARK(BM_Pb2JsonGenerated);

// The same snapshots as dynamic messages, which only the reflection writer serves.
void BM_Pb2JsonReflection(benchmark::State& state) {
  const auto pool = StockPool();
  google::protobuf::DynamicMessageFactory factory;
  std::vector<std::unique_ptr<google::protobuf::Message>> dynamic;
  for (const auto& m : pool) {
    dynamic.emplace_back(factory.GetPrototype(m.GetDescriptor())->New());
    dynamic.back()->CopyFrom(m);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pb2json(*dynamic[i++ % kPool]));
  }
  SetCounters(state, *dynamic[0]);
}
BENCHMARK(BM_Pb2JsonReflection);

void BM_Json2Pb(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const auto& m : StockPool()) texts.push_back(pb2json(m));
  size_t i = 0;
  for (auto _ : state) {
    MarketData m;
    const std::string& text = texts[i++ % kPool];
    json2pb(m, text.data(), text.size());
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Json2Pb);

}  // namespace

BENCHMARK_MAIN();
