// Builder of the frames the library sends: header and body envelope of a new frame. Called by
// the client's requesting threads and by the session's logging-in and heartbeat threads.
#include "wire/frame_builder.h"

#include <chrono>

namespace com::tazq::wyq::gateway {

std::int64_t FrameTimeNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::unique_ptr<NembrixMessage> NewFrame(const FrameSender& sender, int classification,
                                         ::com::tazq::wyq::nembrix::model::EMessageType type,
                                         std::int64_t id) {
  std::unique_ptr<NembrixMessage> frame(new (std::nothrow) NembrixMessage(true));
  auto* header = frame ? new (std::nothrow) NembrixMessage::MessageHeader() : nullptr;
  if (header == nullptr) {
    log_out_of_memory();
    return nullptr;
  }
  header->set_apptype(sender.app_type);
  header->set_messageclassification(classification);
  header->set_messageid(id);
  header->set_sendingtime(id);
  header->set_senderid(sender.sender_id);
  header->set_traceid(sender.trace_id);
  frame->set_message_header(header);
  auto* body = new (std::nothrow) NembrixMessage::MessageBody();
  if (body == nullptr) {
    log_out_of_memory();
    return nullptr;
  }
  body->set_type(type);
  body->set_interactionid(id);
  frame->set_message_body(body);
  return frame;
}

}  // namespace com::tazq::wyq::gateway
