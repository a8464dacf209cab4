// The pipeline's threads without a network: routing to the handle threads (per-id order,
// channel modulo, the shared thread of kinds without a security id, playback tasks), the thread
// count clamp, restart with fresh queues and the current handler, handler exceptions, parked
// records and their clearing while a thread is busy, Close from a callback, and the
// decompression and dispatch threads (order, restart, unclaimed replies).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/base_utilities.h"
#include "base_define.h"
#include "base_test_support.h"
#include "log_define.h"
#include "pipeline/decompress_pool.h"
#include "pipeline/dispatch_pool.h"
#include "pipeline/work_thread_pool.h"
#include "pipeline_test_support.h"

namespace {

using namespace pipeline_test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Waits until `done` holds, polling every few milliseconds, for at most `timeout`.
template <typename Predicate>
bool WaitUntil(Predicate done, milliseconds timeout = seconds(10)) {
  // Checks `done` before the deadline on each pass, so a predicate that already holds returns true
  // even with a zero timeout. Otherwise it sleeps 2 ms between checks and returns false once the
  // deadline has passed with `done` still false.
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// A one-shot gate a callback can wait on, with a bounded wait.
class Gate {
 public:
  // The flag is set under the lock before notifying, so a waiter that checks it under the same
  // lock cannot miss the opening.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true once the gate is open, even when Open came before the call, and false after
  // `timeout`. The flag never resets, so every later Wait returns at once. The bound lets a
  // blocked callback return by itself if a test fails before opening the gate.
  bool Wait(milliseconds timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class PipelinePoolsTest : public wyq_test::LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    // Every test starts with thread_sleep_time set to 0.
    ASSERT_EQ(0, gw::set_int_property_value("thread_sleep_time", 0));
  }
};

// Builds a body of `type` whose matching playback submessage carries `task`:
// TaskBody(md::PLAYBACK_STATUS, "t3") sets playbackstatus.taskid to t3. Any other type gets only
// its type, with no submessage.
md::MessageBody TaskBody(md::EMessageType type, const std::string& task) {
  md::MessageBody body;
  body.set_type(type);
  switch (type) {
    case md::PLAYBACK_RESPONSE:
      body.mutable_playbackresponse()->set_taskid(task);
      break;
    case md::PLAYBACK_CONTROL_RESPONSE:
      body.mutable_playbackcontrolresponse()->set_taskid(task);
      break;
    case md::PLAYBACK_STATUS:
      body.mutable_playbackstatus()->set_taskid(task);
      break;
    case md::PLAYBACK_PAYLOAD:
      body.mutable_playbackpayload()->set_taskid(task);
      break;
    default:
      break;
  }
  return body;
}

TEST_F(PipelinePoolsTest, RoutingPicksTheThreadOfTheChannelIdOrTask) {
  constexpr std::size_t kThreads = 5;
  // The thread that routing must pick for a key: its hash modulo the 5 threads.
  auto hashed = [&](const std::string& text) {
    return static_cast<int>(gw::get_hash_code(text) % kThreads);
  };
  // A record with marketDataType 999 stands for a kind with no security id; it must route as the
  // empty id does.
  md::MarketData unnamed_kind = Stock("600000.SH");
  unnamed_kind.set_marketdatatype(static_cast<md::EMarketDataType>(999));
  // The type is PLAYBACK_RESPONSE but only the control reply is set; it still routes by the
  // control reply's task.
  md::MessageBody control_in_playback_type;
  control_in_playback_type.set_type(md::PLAYBACK_RESPONSE);
  control_in_playback_type.mutable_playbackcontrolresponse()->set_taskid("ctl");
  md::MessageBody bare;

  struct Case {
    const char* name;
    std::unique_ptr<gw::NembrixMessage> message;
    int want;
  };
  std::vector<Case> cases;
  // Channels route by channel modulo the thread count, whatever the ids: 7 % 5 and 12 % 5 are both
  // 2.
  cases.push_back({"channel 7", PushRecord(Stock("600000.SH", 0, 7)), 2});
  cases.push_back({"channel 12", PushRecord(Stock("000001.SZ", 0, 12)), 2});
  cases.push_back({"no channel: by id", PushRecord(Stock("600000.SH")), hashed("600000.SH")});
  // A negative channel counts as none, so the id decides.
  cases.push_back(
      {"negative channel: by id", PushRecord(Stock("000001.SZ", 0, -4)), hashed("000001.SZ")});
  cases.push_back({"kind without id: empty id", PushRecord(unnamed_kind), hashed("")});
  auto typed = [&](md::EMessageType type, const std::string& task) {
    md::MessageBody body = TaskBody(type, task);
    return Message(&body);
  };
  cases.push_back({"playback response", typed(md::PLAYBACK_RESPONSE, "t1"), hashed("t1")});
  cases.push_back(
      {"control reply in a playback response", Message(&control_in_playback_type), hashed("ctl")});
  // The playback response is present but its task id is empty, which gives thread 0, not the hash
  // of "".
  cases.push_back({"playback response without reply", typed(md::PLAYBACK_RESPONSE, ""), 0});
  cases.push_back({"control response", typed(md::PLAYBACK_CONTROL_RESPONSE, "t2"), hashed("t2")});
  cases.push_back({"playback status", typed(md::PLAYBACK_STATUS, "t3"), hashed("t3")});
  cases.push_back({"playback payload", typed(md::PLAYBACK_PAYLOAD, "t3"), hashed("t3")});
  // `bare` is reused; each of these types lacks the submessage it needs and is refused with -1.
  bare.set_type(md::PLAYBACK_STATUS);
  cases.push_back({"status without status", Message(&bare), -1});
  bare.set_type(md::PLAYBACK_PAYLOAD);
  cases.push_back({"payload without payload", Message(&bare), -1});
  bare.set_type(md::PUSH_MARKET_DATA);
  cases.push_back({"push without record", Message(&bare), -1});
  bare.set_type(md::GENERAL_ERROR_MESSAGE);
  cases.push_back({"general error without error", Message(&bare), -1});
  // With an error code set, the general error exists and goes to thread 0.
  bare.mutable_generalerrormessage()->set_errorcode(1);
  cases.push_back({"general error", Message(&bare), 0});
  // Clear drops the general error set above, so the next bodies carry only their type.
  bare.Clear();
  bare.set_type(md::MD_QUERY_RESPONSE);
  // Query replies, and any other type without a key, use thread 0.
  cases.push_back({"query reply", Message(&bare), 0});
  bare.set_type(md::HEARTBEAT_REQUEST);
  cases.push_back({"any other type", Message(&bare), 0});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    EXPECT_EQ(c.want, gw::RouteToHandleThread(*c.message, kThreads));
    // None of these routings logs anything.
    EXPECT_TRUE(log_.lines().empty());
  }

  md::MessageBody stream;
  stream.set_type(md::PUSH_MARKET_DATA_STREAM);
  // A pushed stream is not meant for a handle thread and is refused with its line; a message
  // without a body is refused too.
  EXPECT_EQ(-1, gw::RouteToHandleThread(*Message(&stream), kThreads));
  EXPECT_TRUE(log_.contains("illegal push market data stream"));
  EXPECT_EQ(-1, gw::RouteToHandleThread(*Message(nullptr), kThreads));
  EXPECT_TRUE(log_.contains("========= message body is NULL!"));
}

TEST_F(PipelinePoolsTest, RecordsOfOneIdOrChannelStayInOrderOnOneThread) {
  OrderRecorder recorder;
  gw::WorkThreadPool pool;
  // Five threads; Start returns 0 and count reports all five at once.
  ASSERT_EQ(0, pool.Start(&recorder, 5));
  ASSERT_EQ(5u, pool.count());

  constexpr int kIds = 40;
  constexpr int kPerId = 100;
  std::size_t published = 0;
  for (int seq = 1; seq <= kPerId; ++seq) {
    for (int id = 0; id < kIds; ++id) {
      // 40 ids, each with seq 1 to 100 in publish order.
      pool.PublishMessage(PushRecord(Stock("ID" + std::to_string(id), seq)).release());
      ++published;
    }
    // Channel records: the key is the channel, whatever their ids.
    for (int channel = 1; channel <= 10; ++channel) {
      md::MarketData record = Stock("CH" + std::to_string(channel), seq, channel);
      record.mutable_mdstock()->set_tazqsecurityid("CH" + std::to_string(channel));
      pool.PublishMessage(PushRecord(record).release());
      ++published;
    }
    // Kinds without a security id: all on the one thread of the empty id.
    md::MarketData unnamed = Stock("NOID", seq);
    // Cycles the type through 997, 996 and 998 for seq 1, 2 and 3. These are three kinds without
    // an id, all on the empty id's thread, all with id NOID, so their seqs must still stay in
    // order.
    unnamed.set_marketdatatype(static_cast<md::EMarketDataType>(998 - seq % 3));
    pool.PublishMessage(PushRecord(unnamed).release());
    ++published;
    // Playback payloads of four tasks.
    for (int task = 0; task < 4; ++task) {
      md::MessageBody body = TaskBody(md::PLAYBACK_PAYLOAD, "task" + std::to_string(task));
      // The recorder takes the serial as the payload's seq, which gives each task's payloads their
      // order.
      body.mutable_playbackpayload()->mutable_marketdatastream()->set_serial(seq);
      pool.PublishMessage(Message(&body).release());
      ++published;
    }
  }
  // 100 rounds of 40 + 10 + 1 + 4 = 5500 messages.
  ASSERT_TRUE(recorder.WaitCount(published));
  const PerKey grouped = Group(recorder.seen());
  // 55 keys: 40 ids, 10 channel ids, NOID, and 4 tasks.
  ASSERT_EQ(static_cast<std::size_t>(kIds + 10 + 1 + 4), grouped.threads.size());
  std::map<int, std::thread::id> channel_thread;
  for (const auto& [key, threads] : grouped.threads) {
    SCOPED_TRACE(key);
    EXPECT_EQ(1u, threads.size());
    EXPECT_TRUE(grouped.ordered.at(key));
    // rfind at 0 is a prefix test; keys CH1 to CH10 map their channel number to the one thread
    // they used.
    if (key.rfind("CH", 0) == 0) channel_thread[std::stoi(key.substr(2))] = threads.front();
  }
  // Channel numbers route by modulo 5: c and c + 5 share a thread, 1..5 use five threads.
  std::set<std::thread::id> distinct;
  for (int c = 1; c <= 5; ++c) {
    EXPECT_EQ(channel_thread[c], channel_thread[c + 5]) << c;
    distinct.insert(channel_thread[c]);
  }
  EXPECT_EQ(5u, distinct.size());
  // Close joins the threads, and count drops to 0.
  pool.Close();
  EXPECT_EQ(0u, pool.count());
}

TEST_F(PipelinePoolsTest, ThreadCountIsClampedBeforeAnyRouting) {
  // A max of 8 and an init size of 3 bound the counts below.
  ASSERT_EQ(0, gw::set_int_property_value("thread_pool_max_size", 8));
  ASSERT_EQ(0, gw::set_int_property_value("thread_pool_init_size", 3));
  {
    gw::WorkThreadPool pool;
    // Requests of 0, a negative count, or a count above the max fall back to the init size 3; 8,
    // equal to the max, is kept. Setting the count starts no thread.
    for (short n : {0, -3, 9}) {
      pool.set_init_count(n);
      EXPECT_EQ(3, pool.init_count()) << n;
    }
    pool.set_init_count(8);
    EXPECT_EQ(8, pool.init_count());
    EXPECT_EQ(0u, pool.count());
  }
  struct Case {
    const char* name;
    int init_size;
    short requested;
    std::size_t want;
    bool logged;
  };
  // A requested count outside 1..max takes the init size, which is itself clamped into 1..8, and
  // the settled count is logged. For example, init 300 with request 0 gives 8.
  const std::vector<Case> cases = {
      {"valid count", 3, 2, 2, false},
      {"count 0 takes the init size", 3, 0, 3, true},
      {"count above the max takes the init size", 3, 20, 3, true},
      {"init size 0 is clamped to 1", 0, 0, 1, true},
      {"negative init size is clamped to 1", -7, -1, 1, true},
      {"init size above the max is clamped to it", 300, 0, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, gw::set_int_property_value("thread_pool_init_size", c.init_size));
    log_.clear();
    OrderRecorder recorder;
    gw::WorkThreadPool pool;
    ASSERT_EQ(0, pool.Start(&recorder, c.requested));
    EXPECT_EQ(c.want, pool.count());
    EXPECT_EQ(c.logged,
              log_.contains("invalid work thread count, set to [" + std::to_string(c.want) + "]"));
    // Every thread routed to exists: records of many ids all arrive.
    for (int i = 0; i < 50; ++i)
      pool.PublishMessage(PushRecord(Stock(std::to_string(i))).release());
    EXPECT_TRUE(recorder.WaitCount(50));
  }
}

TEST_F(PipelinePoolsTest, ClosedPoolFreesWhatComesAndRestartsWithFreshQueuesAndHandler) {
  // `first` is never given to the pool, so it must stay empty.
  OrderRecorder first;
  OrderRecorder second;
  // Holds the single thread inside its first callback.
  Gate release;
  // The first handler blocks on its first record, so records stay queued at Close.
  class Blocking : public OrderRecorder {
   public:
    explicit Blocking(Gate* gate) : gate_(gate) {}
    void OnMarketData(const md::MarketData& data) override {
      OrderRecorder::OnMarketData(data);
      gate_->Wait();
    }

   private:
    Gate* gate_;
  } blocking(&release);

  gw::WorkThreadPool pool;
  ASSERT_EQ(0, pool.Start(&blocking, 1));
  // 20 records of one id on one thread: the first enters the callback and 19 wait in the queue.
  for (int i = 1; i <= 20; ++i) pool.PublishMessage(PushRecord(Stock("A", i)).release());
  ASSERT_TRUE(blocking.WaitCount(1));
  // Close runs on another thread because it waits for the thread still held in its callback.
  auto closing = std::async(std::launch::async, [&] { pool.Close(); });
  // The count drops to 0 before Close returns, while the callback still blocks.
  EXPECT_TRUE(WaitUntil([&] { return pool.count() == 0; }));
  // Letting the callback return lets Close finish.
  release.Open();
  ASSERT_EQ(std::future_status::ready, closing.wait_for(seconds(5)));
  EXPECT_FALSE(pool.is_start());
  EXPECT_EQ(1u, blocking.seen().size());  // the other 19 were freed with the old queue

  // Stopped: published messages are freed, nothing queues up.
  for (int i = 0; i < 100; ++i) pool.PublishMessage(PushRecord(Stock("B", i)).release());
  EXPECT_TRUE(pool.AllQueueEmpty());

  // A restart takes the new handler and thread count. The old queue is gone, so only the 10 C
  // records reach `second`.
  ASSERT_EQ(0, pool.Start(&second, 2));
  EXPECT_EQ(2u, pool.count());
  for (int i = 1; i <= 10; ++i) pool.PublishMessage(PushRecord(Stock("C", i)).release());
  ASSERT_TRUE(second.WaitCount(10));
  EXPECT_EQ(1u, blocking.seen().size());
  EXPECT_TRUE(first.seen().empty());
  pool.Close();
  pool.Close();  // again: nothing to do
}

TEST_F(PipelinePoolsTest, HandlerExceptionIsLoggedAndTheThreadGoesOn) {
  class Throwing : public OrderRecorder {
   public:
    void OnMarketData(const md::MarketData& data) override {
      // seq 2 throws a std::exception and seq 3 throws a value that is not one; neither is
      // recorded.
      if (data.mdstock().mdtime() == 2) throw std::runtime_error("boom");
      if (data.mdstock().mdtime() == 3) throw 42;
      OrderRecorder::OnMarketData(data);
    }
  } handler;
  gw::WorkThreadPool pool;
  ASSERT_EQ(0, pool.Start(&handler, 1));
  for (int i = 1; i <= 4; ++i) pool.PublishMessage(PushRecord(Stock("X", i)).release());
  // Only seqs 1 and 4 are recorded, so the thread went on after both throws.
  ASSERT_TRUE(handler.WaitCount(2));
  const auto seen = handler.seen();
  EXPECT_EQ(1, seen[0].seq);
  EXPECT_EQ(4, seen[1].seq);
  // An exception's what() text is logged; a thrown int gives the same line without text. The type
  // number is as the log shows it.
  EXPECT_TRUE(log_.contains("handler callback threw on message type[17]: boom; message dropped"));
  EXPECT_TRUE(log_.contains("handler callback threw on message type[17]; message dropped"));
}

TEST_F(PipelinePoolsTest, ParkedRecordsAreClearedWhileAnotherThreadIsInACallback) {
  // Handled records are parked rather than freed.
  ASSERT_EQ(0, gw::set_int_property_value("forbid_destruct", 1));
  // Two ids on different threads of a pool of two.
  std::string busy_id = "busy";
  std::string free_id;
  // Takes the first id<i> whose hash modulo 2 differs from busy's, so with hash routing the two
  // ids land on different threads of the pool of two.
  for (int i = 0; free_id.empty(); ++i) {
    const std::string id = "id" + std::to_string(i);
    if (gw::get_hash_code(id) % 2 != gw::get_hash_code(busy_id) % 2) free_id = id;
  }
  Gate release;
  class Handler : public OrderRecorder {
   public:
    Handler(Gate* gate, std::string busy) : gate_(gate), busy_(std::move(busy)) {}
    void OnMarketData(const md::MarketData& data) override {
      // Keeps the address of the first free record handled, so it can be read after its callback
      // returned.
      if (first_.load() == nullptr && data.mdstock().tazqsecurityid() != busy_) first_ = &data;
      OrderRecorder::OnMarketData(data);
      // The busy record holds its thread inside the callback until the gate opens.
      if (data.mdstock().tazqsecurityid() == busy_) gate_->Wait();
    }
    std::atomic<const md::MarketData*> first_{nullptr};  // a parked record, read again later

   private:
    Gate* gate_;
    std::string busy_;
  } handler(&release, busy_id);

  gw::WorkThreadPool pool;
  ASSERT_EQ(0, pool.Start(&handler, 2));
  // 15 free records, then one busy record that blocks its thread.
  for (int i = 1; i <= 15; ++i) pool.PublishMessage(PushRecord(Stock(free_id, i)).release());
  pool.PublishMessage(PushRecord(Stock(busy_id, 1)).release());
  // 16 means every record's callback began, the busy one included.
  ASSERT_TRUE(handler.WaitCount(16));
  ASSERT_TRUE(WaitUntil([&] { return !pool.AllExpireQueueEmpty(); }));  // 15 parked
  // Reading through the kept pointer shows that the parked record is still alive.
  EXPECT_EQ(1, handler.first_.load()->mdstock().mdtime());              // parked: still valid

  // Clears while the busy thread is still inside its callback; first_ is not read after this
  // point.
  pool.ClearExpireMessage();
  // The free thread drains its own queue though the busy thread is inside its callback...
  pool.PublishMessage(PushRecord(Stock(free_id, 16)).release());
  EXPECT_TRUE(WaitUntil([&] { return pool.AllExpireQueueEmpty(); }));
  // ...and keeps handling records meanwhile.
  EXPECT_TRUE(handler.WaitCount(17));
  release.Open();
  // Once the gate opens, the busy thread handles its next record: 18 in all.
  pool.PublishMessage(PushRecord(Stock(busy_id, 2)).release());
  EXPECT_TRUE(handler.WaitCount(18));
  pool.Close();
}

// Bug: Close freed the records parked under "forbid_destruct" while the application still
// held references to them, as that switch promises it may.
TEST_F(PipelinePoolsTest, ParkedRecordsStayValidAfterCloseUntilCleared) {
  ASSERT_EQ(0, gw::set_int_property_value("forbid_destruct", 1));
  class Keeping : public OrderRecorder {
   public:
    void OnMarketData(const md::MarketData& data) override {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps every record's address past its callback.
        kept_.push_back(&data);
      }
      OrderRecorder::OnMarketData(data);
    }
    std::vector<const md::MarketData*> kept() {
      std::lock_guard<std::mutex> lock(mutex_);
      return kept_;
    }

   private:
    std::mutex mutex_;
    std::vector<const md::MarketData*> kept_;
  } handler;
  gw::WorkThreadPool pool;
  ASSERT_EQ(0, pool.Start(&handler, 2));
  // Ids A1 to A6 with seq 1 to 6, so after Close each id can be checked against its own seq.
  for (int i = 1; i <= 6; ++i)
    pool.PublishMessage(PushRecord(Stock("A" + std::to_string(i), i)).release());
  ASSERT_TRUE(handler.WaitCount(6));
  pool.Close();
  const std::vector<const md::MarketData*> kept = handler.kept();
  ASSERT_EQ(6u, kept.size());
  // Each kept record still reads as A<seq> after Close.
  for (const md::MarketData* record : kept) {
    EXPECT_EQ("A" + std::to_string(record->mdstock().mdtime()), record->mdstock().tazqsecurityid());
  }
  // All 6 records stay parked after Close until ClearExpireMessage frees them.
  EXPECT_EQ(6u, pool.parked_after_close());
  pool.ClearExpireMessage();
  EXPECT_EQ(0u, pool.parked_after_close());
}

