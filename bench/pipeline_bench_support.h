// Shared parts of the receive-pipeline benchmarks: realistic stock snapshots, compressed
// batches of them, whole frames as a server sends them, and the bare single-thread loops
// (LZ4 decompression + MarketDataList parse; single-record frames decoded) that the pipeline
// figures are compared with, as benchmark bodies or timed for a while beside another figure.
// Single-threaded helpers; each benchmark program includes this header once.
#pragma once

#include <benchmark/benchmark.h>

#include <lz4.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MarketData.pb.h"
#include "MessageBody.pb.h"
#include "MessageHeader.pb.h"
#include "support/lz4_block.h"
#include "wire/nembrix_message.h"

namespace pipeline_bench {

namespace gw = ::com::tazq::wyq::gateway;
namespace md = ::com::tazq::wyq::nembrix::model;

// Distinct records in the pool batches are cut from (distinct securities for the routing).
constexpr int kRecordPool = 4096;
constexpr int kQueueLevels = 10;

using ::wyq_test::Lz4Compress;

// A stock snapshot of about 400 bytes: the usual scalar fields and the eight price, quantity
// and order queues with ten levels each, values varying from record to record.
inline md::MarketData SampleStock(int i) {
  md::MarketData data;
  data.set_marketdatatype(md::MD_TICK);
  md::MDStock* s = data.mutable_mdstock();
  char id[16];
  std::snprintf(id, sizeof(id), "%06d.SH", 600000 + i % 2000);
  s->set_tazqsecurityid(id);
  s->set_mddate(20240102);
  s->set_mdtime(93000000 + i * 10);
  s->set_datatimestamp(1704159000000LL + i);
  s->set_tradingphasecode("T0");
  s->set_securityidsource(static_cast<::com::tazq::wyq::model::ESecurityIDSource>(101));
  s->set_securitytype(static_cast<::com::tazq::wyq::model::ESecurityType>(2));
  const std::int64_t px = 100000 + (i * 37) % 50000;
  s->set_maxpx(px * 11 / 10);
  s->set_minpx(px * 9 / 10);
  s->set_preclosepx(px - 3);
  s->set_numtrades(1000 + i);
  s->set_totalvolumetrade(123456 + i * 7);
  s->set_totalvaluetrade(987654321 + i * 13);
  s->set_lastpx(px);
  s->set_openpx(px - 5);
  s->set_highpx(px + 20);
  s->set_lowpx(px - 20);
  s->set_diffpx1(3);
  s->set_totalbuyqty(50000 + i);
  s->set_totalsellqty(60000 + i);
  s->set_weightedavgbuypx(px - 7);
  s->set_weightedavgsellpx(px + 7);
  s->set_numbuyorders(300 + i % 50);
  s->set_numsellorders(280 + i % 40);
  s->set_channelno(i % 8);
  s->set_exchangedate(20240102);
  s->set_exchangetime(93000000 + i * 10);
  s->set_totalbuynumber(4000000 + i);
  s->set_totalsellnumber(3000000 + i);
  s->set_withdrawbuynumber(1000 + i);
  s->set_withdrawbuyamount(900000 + i);
  s->set_withdrawbuymoney(12345678900LL + i);
  s->set_withdrawsellnumber(1100 + i);
  s->set_withdrawsellamount(800000 + i);
  s->set_withdrawsellmoney(23456789000LL + i);
  for (int level = 0; level < kQueueLevels; ++level) {
    s->add_buypricequeue(px - level);
    s->add_buyorderqtyqueue(100000 * (level + 1) + i % 1000);
    s->add_sellpricequeue(px + 1 + level);
    s->add_sellorderqtyqueue(200000 * (level + 1) + i % 777);
    s->add_buyorderqueue(1000000000LL + level * 7919 + i * 31);
    s->add_sellorderqueue(2000000000LL + level * 6007 + i * 17);
    s->add_buynumordersqueue(level + 3);
    s->add_sellnumordersqueue(level + 4);
  }
  return data;
}

// One compressed batch: the stream fields as a server fills them.
struct Batch {
  std::string compressed;
  int original_length = 0;
  int records = 0;
};

inline std::vector<Batch> MakeBatches(int batch_size, int count) {
  std::vector<Batch> batches;
  for (int b = 0; b < count; ++b) {
    md::MarketDataList list;
    for (int j = 0; j < batch_size; ++j) {
      *list.add_marketdatas() = SampleStock((b * batch_size + j) % kRecordPool);
    }
    const std::string bytes = list.SerializeAsString();
    batches.push_back({Lz4Compress(bytes), static_cast<int>(bytes.size()), batch_size});
  }
  return batches;
}

// The batches of `batch_size` records a benchmark cycles through: the record pool cut into
// batches (at least one).
inline std::vector<Batch> PoolBatches(int batch_size) {
  return MakeBatches(batch_size, std::max(1, kRecordPool / batch_size));
}

// Hands out the pool's batches of one size round-robin.
class BatchCycle {
 public:
  explicit BatchCycle(int batch_size) : batches_(PoolBatches(batch_size)) {}
  const Batch& Next() {
    const Batch& batch = batches_[next_];
    next_ = (next_ + 1) % batches_.size();
    return batch;
  }
  const Batch& front() const { return batches_.front(); }

