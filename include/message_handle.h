// MessageHandle: the base class of the handler an application registers with the client, and
// get_tazq_security_id, the security id a received record is routed by. Each
// virtual callback has a default body that only logs. ProcessMessage turns a received message
// into the call of the right callback; the handle threads call it, several at a time on one
// handler, while the login and reply callbacks run on the session's and the requesting threads.
#ifndef WYQ_GATEWAY_MESSAGE_HANDLE_H
#define WYQ_GATEWAY_MESSAGE_HANDLE_H

#include <string>

namespace com {
namespace tazq {
namespace wyq {
namespace nembrix {
namespace model {
class MessageHeader;
class MessageBody;
class MarketData;
class MarketDataStream;
class PlaybackPayload;
class PlaybackStatus;
class PlaybackResponse;
class PlaybackControlResponse;
class MDSubscribeResponse;
class MDQueryResponse;
class NembrixErrorContext;
class MDStock;
class MDIndex;
class MDBond;
class MDFund;
class MDOption;
class MDFuture;
class MDForex;
class MDSpot;
class MDTransaction;
class MDOrder;
class MDBasicInfo;
class ADKLine;
class ADTwap;
class ADVwap;
class ADFundFlowAnalysis;
}  // namespace model
}  // namespace nembrix
}  // namespace wyq
}  // namespace tazq
}  // namespace com

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

using ::com::tazq::wyq::nembrix::model::ADFundFlowAnalysis;
using ::com::tazq::wyq::nembrix::model::ADKLine;
using ::com::tazq::wyq::nembrix::model::ADTwap;
using ::com::tazq::wyq::nembrix::model::ADVwap;
using ::com::tazq::wyq::nembrix::model::MarketData;
using ::com::tazq::wyq::nembrix::model::MarketDataStream;
using ::com::tazq::wyq::nembrix::model::MDBasicInfo;
using ::com::tazq::wyq::nembrix::model::MDBond;
using ::com::tazq::wyq::nembrix::model::MDForex;
using ::com::tazq::wyq::nembrix::model::MDFund;
using ::com::tazq::wyq::nembrix::model::MDFuture;
using ::com::tazq::wyq::nembrix::model::MDIndex;
using ::com::tazq::wyq::nembrix::model::MDOption;
using ::com::tazq::wyq::nembrix::model::MDOrder;
using ::com::tazq::wyq::nembrix::model::MDQueryResponse;
using ::com::tazq::wyq::nembrix::model::MDSpot;
using ::com::tazq::wyq::nembrix::model::MDStock;
using ::com::tazq::wyq::nembrix::model::MDSubscribeResponse;
using ::com::tazq::wyq::nembrix::model::MDTransaction;
using ::com::tazq::wyq::nembrix::model::MessageBody;
using ::com::tazq::wyq::nembrix::model::MessageHeader;
using ::com::tazq::wyq::nembrix::model::NembrixErrorContext;
using ::com::tazq::wyq::nembrix::model::PlaybackControlResponse;
using ::com::tazq::wyq::nembrix::model::PlaybackPayload;
using ::com::tazq::wyq::nembrix::model::PlaybackResponse;
using ::com::tazq::wyq::nembrix::model::PlaybackStatus;

// The handler. The application derives from it, overrides what it needs, registers it with the
// client before the first login and keeps it alive while the client may call it.
//
// A message callback's argument is lent for the duration of the call: copy what you keep.
// Market-data callbacks run on the handle threads: the records of one security (or of one
// channel) always arrive on one thread, in order; different securities arrive concurrently, so
// a handler guards its own state. A callback may throw: the handle thread logs the exception,
// frees the message and goes on. The default bodies share nothing and need no lock.
class MessageHandle {
 public:
  MessageHandle() = default;
  virtual ~MessageHandle() = default;

  // One pushed record; the default logs "PARSE a MarketData" and the record kind's line.
  virtual void OnMarketData(const MarketData& data);
  // A playback payload; the default logs it and calls OnMarketData for each record in order.
  virtual void OnPlaybackPayload(const PlaybackPayload& payload);
  virtual void OnPlaybackStatus(const PlaybackStatus& status);
  // Called on the requesting thread when "response_callback" is on.
  virtual void OnPlaybackResponse(const PlaybackResponse& response);
  virtual void OnPlaybackControlResponse(const PlaybackControlResponse& response);
  // The stream of a successful reply of query type 1031; the default calls OnMarketData for
  // each record in order.
  virtual void OnServiceMessage(const MarketDataStream& stream);
  // Called on the requesting thread when "response_callback" is on.
  virtual void OnSubscribeResponse(const MDSubscribeResponse& response);
  // A query reply that reaches the handle threads; the default calls OnMarketData for each
  // record of a successful reply.
  virtual void OnQueryResponse(const MDQueryResponse& response);
  virtual void OnGeneralError(const NembrixErrorContext& error);
  // Login and connection events: on the logging-in thread or the heartbeat thread.
  // OnLoginSuccess comes once the server accepted the login and the library's threads read the
  // new link, before the saved subscriptions are sent again: requests made in it get their
  // replies (a subscription made there is saved once, and also goes out with the
  // re-subscription); a login started in it is refused (-2105). Then the saved subscriptions
  // are sent again; if one gets no answer, the login fails after all (OnLoginFailed), its link
  // is closed and the re-login goes on. After a re-login OnReconnect comes last.
  virtual void OnLoginSuccess();
  virtual void OnLoginFailed(int code, const std::string& text);
  virtual void OnNoConnections();
  virtual void OnReconnect();

  // Calls the callback that `body->type` names when the body carries the matching sub-message;
  // an unlisted type only logs "not supported body type[%d, %s]\n". `header` is not read.
  // REQUIRES: body is not null. Exceptions of the callbacks pass through to the caller.
  void ProcessMessage(const MessageHeader* header, const MessageBody* body);
};

// The TAZQSecurityID of the record that `market_data` carries for its marketDataType, or the
// empty text for a kind without a record field, a record that is absent, or a record type not
// yet part of the build. Under MD_TICK the first set of mdStock, mdBond, mdOption, mdFund,
// mdIndex, mdFuture, mdForex, mdSpot, mdRate, mdWarrant, spFuture. The handle threads are
// chosen by it; never logs, never fails, any thread.
std::string get_tazq_security_id(const MarketData& market_data);

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_MESSAGE_HANDLE_H