// Bug: a thread count of tens of thousands was taken as given (the process grew to 19.5 GB).
TEST_F(PipelinePoolsTest, HandleThreadCountIsCutToTheLimit) {
  // With the max at INT_MAX, only the fixed handle thread limit cuts the count.
  ASSERT_EQ(0, gw::set_int_property_value("thread_pool_max_size", INT_MAX));
  ASSERT_EQ(0, gw::set_int_property_value("thread_pool_init_size", 3));
  {
    gw::WorkThreadPool pool;
    // SHRT_MAX is cut to kMaxHandleThreads, and a count at the limit is kept.
    pool.set_init_count(SHRT_MAX);
    EXPECT_EQ(gw::kMaxHandleThreads, pool.init_count());
    pool.set_init_count(gw::kMaxHandleThreads);
    EXPECT_EQ(gw::kMaxHandleThreads, pool.init_count());
  }
  // The cut is logged together with the requested count.
  EXPECT_TRUE(log_.contains("work thread count 32767 is above the limit of 256 threads"));
  struct Case {
    const char* name;
    int init_size;
    int requested;
    int want;
  };
  // EffectiveHandleThreadCount applies the same cut to any int, including INT_MAX, and to an init
  // size of SHRT_MAX taken for a request of 0.
  const std::vector<Case> cases = {
      {"largest 16-bit count", 3, SHRT_MAX, gw::kMaxHandleThreads},
      {"count at the limit", 3, gw::kMaxHandleThreads, gw::kMaxHandleThreads},
      {"init size above the limit", SHRT_MAX, 0, gw::kMaxHandleThreads},
      {"largest int", 3, INT_MAX, gw::kMaxHandleThreads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, gw::set_int_property_value("thread_pool_init_size", c.init_size));
    EXPECT_EQ(c.want, gw::EffectiveHandleThreadCount(c.requested));
  }
}

