// MessageHandle: routing of a received body to its callback, the default (logging) callback
// bodies and the per-kind log lines. Runs on the handle threads, the requesting threads and
// the session's threads; it keeps no state.
#include "message_handle.h"
#include "client/message_handle_internal.h"

#include "MDPlayback.pb.h"
#include "MDQuery.pb.h"
#include "MDSubscribe.pb.h"
#include "MarketData.pb.h"
#include "MessageBody.pb.h"
#include "NembrixErrorContext.pb.h"
#include "base/market_data_record.h"
#include "base_define.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;

// The separator lines of the banners below: the 29-dash line frames the login and connection
// lines, and the 33-dash line closes the records of a service message.
constexpr char kDashes29[] = "-----------------------------";
constexpr char kDashes33[] = "---------------------------------";

// Calls OnMarketData of `handle` for each record of the stream's list, in order.
void EachRecord(MessageHandle* handle, const MarketDataStream& stream) {
  // Each record goes through the handle's OnMarketData, the same call that a pushed
  // PUSH_MARKET_DATA body gets, so records from playback payloads, query responses and service
  // messages are handled like pushed ones; an empty list makes no call.
  for (const MarketData& record : stream.marketdatalist().marketdatas()) {
    handle->OnMarketData(record);
  }
}

// Under MD_TICK the first record present, in this order, is logged.
void LogTickRecord(const MarketData& data) {
  // Each test returns, so a tick that carries several records logs only the first in this order:
  // with both a stock and an index record, only OnMDStock runs. A tick with none of these records
  // logs nothing beyond the PARSE line.
  if (data.has_mdstock()) return OnMDStock(data.mdstock());
  if (data.has_mdindex()) return OnMDIndex(data.mdindex());
  if (data.has_mdbond()) return OnMDBond(data.mdbond());
  if (data.has_mdfund()) return OnMDFund(data.mdfund());
  if (data.has_mdoption()) return OnMDOption(data.mdoption());
  if (data.has_mdfuture()) return OnMDFuture(data.mdfuture());
  if (data.has_mdforex()) return OnMDForex(data.mdforex());
  if (data.has_mdspot()) return OnMDSpot(data.mdspot());
}

// The per-kind line of the record a (non-tick) kind names; the other kinds have none.
struct KindRecordLog {
  // Exact overloads are chosen over the template below. A record type without one of these
  // overloads falls to the template.
  void operator()(const MDTransaction& record) const { OnMDTransaction(record); }
  void operator()(const MDOrder& record) const { OnMDOrder(record); }
  void operator()(const MDBasicInfo& record) const { OnMDBasicInfo(record); }
  void operator()(const ADKLine& record) const { OnADKLine(record); }
  void operator()(const ADTwap& record) const { OnMDTWap(record); }
  void operator()(const ADVwap& record) const { OnMDVWap(record); }
  void operator()(const ADFundFlowAnalysis& record) const { OnADFundFlowAnalysis(record); }
  // The catch-all template lets VisitKindRecord hand over any record type: kinds without a line of
  // their own compile and log nothing.
  template <typename Record>
  void operator()(const Record&) const {}
};

}  // namespace

void MessageHandle::OnMarketData(const MarketData& data) {
  debug_print("PARSE a MarketData");
  // A tick is routed by which record is present. Every other kind goes to VisitKindRecord with
  // KindRecordLog, which writes a line only for the record types it overloads.
  if (data.marketdatatype() == model::MD_TICK) return LogTickRecord(data);
  VisitKindRecord(data, KindRecordLog{});
}

void MessageHandle::OnPlaybackPayload(const PlaybackPayload& payload) {
  debug_print("------- PARSE message Playback payload, id:%s", payload.taskid().c_str());
  const MarketDataStream& stream = payload.marketdatastream();
  debug_print("total number=%d, serial=%d, isfinish=%d", stream.totalnumber(), stream.serial(),
              stream.isfinished());
  EachRecord(this, stream);
}

