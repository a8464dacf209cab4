// The receive side of WyqGatewayClient: the hand-off of each frame to the receive pipeline
// (message thread) and the routing of each message to a reply queue or the handle pool
// (dispatch thread, as the pipeline's router).
#include <memory>

#include "MessageBody.pb.h"
#include "base_define.h"
#include "client/wyq_gateway_client.h"
#include "log_define.h"
#include "pipeline/receive_pipeline.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;

}  // namespace

void WyqGatewayClient::DecodeMessage(const char* data, int length) {
  receive_pipeline_->DecodeMessage(data, length);
}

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

void WyqGatewayClient::DispatchNembrixMessage(NembrixMessage* message) {
  if (message == nullptr) return;
  std::unique_ptr<NembrixMessage> owned(message);
  const MessageBody* body = message->const_message_body();
  if (body == nullptr) {
    debug_print("==== receive a NULL body message!!!");
    const MessageHeader* header = message->const_message_header();
    if (header != nullptr &&
        header->messageclassification() == NembrixMessage::HEARTBEAT_MESSAGE_CLASS) {
      debug_print("==== message is server heartbeat!!!");
    }
    return;
  }
  switch (body->type()) {
    case model::HEARTBEAT_RESPONSE:
      return;
    case model::LOGIN_RESPONSE:
      // Nobody takes from this queue: the dispatch pool frees what waits there unclaimed.
      debug_print("login response queue put back message");
      receive_pipeline_->PutReply(login_response_queue_.get(), owned.release());
      return;
    case model::MD_SUBSCRIBE_RESPONSE:
      debug_print("subscribe response queue put back message");
      receive_pipeline_->PutReply(subscribe_response_queue_.get(), owned.release());
      return;
    case model::MD_QUERY_RESPONSE: {
      if (!body->has_mdqueryresponse()) {
        error_print("invalid mdquery response message, body is NULL!!!");
        return;
      }
      const auto& reply = body->mdqueryresponse();
      if (is_response_callback() || reply.querytype() == QUERY_TYPE_SUBSCRIBE_ANSWER) {
        receive_pipeline_->PublishToHandlers(owned.release());
        return;
      }
      if (is_trace()) {
        debug_print("put mdquery response[%d] to queue!!!", reply.marketdatastream().serial());
      }
      receive_pipeline_->PutReply(mdquery_response_queue_.get(), owned.release());
      return;
    }
    case model::PLAYBACK_RESPONSE:
    case model::PLAYBACK_CONTROL_RESPONSE:
      receive_pipeline_->PutReply(playback_response_queue_.get(), owned.release());
      return;
    default:
      receive_pipeline_->PublishToHandlers(owned.release());
      return;
  }
}

}  // namespace com::tazq::wyq::gateway
