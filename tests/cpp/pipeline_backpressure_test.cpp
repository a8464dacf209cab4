// A handler slower than the feed, against the simulated server on 127.0.0.1: the receive path
// holds no more than "max_queued_record_count" records (the message thread stops reading and
// TCP holds the server back), every record sent arrives, in order per security, a warning line
// names the slow consumer, and the pause never makes the link log in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_test_support.h"
#include "pipeline/receive_backlog.h"

namespace wyq_test {
namespace {

constexpr int kBound = 1000;
constexpr int kSecurities = 50;
constexpr int kPool = 1000;  // distinct records the server cycles through
constexpr int kRecords = 10000;

// Holds every handle thread at its first record until released, then takes `delay` per
// record. Keeps each security's MDTime values in arrival order and the largest backlog the
// client reported while records were being handled.
class SlowRecorder : public gw::MessageHandle {
 public:
  explicit SlowRecorder(std::chrono::microseconds delay) : delay_(delay) {}

  void set_client(gw::WyqGatewayClient* client) { client_ = client; }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  void OnMarketData(const md::MarketData& data) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, kWait, [this] { return released_; });
    }
    std::this_thread::sleep_for(delay_);
    Raise(max_queued_, client_->queued_record_count());
    Raise(max_frame_bytes_, client_->queued_frame_bytes());
    std::lock_guard<std::mutex> lock(mutex_);
    times_[data.mdstock().tazqsecurityid()].push_back(data.mdstock().mdtime());
    ++count_;
    cv_.notify_all();
  }

  bool WaitCount(int count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  std::map<std::string, std::vector<int>> times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  int count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::size_t max_queued() const { return max_queued_.load(); }
  std::size_t max_frame_bytes() const { return max_frame_bytes_.load(); }

 private:
  const std::chrono::microseconds delay_;
  gw::WyqGatewayClient* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, std::vector<int>> times_;
  int count_ = 0;
  std::atomic<std::size_t> max_queued_{0};
  std::atomic<std::size_t> max_frame_bytes_{0};

  static void Raise(std::atomic<std::size_t>& high, std::size_t value) {
    std::size_t seen = high.load();
    while (value > seen && !high.compare_exchange_weak(seen, value)) {
    }
  }
};

std::string SecurityName(int i) {
  return "S" + std::to_string(i % kSecurities);
}

// The server's record pool: record i belongs to security i % kSecurities and carries i.
std::string PoolRecords() {
  std::string out;
  for (int i = 0; i < kPool; ++i) {
    if (!out.empty()) out += ",";
    out += R"({"marketDataType":"MD_TICK","mdStock":{"TAZQSecurityID":")" + SecurityName(i) +
           R"(","MDTime":)" + std::to_string(i) + "}}";
  }
  return out;
}

struct Form {
  const char* name;
  int records_per_frame;  // 1: single-record frames
};

class BackPressureTest : public ClientTest, public ::testing::WithParamInterface<Form> {};

TEST_P(BackPressureTest, SlowHandlerHoldsTheBoundAndLosesNothing) {
  const Form form = GetParam();
  SetProperty("max_queued_record_count", kBound);
  SetProperty("thread_pool_init_size", 2);
  // A pause longer than this without the reader's care would count as a silent server.
  SetProperty("server_heartbeat_timeout", 2);
  StartSim({});
  SlowRecorder recorder(std::chrono::microseconds(50));
  client_ = std::make_unique<gw::WyqGatewayClient>(false);
  client_->RegistHandle(&recorder);
  recorder.set_client(client_.get());
  ASSERT_EQ(0, LoginDirect());
  ASSERT_TRUE(WaitLoggedIn(1));

  const bool single = form.records_per_frame == 1;
  Control(R"({"cmd":"blast","frames":)" + std::to_string(kRecords / form.records_per_frame) +
          R"(,"seconds":60,"records_per_frame":)" + std::to_string(form.records_per_frame) +
          R"(,"distinct_frames":)" + std::to_string(kPool / form.records_per_frame) +
          R"(,"form":")" + (single ? "single" : "stream") +
          R"(","compressed":true,"wait":false,"records":[)" + PoolRecords() + "]}");
  // The handle threads hold still for 4 s: the reader stays paused meanwhile.
  ASSERT_TRUE(WaitLog("receive paused", seconds(10)));
  std::this_thread::sleep_for(seconds(4));
  recorder.Release();
  ASSERT_TRUE(recorder.WaitCount(kRecords, seconds(60))) << recorder.count();

  // Records queued for the dispatch and handle threads: the bound and the batch or frame read
  // just before it was reached. Frames waiting compressed: the bound in bytes and one frame.
  EXPECT_LE(recorder.max_queued(), static_cast<std::size_t>(kBound + 2 * form.records_per_frame));
  EXPECT_LE(recorder.max_frame_bytes(), kBound * gw::kFrameBytesPerQueuedRecord + 64 * 1024);
  // Nothing lost, nothing repeated, each security in the server's order.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(kRecords, recorder.count());
  const auto times = recorder.times();
  ASSERT_EQ(static_cast<std::size_t>(kSecurities), times.size());
  for (int s = 0; s < kSecurities; ++s) {
    SCOPED_TRACE(SecurityName(s));
    std::vector<int> expected;
    for (int n = 0; n < kRecords / kSecurities; ++n)
      expected.push_back((s + n * kSecurities) % kPool);
    EXPECT_EQ(times.at(SecurityName(s)), expected);
  }
  // The warning names a handle thread and its backlog; the link never logged in again.
  const auto warnings = log_.texts("WARNING");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
    return line.find("receive paused") != std::string::npos &&
           line.find("handle thread") != std::string::npos &&
           line.find("records behind") != std::string::npos;
  }));
  const std::string logins = Control(R"({"cmd":"events","event":"logged_in"})");
  EXPECT_EQ(1u, JsonElements(JsonMember(logins, "events")).size()) << logins;
  EXPECT_FALSE(LogContains("server heartbeat timeout"));
}

INSTANTIATE_TEST_SUITE_P(Forms, BackPressureTest,
                         ::testing::Values(Form{"batches", 100}, Form{"single_frames", 1}),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace wyq_test
