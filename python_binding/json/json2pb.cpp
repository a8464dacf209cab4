// pb2json and json2pb: a message's JSON text written by the writers of json_writer.h, and
// JSON text parsed with jansson and stored field by field through reflection. Any thread:
// each call works on its own tree and the calling thread's own text buffer.
#include "json2pb.h"

#include <cstdint>
#include <string>

#include <jansson.h>

#include "base64.h"
#include "json_autoptr.h"
#include "json_parse_error.h"
#include "json_text.h"
#include "json_writer.h"

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

j2pb_error::j2pb_error(const std::string& error) : error_(error) {}

j2pb_error::j2pb_error(const FieldDescriptor* field, const std::string& error)
    : error_(field == nullptr ? error : field->name() + ": " + error) {}

j2pb_error::~j2pb_error() = default;

const char* j2pb_error::what() const noexcept {
  return error_.c_str();
}

std::string pb2json(const Message& msg) {
  wyq_json::TextBuffer& out = wyq_json::ThreadBuffer();
  if (!wyq_json::WriteMessage(msg, out)) return std::string();
  return wyq_json::TakeText(out);
}

namespace {

void _json2pb(Message& msg, json_t* root);

[[noreturn]] void ThrowUnpackError(const FieldDescriptor* field, const json_error_t& error) {
  throw j2pb_error(field, std::string("Failed to unpack: ") + error.text);
}

json_int_t UnpackInteger(const FieldDescriptor* field, json_t* value) {
  json_int_t number = 0;
  json_error_t error;
  if (json_unpack_ex(value, &error, JSON_STRICT, "I", &number) != 0) {
    ThrowUnpackError(field, error);
  }
  return number;
}

double UnpackReal(const FieldDescriptor* field, json_t* value) {
  double number = 0;
  json_error_t error;
  if (json_unpack_ex(value, &error, JSON_STRICT, "F", &number) != 0) {
    ThrowUnpackError(field, error);
  }
  return number;
}

bool UnpackBool(const FieldDescriptor* field, json_t* value) {
  int flag = 0;
  json_error_t error;
  if (json_unpack_ex(value, &error, JSON_STRICT, "b", &flag) != 0) {
    ThrowUnpackError(field, error);
  }
  return flag != 0;
}

const EnumValueDescriptor* FindEnumValue(const FieldDescriptor* field, json_t* value) {
  const EnumValueDescriptor* found = nullptr;
  if (json_is_integer(value)) {
    found = field->enum_type()->FindValueByNumber(static_cast<int>(json_integer_value(value)));
  } else if (json_is_string(value)) {
    found = field->enum_type()->FindValueByName(
        std::string(json_string_value(value), json_string_length(value)));
  } else {
    throw j2pb_error(field, "Not an integer or string");
  }
  if (found == nullptr) throw j2pb_error(field, "Enum value not found");
  return found;
}

// Stores one JSON value into a singular field, or appends it to a repeated one. Integers
// are taken as jansson's signed 64 bits: the 32-bit kinds keep the low 32 bits, uint64 the
// bit pattern.
void _json2field(Message& msg, const FieldDescriptor* field, json_t* value) {
  const Reflection* r = msg.GetReflection();
  const bool add = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const auto v = static_cast<int32_t>(UnpackInteger(field, value));
      add ? r->AddInt32(&msg, field, v) : r->SetInt32(&msg, field, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const auto v = static_cast<int64_t>(UnpackInteger(field, value));
      add ? r->AddInt64(&msg, field, v) : r->SetInt64(&msg, field, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const auto v = static_cast<uint32_t>(UnpackInteger(field, value));
      add ? r->AddUInt32(&msg, field, v) : r->SetUInt32(&msg, field, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const auto v = static_cast<uint64_t>(UnpackInteger(field, value));
      add ? r->AddUInt64(&msg, field, v) : r->SetUInt64(&msg, field, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double v = UnpackReal(field, value);
      add ? r->AddDouble(&msg, field, v) : r->SetDouble(&msg, field, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const auto v = static_cast<float>(UnpackReal(field, value));
      add ? r->AddFloat(&msg, field, v) : r->SetFloat(&msg, field, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      const bool v = UnpackBool(field, value);
      add ? r->AddBool(&msg, field, v) : r->SetBool(&msg, field, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const EnumValueDescriptor* v = FindEnumValue(field, value);
      add ? r->AddEnum(&msg, field, v) : r->SetEnum(&msg, field, v);
      return;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!json_is_string(value)) throw j2pb_error(field, "Not a string");
      // The whole string: a "\u0000" in the text is a zero byte of the value.
      std::string v(json_string_value(value), json_string_length(value));
      if (field->type() == FieldDescriptor::TYPE_BYTES) v = wyq_json::b64_decode(v);
      add ? r->AddString(&msg, field, std::move(v)) : r->SetString(&msg, field, std::move(v));
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* nested = add ? r->AddMessage(&msg, field) : r->MutableMessage(&msg, field);
      _json2pb(*nested, value);  // a value that is no object leaves it empty
      return;
    }
  }
}

// Stores the members of a JSON object, in the object's order, into `msg`.
void _json2pb(Message& msg, json_t* root) {
  const Descriptor* descriptor = msg.GetDescriptor();
  const Reflection* r = msg.GetReflection();
  if (descriptor == nullptr || r == nullptr) throw j2pb_error("No descriptor or reflection");
  const char* key = nullptr;
  json_t* value = nullptr;
  json_object_foreach(root, key, value) {
    const FieldDescriptor* field = descriptor->FindFieldByName(key);
    if (field == nullptr) field = r->FindKnownExtensionByName(key);
    if (field == nullptr) throw j2pb_error(std::string("Unknown field: ") + key);
    if (!field->is_repeated()) {
      _json2field(msg, field, value);
      continue;
    }
    if (!json_is_array(value)) throw j2pb_error(field, "Not array");
    size_t index = 0;
    json_t* element = nullptr;
    json_array_foreach(value, index, element) {
      _json2field(msg, field, element);
    }
  }
}

}  // namespace

void json2pb(Message& msg, const char* buf, size_t size) {
  json_error_t error;
  // A string may hold "\u0000": pb2json writes a zero byte of a string that way.
  json_t* root = json_loadb(buf, size, JSON_ALLOW_NUL, &error);
  if (root == nullptr) throw j2pb_error("Load failed: " + wyq_json::ParseErrorText(error));
  wyq_json::json_autoptr tree(root);
  if (!json_is_object(root)) throw j2pb_error("Malformed JSON: not an object");
  _json2pb(msg, root);
}
