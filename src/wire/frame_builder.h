// Builder of every frame the library sends: the requests of the client, the login requests
// (on the discovery and the data connection) and the heartbeats. It fills the header and the
// body's envelope fields, lets the caller attach its request, and seals the frame (total length
// and check code, through NembrixMessage::Seal). Pure apart from the out-of-memory line; any
// thread, each frame on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "MessageBody.pb.h"
#include "base/out_of_memory.h"
#include "wire/nembrix_message.h"

namespace com::tazq::wyq::gateway {

// What every header the library sends carries about its sender (the session's values).
struct FrameSender {
  std::int32_t app_type = 0;
  std::string sender_id;
  std::string trace_id;  // that of the last accepted login reply
};

// Milliseconds since the epoch: the sending time of a frame built now.
std::int64_t FrameTimeNow();

// A new frame with a header (the sender's fields, `classification`, messageId = sendingTime =
// `id`) and a body (`type`, interactionId = `id`), not yet sealed. Null, with the out-of-memory
// line, when memory runs out.
std::unique_ptr<NembrixMessage> NewFrame(const FrameSender& sender, int classification,
                                         ::com::tazq::wyq::nembrix::model::EMessageType type,
                                         std::int64_t id);

// NewFrame, then `attach(body)` puts the request into the body, then the frame is sealed.
// `attach` returns false when it cannot complete the body (it has logged why); a
// std::bad_alloc it throws is logged as out of memory at `line` of `file`. Null in both cases.
template <typename Attach>
std::unique_ptr<NembrixMessage> BuildFrame(const FrameSender& sender, int classification,
                                           ::com::tazq::wyq::nembrix::model::EMessageType type,
                                           std::int64_t id, const Attach& attach,
                                           const char* file = __builtin_FILE(),
                                           int line = __builtin_LINE()) {
  try {
    std::unique_ptr<NembrixMessage> frame = NewFrame(sender, classification, type, id);
    if (!frame || !attach(frame->message_body())) return nullptr;
    frame->Seal();
    return frame;
  } catch (const std::bad_alloc&) {
    log_out_of_memory(file, line);
    return nullptr;
  }
}

}  // namespace com::tazq::wyq::gateway