TEST_F(PipelinePoolsTest, CloseFromACallbackDoesNotDeadlock) {
  std::atomic<bool> returned{false};
  class Closing : public OrderRecorder {
   public:
    Closing(gw::WorkThreadPool* pool, std::atomic<bool>* returned)
        : pool_(pool), returned_(returned) {}
    void OnMarketData(const md::MarketData& data) override {
      // Close is called on one of the pool's own threads, and the callback must still return.
      pool_->Close();
      OrderRecorder::OnMarketData(data);
      returned_->store(true);
    }

   private:
    gw::WorkThreadPool* pool_;
    std::atomic<bool>* returned_;
  };
  // Held by pointer so that it can be destroyed explicitly at the end.
  auto pool = std::make_unique<gw::WorkThreadPool>();
  // The handler is declared after the pool and would be destroyed first; the reset below joins the
  // pool's threads while the handler still exists.
  Closing handler(pool.get(), &returned);
  ASSERT_EQ(0, pool->Start(&handler, 3));
  pool->PublishMessage(PushRecord(Stock("Z", 1)).release());
  // `returned` shows that Close came back inside the callback.
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  EXPECT_FALSE(pool->is_start());
  pool.reset();  // joins the thread that closed
}

// Collects what a decompression pool publishes.
class Collector {
 public:
  // Takes ownership of each published message and wakes WaitCount.
  void Take(gw::NembrixMessage* message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(message);
    cv_.notify_all();
  }
  // True once `n` messages have arrived, false after `timeout`.
  bool WaitCount(std::size_t n, milliseconds timeout = seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  // Labels each message: a pushed record by its security id, a message with no body or a batch
  // record that fails to parse as "unparsed", and anything else as type<number>.
  std::vector<std::string> Ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& m : messages_) {
      // A record of a pushed batch is parsed as its handle thread would.
      md::MessageBody parsed;
      const md::MessageBody* body = m->const_message_body();
      if (const gw::BatchRecordMessage* record = gw::BatchRecordMessage::Of(m.get())) {
        // A batch record carries only its bytes; ParseInto fills `parsed` from them.
        body = record->ParseInto(&parsed) ? &parsed : nullptr;
      }
      if (body == nullptr) {
        ids.push_back("unparsed");
        continue;
      }
      ids.push_back(body->has_pushmarketdata() ? body->pushmarketdata().mdstock().tazqsecurityid()
                                               : "type" + std::to_string(body->type()));
    }
    return ids;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<gw::NembrixMessage>> messages_;
};

