// Subscriptions of WyqGatewayClient: the three part operations with their tries, Subscribe
// (send, wait for the reply, save when accepted) and RedoSubscribe, which sends every saved
// subscription again after a login. The part operations run on the application's threads;
// RedoSubscribe on the thread that logs in (the heartbeat thread during a re-login).
#include <ace/Guard_T.h>
#include <google/protobuf/util/message_differencer.h>

#include <new>
#include <string>
#include <vector>

#include "base/base_define_internal.h"
#include "base/out_of_memory.h"
#include "base/wait_time.h"
#include "base_define.h"
#include "client/wyq_gateway_client.h"
#include "log_define.h"
#include "pipeline/message_queue.h"

namespace com::tazq::wyq::gateway {

namespace {

// The reply wait of a subscription: the property in seconds (0 or less: no wait).
int ReplyWaitMs() {
  return seconds_to_wait_ms(
      get_int_property_value(TAZQ_NEMBRIX_CONFIG_SUBSCRIBE_RESPONSE_MESSAGE_WAIT_TIME));
}

// The request a saved subscription frame carries (the default instance when it has none).
const wyq_model::MDSubscribeRequest& SubscribeRequestOf(const NembrixMessage& message) {
  const NembrixMessage::MessageBody* body = message.const_message_body();
  return body != nullptr ? body->mdsubscriberequest()
                         : wyq_model::MDSubscribeRequest::default_instance();
}

// Equal requests: the same action on the same parts, field by field.
bool SameSubscribeRequest(const wyq_model::MDSubscribeRequest& a,
                          const wyq_model::MDSubscribeRequest& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace

template <typename Part, typename Attach>
int WyqGatewayClient::SubscribeWithPart(const char* name, wyq_model::ESubscribeActionType action,
                                        const Part* part, const Attach& attach) {
  if (!UsableHere(name)) return INVALID_CLIENT;
  if (part == nullptr) {
    error_print("invalid %s input", name);
    return INVALID_SUBSCRIBE_INPUT;
  }
  OperationScope operation(*this);
  const int tries = get_int_property_value(TAZQ_NEMBRIX_CONFIG_SUBSCRIBE_TRY_COUNT);
  for (int i = 1; i <= tries; ++i) {
    if (stopping(operation.generation())) break;
    // A fresh copy of the part for each try: Subscribe takes the request with it.
    wyq_model::MDSubscribeRequest* request = nullptr;
    try {
      auto owned = std::make_unique<wyq_model::MDSubscribeRequest>();
      owned->set_subscribeactiontype(action);
      attach(*owned, new Part(*part));
      request = owned.release();
    } catch (const std::bad_alloc&) {
      log_out_of_memory();
      return OUT_OF_MEMORY;
    }
    const int result = Subscribe(request);
    if (result == SUBSCRIBE_RESPONSE_REJECT || result == 0) return result;
    error_print("%s failed! ret[%d]...[%d/%d]", name, result, i, tries);
  }
  return SUBSCRIBE_FAILED;
}

int WyqGatewayClient::SubscribeAll(wyq_model::ESubscribeActionType action,
                                   wyq_model::SubscribeAll* part) {
  return SubscribeWithPart(
      "SubscribeAll", action, part,
      [](wyq_model::MDSubscribeRequest& request, wyq_model::SubscribeAll* copy) {
        request.set_allocated_subscribeall(copy);
      });
}

int WyqGatewayClient::SubscribeBySourceType(wyq_model::ESubscribeActionType action,
                                            wyq_model::SubscribeBySourceType* part) {
  return SubscribeWithPart(
      "SubscribeBySourceType", action, part,
      [](wyq_model::MDSubscribeRequest& request, wyq_model::SubscribeBySourceType* copy) {
        request.set_allocated_subscribebysourcetype(copy);
      });
}

int WyqGatewayClient::SubscribeByID(wyq_model::ESubscribeActionType action,
                                    wyq_model::SubscribeByID* part) {
  return SubscribeWithPart(
      "SubscribeByID", action, part,
      [](wyq_model::MDSubscribeRequest& request, wyq_model::SubscribeByID* copy) {
        request.set_allocated_subscribebyid(copy);
      });
}

int WyqGatewayClient::Subscribe(wyq_model::MDSubscribeRequest* request) {
  std::unique_ptr<wyq_model::MDSubscribeRequest> owned(request);
  if (!UsableHere("Subscribe")) return INVALID_CLIENT;
  if (!owned) {
    error_print("invalid Subscribe input: null request");
    return INVALID_SUBSCRIBE_INPUT;
  }
  OperationScope operation(*this);
  std::unique_ptr<NembrixMessage> message =
      BuildRequestFrame(MESSAGE_CLASSIFICATION_REALTIME, wyq_model::MD_SUBSCRIBE_REQUEST,
                        [&](NembrixMessage::MessageBody* body) {
                          body->set_allocated_mdsubscriberequest(owned.release());
                        });
  if (!message) return OUT_OF_MEMORY;
  const int result = SubscribeByMessage(message.get());
  if (result == 0) {
    add_subscribe(message.release());
    debug_print("save subscribe request message!");
  }
  return result;
}

int WyqGatewayClient::SubscribeByMessage(NembrixMessage* message) {
  if (!UsableHere("SubscribeByMessage")) return INVALID_CLIENT;
  OperationScope operation(*this);
  int code = 0;
  std::string text;
  return SubscribeByMessageDetailed(message, operation.generation(), &code, &text);
}

int WyqGatewayClient::SubscribeByMessageDetailed(NembrixMessage* message, std::uint64_t generation,
                                                 int* reject_code, std::string* reject_text) {
  if (message == nullptr || message->const_message_body() == nullptr) {
    error_print("invalid subscribe message: null message or body");
    return NULL_MESSAGE_POINTER;
  }
  // Announced before the send: another waiter may meet the reply first (a re-subscription
  // and an application's subscription can wait at the same time).
  const ExpectedReply expected(subscribe_response_queue_.get(), InteractionIdOf(*message));
  const int sent = SendFrame(message);
  if (sent < 0) {
    error_print("send type subscribe message failed! ret=%d\n", sent);
    return sent;
  }
  debug_print("send subscribe request message SUCCESS!");

  NembrixMessage* reply = nullptr;
  if (!TakeReply(subscribe_response_queue_.get(), reply, InteractionIdOf(*message), ReplyWaitMs(),
                 generation)) {
    if (stopping(generation)) {
      error_print("subscribe reply wait ended: the client is being closed");
    } else {
      error_print("get subscribe reponse message timeout! ret=%d", sent);
    }
    return WAIT_SUBSCRIBE_RESPONSE_TIMEOUT;
  }
  const std::unique_ptr<NembrixMessage> owned_reply(reply);
  debug_print("get subscribe response message SUCCESS!");

  const NembrixMessage::MessageBody* body = owned_reply->const_message_body();
  if (body == nullptr) {
    error_print("subscribe response message body is NULL");
    return INVALID_SUBSCRIBE_MESSAGE_BODY;
  }
  if (!body->has_mdsubscriberesponse()) {
    error_print("subscribe response message body does not have mdsubscriberesponse");
    return INVALID_SUBSCRIBE_MESSAGE_BODY;
  }
  const wyq_model::MDSubscribeResponse& response = body->mdsubscriberesponse();
  if (is_response_callback()) {
    MessageHandle* handler = handle();
    CallHandler("OnSubscribeResponse", [&] { handler->OnSubscribeResponse(response); });
  }
  if (response.issuccess()) {
    debug_print("subscribe response result: SUCCESS!");
    return 0;
  }
  *reject_code = response.errorcontext().errorcode();
  *reject_text = get_proper_string_from_utf8(response.errorcontext().message());
  error_print("subscribe response result: FAIL! ERROR INFO[%d,%s]", *reject_code,
              reject_text->c_str());
  return SUBSCRIBE_RESPONSE_REJECT;
}

// The saved frames are sent from a snapshot of the list, without holding subscribe_mutex_:
// sends, waits and the OnSubscribeResponse callbacks then never run under that lock, and an
// application subscription accepted meanwhile is saved at once (it was just sent by its own
// call, so it is not part of this round). The snapshot shares the frames, so one replaced in
// the list meanwhile stays alive until this round is done with it.
int WyqGatewayClient::RedoSubscribe() {
  if (!UsableHere("RedoSubscribe")) return INVALID_CLIENT;
  OperationScope operation(*this);
  std::vector<std::shared_ptr<NembrixMessage>> saved;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(subscribe_mutex_);
    if (!guard.locked()) {
      error_print("acquire subscribe messages mutex failed! using...");
      return ACQUIRE_SUBSCRIBE_MUTEX_FAILED;
    }
    saved.assign(subscribe_messages_.begin(), subscribe_messages_.end());
  }
  if (saved.empty()) return 0;

  // A try count below 1 makes no try: the saved subscriptions are not sent again.
  const int tries = get_int_property_value(TAZQ_NEMBRIX_CONFIG_SUBSCRIBE_TRY_COUNT);
  if (tries < 1) {
    warning_print("subscribe_try_count is %d: %zu saved subscriptions are not sent again", tries,
                  saved.size());
  }
  int rejected = 0;
  for (std::size_t index = 0; index < saved.size(); ++index) {
    int result = 0;
    for (int i = 1; i <= tries; ++i) {
      if (stopping(operation.generation())) return STOP_LOGIN_FOR_QUIT;
      int code = 0;
      std::string text;
      result = SubscribeByMessageDetailed(saved[index].get(), operation.generation(), &code, &text);
      if (result == 0) break;
      if (result == SUBSCRIBE_RESPONSE_REJECT) {
        // Logged with the server's reason; the later saved subscriptions are still sent.
        error_print(
            "redo Subscribe response reject at index[%zu] failed! ret[%d]...[%d/%d] "
            "ERROR INFO[%d,%s]",
            index, result, i, tries, code, text.c_str());
        ++rejected;
        break;
      }
      error_print("redo Subscribe at index[%zu] failed! ret[%d]...[%d/%d]", index, result, i,
                  tries);
    }
    if (result != 0 && result != SUBSCRIBE_RESPONSE_REJECT) {
      error_print("redo subscribe failed at index[%zu]", index);
      return result;
    }
  }
  if (rejected > 0) {
    error_print("redo subscribe: %d of %zu saved subscriptions rejected by the server", rejected,
                saved.size());
    return SUBSCRIBE_RESPONSE_REJECT;
  }
  debug_print("redo subscribe successfully!");
  return 0;
}

void WyqGatewayClient::add_subscribe(NembrixMessage* message) {
  if (message == nullptr) return;
  std::shared_ptr<NembrixMessage> saved;
  try {
    saved.reset(message);
  } catch (const std::bad_alloc&) {  // the shared count; reset has deleted the message
    log_out_of_memory();
    return;
  }
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(subscribe_mutex_);
  if (!guard.locked()) {
    error_print("acquire subscribe messages mutex failed! subscription not saved");
    return;
  }
  const wyq_model::MDSubscribeRequest& request = SubscribeRequestOf(*saved);
  subscribe_messages_.remove_if([&request](const std::shared_ptr<NembrixMessage>& earlier) {
    return SameSubscribeRequest(SubscribeRequestOf(*earlier), request);
  });
  subscribe_messages_.push_back(std::move(saved));
}

}  // namespace com::tazq::wyq::gateway
