// The writers of a message's JSON object: one generated at build time per schema message
// type, and one that walks any message by reflection. Both write the same bytes for the same
// message. Any thread; each call writes into the caller's buffer.
#pragma once

#include <google/protobuf/message.h>

#include "json_text.h"

namespace wyq_json {

// Writes the JSON object of `msg` with the generated writer of its type when there is one,
// else by reflection. Returns false, writing nothing, when the message has no descriptor or
// reflection. Throws j2pb_error for a field value without JSON form.
bool WriteMessage(const google::protobuf::Message& msg, TextBuffer& out);

// Writes with the generated writer of the message's concrete class. Returns false, writing
// nothing, when no writer was generated for it (another type, or a dynamic message).
bool WriteGenerated(const google::protobuf::Message& msg, TextBuffer& out);

// Writes by walking the descriptor and reflection; nested messages go through WriteMessage.
// Returns false, writing nothing, when the message has no descriptor or reflection.
bool WriteByReflection(const google::protobuf::Message& msg, TextBuffer& out);

}  // namespace wyq_json
