// Close and deletion of a client while other threads still work in it: reply waits of requests
// and of the re-subscription after a re-login, Close on two threads at once, and the records
// parked for the application. Real sockets against the simulated data server.
#include <future>
#include <set>

#include "client_test_support.h"
#include "session/net_wrapper.h"

namespace wyq_test {
namespace {

using Clock = std::chrono::steady_clock;

// Longest time a Close may take once every reply wait has been told to stop: the waits end at
// once, the pipeline threads within one 1000 ms take.
constexpr seconds kCloseBound(3);

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class ClientCloseTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    StartLoggedIn();
  }

  static md::MDQueryRequest Query() {
    md::MDQueryRequest request;
    request.set_querytype(gw::QUERY_TYPE_BASE_INFORMATION);
    request.add_tazqsecurityids("600000.SH");
    return request;
  }
  static md::PlaybackRequest Playback() {
    md::PlaybackRequest request;
    request.set_taskid("close-test");
    request.add_tazqsecurityids("600000.SH");
    return request;
  }
};

// Bug: a Close pressed while the re-subscription after a re-login waited for its reply stalled
// for the whole reply wait (30 s), and so did the deletion of the client.
TEST_F(ClientCloseTest, CloseEndsTheReSubscriptionWaitOfAReLogin) {
  struct Case {
    const char* name;
    std::function<void()> close;
  };
  const std::vector<Case> cases = {
      {"Close", [this] { client_->Close(); }},
      {"deletion", [this] { client_.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewClient();
    ASSERT_EQ(0, LoginDirect());
    SetProperty("subscribe_response_message_wait_time", 2);
    Scenario(R"({"subscribe":{"mode":"accept"}})");
    md::SubscribeByID by_id = ById({"600000.SH"});
    ASSERT_EQ(0, client_->SubscribeByID(md::ADD, &by_id));

    // The re-subscription after the re-login is never answered.
    SetProperty("subscribe_response_message_wait_time", 30);
    Scenario(R"({"subscribe":{"mode":"silent"}})");
    const long long since = NextReceivedSeq();
    Control(R"({"cmd":"drop","how":"reset"})");
    ASSERT_TRUE(WaitFrames("MD_SUBSCRIBE_REQUEST", 1, since));

    const auto start = Clock::now();
    c.close();
    EXPECT_LT(MsSince(start), milliseconds(kCloseBound).count());
  }
}

TEST_F(ClientCloseTest, CloseOnAnotherThreadEndsTheReplyWaitOfEveryRequestKind) {
  SetProperty("subscribe_response_message_wait_time", 30);
  SetProperty("mdquery_response_message_wait_time", 30);
  SetProperty("playback_response_message_wait_time", 30);
  SetProperty("subscribe_try_count", 1);
  Scenario(R"({"subscribe":{"mode":"silent"},"query":{"mode":"silent"},)"
           R"("playback":{"mode":"silent"}})");
  struct Case {
    const char* name;
    const char* frame;
    std::function<int()> request;
    int want;
  };
  const std::vector<Case> cases = {
      {"subscription", "MD_SUBSCRIBE_REQUEST",
       [this] {
         md::SubscribeByID by_id = ById({"600000.SH"});
         return client_->SubscribeByID(md::ADD, &by_id);
       },
       gw::SUBSCRIBE_FAILED},
      {"synchronous query", "MD_QUERY_REQUEST",
       [this] {
         md::MDQueryRequest request = Query();
         std::vector<md::MDQueryResponse*>* result = nullptr;
         const int code = client_->RequestMDQuery(&request, result);
         client_->ReleaseQueryResult(result);
         return code;
       },
       gw::WAIT_MDQUERY_RESPONSE_TIMEOUT},
      {"playback", "PLAYBACK_REQUEST",
       [this] {
         md::PlaybackRequest request = Playback();
         return client_->RequestPlayback(&request);
       },
       gw::WAIT_PLAYBACK_RESPONSE_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!client_->net_wrapper()->heartbeat_thread_start()) {
      ASSERT_EQ(0, LoginDirect());  // logged in again after the previous case's Close
    }
    const long long since = NextReceivedSeq();
    std::future<int> request = std::async(std::launch::async, c.request);
    ASSERT_TRUE(WaitFrames(c.frame, 1, since));
    const auto start = Clock::now();
    client_->Close();
    ASSERT_EQ(std::future_status::ready, request.wait_for(kCloseBound));
    EXPECT_LT(MsSince(start), milliseconds(kCloseBound).count());
    EXPECT_EQ(c.want, request.get());
  }
  EXPECT_TRUE(LogContains("wait ended: the client is being closed"));
}

// Bug: Close freed the records parked under "forbid_destruct", to which the application still
// held references as that switch promises; they now stay valid until clear_expire_message or
// the client's destruction (ASan reports any use after free).
TEST_F(ClientCloseTest, ParkedRecordsStayValidAfterClose) {
  SetProperty("forbid_destruct", 1);
  class Keeping : public RecordingHandler {
   public:
    void OnMarketData(const md::MarketData& data) override {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.push_back(&data);
      }
      RecordingHandler::OnMarketData(data);
    }
    std::vector<const md::MarketData*> kept() {
      std::lock_guard<std::mutex> lock(mutex_);
      return kept_;
    }

   private:
    std::mutex mutex_;
    std::vector<const md::MarketData*> kept_;
  } keeping;
  NewClient().RegistHandle(&keeping);
  ASSERT_EQ(0, LoginDirect());
  const std::vector<std::string> ids = {"600000.SH", "000001.SZ", "600004.SH", "000002.SZ"};
  std::string records;
  for (const std::string& id : ids) records += (records.empty() ? "" : ",") + StockRecord(id);
  Control(R"({"cmd":"push","records":[)" + records + "]}");  // one compressed batch
  Control(R"({"cmd":"push","form":"single","records":[)" + records + "]}");
  ASSERT_TRUE(keeping.WaitFor("market_data", 2 * ids.size()));
  client_->Close();
  std::multiset<std::string> seen;
  for (const md::MarketData* record : keeping.kept())
    seen.insert(record->mdstock().tazqsecurityid());
  std::multiset<std::string> want(ids.begin(), ids.end());
  want.insert(ids.begin(), ids.end());
  EXPECT_EQ(want, seen);
  client_->clear_expire_message();  // frees them now; the destructor would otherwise
}

// Bug: the destructor freed the session, the queues and the mutexes while another thread's
// Close, which had given up waiting for it, still used them.
TEST_F(ClientCloseTest, DeletionWaitsForACloseRunningOnAnotherThread) {
  // A callback that holds its handle thread, so that a Close joining that thread stays busy.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  auto open_gate = [&] {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = true;
    gate_cv.notify_all();
  };
  std::promise<void> entered;
  handler_.OnNext("market_data", [&] {
    entered.set_value();
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate_cv.wait_for(lock, seconds(30), [&] { return gate_open; });
  });
  Control(R"({"cmd":"push","records":[)" + StockRecord("600000.SH") + "]}");
  ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(kWait));

  std::unique_ptr<gw::WyqGatewayClient> doomed = std::move(client_);
  std::future<void> closing = std::async(std::launch::async, [&] { doomed->Close(); });
  // The Close is joining the held handle thread once the pool counts no thread.
  const auto deadline = Clock::now() + kWait;
  while (doomed->handle_pool_thread_count() != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(0u, doomed->handle_pool_thread_count());
  std::future<void> deleting = std::async(std::launch::async, [&] { doomed.reset(); });
  // The deletion must wait for the Close; it used to free everything after 10 s instead.
  EXPECT_TRUE(WaitLog("client deletion waits for a Close on another thread to return",
                      milliseconds(12000)));
  open_gate();
  ASSERT_EQ(std::future_status::ready, closing.wait_for(kWait));
  ASSERT_EQ(std::future_status::ready, deleting.wait_for(kWait));
}

}  // namespace
}  // namespace wyq_test
