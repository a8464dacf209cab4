// The receive side of WyqGatewayClient: decoding of each frame (message thread), the hand-off
// to the dispatch queue (message thread or decompression thread) and the routing of each
// message to a reply queue or the handle pool (dispatch thread).
#include <memory>
#include <new>

#include "MessageBody.pb.h"
#include "base_define.h"
#include "client/wyq_gateway_client.h"
#include "log_define.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;

constexpr char kSourceName[] = "wyq_gateway_client_receive";

}  // namespace

void WyqGatewayClient::DecodeMessage(const char* data, int length) {
  auto* message = new (std::nothrow) NembrixMessage(true);
  if (message == nullptr) {
    error_print("out of memory! %s[%d]", kSourceName, __LINE__);
    return;
  }
  int decoded = 0;
  try {
    decoded = message->Decode(data, length);
  } catch (const std::bad_alloc&) {
    delete message;
    error_print("out of memory! %s[%d]", kSourceName, __LINE__);
    return;
  }
  if (decoded < 0) {
    delete message;
    error_print("invalid buf, parse to nembrix message failed!");
    return;
  }
  // With the switch off, messages still pass the decompression thread until everything put
  // there has been published: the dispatch queue keeps one producer and the order is kept.
  if (is_compress() || !decompress_pool_.drained()) {
    decompress_pool_.SaveMessage(message);
  } else {
    PublishMessage(message);
  }
}

void WyqGatewayClient::PublishMessage(NembrixMessage* message) {
  dispatch_pool_.SaveMessage(message);
}

std::size_t WyqGatewayClient::dispatch_queue_count() const {
  return dispatch_pool_.queue_count();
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
      dispatch_pool_.PutReply(login_response_queue_.get(), owned.release());
      return;
    case model::MD_SUBSCRIBE_RESPONSE:
      debug_print("subscribe response queue put back message");
      dispatch_pool_.PutReply(subscribe_response_queue_.get(), owned.release());
      return;
    case model::MD_QUERY_RESPONSE: {
      if (!body->has_mdqueryresponse()) {
        error_print("invalid mdquery response message, body is NULL!!!");
        return;
      }
      const auto& reply = body->mdqueryresponse();
      if (is_response_callback() || reply.querytype() == QUERY_TYPE_SUBSCRIBE_ANSWER) {
        work_thread_pool_.PublishMessage(owned.release());
        return;
      }
      if (is_trace()) {
        debug_print("put mdquery response[%d] to queue!!!", reply.marketdatastream().serial());
      }
      dispatch_pool_.PutReply(mdquery_response_queue_.get(), owned.release());
      return;
    }
    case model::PLAYBACK_RESPONSE:
    case model::PLAYBACK_CONTROL_RESPONSE:
      dispatch_pool_.PutReply(playback_response_queue_.get(), owned.release());
      return;
    default:
      work_thread_pool_.PublishMessage(owned.release());
      return;
  }
}

}  // namespace com::tazq::wyq::gateway