TEST_F(PipelinePoolsTest, DecompressionThreadExpandsInOrderAndDropsBadBatches) {
  Collector out;
  gw::Decompress_pool pool;
  pool.SetPublisher([&](gw::NembrixMessage* m) { out.Take(m); });
  // A pool that has never started counts as drained.
  EXPECT_TRUE(pool.drained());
  ASSERT_EQ(0, pool.Start());
  EXPECT_TRUE(pool.is_start());

  const std::string list = ListBytes({Stock("a"), Stock("b"), Stock("c")});
  md::MarketDataStream bad = CompressedStream(list);
  // A length one above the true one makes expansion fail; the batch is dropped and logs the two
  // lines checked below.
  bad.set_originallength(bad.originallength() + 1);
  // An uncompressed stream is passed on as the stream itself; it has no pushmarketdata, so it
  // shows as its type number.
  md::MarketDataStream plain;
  *plain.mutable_marketdatalist()->add_marketdatas() = Stock("p");
  pool.SaveMessage(PushBatch(CompressedStream(list)).release());
  pool.SaveMessage(PushBatch(bad).release());
  pool.SaveMessage(PushRecord(Stock("d")).release());
  pool.SaveMessage(PushBatch(plain).release());  // plain pushed streams pass unchanged
  pool.SaveMessage(PushBatch(CompressedStream(ListBytes({Stock("e")}))).release());
  // The 3 records of the first batch, then d, the plain stream and e: 6 in all, in the order
  // saved. The bad batch adds nothing.
  ASSERT_TRUE(out.WaitCount(6));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "type27", "e"}), out.Ids());
  EXPECT_TRUE(WaitUntil([&] { return pool.drained(); }));
  EXPECT_TRUE(log_.contains("decompressed push market data failed!"));
  EXPECT_TRUE(log_.contains("PUSH_MARKET_DATA_STREAM dataList is empty!"));

  const auto before = Clock::now();
  // Close must return within 2.5 s.
  pool.Close();
  EXPECT_LT(Clock::now() - before, milliseconds(2500));
  EXPECT_FALSE(pool.is_start());
  pool.SaveMessage(PushRecord(Stock("late")).release());  // stopped: freed
  EXPECT_EQ(0u, pool.queue_count());
  EXPECT_TRUE(pool.drained());
}

