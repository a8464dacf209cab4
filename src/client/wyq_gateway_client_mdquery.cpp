// Market-data queries of WyqGatewayClient: the synchronous form, which collects the parts of
// the answer for its caller, and the callback form, which only sends (the parts then reach the
// handler on a handle thread). Both run on the application's calling thread.
#include <chrono>
#include <memory>
#include <new>

#include "base/base_define_internal.h"
#include "base/out_of_memory.h"
#include "base/wait_time.h"
#include "base_define.h"
#include "client/wyq_gateway_client.h"
#include "log_define.h"
#include "pipeline/message_queue.h"

namespace com::tazq::wyq::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// What one part of the answer holds, after its checks.
enum class PartCheck { kOk, kNoBody, kNoResponse, kFailed };

// The log lines of the checks of one part: the first part's differ from the following parts'.
struct PartTexts {
  const char* no_body;
  const char* no_response;
  const char* failed;
};

constexpr PartTexts kFirstPartTexts = {
    "mdquery response message's body is NULL or doesn't have mdqueryresponse",
    "mdquery response message's body is NULL or doesn't have mdqueryresponse",
    "mdquery response message responds failure!",
};
constexpr PartTexts kFollowingPartTexts = {
    "mdquery serial response message's body is NULL",
    "mdquery serial response message's body does not have mdqueryresponse",
    "mdquery serial response message responds failure!",
};

PartCheck CheckPart(const NembrixMessage& reply) {
  const NembrixMessage::MessageBody* body = reply.const_message_body();
  if (body == nullptr) return PartCheck::kNoBody;
  if (!body->has_mdqueryresponse()) return PartCheck::kNoResponse;
  if (!body->mdqueryresponse().issuccess()) return PartCheck::kFailed;
  return PartCheck::kOk;
}

int RemainingMs(Clock::time_point deadline) {
  return clamp_wait_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

}  // namespace

std::unique_ptr<NembrixMessage> WyqGatewayClient::BuildMDQueryFrame(
    const wyq_model::MDQueryRequest& request) {
  return BuildRequestFrame(
      MESSAGE_CLASSIFICATION_QUERY, wyq_model::MD_QUERY_REQUEST,
      [&](NembrixMessage::MessageBody* body) {
        body->set_allocated_mdqueryrequest(new wyq_model::MDQueryRequest(request));
      });
}

