// The reflection writer of a message's JSON object, for message types that have no
// generated writer. Any thread.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "json_writer.h"

namespace wyq_json {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// One singular value (index < 0) or one element of a repeated field.
void WriteValue(const Message& msg, const Reflection& r, const FieldDescriptor* field, int index,
                TextBuffer& out) {
  // A negative index selects the singular getter; any index from 0 up selects that element of the
  // repeated field.
  const bool element = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendSigned(out, element ? r.GetRepeatedInt32(msg, field, index) : r.GetInt32(msg, field));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendSigned(out, element ? r.GetRepeatedInt64(msg, field, index) : r.GetInt64(msg, field));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendUnsigned(out,
                     element ? r.GetRepeatedUInt32(msg, field, index) : r.GetUInt32(msg, field));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendUnsigned(out,
                     element ? r.GetRepeatedUInt64(msg, field, index) : r.GetUInt64(msg, field));
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      if (!AppendReal(out,
                      element ? r.GetRepeatedDouble(msg, field, index) : r.GetDouble(msg, field))) {
        // A double that AppendReal declines, such as NaN or infinity, becomes a j2pb_error
        // carrying the field's name.
        ThrowFieldError(field->name().c_str());
      }
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      if (!AppendReal(out,
                      element ? r.GetRepeatedFloat(msg, field, index) : r.GetFloat(msg, field))) {
        ThrowFieldError(field->name().c_str());
      }
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      AppendBool(out, element ? r.GetRepeatedBool(msg, field, index) : r.GetBool(msg, field));
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written as their number, which json2pb's FindEnumValue reads back as an integer.
      AppendSigned(
          out, element ? r.GetRepeatedEnumValue(msg, field, index) : r.GetEnumValue(msg, field));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      // GetStringReference may return a reference into scratch, so scratch must stay alive while
      // value is used in this block.
      std::string scratch;
      const std::string& value = element ? r.GetRepeatedStringReference(msg, field, index, &scratch)
                                         : r.GetStringReference(msg, field, &scratch);
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        // Bytes are always written as base64 and cannot fail; a string that is not valid UTF-8
        // makes AppendString undo its output and return false.
        AppendBase64(out, value);
      } else if (!AppendString(out, value)) {
        ThrowFieldError(field->name().c_str());
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& nested =
          element ? r.GetRepeatedMessage(msg, field, index) : r.GetMessage(msg, field);
      // A nested message goes through the same generated-or-reflection choice; if it fails, the
      // error is reported under this field's name.
      if (!WriteMessage(nested, out)) ThrowFieldError(field->name().c_str());
      return;
    }
  }
}

void WriteKey(const FieldDescriptor* field, bool first, TextBuffer& out) {
  if (!first) out.Append(", ", 2);
  // Extensions are keyed by their full name, the form json2pb's FindKnownExtensionByName looks up
  // when reading.
  const std::string& key = field->is_extension() ? field->full_name() : field->name();
  if (!AppendString(out, key)) ThrowFieldError(field->name().c_str());
  out.Append(": ", 2);
}

}  // namespace

bool WriteByReflection(const Message& msg, TextBuffer& out) {
  const Reflection* r = msg.GetReflection();
  // Nothing is written when the message has no descriptor or reflection, so the caller can report
  // the failure.
  if (msg.GetDescriptor() == nullptr || r == nullptr) return false;
  // Set fields in field-number order, extensions among them, unknown fields never.
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  out.Append('{');
  bool first = true;
  for (const FieldDescriptor* field : fields) {
    WriteKey(field, first, out);
    first = false;
    if (!field->is_repeated()) {
      WriteValue(msg, *r, field, -1, out);
      continue;
    }
    out.Append('[');
    // Each element is written by WriteValue with its index, separated by ", ".
    const int count = r->FieldSize(msg, field);
    for (int i = 0; i < count; ++i) {
      if (i != 0) out.Append(", ", 2);
      WriteValue(msg, *r, field, i, out);
    }
    out.Append(']');
  }
  out.Append('}');
  return true;
}

bool WriteMessage(const Message& msg, TextBuffer& out) {
  // The generated writer is tried first; reflection is used only when it returns false.
  return WriteGenerated(msg, out) || WriteByReflection(msg, out);
}

}  // namespace wyq_json