// Records of expanded batches are freed on the handle threads that handled them; nothing is
// lost or freed twice (ASan checks).
TEST_F(PipelinePoolsTest, RecordsOfBatchesAreFreedWhereTheyAreHandled) {
  OrderRecorder recorder;
  gw::WorkThreadPool handle_pool;
  gw::Decompress_pool decompress_pool;
  // Each expanded record goes from the decompression thread straight into the handle pool.
  decompress_pool.SetPublisher([&](gw::NembrixMessage* m) { handle_pool.PublishMessage(m); });
  ASSERT_EQ(0, handle_pool.Start(&recorder, 3));
  ASSERT_EQ(0, decompress_pool.Start());
  constexpr int kBatches = 200;
  constexpr int kPerBatch = 10;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<md::MarketData> records;
    // Ten ids R0 to R9 per batch, one seq step per batch, so each id must see seq 1 to 200 in
    // order on one thread.
    for (int j = 0; j < kPerBatch; ++j) records.push_back(Stock("R" + std::to_string(j), b + 1));
    decompress_pool.SaveMessage(PushBatch(CompressedStream(ListBytes(records))).release());
  }
  // 200 × 10 = 2000 records.
  ASSERT_TRUE(recorder.WaitCount(kBatches * kPerBatch));
  const PerKey grouped = Group(recorder.seen());
  for (const auto& [id, threads] : grouped.threads) {
    EXPECT_EQ(1u, threads.size()) << id;
    EXPECT_TRUE(grouped.ordered.at(id)) << id;
  }
  handle_pool.Close();
  decompress_pool.Close();
}