void MessageHandle::OnPlaybackStatus(const PlaybackStatus& status) {
  debug_print("------- PARSE message Playback status, id:%s", status.taskid().c_str());
}

void MessageHandle::OnPlaybackResponse(const PlaybackResponse& response) {
  debug_print("------- PARSE message Playback response, id=%s, isSuccess=%d",
              response.taskid().c_str(), response.issuccess());
  // The error details are logged only when the reply failed and carries an error context. A
  // failure without one leaves just the line above, with isSuccess=0.
  if (response.has_errorcontext() && !response.issuccess()) {
    debug_print("Playback failed!!! errorCode=%d, errorMessage=%s",
                response.errorcontext().errorcode(), response.errorcontext().message().c_str());
  }
}

void MessageHandle::OnPlaybackControlResponse(const PlaybackControlResponse& response) {
  debug_print(
      "------- PARSE message Playback control response, id=%s, isSuccess=%d, "
      "currentReplayRate=%d",
      response.taskid().c_str(), response.issuccess(), response.currentreplayrate());
  // The same rule as for the playback response: details only for a failure that carries an error
  // context.
  if (response.has_errorcontext() && !response.issuccess()) {
    debug_print("Playback control failed!!! errorCode=%d, errorMessage=%s",
                response.errorcontext().errorcode(), response.errorcontext().message().c_str());
  }
}

void MessageHandle::OnServiceMessage(const MarketDataStream& stream) {
  debug_print("------- OnServiceMessage -------");
  EachRecord(this, stream);
  debug_print("%s", kDashes33);
}

void MessageHandle::OnSubscribeResponse(const MDSubscribeResponse& response) {
  if (response.issuccess()) {
    debug_print("onsubscribe response result: SUCCESS!");
  } else {
    // errorcontext() is read without has_errorcontext(). When the context is absent, protobuf's
    // default instance prints code 0 and an empty message.
    error_print("onsubscribe response result: FAIL! ERROR INFO[%d,%s]",
                response.errorcontext().errorcode(), response.errorcontext().message().c_str());
  }
}

void MessageHandle::OnQueryResponse(const MDQueryResponse& response) {
  // A failed query logs its error and returns before any record is handed on, so the handle sees
  // no records from it.
  if (!response.issuccess()) {
    error_print("onquery response result: FAIL! ERROR INFO[%d,%s]",
                response.errorcontext().errorcode(), response.errorcontext().message().c_str());
    return;
  }
  const MarketDataStream& stream = response.marketdatastream();
  debug_print("query response total number=%d, serial=%d, isfinish=%d", stream.totalnumber(),
              stream.serial(), stream.isfinished());
  EachRecord(this, stream);
}

void MessageHandle::OnGeneralError(const NembrixErrorContext& error) {
  debug_print("------- PARSE message OnGeneralError:%s", error.message().c_str());
}

void MessageHandle::OnLoginSuccess() {
  debug_print("%s", kDashes29);
  debug_print("------- OnLoginSuccess -------");
  debug_print("%s", kDashes29);
}

void MessageHandle::OnLoginFailed(int code, const std::string& text) {
  error_print("%s", kDashes29);
  error_print("------- OnLoginFailed -------");
  error_print("------- server reply:%d,%s", code, text.c_str());
  error_print("%s", kDashes29);
}

void MessageHandle::OnNoConnections() {
  error_print("%s", kDashes29);
  error_print("------- OnNoConnections -----");
  error_print("%s", kDashes29);
}

void MessageHandle::OnReconnect() {
  error_print("%s", kDashes29);
  error_print("------- OnReconnect -----");
  error_print("%s", kDashes29);
}

