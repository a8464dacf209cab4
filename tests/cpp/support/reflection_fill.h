// Filling any message field by field through reflection, for tests that must cover every
// schema message without naming its fields. Test thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace wyq_test {

// Gives one scalar (non-message) field a value: sets a singular field, appends to a repeated
// one. `seed` differs between the elements of a repeated field and between nesting levels.
using ScalarFill = std::function<void(google::protobuf::Message* message,
                                      const google::protobuf::FieldDescriptor* field, int seed)>;

// Sets a singular field to `value`, or appends it to a repeated one, converting it to the
// field's C++ type (enums: the number).
template <typename T>
void SetOrAdd(google::protobuf::Message* message, const google::protobuf::FieldDescriptor* field,
              T value) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = message->GetReflection();
  const bool rep = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      rep ? r->AddInt32(message, field, static_cast<int32_t>(value))
          : r->SetInt32(message, field, static_cast<int32_t>(value));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      rep ? r->AddInt64(message, field, static_cast<int64_t>(value))
          : r->SetInt64(message, field, static_cast<int64_t>(value));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      rep ? r->AddUInt32(message, field, static_cast<uint32_t>(value))
          : r->SetUInt32(message, field, static_cast<uint32_t>(value));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      rep ? r->AddUInt64(message, field, static_cast<uint64_t>(value))
          : r->SetUInt64(message, field, static_cast<uint64_t>(value));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      rep ? r->AddDouble(message, field, static_cast<double>(value))
          : r->SetDouble(message, field, static_cast<double>(value));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      rep ? r->AddFloat(message, field, static_cast<float>(value))
          : r->SetFloat(message, field, static_cast<float>(value));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      rep ? r->AddBool(message, field, value != 0) : r->SetBool(message, field, value != 0);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      rep ? r->AddEnumValue(message, field, static_cast<int>(value))
          : r->SetEnumValue(message, field, static_cast<int>(value));
      break;
    default:
      break;
  }
}

inline void SetOrAddString(google::protobuf::Message* message,
                           const google::protobuf::FieldDescriptor* field, std::string value) {
  const google::protobuf::Reflection* r = message->GetReflection();
  field->is_repeated() ? r->AddString(message, field, std::move(value))
                       : r->SetString(message, field, std::move(value));
}

// A value per field that differs from the default and from neighbouring fields.
inline void DistinctScalar(google::protobuf::Message* message,
                           const google::protobuf::FieldDescriptor* field, int seed) {
  using google::protobuf::FieldDescriptor;
  const int64_t n = field->number() * 7 + seed;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      SetOrAdd(message, field, -n);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      SetOrAdd(message, field, -n * 1000000007LL);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      SetOrAdd(message, field, 4000000000u - n);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      SetOrAdd(message, field, 18000000000000000000ull - n);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      SetOrAdd(message, field, n + 0.25);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      SetOrAdd(message, field, n + 0.5f);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      SetOrAdd(message, field, 1);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* e = field->enum_type();
      SetOrAdd(message, field, e->value(static_cast<int>(n % e->value_count()))->number());
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      SetOrAddString(message, field,
                     field->type() == FieldDescriptor::TYPE_BYTES
                         ? std::string("\0\xff\x01", 3) + std::to_string(n)
                         : "v" + std::to_string(n) + " \xe4\xb8\xad\xc3\xa9");  // "中é"
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
}

struct FillShape {
  int max_depth = 4;       // nested messages are filled this deep; deeper ones stay unset
  int repeated_count = 2;  // elements given to each repeated field
};

// Gives every field of `message` a value with `fill`, nested messages included.
inline void FillByReflection(google::protobuf::Message* message, const ScalarFill& fill,
                             const FillShape& shape = {}, int depth = 0) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* d = message->GetDescriptor();
  const google::protobuf::Reflection* r = message->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* field = d->field(i);
    const int count = field->is_repeated() ? shape.repeated_count : 1;
    for (int k = 0; k < count; ++k) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        fill(message, field, k + depth);
      } else if (depth < shape.max_depth) {
        FillByReflection(field->is_repeated() ? r->AddMessage(message, field)
                                              : r->MutableMessage(message, field),
                         fill, shape, depth + 1);
      }
    }
  }
}

}  // namespace wyq_test
