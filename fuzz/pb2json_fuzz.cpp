// Fuzz target: pb2json on any market-data record that parses from the input bytes. Its text must
// read back through json2pb into an equal message (fields the record does not know are not
// written, so they are left out of the comparison). A record with a NaN or infinite real, or a
// text that is not UTF-8, may be refused with j2pb_error; json2pb reads enum numbers of named
// values only, so a record holding another number may not read back. libFuzzer's thread only.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "MarketData.pb.h"
#include "fuzz_support.h"
#include "json2pb.h"
#include "json_round_trip.h"

namespace model = com::tazq::wyq::nembrix::model;

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kUnnamedEnum[] = "Enum value not found";

bool IsUnnamed(const FieldDescriptor* field, int number) {
  return field->enum_type()->FindValueByNumber(number) == nullptr;
}

// True when an enum field anywhere in `message` holds a number its enum does not name.
bool HasUnnamedEnumValue(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const bool repeated = field->is_repeated();
    const int count = repeated ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
        const int number = repeated ? reflection->GetRepeatedEnumValue(message, field, i)
                                    : reflection->GetEnumValue(message, field);
        if (IsUnnamed(field, number)) return true;
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const Message& nested = repeated ? reflection->GetRepeatedMessage(message, field, i)
                                         : reflection->GetMessage(message, field);
        if (HasUnnamedEnumValue(nested)) return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wyq_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  model::MarketData first;
  if (!first.ParseFromArray(data, static_cast<int>(size))) return 0;
  first.DiscardUnknownFields();
  std::string text;
  try {
    text = pb2json(first);
  } catch (const j2pb_error&) {
    return 0;
  }
  // An enum number the schema does not name parses from bytes and is written as that number,
  // but json2pb takes only numbers of named values.
  wyq_fuzz::CheckJsonReadsBack(first, text, [&first](const j2pb_error& error) {
    return HasUnnamedEnumValue(first) &&
           std::string(error.what()).find(kUnnamedEnum) != std::string::npos;
  });
  return 0;
}