// The record messages of a batch live in one block: each is freed on any thread, the others
// stay intact, and the last one frees the block and the batch (ASan checks).
TEST_F(PipelinePoolsTest, RecordsOfABlockAreFreedOnAnyThreadAndTheLastFreesTheBlock) {
  const std::string list = ListBytes({Stock("a"), Stock("b"), Stock("c")});
  auto batch = PushBatch(CompressedStream(list));
  std::string buffer;
  std::vector<std::unique_ptr<gw::NembrixMessage>> issued;
  // Expands the batch into one message per record, all backed by one shared block.
  ASSERT_TRUE(gw::ExpandMessage(*batch, &buffer, &issued));
  ASSERT_EQ(3u, issued.size());
  // Dropping the test's hold on the batch leaves the batch to the records, which free it together
  // with the block.
  batch.reset();
  // b is freed on another thread, and a and c must still parse from their bytes.
  std::thread([&] { issued[1].reset(); }).join();
  for (std::size_t i : {0u, 2u}) {
    const gw::BatchRecordMessage* record = gw::BatchRecordMessage::Of(issued[i].get());
    ASSERT_NE(nullptr, record);
    md::MarketData data;
    ASSERT_TRUE(data.ParseFromString(std::string(record->record_bytes())));
    EXPECT_EQ(i == 0 ? "a" : "c", data.mdstock().tazqsecurityid());
  }
  // c is freed on another thread; clearing then frees a, the last, which frees the block and the
  // batch.
  std::thread([&] { issued[2].reset(); }).join();
  issued.clear();
}

