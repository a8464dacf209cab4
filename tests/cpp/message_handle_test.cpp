// MessageHandle: which callback ProcessMessage calls for each body, the default bodies' log
// lines, the per-kind lines of OnMarketData, and the defaults that hand records one by one to
// an application's OnMarketData.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MDPlayback.pb.h"
#include "MDQuery.pb.h"
#include "MDSubscribe.pb.h"
#include "MarketData.pb.h"
#include "MessageBody.pb.h"
#include "base_define.h"
#include "base_test_support.h"
#include "log_define.h"
#include "message_handle.h"

namespace {

namespace gw = ::com::tazq::wyq::gateway;
namespace md = ::com::tazq::wyq::nembrix::model;

// Records which message callback was called, without the default bodies.
class CallRecorder : public gw::MessageHandle {
 public:
  // CallRecorder overrides each callback that ProcessMessage is tested to reach, so no default
  // body runs. The only effect of a dispatch is the callback's name pushed here, which is why the
  // dispatch test can also expect an empty log.
  void OnMarketData(const md::MarketData&) override { calls.push_back("OnMarketData"); }
  void OnPlaybackPayload(const md::PlaybackPayload&) override {
    calls.push_back("OnPlaybackPayload");
  }
  void OnPlaybackStatus(const md::PlaybackStatus&) override { calls.push_back("OnPlaybackStatus"); }
  void OnPlaybackResponse(const md::PlaybackResponse&) override {
    calls.push_back("OnPlaybackResponse");
  }
  void OnPlaybackControlResponse(const md::PlaybackControlResponse&) override {
    calls.push_back("OnPlaybackControlResponse");
  }
  void OnServiceMessage(const md::MarketDataStream&) override {
    calls.push_back("OnServiceMessage");
  }
  void OnQueryResponse(const md::MDQueryResponse&) override { calls.push_back("OnQueryResponse"); }
  void OnGeneralError(const md::NembrixErrorContext&) override {
    calls.push_back("OnGeneralError");
  }
  // Names are kept in call order; an empty vector means ProcessMessage called none of these
  // callbacks.
  std::vector<std::string> calls;
};

// Overrides only OnMarketData: the defaults of the others hand it the records.
class RecordsOnly : public gw::MessageHandle {
 public:
  // Only this callback is overridden, so the base class's playback, service and query defaults run
  // and reach it once per record. Writing "record <id>" through debug_print puts these lines into
  // the same captured log as the defaults' lines, so the tests can check their relative order.
  void OnMarketData(const md::MarketData& data) override {
    ids.push_back(data.mdstock().tazqsecurityid());
    gw::debug_print("record %s", data.mdstock().tazqsecurityid().c_str());
  }
  std::vector<std::string> ids;
};

// The result has kind MD_TICK and only the stock record's security id set; RecordsOnly reads the
// id back through mdstock().
md::MarketData Stock(const std::string& id) {
  md::MarketData data;
  data.set_marketdatatype(md::MD_TICK);
  data.mutable_mdstock()->set_tazqsecurityid(id);
  return data;
}

// Records are appended in the order of ids, so {"a","b","c"} gives a three-record list, and the
// tests expect OnMarketData to see them in that same order.
md::MarketDataStream StreamOf(const std::vector<std::string>& ids) {
  md::MarketDataStream stream;
  for (const std::string& id : ids) *stream.mutable_marketdatalist()->add_marketdatas() = Stock(id);
  return stream;
}

// Each test clears log_ right before the call it checks, so Lines() holds only that call's output
// and never an earlier case's.
class MessageHandleTest : public wyq_test::LogCaptureTest {
 protected:
  // "SEVERITY: text" of each line written, the text as the caller formatted it.
  std::vector<std::string> Lines() const { return log_.entries(); }
};

// A callback is expected only when the body carries the submessage its type names. For
// MD_QUERY_RESPONSE, query type 1031 goes to OnServiceMessage only with isSuccess set, while 1011
// goes to OnQueryResponse even without it.
TEST_F(MessageHandleTest, ProcessMessageCallsTheCallbackOfTheBody) {
  struct Case {
    const char* name;
    md::MessageBody body;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  // fill is a generic lambda so each case can set a different submessage; the filled body is
  // copied into the case.
  auto add = [&](const char* name, md::EMessageType type, auto fill,
                 std::vector<std::string> want) {
    md::MessageBody body;
    body.set_type(type);
    fill(&body);
    cases.push_back({name, body, std::move(want)});
  };
  // none leaves only the type set, covering bodies whose type names a payload that is absent; all
  // such cases expect no call.
  auto none = [](md::MessageBody*) {};
  add("general error", md::GENERAL_ERROR_MESSAGE,
      [](md::MessageBody* b) { b->mutable_generalerrormessage()->set_errorcode(5); },
      {"OnGeneralError"});
  add("general error without it", md::GENERAL_ERROR_MESSAGE, none, {});
  add("pushed record", md::PUSH_MARKET_DATA,
      [](md::MessageBody* b) { *b->mutable_pushmarketdata() = Stock("a"); }, {"OnMarketData"});
  add("pushed type without record", md::PUSH_MARKET_DATA, none, {});
  add("service message", md::MD_QUERY_RESPONSE,
      [](md::MessageBody* b) {
        b->mutable_mdqueryresponse()->set_querytype(1031);
        b->mutable_mdqueryresponse()->set_issuccess(true);
      },
      {"OnServiceMessage"});
  add("failed service message", md::MD_QUERY_RESPONSE,
      [](md::MessageBody* b) { b->mutable_mdqueryresponse()->set_querytype(1031); }, {});
  add("failed query reply", md::MD_QUERY_RESPONSE,
      [](md::MessageBody* b) { b->mutable_mdqueryresponse()->set_querytype(1011); },
      {"OnQueryResponse"});
  add("query type without reply", md::MD_QUERY_RESPONSE, none, {});
  add("playback response", md::PLAYBACK_RESPONSE,
      [](md::MessageBody* b) { b->mutable_playbackresponse()->set_taskid("t"); },
      {"OnPlaybackResponse"});
  add("playback control response", md::PLAYBACK_CONTROL_RESPONSE,
      [](md::MessageBody* b) { b->mutable_playbackcontrolresponse()->set_taskid("t"); },
      {"OnPlaybackControlResponse"});
  add("playback status", md::PLAYBACK_STATUS,
      [](md::MessageBody* b) { b->mutable_playbackstatus()->set_taskid("t"); },
      {"OnPlaybackStatus"});
  add("playback payload", md::PLAYBACK_PAYLOAD,
      [](md::MessageBody* b) { b->mutable_playbackpayload()->set_taskid("t"); },
      {"OnPlaybackPayload"});
  add("payload type without payload", md::PLAYBACK_PAYLOAD, none, {});
  // The stream type is expected to reach no callback here, even with its submessage present.
  add("pushed stream", md::PUSH_MARKET_DATA_STREAM,
      [](md::MessageBody* b) { b->mutable_pushmarketdatastream()->set_iscompressed(false); }, {});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallRecorder handler;
    log_.clear();
    // Every ProcessMessage call in this file passes null as the first argument, so the dispatch
    // checked here works without it.
    handler.ProcessMessage(nullptr, &c.body);
    EXPECT_EQ(c.want, handler.calls);
    // The stream type is skipped because it is expected to write the "not supported" line checked
    // in the next test; every other case must leave the log empty.
    if (c.body.type() != md::PUSH_MARKET_DATA_STREAM) {
      EXPECT_TRUE(Lines().empty());
    }
  }
}

// The expected line is "not supported body type[<number>, <name>]" plus a newline. Type 99 names
// no enum value, so its name part is empty.
TEST_F(MessageHandleTest, UnsupportedTypesOnlyLogTheirNumberAndName) {
  struct Case {
    int type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {md::HEARTBEAT_RESPONSE, "DEBUG: not supported body type[2, HEARTBEAT_RESPONSE]\n"},
      {md::PUSH_MARKET_DATA_STREAM,
       "DEBUG: not supported body type[27, PUSH_MARKET_DATA_STREAM]\n"},
      {99, "DEBUG: not supported body type[99, ]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    CallRecorder handler;
    md::MessageBody body;
    // The cast lets a number outside the enum, such as 99, be set as the body type.
    body.set_type(static_cast<md::EMessageType>(c.type));
    log_.clear();
    handler.ProcessMessage(nullptr, &body);
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(std::vector<std::string>{c.want}, Lines());
  }
}

// The base class's default bodies are called directly and their exact lines compared. Failed
// subscribe and query replies log at ERROR, while login and connection events are framed by
// 29-dash lines at the severity of their middle lines.
TEST_F(MessageHandleTest, DefaultBodiesWriteTheirLines) {
  gw::MessageHandle handler;
  const std::string dashes29(29, '-');
  md::PlaybackResponse failed_playback;
  failed_playback.set_taskid("T1");
  // isSuccess is left unset, so the first line shows isSuccess=0 and a second line carries the
  // error code and message.
  failed_playback.mutable_errorcontext()->set_errorcode(7);
  failed_playback.mutable_errorcontext()->set_message("no data");
  md::PlaybackControlResponse control;
  control.set_taskid("T2");
  control.set_issuccess(true);
  control.set_currentreplayrate(4);
  md::MDSubscribeResponse refused;
  refused.mutable_errorcontext()->set_errorcode(12);
  refused.mutable_errorcontext()->set_message("bad id");
  md::MDSubscribeResponse accepted;
  // accepted has no error context and yields the single SUCCESS line.
  accepted.set_issuccess(true);
  md::MDQueryResponse failed_query;
  failed_query.mutable_errorcontext()->set_errorcode(3);
  failed_query.mutable_errorcontext()->set_message("oops");
  md::PlaybackStatus status;
  status.set_taskid("T3");
  // Only the message is set, and the expected line shows just that text after the colon.
  md::NembrixErrorContext error;
  error.set_message("maintenance");

  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"playback response failed",
       [&] { handler.OnPlaybackResponse(failed_playback); },
       {"DEBUG: ------- PARSE message Playback response, id=T1, isSuccess=0",
        "DEBUG: Playback failed!!! errorCode=7, errorMessage=no data"}},
      {"playback control response",
       [&] { handler.OnPlaybackControlResponse(control); },
       {"DEBUG: ------- PARSE message Playback control response, id=T2, isSuccess=1, "
        "currentReplayRate=4"}},
      {"playback status",
       [&] { handler.OnPlaybackStatus(status); },
       {"DEBUG: ------- PARSE message Playback status, id:T3"}},
      {"subscribe refused",
       [&] { handler.OnSubscribeResponse(refused); },
       {"ERROR: onsubscribe response result: FAIL! ERROR INFO[12,bad id]"}},
      {"subscribe accepted",
       [&] { handler.OnSubscribeResponse(accepted); },
       {"DEBUG: onsubscribe response result: SUCCESS!"}},
      {"query failed",
       [&] { handler.OnQueryResponse(failed_query); },
       {"ERROR: onquery response result: FAIL! ERROR INFO[3,oops]"}},
      {"general error",
       [&] { handler.OnGeneralError(error); },
       {"DEBUG: ------- PARSE message OnGeneralError:maintenance"}},
      {"login success",
       [&] { handler.OnLoginSuccess(); },
       {"DEBUG: " + dashes29, "DEBUG: ------- OnLoginSuccess -------", "DEBUG: " + dashes29}},
      {"login failed",
       [&] { handler.OnLoginFailed(-1001, "refused"); },
       {"ERROR: " + dashes29, "ERROR: ------- OnLoginFailed -------",
        "ERROR: ------- server reply:-1001,refused", "ERROR: " + dashes29}},
      {"no connections",
       [&] { handler.OnNoConnections(); },
       {"ERROR: " + dashes29, "ERROR: ------- OnNoConnections -----", "ERROR: " + dashes29}},
      {"reconnect",
       [&] { handler.OnReconnect(); },
       {"ERROR: " + dashes29, "ERROR: ------- OnReconnect -----", "ERROR: " + dashes29}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    c.call();
    EXPECT_EQ(c.want, Lines());
  }
}

TEST_F(MessageHandleTest, OnMarketDataWritesTheLineOfTheRecordKind) {
  // Calling a mutable_* accessor marks the submessage present even with no fields set, which is
  // all the kind selection needs.
  auto with = [](md::EMarketDataType kind, auto fill) {
    md::MarketData data;
    data.set_marketdatatype(kind);
    fill(&data);
    return data;
  };
  const std::string parse = "DEBUG: PARSE a MarketData";
  struct Case {
    const char* name;
    md::MarketData data;
    std::vector<std::string> want;
  };
  // Comparison is exact, so the trailing newline present on most per-kind lines, and absent on the
  // transaction line, is part of each expectation.
  const std::vector<Case> cases = {
      {"tick stock",
       with(md::MD_TICK, [](md::MarketData* d) { d->mutable_mdstock(); }),
       {parse, "DEBUG: ------- PARSE message OnMDStock\n"}},
      {"tick index before fund",
       with(md::MD_TICK,
            [](md::MarketData* d) {
              d->mutable_mdfund();
              d->mutable_mdindex();
            }),
       {parse, "DEBUG: ------- PARSE message OnMDIndex\n"}},
      {"tick spot",
       with(md::MD_TICK, [](md::MarketData* d) { d->mutable_mdspot(); }),
       {parse, "DEBUG: ------- PARSE message OnMDSpot\n"}},
      {"tick warrant",
       with(md::MD_TICK, [](md::MarketData* d) { d->mutable_mdwarrant(); }),
       {parse}},
      {"transaction",
       with(md::MD_TRANSACTION, [](md::MarketData* d) { d->mutable_mdtransaction(); }),
       {parse, "DEBUG: ------- PARSE message OnMDTransaction"}},
      {"transaction without record", with(md::MD_TRANSACTION, [](md::MarketData*) {}), {parse}},
      {"order",
       with(md::MD_ORDER, [](md::MarketData* d) { d->mutable_mdorder(); }),
       {parse, "DEBUG: ------- PARSE message OnMDOrder\n"}},
      {"constant",
       with(md::MD_CONSTANT, [](md::MarketData* d) { d->mutable_mdconstant(); }),
       {parse, "DEBUG: ------- PARSE message OnMDBasicInfo\n"}},
      {"kline 1d",
       with(md::MD_KLINE_1D, [](md::MarketData* d) { d->mutable_mdkline(); }),
       {parse, "DEBUG: ------- PARSE message OnADKLine\n"}},
      {"kline 15s",
       with(md::MD_KLINE_15S, [](md::MarketData* d) { d->mutable_mdkline(); }),
       {parse}},
      {"twap",
       with(md::MD_TWAP_1MIN, [](md::MarketData* d) { d->mutable_mdtwap(); }),
       {parse, "DEBUG: ------- PARSE message OnMDTWap\n"}},
      {"vwap 1s",
       with(md::MD_VWAP_1S, [](md::MarketData* d) { d->mutable_mdvwap(); }),
       {parse, "DEBUG: ------- PARSE message OnMDVWap\n"}},
      {"fund flow",
       with(md::AD_FUND_FLOW_ANALYSIS, [](md::MarketData* d) { d->mutable_mdfundflowanalysis(); }),
       {parse, "DEBUG: ------- PARSE message ADFundFlowAnalysis\n"}},
      {"unnamed kind",
       with(static_cast<md::EMarketDataType>(999), [](md::MarketData* d) { d->mutable_mdstock(); }),
       {parse}},
  };
  // One handler serves all cases, and the log is cleared before each.
  gw::MessageHandle handler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    handler.OnMarketData(c.data);
    EXPECT_EQ(c.want, Lines());
  }
}