 private:
  std::vector<Batch> batches_;
  std::size_t next_ = 0;
};

// A whole frame with the simulated server's header around `body` (the frame takes it over).
inline std::string ServerFrame(md::MessageBody* body) {
  gw::NembrixMessage message(true);
  auto* header = new md::MessageHeader();
  header->set_apptype(101);
  header->set_messageclassification(2001);
  header->set_messageid(1);
  header->set_sendingtime(1704159000000LL);
  header->set_senderid("wyq_sim");
  message.set_message_header(header);
  message.set_message_body(body);
  message.set_message_length(message.length());
  char* bytes = nullptr;
  if (message.Encode(bytes) != 0) throw std::runtime_error("encode failed");
  std::string frame(bytes, static_cast<std::size_t>(message.message_length()));
  delete[] bytes;
  return frame;
}

// A whole PUSH_MARKET_DATA_STREAM frame carrying `batch`.
inline std::string PushFrame(const Batch& batch) {
  auto* body = new md::MessageBody();
  body->set_type(md::PUSH_MARKET_DATA_STREAM);
  md::MarketDataStream* stream = body->mutable_pushmarketdatastream();
  stream->set_iscompressed(true);
  stream->set_originallength(batch.original_length);
  stream->set_compresseddata(batch.compressed);
  return ServerFrame(body);
}

// A whole PUSH_MARKET_DATA frame carrying pool record `i` alone.
inline std::string SingleRecordFrame(int i) {
  auto* body = new md::MessageBody();
  body->set_type(md::PUSH_MARKET_DATA);
  *body->mutable_pushmarketdata() = SampleStock(i);
  return ServerFrame(body);
}

// LZ4 block decompression into `buffer`; false unless the block gives exactly the original
// length.
inline bool Lz4Decompress(const Batch& batch, std::string* buffer) {
  buffer->resize(static_cast<std::size_t>(batch.original_length));
  return LZ4_decompress_safe(batch.compressed.data(), &(*buffer)[0],
                             static_cast<int>(batch.compressed.size()),
                             batch.original_length) == batch.original_length;
}

// The pool's records as whole single-record frames, built once.
inline const std::vector<std::string>& SingleRecordFrames() {
  static const std::vector<std::string> frames = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kRecordPool; ++i) out.push_back(SingleRecordFrame(i));
    return out;
  }();
  return frames;
}

// One step of the bare single-record loop: a whole frame decoded (header, body and record
// parsed), then freed.
inline bool BareDecodeSingleFrame(const std::string& frame) {
  gw::NembrixMessage message(true);
  if (message.Decode(frame.data(), static_cast<int>(frame.size())) < 0) return false;
  benchmark::DoNotOptimize(message.const_message_body());
  return true;
}

// The bare single-record loop as a benchmark body. Items are records.
inline void RunBareSingleFrameLoop(benchmark::State& state) {
  const std::vector<std::string>& frames = SingleRecordFrames();
  std::size_t next = 0;
  for (auto _ : state) {
    if (!BareDecodeSingleFrame(frames[next])) {
      state.SkipWithError("decode failed");
      return;
    }
    next = (next + 1) % frames.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The bare loop over one batch: LZ4 decompression into a reused buffer and a parse into a
// fresh MarketDataList, freed on the same thread. Returns the records parsed.
inline int BareDecodeAndParse(const Batch& batch, std::string* buffer) {
  if (!Lz4Decompress(batch, buffer)) throw std::runtime_error("decode failed");
  md::MarketDataList list;
  if (!list.ParseFromArray(buffer->data(), batch.original_length)) {
    throw std::runtime_error("parse failed");
  }
  return list.marketdatas_size();
}

// The bare loop as a benchmark body over batches of state.range(0) records. Items are records.
// Returns the batches' first, for counters.
inline Batch RunBareLoop(benchmark::State& state) {
  BatchCycle batches(static_cast<int>(state.range(0)));
  std::string buffer;
  std::int64_t records = 0;
  for (auto _ : state) records += BareDecodeAndParse(batches.Next(), &buffer);
  state.SetItemsProcessed(records);
  return batches.front();
}

// This thread's CPU time in seconds.
inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A bare loop timed by the wall clock, and the share of that time its thread was on a CPU
// (below ~0.9: other work of the machine took the rest, and every figure of the run with it).
struct BareFigure {
  double records_per_second = 0;
  double cpu_share = 0;
};

// The bare loop run on this thread for `seconds`: whole single-record frames when `batch_size`
// is 1, else LZ4 batches of `batch_size` records. Taken beside an end-to-end figure, so that
// their ratio comes from the same conditions.
inline BareFigure BareRate(int batch_size, double seconds) {
  using Clock = std::chrono::steady_clock;
  constexpr int kStepsPerClockRead = 64;
  const std::vector<std::string>& frames = SingleRecordFrames();
  BatchCycle batches(std::max(1, batch_size));
  std::string buffer;
  std::size_t next = 0;
  std::int64_t records = 0;
  const double cpu_begin = ThreadCpuSeconds();
  const auto begin = Clock::now();
  const auto end =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto now = begin;
  while (now < end) {
    for (int i = 0; i < kStepsPerClockRead; ++i) {
      if (batch_size == 1) {
        if (!BareDecodeSingleFrame(frames[next])) throw std::runtime_error("decode failed");
        next = (next + 1) % frames.size();
        ++records;
      } else {
        records += BareDecodeAndParse(batches.Next(), &buffer);
      }
    }
    now = Clock::now();
  }
  const double wall = std::chrono::duration<double>(now - begin).count();
  return {static_cast<double>(records) / wall, (ThreadCpuSeconds() - cpu_begin) / wall};
}

}  // namespace pipeline_bench
