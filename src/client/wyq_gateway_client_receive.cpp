// The receive side of WyqGatewayClient: the pause of reading and the backlog figures (message
// thread, any thread) and where each dispatched message goes, a reply queue or the handle pool
// (dispatch thread, as the pipeline's DispatchSink).
#include "MessageBody.pb.h"
#include "base_define.h"
#include "client/wyq_gateway_client.h"
#include "log_define.h"
#include "pipeline/receive_pipeline.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;

}  // namespace

// Each backlog figure is read from receive_pipeline_ unchanged.
std::size_t WyqGatewayClient::dispatch_queue_count() const {
  return receive_pipeline_->dispatch_queue_count();
}

bool WyqGatewayClient::ReceiveBacklogFull() {
  return receive_pipeline_->BacklogFull();
}

std::string WyqGatewayClient::ReceiveBacklogLine(double paused_seconds) {
  return receive_pipeline_->BacklogLine(paused_seconds);
}

std::size_t WyqGatewayClient::queued_record_count() const {
  return receive_pipeline_->queued_record_count();
}

std::size_t WyqGatewayClient::queued_frame_bytes() const {
  return receive_pipeline_->queued_frame_bytes();
}

// Decides where the dispatch thread sends a message: kDrop, kHandlers or kReply, and only kReply
// writes *reply_queue.
DispatchSink::Route WyqGatewayClient::RouteOf(const NembrixMessage& message,
                                              MessageQueue** reply_queue) {
  const MessageBody* body = message.const_message_body();
  // A message without a body is always dropped; its header is read only to log a server heartbeat.
  if (body == nullptr) {
    debug_print("==== receive a NULL body message!!!");
    const MessageHeader* header = message.const_message_header();
    if (header != nullptr &&
        header->messageclassification() == NembrixMessage::HEARTBEAT_MESSAGE_CLASS) {
      debug_print("==== message is server heartbeat!!!");
    }
    return Route::kDrop;
  }
  switch (body->type()) {
    // Heartbeat responses are dropped, never queued or handed on.
    case model::HEARTBEAT_RESPONSE:
      return Route::kDrop;
    case model::LOGIN_RESPONSE:
      // Nobody takes from this queue: the dispatch pool frees what waits there unclaimed.
      debug_print("login response queue put back message");
      *reply_queue = login_response_queue_.get();
      return Route::kReply;
    // Subscription replies queue for SubscribeByMessageDetailed, which waits on this queue by
    // interaction id.
    case model::MD_SUBSCRIBE_RESPONSE:
      debug_print("subscribe response queue put back message");
      *reply_queue = subscribe_response_queue_.get();
      return Route::kReply;
    // Without a mdquery response the message is dropped. In callback mode, and for subscribe
    // answers in either mode, the parts go to the handlers; otherwise they queue for the
    // synchronous RequestMDQuery, which takes them by interaction id.
    case model::MD_QUERY_RESPONSE: {
      if (!body->has_mdqueryresponse()) {
        error_print("invalid mdquery response message, body is NULL!!!");
        return Route::kDrop;
      }
      const auto& reply = body->mdqueryresponse();
      if (is_response_callback() || reply.querytype() == QUERY_TYPE_SUBSCRIBE_ANSWER) {
        return Route::kHandlers;
      }
      if (is_trace()) {
        debug_print("put mdquery response[%d] to queue!!!", reply.marketdatastream().serial());
      }
      *reply_queue = mdquery_response_queue_.get();
      return Route::kReply;
    }
    // Both playback kinds share one queue; PlaybackExchange tells them apart by which response the
    // body holds.
    case model::PLAYBACK_RESPONSE:
    case model::PLAYBACK_CONTROL_RESPONSE:
      *reply_queue = playback_response_queue_.get();
      return Route::kReply;
    // Any other body type goes to the handlers.
    default:
      return Route::kHandlers;
  }
}

}  // namespace com::tazq::wyq::gateway