// A message counts as unfinished from its publication until its handler returned, whatever
// the handler does meanwhile; a thread that counted some out calls the finished hook.
TEST_F(PipelinePoolsTest, MessagesCountUntilTheirHandlerReturns) {
  Gate release;
  std::atomic<int> handled{0};
  std::atomic<int> hooks{0};
  // Waits on the gate in each callback and counts the records it handled; it records no ids.
  class Held : public gw::MessageHandle {
   public:
    Held(Gate* gate, std::atomic<int>* handled) : gate_(gate), handled_(handled) {}
    void OnMarketData(const md::MarketData&) override {
      gate_->Wait();
      ++*handled_;
    }

   private:
    Gate* gate_;
    std::atomic<int>* handled_;
  } held(&release, &handled);
  gw::WorkThreadPool pool;
  // The hook is set before Start.
  pool.SetFinishedHook([&] { ++hooks; });
  ASSERT_EQ(0, pool.Start(&held, 1));
  for (int i = 0; i < 5; ++i) pool.PublishMessage(PushRecord(Stock("a", i)).release());
  // The first is (or is about to be) in its callback, the others queued: all five count.
  EXPECT_EQ(5u, pool.unfinished());
  release.Open();
  EXPECT_TRUE(WaitUntil([&] { return pool.unfinished() == 0; }));
  EXPECT_EQ(5, handled.load());
  // At least one hook call means a thread counted messages out.
  EXPECT_GE(hooks.load(), 1);
  // Messages freed unhandled with the closed pool's queues stop counting too.
  Gate hold_again;
  // A second held handler for the restart, with its own closed gate.
  Held held_again(&hold_again, &handled);
  // All five were handled, so this Close finds nothing queued.
  pool.Close();
  ASSERT_EQ(0, pool.Start(&held_again, 1));
  for (int i = 0; i < 3; ++i) pool.PublishMessage(PushRecord(Stock("b", i)).release());
  EXPECT_EQ(3u, pool.unfinished());
  // Close waits for the thread held in the first b record's callback, and the other two b records
  // are freed unhandled with the queue.
  auto closing = std::async(std::launch::async, [&] { pool.Close(); });
  EXPECT_TRUE(WaitUntil([&] { return !pool.is_start(); }));
  hold_again.Open();
  ASSERT_EQ(std::future_status::ready, closing.wait_for(seconds(10)));
  // Both the handled message and the freed ones stopped counting.
  EXPECT_EQ(0u, pool.unfinished());
}