void MessageHandle::ProcessMessage(const MessageHeader* header, const MessageBody* body) {
  (void)header;
  // Routing uses only the body, so a null body is dropped with no log line. Each case below also
  // checks that the member its type names is set, and drops the body silently when that member is
  // not.
  if (body == nullptr) return;
  switch (body->type()) {
    case model::GENERAL_ERROR_MESSAGE:
      if (body->has_generalerrormessage()) OnGeneralError(body->generalerrormessage());
      return;
    case model::PUSH_MARKET_DATA:
      if (body->has_pushmarketdata()) OnMarketData(body->pushmarketdata());
      return;
    case model::MD_QUERY_RESPONSE: {
      if (!body->has_mdqueryresponse()) return;
      const MDQueryResponse& reply = body->mdqueryresponse();
      // A query reply of type QUERY_TYPE_SUBSCRIBE_ANSWER goes to OnServiceMessage instead of
      // OnQueryResponse. Query replies of any other type, failed ones included, go to
      // OnQueryResponse, which logs the failure.
      if (reply.querytype() != QUERY_TYPE_SUBSCRIBE_ANSWER) {
        OnQueryResponse(reply);
      } else if (reply.issuccess()) {
        OnServiceMessage(reply.marketdatastream());
      }  // a failed service message is dropped
      return;
    }
    case model::PLAYBACK_RESPONSE:
      if (body->has_playbackresponse()) OnPlaybackResponse(body->playbackresponse());
      return;
    case model::PLAYBACK_CONTROL_RESPONSE:
      if (body->has_playbackcontrolresponse()) {
        OnPlaybackControlResponse(body->playbackcontrolresponse());
      }
      return;
    case model::PLAYBACK_STATUS:
      if (body->has_playbackstatus()) OnPlaybackStatus(body->playbackstatus());
      return;
    case model::PLAYBACK_PAYLOAD:
      if (body->has_playbackpayload()) OnPlaybackPayload(body->playbackpayload());
      return;
    default:
      // An unsupported type is logged with its number and its enum name, and the body is dropped
      // without any callback.
      debug_print("not supported body type[%d, %s]\n", static_cast<int>(body->type()),
                  model::EMessageType_Name(body->type()).c_str());
      return;
  }
}

// These are free functions, not MessageHandle members. In this file they are reached only from the
// default OnMarketData, through LogTickRecord and KindRecordLog. Each one writes its fixed line
// whatever its record holds.
void OnMDStock(const MDStock&) {
  debug_print("------- PARSE message OnMDStock\n");
}
void OnMDIndex(const MDIndex&) {
  debug_print("------- PARSE message OnMDIndex\n");
}
void OnMDBond(const MDBond&) {
  debug_print("------- PARSE message OnMDBond\n");
}
void OnMDFund(const MDFund&) {
  debug_print("------- PARSE message OnMDFund\n");
}
void OnMDOption(const MDOption&) {
  debug_print("------- PARSE message OnMDOption\n");
}
void OnMDFuture(const MDFuture&) {
  debug_print("------- PARSE message OnMDFuture\n");
}
void OnMDForex(const MDForex&) {
  debug_print("------- PARSE message OnMDForex\n");
}
void OnMDSpot(const MDSpot&) {
  debug_print("------- PARSE message OnMDSpot\n");
}
// The transaction line is reached through KindRecordLog, like the lines below it, and not through
// the tick path.
void OnMDTransaction(const MDTransaction&) {
  debug_print("------- PARSE message OnMDTransaction");
}
void OnMDOrder(const MDOrder&) {
  debug_print("------- PARSE message OnMDOrder\n");
}
void OnMDBasicInfo(const MDBasicInfo&) {
  debug_print("------- PARSE message OnMDBasicInfo\n");
}
void OnADKLine(const ADKLine&) {
  debug_print("------- PARSE message OnADKLine\n");
}
// This line is reached through the ADTwap overload of KindRecordLog.
void OnMDTWap(const ADTwap&) {
  debug_print("------- PARSE message OnMDTWap\n");
}
// This line is reached through the ADVwap overload of KindRecordLog.
void OnMDVWap(const ADVwap&) {
  debug_print("------- PARSE message OnMDVWap\n");
}
// This is the last per-kind line. A record kind with no function here is logged only as "PARSE a
// MarketData".
void OnADFundFlowAnalysis(const ADFundFlowAnalysis&) {
  debug_print("------- PARSE message ADFundFlowAnalysis\n");
}

}  // namespace com::tazq::wyq::gateway
