// Market-data queries against the simulated data server: the synchronous form answered in one
// part, in several parts in any order, compressed, failed, silent or incomplete; the service
// messages of query type 1031; the callback form and the response-callback switch.
#include <future>

#include "client_test_support.h"

namespace wyq_test {
namespace {

class ClientQueryTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    StartLoggedIn();
  }

  static md::MDQueryRequest Request(int query_type = gw::QUERY_TYPE_BASE_INFORMATION) {
    md::MDQueryRequest request;
    request.set_querytype(query_type);
    request.add_tazqsecurityids("600000.SH");
    return request;
  }

  // Two constant records (reference data) of a query answer.
  static std::string Records(const std::string& first, const std::string& second) {
    return R"([{"marketDataType":"MD_CONSTANT","mdConstant":{"TAZQSecurityID":")" + first +
           R"("}},{"marketDataType":"MD_CONSTANT","mdConstant":{"TAZQSecurityID":")" + second +
           R"("}}])";
  }
};

TEST_F(ClientQueryTest, SynchronousQueryCollectsTheParts) {
  const std::string recs = Records("600000.SH", "600001.SH");
  struct Case {
    const char* name;
    std::string query;  // the simulator's "query" section
    int want;
    std::vector<int> want_serials;  // of the parts handed over, in arrival order
    int want_records_each;
  };
  const std::vector<Case> cases = {
      {"one finished part", R"({"parts":[{"records":)" + recs + "}]}", 0, {1}, 2},
      {"three parts in order", R"({"parts":[{},{},{}]})", 0, {1, 2, 3}, 0},
      {"finished part arrives second", R"({"parts":[{},{},{}],"order":[0,2,1]})", 0, {1, 3, 2}, 0},
      {"a finished first part ends it whatever its serial",
       R"({"parts":[{"serial":5,"finished":true},{}]})",
       0,
       {5},
       0},
      {"compressed parts are expanded",
       R"({"parts":[{"records":)" + recs + R"(,"compressed":true},{"records":)" + recs +
           R"(,"compressed":true}]})",
       0,
       {1, 2},
       2},
      {"a failed first part",
       R"({"parts":[{"success":false,"error_code":7}]})",
       gw::MDQUERY_RESPONSE_FAILURE,
       {},
       0},
      {"a failed later part keeps the earlier ones",
       R"({"parts":[{},{"success":false},{}]})",
       gw::MDQUERY_RESPONSE_FAILURE,
       {1},
       0},
      // The receive side drops it ("invalid mdquery response message, body is NULL!!!").
      {"a part without query response never arrives",
       R"({"parts":[{"no_payload":true}]})",
       gw::WAIT_MDQUERY_RESPONSE_TIMEOUT,
       {},
       0},
      {"silent server", R"({"mode":"silent"})", gw::WAIT_MDQUERY_RESPONSE_TIMEOUT, {}, 0},
      // Bug: an answer whose wait ran out with parts missing was reported complete (0).
      {"a missing part is a time-out, with the parts received",
       R"({"parts":[{},{},{}],"order":[0,2]})",
       gw::WAIT_MDQUERY_RESPONSE_TIMEOUT,
       {1, 3},
       0},
  };
  md::MDQueryRequest request = Request();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(R"({"query":{"mode":"reply","parts":null,"order":null}})");
    Scenario(R"({"query":)" + c.query + "}");
    std::vector<md::MDQueryResponse*>* result = nullptr;
    EXPECT_EQ(c.want, client_->RequestMDQuery(&request, result));
    ASSERT_NE(nullptr, result);  // the caller owns a vector on every return
    std::vector<int> serials;
    for (const md::MDQueryResponse* part : *result) {
      serials.push_back(part->marketdatastream().serial());
      EXPECT_FALSE(part->marketdatastream().iscompressed());
      EXPECT_EQ(c.want_records_each, part->marketdatastream().marketdatalist().marketdatas_size());
    }
    EXPECT_EQ(c.want_serials, serials);
    client_->ReleaseQueryResult(result);
    EXPECT_EQ(nullptr, result);
  }
  // Every request was a copy: the caller's request is unchanged.
  EXPECT_EQ(1, request.tazqsecurityids_size());
  const std::vector<std::string> sent = Frames("MD_QUERY_REQUEST");
  ASSERT_EQ(cases.size(), sent.size());
  EXPECT_EQ(2003, JsonInt(JsonMember(sent.front(), "header"), "messageClassification"));
}

TEST_F(ClientQueryTest, ServiceMessagesOfType1031GoToTheHandler) {
  // A reply of type 1031 is never the answer to a synchronous query.
  Scenario(R"({"query":{"query_type":1031,"parts":[{"records":)" +
           Records("600000.SH", "600001.SH") + "}]}}");
  md::MDQueryRequest request = Request(gw::QUERY_TYPE_SUBSCRIBE_ANSWER);
  std::vector<md::MDQueryResponse*>* result = nullptr;
  EXPECT_EQ(gw::WAIT_MDQUERY_RESPONSE_TIMEOUT, client_->RequestMDQuery(&request, result));
  EXPECT_TRUE(result != nullptr && result->empty());
  client_->ReleaseQueryResult(result);
  ASSERT_TRUE(handler_.WaitFor("service_message", 1));
  EXPECT_EQ(2, handler_.Of("service_message").front().records);
  EXPECT_EQ(0u, handler_.Count("query_response"));

  // Unsolicited 1031 replies: a successful one reaches OnServiceMessage, a failed one nothing.
  Control(
      R"({"cmd":"query_reply","interaction_id":42,"query_type":1031,"parts":[{"success":false},{"records":)" +
      Records("A", "B") + "}]}");
  ASSERT_TRUE(handler_.WaitFor("service_message", 2));
  EXPECT_EQ(2u, handler_.Count("service_message"));
  EXPECT_EQ(0u, handler_.Count("query_response"));
}

