// A handler slower than the feed, against the simulated server on 127.0.0.1: the receive path
// holds no more than "max_queued_record_count" records (the message thread stops reading and
// TCP holds the server back), every record sent arrives, in order per security, a warning line
// names the slow consumer, and the pause never makes the link log in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "client_test_support.h"
#include "pipeline/receive_backlog.h"

namespace wyq_test {
namespace {

constexpr int kBound = 1000;
constexpr int kSecurities = 50;
constexpr int kPool = 1000;  // distinct records the server cycles through
constexpr int kRecords = 10000;

// Holds every handle thread at its first record until released (at most kHoldBound), then
// takes `delay` per record. Keeps each security's MDTime values in arrival order and the
// largest backlog the client reported while records were being handled.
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
      cv_.wait_for(lock, kHoldBound, [this] { return released_; });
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
  // Only a safety: the fixture releases the handlers before it closes the client.
  static constexpr std::chrono::seconds kHoldBound{120};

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

// A warning line naming a handle thread and its backlog.
bool NamesAHandleThread(const std::string& line) {
  return line.find("receive paused") != std::string::npos &&
         line.find("handle thread") != std::string::npos &&
         line.find("records behind") != std::string::npos;
}

class BackPressureTest : public ClientTest, public ::testing::WithParamInterface<Form> {
 protected:
  void TearDown() override {
    recorder_.Release();  // a failed assertion may have left the handlers held
    ClientTest::TearDown();
  }

  // Waits (polling, bounded) until a warning line names a handle thread.
  bool WaitHandleThreadWarning(milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto warnings = log_.texts("WARNING");
      if (std::any_of(warnings.begin(), warnings.end(), NamesAHandleThread)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // A member: it outlives the client, which the fixture's TearDown destroys.
  SlowRecorder recorder_{std::chrono::microseconds(50)};
};

TEST_P(BackPressureTest, SlowHandlerHoldsTheBoundAndLosesNothing) {
  const Form form = GetParam();
  SetProperty("max_queued_record_count", kBound);
  SetProperty("thread_pool_init_size", 2);
  // A pause longer than this without the reader's care would count as a silent server.
  SetProperty("server_heartbeat_timeout", 2);
  StartSim({});
  client_ = std::make_unique<gw::WyqGatewayClient>(false);
  client_->RegistHandle(&recorder_);
  recorder_.set_client(client_.get());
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
  // The warning names the consumer furthest behind when it is written: on a busy machine a
  // receive thread kept off its core for a second can be that one. The next line, 10 s later,
  // finds the handle threads held and names one of them with its backlog.
  EXPECT_TRUE(WaitHandleThreadWarning(seconds(15)))
      << ::testing::PrintToString(log_.texts("WARNING"));
  recorder_.Release();
  ASSERT_TRUE(recorder_.WaitCount(kRecords, seconds(60))) << recorder_.count();

  // Records queued for the dispatch and handle threads: the bound and the batch or frame read
  // just before it was reached. Frames waiting compressed: the bound in bytes and one frame.
  EXPECT_LE(recorder_.max_queued(), static_cast<std::size_t>(kBound + 2 * form.records_per_frame));
  EXPECT_LE(recorder_.max_frame_bytes(), kBound * gw::kFrameBytesPerQueuedRecord + 64 * 1024);
  // Nothing lost, nothing repeated, each security in the server's order.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(kRecords, recorder_.count());
  const auto times = recorder_.times();
  ASSERT_EQ(static_cast<std::size_t>(kSecurities), times.size());
  for (int s = 0; s < kSecurities; ++s) {
    SCOPED_TRACE(SecurityName(s));
    std::vector<int> expected;
    for (int n = 0; n < kRecords / kSecurities; ++n)
      expected.push_back((s + n * kSecurities) % kPool);
    EXPECT_EQ(times.at(SecurityName(s)), expected);
  }
  // The pauses never made the link log in again.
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

namespace wyq_test {
namespace {

// The first `count` records of the pool above, as the simulator's record list.
std::string FirstPoolRecords(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (!out.empty()) out += ",";
    out += R"({"marketDataType":"MD_TICK","mdStock":{"MDTime":)" + std::to_string(i) + "}}";
  }
  return out;
}

// Counts records; while held, every handle thread waits at its next record until released.
// Keeps the largest backlog the client reported from inside a callback, whether the MDTime
// values came in the order of the server's pool, and the largest resident size seen.
class HeldCounter : public gw::MessageHandle {
 public:
  // Records are checked against a pool of `pool` MDTime values (0: not checked).
  void set_pool(int pool) { pool_ = pool; }
  void set_client(gw::WyqGatewayClient* client) { client_ = client; }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }

  void OnMarketData(const md::MarketData& data) override {
    const std::size_t queued = client_->queued_record_count();
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kWait, [this] { return !held_; });
    max_queued_ = std::max(max_queued_, queued);
    if (pool_ > 0 && data.mdstock().mdtime() != count_ % pool_) in_order_ = false;
    if (count_ % 4096 == 0) max_rss_ = std::max(max_rss_, ResidentBytes());
    ++count_;
    cv_.notify_all();
  }

  bool WaitCount(long count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  long count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::size_t max_queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_queued_;
  }
  bool in_order() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_order_;
  }
  std::size_t max_rss() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_rss_;
  }