TEST_F(PipelinePoolsTest, RestartedStageFirstProcessesWhatWasLeftQueued) {
  Gate release;
  std::mutex mutex;
  std::vector<std::string> routed;
  gw::DispatchPool pool;
  // Takes ownership of each message and records its id; the first call holds the dispatch thread
  // on the gate.
  pool.SetDispatcher([&](gw::NembrixMessage* m) {
    std::unique_ptr<gw::NembrixMessage> owned(m);
    {
      std::lock_guard<std::mutex> lock(mutex);
      routed.push_back(m->const_message_body()->pushmarketdata().mdstock().tazqsecurityid());
    }
    if (routed.size() == 1) release.Wait();
  });
  ASSERT_EQ(0, pool.Start());
  for (const char* id : {"1", "2", "3"}) pool.SaveMessage(PushRecord(Stock(id)).release());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return routed.size() == 1;
  }));
  // Close runs beside the held thread, and records 2 and 3 stay queued.
  auto closing = std::async(std::launch::async, [&] { pool.Close(); });
  EXPECT_TRUE(WaitUntil([&] { return !pool.is_start(); }));
  release.Open();
  ASSERT_EQ(std::future_status::ready, closing.wait_for(seconds(5)));
  // The two records left in the queue survive the close.
  EXPECT_EQ(2u, pool.queue_count());

  // The restart processes 2 and 3 before the new record 4.
  ASSERT_EQ(0, pool.Start());
  pool.SaveMessage(PushRecord(Stock("4")).release());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return routed.size() == 4;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "4"}), routed);
}

TEST_F(PipelinePoolsTest, RepliesNobodyTakesAreFreedAndWaitedRepliesDelivered) {
  gw::MessageQueue replies;
  replies.set_name("replies");
  gw::DispatchPool pool;
  // Every dispatched message is put into `replies` as a reply.
  pool.SetDispatcher([&](gw::NembrixMessage* m) { pool.PutReply(&replies, m); });
  ASSERT_EQ(0, pool.Start());

  auto reply = [](std::int64_t id) {
    md::MessageBody body;
    body.set_type(md::MD_SUBSCRIBE_RESPONSE);
    body.set_interactionid(id);
    return Message(&body).release();
  };
  // A reply a request waits for is delivered.
  auto waiter = std::async(std::launch::async, [&] {
    gw::NembrixMessage* got = nullptr;
    // Waits for interaction id 5; the request owns whatever it gets.
    const bool ok = replies.GetAMessageByMessageId(got, 5, 10000);
    std::unique_ptr<gw::NembrixMessage> owned(got);
    return ok && got != nullptr && got->const_message_body()->interactionid() == 5;
  });
  // The reply is saved only once the request is waiting, so it is delivered rather than left
  // unclaimed.
  ASSERT_TRUE(WaitUntil([&] { return replies.reply_waiters() == 1; }));
  pool.SaveMessage(reply(5));
  EXPECT_TRUE(waiter.get());

  // Late and unsolicited replies are freed once they waited unclaimed.
  pool.SaveMessage(reply(6));
  pool.SaveMessage(reply(7));
  // 6 and 7 have no waiter: both are queued first, then freed once they have waited past the
  // limit.
  ASSERT_TRUE(WaitUntil([&] { return replies.count() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return replies.empty(); },
                        milliseconds(gw::DispatchPool::kUnclaimedReplyMs + 3000)));
  // The queue's count drops before the thread that dropped the reply writes its line.
  for (const char* line : {"interaction id[6] of no waiting request on queue[replies]",
                           "interaction id[7] of no waiting request on queue[replies]"}) {
    EXPECT_TRUE(WaitUntil([&] { return log_.contains(line); })) << line;
  }
  pool.Close();
}

}  // namespace