TEST_F(ClientQueryTest, CallbackFormDeliversEachPartToOnQueryResponse) {
  gw::open_response_callback();
  Scenario(R"({"query":{"parts":[{"records":)" + Records("A", "B") + R"(},{"records":)" +
           Records("C", "D") + R"(,"compressed":true},{"success":false}]}})");
  md::MDQueryRequest request = Request();
  EXPECT_EQ(0, client_->RequestMDQuery(&request));
  ASSERT_TRUE(handler_.WaitFor("query_response", 3));
  const std::vector<Event> parts = handler_.Of("query_response");
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ(1, parts[0].code);
  EXPECT_EQ(2, parts[0].records);
  EXPECT_EQ(2, parts[1].code);
  EXPECT_EQ(2, parts[1].records);  // expanded
  EXPECT_FALSE(parts[2].success);
  // On one handle thread, in arrival order; never on the requesting thread.
  EXPECT_EQ(parts[0].thread, parts[1].thread);
  EXPECT_EQ(parts[0].thread, parts[2].thread);
  EXPECT_NE(std::this_thread::get_id(), parts[0].thread);

  // The synchronous form is refused while the switch is on, leaving the pointer alone.
  std::vector<md::MDQueryResponse*>* untouched = nullptr;
  EXPECT_EQ(gw::QUERY_RESPONSE_CITATION_REJECT, client_->RequestMDQuery(&request, untouched));
  EXPECT_EQ(nullptr, untouched);
  EXPECT_TRUE(LogContains("please call close_response_callback in the initialisation function"));
  gw::close_response_callback();
  EXPECT_EQ(gw::QUERY_RESPONSE_CALLBACK_REJECT, client_->RequestMDQuery(&request));
  EXPECT_TRUE(LogContains("please call open_response_callback in the initialisation function"));
  EXPECT_EQ(1u, Frames("MD_QUERY_REQUEST").size());
}

TEST_F(ClientQueryTest, LatePartsOfAnEarlierQueryDoNotReachTheNextOne) {
  SetProperty("mdquery_response_message_wait_time", 1);
  // The second part comes long after the query gave up.
  Scenario(R"({"query":{"parts":[{},{"delay":2}]}})");
  md::MDQueryRequest request = Request();
  std::vector<md::MDQueryResponse*>* result = nullptr;
  EXPECT_EQ(gw::WAIT_MDQUERY_RESPONSE_TIMEOUT, client_->RequestMDQuery(&request, result));
  EXPECT_EQ(1u, result->size());
  client_->ReleaseQueryResult(result);
  ASSERT_TRUE(sim_->Wait(R"("log":"sent","type":"MD_QUERY_RESPONSE","count":2)"));
  Scenario(R"({"query":{"parts":[{"serial":9}]}})");
  EXPECT_EQ(0, client_->RequestMDQuery(&request, result));
  ASSERT_EQ(1u, result->size());
  EXPECT_EQ(9, (*result)[0]->marketdatastream().serial());
  client_->ReleaseQueryResult(result);
}

// Bug: with two synchronous queries waiting at once, the one taking from the queue freed
// the other's parts that arrived between two of its takes, as "of no waiting request".
TEST_F(ClientQueryTest, TwoSynchronousQueriesAtOnceEachGetAllTheirParts) {
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    // The first query waits for a late answer while the second one's parts arrive in one
    // burst.
    Scenario(R"({"query":{"script":[{"mode":"reply","parts":[{"delay":0.5},{},{}]},)"
             R"({"mode":"reply","parts":[{},{},{}]}]}})");
    const long long since = NextReceivedSeq();
    auto query = [this] {
      md::MDQueryRequest request = Request();
      std::vector<md::MDQueryResponse*>* result = nullptr;
      const int code = client_->RequestMDQuery(&request, result);
      const std::size_t parts = result == nullptr ? 0 : result->size();
      client_->ReleaseQueryResult(result);
      return std::make_pair(code, parts);
    };
    std::future<std::pair<int, std::size_t>> first = std::async(std::launch::async, query);
    ASSERT_TRUE(WaitFrames("MD_QUERY_REQUEST", 1, since));
    std::future<std::pair<int, std::size_t>> second = std::async(std::launch::async, query);
    ASSERT_EQ(std::future_status::ready, first.wait_for(kWait));
    ASSERT_EQ(std::future_status::ready, second.wait_for(kWait));
    EXPECT_EQ(std::make_pair(0, std::size_t{3}), first.get());
    EXPECT_EQ(std::make_pair(0, std::size_t{3}), second.get());
  }
  EXPECT_FALSE(LogContains("of no waiting request"));
}

}  // namespace
}  // namespace wyq_test
