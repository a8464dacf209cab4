// Playback requests of WyqGatewayClient: the form that sends a copy of the caller's request and
// the form that builds one from a list of security ids; both send once and wait for the
// server's acceptance. They run on the application's calling thread, as do the playback
// response callbacks when "response_callback" is on.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/base_define_internal.h"
#include "base/base_utilities.h"
#include "base/out_of_memory.h"
#include "base/wait_time.h"
#include "base_define.h"
#include "client/wyq_gateway_client.h"
#include "log_define.h"
#include "pipeline/message_queue.h"

namespace com::tazq::wyq::gateway {

namespace {

// The only sortType values the request-object form sends.
bool IsSendableSortType(int sort_type) {
  return sort_type == 0 || sort_type == 2;
}

}  // namespace

// Copies the caller's request so the caller keeps its own object; the copy, not the original, is
// moved into PlaybackExchange, whose frame takes ownership of it. The checks run in order (usable
// client, null pointer, sort type), and nothing is sent when one fails.
int WyqGatewayClient::RequestPlayback(wyq_model::PlaybackRequest* request) {
  if (!UsableHere("RequestPlayback")) return INVALID_CLIENT;
  if (request == nullptr) {
    error_print("invalid RequestPlayback input: null request");
    return NULL_MESSAGE_POINTER;
  }
  // Only sortType 0 or 2 passes: a request with sortType 1, for example, returns
  // PLAYBACK_RESPONSE_REJECT at once, with no frame built or sent.
  if (!IsSendableSortType(request->sorttype())) {
    error_print("illegal playback reqeust: %d", request->sorttype());
    return PLAYBACK_RESPONSE_REJECT;
  }
  std::unique_ptr<wyq_model::PlaybackRequest> copy;
  // A copy-construction that throws bad_alloc leaves `copy` empty and ends with OUT_OF_MEMORY.
  try {
    copy = std::make_unique<wyq_model::PlaybackRequest>(*request);
  } catch (const std::bad_alloc&) {
    log_out_of_memory();
    return OUT_OF_MEMORY;
  }
  return PlaybackExchange(std::move(copy));
}

// Builds a new request from the arguments: every id is added in the order given, the task id comes
// from get_task_id(""), sortType is 0 when sort_flag is true and 1 otherwise, and replayFuncType
// is always 3.
int WyqGatewayClient::RequestPlayback(std::vector<std::string> security_ids, std::string start_time,
                                      std::string stop_time,
                                      wyq_model::EMarketDataType replay_data_type,
                                      wyq_model::EPlaybackExrightsType exrights_type,
                                      bool sort_flag) {
  if (!UsableHere("RequestPlayback")) return INVALID_CLIENT;
  std::unique_ptr<wyq_model::PlaybackRequest> request;
  // Any bad_alloc thrown while building or setting fields returns OUT_OF_MEMORY; the unique_ptr
  // frees the partly filled request.
  try {
    request = std::make_unique<wyq_model::PlaybackRequest>();
    for (const std::string& id : security_ids) request->add_tazqsecurityids(id);
    request->set_taskid(get_task_id(""));
    request->set_starttime(start_time);
    request->set_stoptime(stop_time);
    request->set_exrightstype(exrights_type);
    request->set_replaydatatype(replay_data_type);
    request->set_sorttype(sort_flag ? 0 : 1);
    request->set_replayfunctype(3);
  } catch (const std::bad_alloc&) {
    log_out_of_memory();
    return OUT_OF_MEMORY;
  }
  return PlaybackExchange(std::move(request));
}

// Sends one playback frame and waits for one reply on playback_response_queue_, which RouteOf
// fills with both playback and playback control responses.
int WyqGatewayClient::PlaybackExchange(std::unique_ptr<wyq_model::PlaybackRequest> request) {
  OperationScope operation(*this);
  const std::unique_ptr<NembrixMessage> message =
      BuildRequestFrame(MESSAGE_CLASSIFICATION_PLAYBACK, wyq_model::PLAYBACK_REQUEST,
                        [&](NembrixMessage::MessageBody* body) {
                          // After release the frame body owns the request, so `request` is empty
                          // from here on.
                          body->set_allocated_playbackrequest(request.release());
                        });
  if (!message) return OUT_OF_MEMORY;

  // Announced before the send, so a reply that arrives before TakeReply starts is kept for this
  // interaction id; the announcement lasts until the function returns.
  const ExpectedReply expected(playback_response_queue_.get(), InteractionIdOf(*message));
  const int sent = SendRequestFrame(message.get(), "playback");
  if (sent < 0) return sent;
  // The reply wait in seconds (0 or less: no wait).
  const int wait_ms = seconds_to_wait_ms(
      get_int_property_value(TAZQ_NEMBRIX_CONFIG_PLAYBACK_RESPONSE_MESSAGE_WAIT_TIME));

  NembrixMessage* taken = nullptr;
  // TakeReply fails on a time-out or when the client stops for this operation's generation; both
  // return WAIT_PLAYBACK_RESPONSE_TIMEOUT, and only the log line tells them apart.
  if (!TakeReply(playback_response_queue_.get(), taken, InteractionIdOf(*message), wait_ms,
                 operation.generation())) {
    if (stopping(operation.generation())) {
      error_print("playback reply wait ended: the client is being closed");
    } else {
      error_print("receive playback reply message timeout!\n");
    }
    return WAIT_PLAYBACK_RESPONSE_TIMEOUT;
  }
  const std::unique_ptr<NembrixMessage> reply(taken);
  debug_print("receive playback response message SUCCESS!");

  const NembrixMessage::MessageBody* body = reply->const_message_body();
  if (body == nullptr) {
    error_print("playback response message body is NULL");
    return INVALID_NEMBRIX_MESSAGE_BODY;
  }
  // The result of a reply `what` ("playback response", "playback control response"): the
  // handler's `on_reply` (named `callback`) first when "response_callback" is on, then 0 or
  // `reject`.
  auto settle = [&](const auto& response, const char* what, int reject, const char* callback,
                    auto on_reply) {
    // The handler sees the response before success is checked, so it is called for rejections too.
    if (is_response_callback()) {
      MessageHandle* handler = handle();
      CallHandler(callback, [&] { (handler->*on_reply)(response); });
    }
    if (response.issuccess()) {
      debug_print("%s result: successful!", what);
      return 0;
    }
    // The server's error code and its message, converted from UTF-8, are logged; the caller gets
    // only the reject code.
    error_print("%s result: failed! error[%d,%s]", what, response.errorcontext().errorcode(),
                get_proper_string_from_utf8(response.errorcontext().message()).c_str());
    return reject;
  };
  // A playback response is checked before a control response; each has its own reject code and
  // handler method.
  if (body->has_playbackresponse()) {
    return settle(body->playbackresponse(), "playback response", PLAYBACK_RESPONSE_REJECT,
                  "OnPlaybackResponse", &MessageHandle::OnPlaybackResponse);
  }
  if (body->has_playbackcontrolresponse()) {
    return settle(body->playbackcontrolresponse(), "playback control response",
                  PLAYBACK_CONTROL_RESPONSE_REJECT, "OnPlaybackControlResponse",
                  &MessageHandle::OnPlaybackControlResponse);
  }
  // A body with neither response returns INVALID_NEMBRIX_MESSAGE_BODY without calling the handler.
  error_print(
      "playback response message body does not have playbackresponse or "
      "playbackcontrolresponse");
  return INVALID_NEMBRIX_MESSAGE_BODY;
}

}  // namespace com::tazq::wyq::gateway