int WyqGatewayClient::RequestMDQuery(wyq_model::MDQueryRequest* request,
                                     std::vector<wyq_model::MDQueryResponse*>*& result) {
  if (!UsableHere("RequestMDQuery")) return INVALID_CLIENT;
  if (is_response_callback()) {
    error_print("please call close_response_callback in the initialisation function");
    return QUERY_RESPONSE_CITATION_REJECT;
  }
  result = new (std::nothrow) std::vector<wyq_model::MDQueryResponse*>();
  if (result == nullptr) {
    log_out_of_memory();
    return OUT_OF_MEMORY;
  }
  if (request == nullptr) {
    error_print("invalid RequestMDQuery input: null request");
    return NULL_MESSAGE_POINTER;
  }
  OperationScope operation(*this);
  const std::unique_ptr<NembrixMessage> frame = BuildMDQueryFrame(*request);
  if (!frame) return OUT_OF_MEMORY;
  const std::int64_t interaction_id = InteractionIdOf(*frame);
  // Announced from before the send until the last part is taken: between two takes of this
  // query another waiter of the queue may meet its next part, and must keep it for it.
  const ExpectedReply announced(mdquery_response_queue_.get(), interaction_id);
  const int sent = SendRequestFrame(frame.get(), "mdquery");
  if (sent < 0) return sent;

  // The reply wait in seconds (0 or less: no wait), for the first part and for the rest.
  const int wait_ms = seconds_to_wait_ms(
      get_int_property_value(TAZQ_NEMBRIX_CONFIG_MDQUERY_RESPONSE_MESSAGE_WAIT_TIME));
  const std::chrono::milliseconds wait(wait_ms);

  auto serial_of = [](const NembrixMessage& reply) {
    return reply.const_message_body()->mdqueryresponse().marketdatastream().serial();
  };
  auto finished = [](const NembrixMessage& reply) {
    return reply.const_message_body()->mdqueryresponse().marketdatastream().isfinished();
  };
  // Appends a copy of a checked part; false when memory runs out.
  auto keep = [&](const NembrixMessage& reply) {
    try {
      auto copy = std::make_unique<wyq_model::MDQueryResponse>(
          reply.const_message_body()->mdqueryresponse());
      result->push_back(copy.get());
      copy.release();
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  // Checks a part and keeps a copy of its response: 0, or the code to return, logged with
  // `texts` (when memory runs out, the whole result is released).
  auto accept = [&](const NembrixMessage& reply, const PartTexts& texts) -> int {
    switch (CheckPart(reply)) {
      case PartCheck::kNoBody:
        error_print("%s", texts.no_body);
        return MDQUERY_RESPONSE_ERROR;
      case PartCheck::kNoResponse:
        error_print("%s", texts.no_response);
        return MDQUERY_RESPONSE_ERROR;
      case PartCheck::kFailed:
        error_print("%s", texts.failed);
        return MDQUERY_RESPONSE_FAILURE;
      case PartCheck::kOk:
        break;
    }
    if (!keep(reply)) {
      log_out_of_memory();
      ReleaseQueryResult(result);
      return OUT_OF_MEMORY;
    }
    if (is_trace()) {
      debug_print("get mdquery response message[%zu] index[%d] SUCCESS!", result->size(),
                  serial_of(reply));
    }
    return 0;
  };

  // The first part.
  NembrixMessage* taken = nullptr;
  if (!TakeReply(mdquery_response_queue_.get(), taken, interaction_id, wait_ms,
                 operation.generation())) {
    if (stopping(operation.generation())) {
      error_print("mdquery reply wait ended: the client is being closed");
    } else {
      error_print("get mdquery reply message timeout!\n");
    }
    return WAIT_MDQUERY_RESPONSE_TIMEOUT;
  }
  std::unique_ptr<NembrixMessage> reply(taken);
  const int first = accept(*reply, kFirstPartTexts);
  if (first != 0) return first;
  if (finished(*reply)) return 0;

  // The following parts, until as many as the finished part's serial are held. The wait for
  // all of them together is bounded by the reply wait, counted from the first part.
  const Clock::time_point deadline = Clock::now() + wait;
  std::size_t expected = 0;
  for (;;) {
    const int left_ms = RemainingMs(deadline);
    taken = nullptr;
    if (left_ms <= 0 || !TakeReply(mdquery_response_queue_.get(), taken, interaction_id, left_ms,
                                   operation.generation())) {
      // Incomplete: a time-out, never success. The parts received stay in `result`.
      error_print(
          "receive mdquery serial response messages timeout! skip receiving! "
          "received[%zu] expected[%zu]\n",
          result->size(), expected);
      return WAIT_MDQUERY_RESPONSE_TIMEOUT;
    }
    reply.reset(taken);
    const int following = accept(*reply, kFollowingPartTexts);
    if (following != 0) return following;
    if (finished(*reply)) {
      const int serial = serial_of(*reply);
      expected = serial > 0 ? static_cast<std::size_t>(serial) : 0;
      debug_print("get mdquery response response_count_to_receive[%zu] current[%zu] SUCCESS!",
                  expected, result->size());
    }
    // A finished part whose serial is already reached (or is not above 0) completes it too.
    if (expected > 0 && result->size() >= expected) return 0;
    if (finished(*reply) && expected == 0) return 0;
  }
}

int WyqGatewayClient::RequestMDQuery(wyq_model::MDQueryRequest* request) {
  if (!UsableHere("RequestMDQuery")) return INVALID_CLIENT;
  if (!is_response_callback()) {
    error_print("please call open_response_callback in the initialisation function");
    return QUERY_RESPONSE_CALLBACK_REJECT;
  }
  if (request == nullptr) {
    error_print("invalid RequestMDQuery input: null request");
    return NULL_MESSAGE_POINTER;
  }
  OperationScope operation(*this);
  const std::unique_ptr<NembrixMessage> frame = BuildMDQueryFrame(*request);
  if (!frame) return OUT_OF_MEMORY;
  return SendRequestFrame(frame.get(), "mdquery");
}

}  // namespace com::tazq::wyq::gateway
