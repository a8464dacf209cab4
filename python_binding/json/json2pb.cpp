// pb2json / json2pb: a walk over the message's descriptor and reflection that builds or reads a
// jansson value tree. Stateless; any thread.
#include "json2pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <jansson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// Writes JSON text straight from reflection, in the JSON library's compact form (", " and
// ": " separators), without building a value tree.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(*out) {}

  void Message(const google::protobuf::Message& msg) {
    const Reflection* r = msg.GetReflection();
    if (msg.GetDescriptor() == nullptr || r == nullptr)
      throw j2pb_error("No descriptor or reflection");
    std::vector<const FieldDescriptor*> fields;
    r->ListFields(msg, &fields);
    out_ += '{';
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldDescriptor* f = fields[i];
      if (i > 0) out_ += ", ";
      String(f, f->is_extension() ? f->full_name() : f->name());
      out_ += ": ";
      if (f->is_repeated()) {
        out_ += '[';
        Repeated(msg, *r, f);
        out_ += ']';
      } else {
        Field(msg, *r, f, -1);
      }
    }
    out_ += '}';
  }

 private:
  template <class T>
  void Number(T value) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out_.append(digits, end);
  }

  void Real(const FieldDescriptor* f, double value) {
    if (!std::isfinite(value)) throw j2pb_error(f, "Fail to convert to json");
    char text[40];
    std::snprintf(text, sizeof(text), "%.17g", value);
    std::string real(text);
    if (real.find_first_of(".e") == std::string::npos) real += ".0";
    const std::size_t e = real.find('e');
    if (e != std::string::npos) {
      std::size_t digit = e + 1;
      if (real[digit] == '+') real.erase(digit, 1);
      if (real[digit] == '-') ++digit;
      while (digit + 1 < real.size() && real[digit] == '0') real.erase(digit, 1);
    }
    out_ += real;
  }

  void String(const FieldDescriptor* f, const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    out_ += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A run of printable ASCII needs no escape: appended at once.
      std::size_t run = i;
      while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F && text[run] != '"' &&
             text[run] != '\\') {
        ++run;
      }
      if (run > i) {
        out_.append(text, i, run - i);
        i = run - 1;
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\0') break;
      if (c >= 0x80) {
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        bool valid = length > 0 && i + length <= text.size() && c < 0xF5 && c > 0xC1;
        for (std::size_t k = 1; valid && k < length; ++k) valid = (text[i + k] & 0xC0) == 0x80;
        if (!valid) throw j2pb_error(f, "Fail to convert to json");
        out_.append(text, i, length);
        i += length - 1;
        continue;
      }
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 15];
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  template <class T>
  void Numbers(const google::protobuf::Message& msg, const Reflection& r,
               const FieldDescriptor* f) {
    bool first = true;
    for (const T value : r.GetRepeatedFieldRef<T>(msg, f)) {
      if (!first) out_ += ", ";
      first = false;
      Number(value);
    }
  }

  void Repeated(const google::protobuf::Message& msg, const Reflection& r,
                const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return Numbers<std::int32_t>(msg, r, f);
      case FieldDescriptor::CPPTYPE_INT64:
        return Numbers<std::int64_t>(msg, r, f);
      case FieldDescriptor::CPPTYPE_UINT32:
        return Numbers<std::uint32_t>(msg, r, f);
      case FieldDescriptor::CPPTYPE_UINT64:
        return Numbers<std::uint64_t>(msg, r, f);
      default:
        for (int j = 0; j < r.FieldSize(msg, f); ++j) {
          if (j > 0) out_ += ", ";
          Field(msg, r, f, j);
        }
    }
  }

  void Field(const google::protobuf::Message& msg, const Reflection& reflection,
             const FieldDescriptor* f, int i) {
    const Reflection* r = &reflection;
    const bool rep = i >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        Number(rep ? r->GetRepeatedInt32(msg, f, i) : r->GetInt32(msg, f));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        Number(rep ? r->GetRepeatedInt64(msg, f, i) : r->GetInt64(msg, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        Number(rep ? r->GetRepeatedUInt32(msg, f, i) : r->GetUInt32(msg, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        Number(rep ? r->GetRepeatedUInt64(msg, f, i) : r->GetUInt64(msg, f));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        Number(rep ? r->GetRepeatedEnumValue(msg, f, i) : r->GetEnumValue(msg, f));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        Real(f, rep ? r->GetRepeatedDouble(msg, f, i) : r->GetDouble(msg, f));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        Real(f, rep ? r->GetRepeatedFloat(msg, f, i) : r->GetFloat(msg, f));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(msg, f, i) : r->GetBool(msg, f)) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& value = rep ? r->GetRepeatedStringReference(msg, f, i, &scratch)
                                       : r->GetStringReference(msg, f, &scratch);
        String(f, f->type() == FieldDescriptor::TYPE_BYTES ? B64Encode(value) : value);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        Message(rep ? r->GetRepeatedMessage(msg, f, i) : r->GetMessage(msg, f));
        break;
    }
  }

  std::string& out_;
};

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
  std::string text;
  text.reserve(1024);
  Writer(&text).Message(msg);
  return text;
}

void json2pb(Message& msg, const char* buf, size_t size) {
  json_error_t error;
  JsonPtr root(json_loadb(buf, size, 0, &error));
  if (!root) throw j2pb_error(std::string("Load failed: ") + error.text);
  FromJson(msg, root.get());
}
