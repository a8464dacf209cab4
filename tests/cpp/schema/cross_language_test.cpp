// Every top-level schema message, filled field by field through reflection, travels
// C++ -> Python -> C++: Python's protobuf must read the same fields C++ wrote, and C++
// must read Python's serialization back to an equal message.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;

struct FileRow {
  const char* file;
  int descriptor_size;
  std::vector<std::string> imports;
};

const FileRow kFiles[] = {
#include "schema/schema_files.inc"
};

// Nested messages are filled this deep; deeper message fields stay unset.
constexpr int kMaxFillDepth = 4;
constexpr int kRepeatedCount = 2;

// A value per field that differs from the default and from neighbouring fields.
void AddOrSetScalar(Message* message, const FieldDescriptor* field, int seed) {
  const Reflection* r = message->GetReflection();
  const bool rep = field->is_repeated();
  const int64_t n = field->number() * 7 + seed;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      rep ? r->AddInt32(message, field, -n) : r->SetInt32(message, field, -n);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      rep ? r->AddInt64(message, field, -n * 1000000007LL)
          : r->SetInt64(message, field, -n * 1000000007LL);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      rep ? r->AddUInt32(message, field, 4000000000u - n)
          : r->SetUInt32(message, field, 4000000000u - n);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      rep ? r->AddUInt64(message, field, 18000000000000000000ull - n)
          : r->SetUInt64(message, field, 18000000000000000000ull - n);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      rep ? r->AddDouble(message, field, n + 0.25) : r->SetDouble(message, field, n + 0.25);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      rep ? r->AddFloat(message, field, n + 0.5f) : r->SetFloat(message, field, n + 0.5f);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      rep ? r->AddBool(message, field, true) : r->SetBool(message, field, true);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* e = field->enum_type();
      const int value = e->value((n % e->value_count()))->number();
      rep ? r->AddEnumValue(message, field, value) : r->SetEnumValue(message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string value = field->type() == FieldDescriptor::TYPE_BYTES
                              ? std::string("\0\xff\x01", 3) + std::to_string(n)
                              : "v" + std::to_string(n) + " \xe4\xb8\xad\xc3\xa9";  // "中é"
      rep ? r->AddString(message, field, value) : r->SetString(message, field, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
}

void Fill(Message* message, int depth) {
  const Descriptor* d = message->GetDescriptor();
  const Reflection* r = message->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* field = d->field(i);
    const int count = field->is_repeated() ? kRepeatedCount : 1;
    for (int k = 0; k < count; ++k) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        AddOrSetScalar(message, field, k + depth);
      } else if (depth < kMaxFillDepth) {
        Fill(field->is_repeated() ? r->AddMessage(message, field)
                                  : r->MutableMessage(message, field),
             depth + 1);
      }
    }
  }
}

std::string PythonModule(const FileDescriptor& file) {
  std::string name = file.name();
  return name.substr(0, name.size() - std::string(".proto").size()) + "_pb2";
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CrossLanguage, EveryTopLevelMessageRoundTripsThroughPython) {
  char pattern[] = "/tmp/wyq_roundtrip_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder(pattern);

  std::vector<std::unique_ptr<Message>> sent;
  std::ofstream index(folder / "index.txt");
  for (const auto& row : kFiles) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(row.file);
    ASSERT_NE(file, nullptr) << row.file;
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* type = file->message_type(i);
      std::unique_ptr<Message> message(
          MessageFactory::generated_factory()->GetPrototype(type)->New());
      Fill(message.get(), 0);
      const std::string number = std::to_string(sent.size());
      std::string json;
      google::protobuf::util::JsonPrintOptions options;
      options.preserve_proto_field_names = true;
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*message, &json, options).ok());
      WriteFile(folder / ("case_" + number + ".bin"), message->SerializeAsString());
      WriteFile(folder / ("case_" + number + ".json"), json);
      index << number << ' ' << type->full_name() << ' ' << PythonModule(*file) << '\n';
      sent.push_back(std::move(message));
    }
  }
  index.close();

  const std::string command = std::string(WYQ_PYTHON) + " " + WYQ_SOURCE_DIR +
                              "/tools/schema_roundtrip.py " + folder.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i]->GetDescriptor()->full_name());
    std::unique_ptr<Message> back(sent[i]->New());
    ASSERT_TRUE(back->ParseFromString(ReadFile(folder / ("case_" + std::to_string(i) + ".back.bin"))));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*sent[i], *back));
  }
  fs::remove_all(folder);
}

}  // namespace