// With only OnMarketData overridden, each default forwards records one at a time, in list order,
// after writing its own header lines.
TEST_F(MessageHandleTest, DefaultsHandEachRecordToTheApplicationsOnMarketData) {
  RecordsOnly handler;
  md::MessageBody body;
  body.set_type(md::PLAYBACK_PAYLOAD);
  body.mutable_playbackpayload()->set_taskid("T9");
  // stream points into body, so the set_* calls that follow change the body that is dispatched.
  md::MarketDataStream* stream = body.mutable_playbackpayload()->mutable_marketdatastream();
  *stream = StreamOf({"a", "b", "c"});
  stream->set_totalnumber(3);
  stream->set_serial(1);
  stream->set_isfinished(true);
  handler.ProcessMessage(nullptr, &body);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), handler.ids);
  // The header line and the total/serial/isfinish line come before any record line, and isfinish
  // prints as 1 for true.
  EXPECT_EQ((std::vector<std::string>{"DEBUG: ------- PARSE message Playback payload, id:T9",
                                      "DEBUG: total number=3, serial=1, isfinish=1",
                                      "DEBUG: record a", "DEBUG: record b", "DEBUG: record c"}),
            Lines());

  handler.ids.clear();
  log_.clear();
  // Type 1031 with isSuccess reaches OnServiceMessage, whose default writes a header line, then
  // the records, then a closing line of 33 dashes.
  md::MessageBody service;
  service.set_type(md::MD_QUERY_RESPONSE);
  service.mutable_mdqueryresponse()->set_querytype(1031);
  service.mutable_mdqueryresponse()->set_issuccess(true);
  *service.mutable_mdqueryresponse()->mutable_marketdatastream() = StreamOf({"x", "y"});
  handler.ProcessMessage(nullptr, &service);
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), handler.ids);
  EXPECT_EQ((std::vector<std::string>{"DEBUG: ------- OnServiceMessage -------", "DEBUG: record x",
                                      "DEBUG: record y", "DEBUG: " + std::string(33, '-')}),
            Lines());

  handler.ids.clear();
  log_.clear();
  // The copy keeps the two-record stream, so only the query type and serial differ. Type 1011
  // reaches OnQueryResponse, whose default still hands over both records.
  md::MessageBody query = service;
  query.mutable_mdqueryresponse()->set_querytype(1011);
  query.mutable_mdqueryresponse()->mutable_marketdatastream()->set_serial(2);
  handler.ProcessMessage(nullptr, &query);
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), handler.ids);
  // totalnumber and isfinished are unset on this stream, so they print as 0; only this first line
  // is checked.
  EXPECT_EQ("DEBUG: query response total number=0, serial=2, isfinish=0", Lines().at(0));
}

}  // namespace
