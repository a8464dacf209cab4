// pb2json / json2pb: a walk over the message's descriptor and reflection that builds or reads a
// jansson value tree. Stateless; any thread.
#include "json2pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <jansson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

struct JsonDecref {
  void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string B64Encode(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string B64Decode(const std::string& in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kBase64, c);
    if (p == nullptr || c == '\0') throw std::runtime_error("Invalid base64 data");
    v = v << 6 | static_cast<unsigned>(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

json_t* ToJson(const Message& msg);

json_t* FieldToJson(const Message& msg, const FieldDescriptor* f, int index) {
  const Reflection* r = msg.GetReflection();
  const bool rep = f->is_repeated();
  json_t* value = nullptr;
  switch (f->cpp_type()) {
#define WYQ_INT_CASE(type, getter, make)                                                \
  case FieldDescriptor::type:                                                           \
    value = make(rep ? r->GetRepeated##getter(msg, f, index) : r->Get##getter(msg, f)); \
    break;
    WYQ_INT_CASE(CPPTYPE_INT32, Int32, json_integer)
    WYQ_INT_CASE(CPPTYPE_INT64, Int64, json_integer)
    WYQ_INT_CASE(CPPTYPE_UINT32, UInt32, json_integer)
    WYQ_INT_CASE(CPPTYPE_UINT64, UInt64, json_integer)
    WYQ_INT_CASE(CPPTYPE_BOOL, Bool, json_boolean)
#undef WYQ_INT_CASE
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double d = f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE
                     ? (rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f))
                     : (rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
      if (std::isfinite(d)) value = json_real(d);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM:
      value = json_integer(rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string s = rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
      value = f->type() == FieldDescriptor::TYPE_BYTES ? json_string(B64Encode(s).c_str())
                                                       : json_string(s.c_str());
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      value = ToJson(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f));
      break;
  }
  if (value == nullptr) throw j2pb_error(f, "Fail to convert to json");
  return value;
}

json_t* ToJson(const Message& msg) {
  const Reflection* r = msg.GetReflection();
  JsonPtr root(json_object());
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      JsonPtr array(json_array());
      for (int i = 0; i < r->FieldSize(msg, f); ++i)
        json_array_append_new(array.get(), FieldToJson(msg, f, i));
      json_object_set_new(root.get(), f->name().c_str(), array.release());
    } else {
      json_object_set_new(root.get(), f->name().c_str(), FieldToJson(msg, f, 0));
    }
  }
  return root.release();
}

void FromJson(Message& msg, json_t* object);

void StoreField(Message& msg, const FieldDescriptor* f, json_t* v) {
  const Reflection* r = msg.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
#define WYQ_SET_CASE(type, setter, ctype, read)                    \
  case FieldDescriptor::type: {                                    \
    const auto x = static_cast<ctype>(read(v));                    \
    rep ? r->Add##setter(&msg, f, x) : r->Set##setter(&msg, f, x); \
    break;                                                         \
  }
    WYQ_SET_CASE(CPPTYPE_INT32, Int32, std::int32_t, json_integer_value)
    WYQ_SET_CASE(CPPTYPE_INT64, Int64, std::int64_t, json_integer_value)
    WYQ_SET_CASE(CPPTYPE_UINT32, UInt32, std::uint32_t, json_integer_value)
    WYQ_SET_CASE(CPPTYPE_UINT64, UInt64, std::uint64_t, json_integer_value)
    WYQ_SET_CASE(CPPTYPE_DOUBLE, Double, double, json_number_value)
    WYQ_SET_CASE(CPPTYPE_FLOAT, Float, float, json_number_value)
    WYQ_SET_CASE(CPPTYPE_BOOL, Bool, bool, json_is_true)
    WYQ_SET_CASE(CPPTYPE_ENUM, EnumValue, int, json_integer_value)
#undef WYQ_SET_CASE
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!json_is_string(v)) throw j2pb_error(f, "Not a string");
      std::string s(json_string_value(v), json_string_length(v));
      if (f->type() == FieldDescriptor::TYPE_BYTES) s = B64Decode(s);
      rep ? r->AddString(&msg, f, s) : r->SetString(&msg, f, s);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      FromJson(rep ? *r->AddMessage(&msg, f) : *r->MutableMessage(&msg, f), v);
      break;
  }
}

void FromJson(Message& msg, json_t* object) {
  if (!json_is_object(object)) throw j2pb_error("Malformed object (not an object).");
  const google::protobuf::Descriptor* d = msg.GetDescriptor();
  const char* key;
  json_t* value;
  json_object_foreach(object, key, value) {
    const FieldDescriptor* f = d->FindFieldByName(key);
    if (f == nullptr) throw j2pb_error(std::string("Unknown field: ") + key);
    if (f->is_repeated()) {
      if (!json_is_array(value)) throw j2pb_error(f, "Not array");
      for (std::size_t i = 0; i < json_array_size(value); ++i)
        StoreField(msg, f, json_array_get(value, i));
    } else {
      StoreField(msg, f, value);
    }
  }
}

}  // namespace

j2pb_error::j2pb_error(const FieldDescriptor* field, const std::string& text)
    : text_(field->name() + ": " + text) {}

std::string pb2json(const Message& msg) {
  if (msg.GetDescriptor() == nullptr || msg.GetReflection() == nullptr) return std::string();
  JsonPtr root(ToJson(msg));
  std::unique_ptr<char, decltype(&std::free)> text(json_dumps(root.get(), 0), &std::free);
  return text ? std::string(text.get()) : std::string();
}

void json2pb(Message& msg, const char* buf, size_t size) {
  json_error_t error;
  JsonPtr root(json_loadb(buf, size, 0, &error));
  if (!root) throw j2pb_error(std::string("Load failed: ") + error.text);
  FromJson(msg, root.get());
}