  // The process's resident size now, in bytes.
  static std::size_t ResidentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return 0;
    unsigned long pages = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &pages, &resident);
    std::fclose(file);
    return read == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
  }

 private:
  int pool_ = 0;  // set before the client logs in
  gw::WyqGatewayClient* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  long count_ = 0;
  std::size_t max_queued_ = 0;
  bool in_order_ = true;
  std::size_t max_rss_ = 0;
};

class ResumeTest : public ClientTest {
 protected:
  // One handle thread, the bound `bound`, a client logged in with counter_.
  void LogIn(int bound) {
    SetProperty("max_queued_record_count", bound);
    SetProperty("thread_pool_init_size", 1);
    StartSim({});
    client_ = std::make_unique<gw::WyqGatewayClient>(false);
    client_->RegistHandle(&counter_);
    counter_.set_client(client_.get());
    ASSERT_EQ(0, LoginDirect());
    ASSERT_TRUE(WaitLoggedIn(1));
  }
  // Compressed batches of `per_frame` records cycling through `records`, written as fast as
  // the client reads them.
  void Blast(int frames, int per_frame, const std::string& records) {
    Control(R"({"cmd":"blast","frames":)" + std::to_string(frames) +
            R"(,"seconds":60,"records_per_frame":)" + std::to_string(per_frame) +
            R"(,"distinct_frames":1,"form":"stream","compressed":true,"wait":false,"records":[)" +
            records + "]}");
  }
  // Waits until the client holds at least `count` records.
  bool WaitQueued(std::size_t count, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (client_->queued_record_count() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

  // A member: it outlives the client, which the fixture's TearDown destroys.
  HeldCounter counter_;
};

// How long the flow tests below give the handler. A wait for a one-second tick per pause would
// fit a few pauses into it at most, far from what they ask; work that is only slow (a sanitizer
// build on two busy cores) fits many times over.
constexpr milliseconds kFlowWindow = seconds(6);

// A handled record stops counting when its handler returns, and the paused reader is woken
// then: once released, the handle thread gets record after record through many pauses of the
// reader. Each batch reaches the bound by itself, in records and in bytes, so the decompression
// thread is idle during each pause: had the count waited for its idle tick (a second), each
// pause would cost up to that second and the window would see a few batches at most.
TEST_F(ResumeTest, ReleasedHandlerReadsOnThroughManyPausesWithoutWaitingForATick) {
  constexpr int kBound = 100;
  constexpr int kBatch = 1000;
  counter_.Hold();
  LogIn(kBound);
  Blast(100000, kBatch, PoolRecords());
  ASSERT_TRUE(WaitQueued(kBound, seconds(10))) << client_->queued_record_count();
  counter_.Release();
  EXPECT_TRUE(counter_.WaitCount(15 * kBatch, kFlowWindow)) << counter_.count();
}

// The smallest bound still lets records flow: each batch is handled, the reader woken, the
// next batch read (not one batch per second).
TEST_F(ResumeTest, BoundOfOneDeliversHundredsOfRecordsASecond) {
  LogIn(1);
  Blast(100000, 7, FirstPoolRecords(7));
  ASSERT_TRUE(counter_.WaitCount(1, seconds(10)));
  EXPECT_TRUE(counter_.WaitCount(300, kFlowWindow)) << counter_.count();
}

// Sanitizer builds run fewer records (each costs far more there) and do not judge the
// resident size, which their allocators keep for themselves (ASan's quarantine, TSan's
// shadow memory).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeResidentSize = false;
constexpr int kOutsizedRecords = 200000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kJudgeResidentSize = false;
constexpr int kOutsizedRecords = 200000;
#else
constexpr bool kJudgeResidentSize = true;
constexpr int kOutsizedRecords = 2000000;
#endif
#else
constexpr bool kJudgeResidentSize = true;
constexpr int kOutsizedRecords = 2000000;
#endif

// One compressed batch far beyond the bound is issued in portions that wait for room: the
// records held never pass the bound by more than a portion (a quarter of the bound), the
// memory stays near its level before, and every record arrives, in order.
TEST_F(ResumeTest, OutsizedBatchKeepsTheBoundAndMemoryAndDeliversEverythingInOrder) {
  constexpr int kBound = 1000;
  constexpr int kPool = 1000;
  counter_.set_pool(kPool);
  LogIn(kBound);
  const std::size_t before = HeldCounter::ResidentBytes();
  Blast(1, kOutsizedRecords, FirstPoolRecords(kPool));
  ASSERT_TRUE(counter_.WaitCount(kOutsizedRecords, seconds(120))) << counter_.count();
  EXPECT_TRUE(counter_.in_order());
  EXPECT_LE(counter_.max_queued(), static_cast<std::size_t>(kBound + kBound / 4 + 1));
  if (kJudgeResidentSize) {
    // The decompressed list itself (about 10 bytes a record) lives until its last record.
    const std::size_t list_bytes = static_cast<std::size_t>(kOutsizedRecords) * 12;
    const std::size_t slack = list_bytes + (48u << 20);
    EXPECT_LE(counter_.max_rss(), before + slack) << "before " << before;
    EXPECT_LE(HeldCounter::ResidentBytes(), before + slack) << "before " << before;
  }
}

}  // namespace
}  // namespace wyq_test
