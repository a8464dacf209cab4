// Helpers of the receive-pipeline tests: LZ4 blocks, records, batches and messages as the
// servers send them, and a handler that records which thread saw which record in which order.
// Builders run on the test thread; the recorder is called from the handle threads.
#ifndef WYQ_GATEWAY_TESTS_PIPELINE_TEST_SUPPORT_H
#define WYQ_GATEWAY_TESTS_PIPELINE_TEST_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MDPlayback.pb.h"
#include "MDQuery.pb.h"
#include "MarketData.pb.h"
#include "MessageBody.pb.h"
#include "MessageHeader.pb.h"
#include "message_handle.h"
#include "support/lz4_block.h"
#include "wire/nembrix_message.h"

namespace pipeline_test {

namespace gw = ::com::tazq::wyq::gateway;
namespace md = ::com::tazq::wyq::nembrix::model;

using ::wyq_test::Lz4Compress;

// A stock snapshot of kind MD_TICK: `id`, the sequence number in MDTime, the channel number.
inline md::MarketData Stock(const std::string& id, int seq = 0, std::int64_t channel = 0) {
  md::MarketData data;
  data.set_marketdatatype(md::MD_TICK);
  data.set_messagechannelnumber(channel);
  md::MDStock* stock = data.mutable_mdstock();
  stock->set_tazqsecurityid(id);
  stock->set_mddate(20240102);
  stock->set_mdtime(seq);
  stock->set_lastpx(1000 + seq);
  for (int level = 0; level < 10; ++level) {
    stock->add_buypricequeue(1000 - level);
    stock->add_sellpricequeue(1001 + level);
  }
  return data;
}

inline std::string ListBytes(const std::vector<md::MarketData>& records) {
  md::MarketDataList list;
  for (const md::MarketData& record : records) *list.add_marketdatas() = record;
  return list.SerializeAsString();
}

// A compressed stream holding `list_bytes` as one LZ4 block.
inline md::MarketDataStream CompressedStream(const std::string& list_bytes) {
  md::MarketDataStream stream;
  stream.set_iscompressed(true);
  stream.set_originallength(static_cast<int>(list_bytes.size()));
  stream.set_compresseddata(Lz4Compress(list_bytes));
  return stream;
}

inline md::MessageHeader Header(int classification = 2001) {
  md::MessageHeader header;
  header.set_apptype(101);
  header.set_messageclassification(classification);
  header.set_messageid(42);
  header.set_sendingtime(1700000000000);
  header.set_senderid("wyq_sim");
  header.set_traceid("trace-7");
  return header;
}

// A received message: header, body (none when `body` is null), total length set.
inline std::unique_ptr<gw::NembrixMessage> Message(const md::MessageBody* body,
                                                   int classification = 2001) {
  auto message = std::make_unique<gw::NembrixMessage>(true);
  message->set_message_header(new md::MessageHeader(Header(classification)));
  if (body != nullptr) message->set_message_body(new md::MessageBody(*body));
  message->set_message_length(message->length());
  return message;
}

inline std::unique_ptr<gw::NembrixMessage> PushBatch(const md::MarketDataStream& stream,
                                                     std::int64_t interaction_id = 77) {
  md::MessageBody body;
  body.set_type(md::PUSH_MARKET_DATA_STREAM);
  body.set_interactionid(interaction_id);
  *body.mutable_pushmarketdatastream() = stream;
  return Message(&body);
}

inline std::unique_ptr<gw::NembrixMessage> PushRecord(const md::MarketData& record) {
  md::MessageBody body;
  body.set_type(md::PUSH_MARKET_DATA);
  *body.mutable_pushmarketdata() = record;
  return Message(&body);
}

// One record as a handler saw it.
struct Seen {
  std::string id;
  int seq = 0;
  std::int64_t channel = 0;
  int kind = 0;
  std::thread::id thread;
  bool compressed = false;  // playback payloads: the stream as delivered
  int records = 0;          // playback payloads: records in the delivered list
};

// Records every OnMarketData (and, as records, the task of playback payloads and statuses).
class OrderRecorder : public gw::MessageHandle {
 public:
  void OnMarketData(const md::MarketData& data) override {
    Seen seen{data.mdstock().tazqsecurityid(), data.mdstock().mdtime(), data.messagechannelnumber(),
              data.marketdatatype(), std::this_thread::get_id()};
    Add(std::move(seen));
  }
  void OnPlaybackPayload(const md::PlaybackPayload& payload) override {
    const md::MarketDataStream& stream = payload.marketdatastream();
    Add({"payload:" + payload.taskid(), stream.serial(), 0, 0, std::this_thread::get_id(),
         stream.iscompressed(), stream.marketdatalist().marketdatas_size()});
  }
  void OnPlaybackStatus(const md::PlaybackStatus& status) override {
    Add({"status:" + status.taskid(), 0, 0, 0, std::this_thread::get_id()});
  }

  bool WaitCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void Add(Seen seen) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(seen));
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// For each key of `seen` (security id or task): the threads it ran on and whether its
// sequence numbers arrived in increasing order.
struct PerKey {
  std::map<std::string, std::vector<std::thread::id>> threads;
  std::map<std::string, bool> ordered;
};

inline PerKey Group(const std::vector<Seen>& seen) {
  PerKey out;
  std::map<std::string, int> last;
  for (const Seen& s : seen) {
    auto& threads = out.threads[s.id];
    if (threads.empty() || threads.back() != s.thread) threads.push_back(s.thread);
    auto it = last.find(s.id);
    if (out.ordered.find(s.id) == out.ordered.end()) out.ordered[s.id] = true;
    if (it != last.end() && s.seq <= it->second) out.ordered[s.id] = false;
    last[s.id] = s.seq;
  }
  return out;
}

}  // namespace pipeline_test

#endif  // WYQ_GATEWAY_TESTS_PIPELINE_TEST_SUPPORT_H
