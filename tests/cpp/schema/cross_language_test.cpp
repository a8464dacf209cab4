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

#include "support/reflection_fill.h"

namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// One row of the included schema table; this test looks up each row's file in the generated
// descriptor pool by its name.
struct FileRow {
  const char* file;
  int descriptor_size;
  std::vector<std::string> imports;
};

const FileRow kFiles[] = {
#include "schema/schema_files.inc"
};

// Drops the six-character ".proto" suffix and adds "_pb2", the module name Python's protobuf
// compiler generates, so "MDSpot.proto" gives "MDSpot_pb2".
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
  // mkdtemp rewrites the XXXXXX in place, so after the call pattern holds the name of the new
  // folder.
  char pattern[] = "/tmp/wyq_roundtrip_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder(pattern);

  std::vector<std::unique_ptr<Message>> sent;
  // Each index line holds a case number, the message's full name and its Python module, separated
  // by spaces, one line per case.
  std::ofstream index(folder / "index.txt");
  for (const auto& row : kFiles) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(row.file);
    ASSERT_NE(file, nullptr) << row.file;
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* type = file->message_type(i);
      std::unique_ptr<Message> message(
          MessageFactory::generated_factory()->GetPrototype(type)->New());
      wyq_test::FillByReflection(message.get(), wyq_test::DistinctScalar);
      // Case numbers count up from zero with the size of sent, so case N's files line up with
      // sent[N] in the read-back loop.
      const std::string number = std::to_string(sent.size());
      std::string json;
      google::protobuf::util::JsonPrintOptions options;
      // Keeps the .proto field names in the JSON instead of the lowerCamelCase names.
      options.preserve_proto_field_names = true;
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*message, &json, options).ok());
      WriteFile(folder / ("case_" + number + ".bin"), message->SerializeAsString());
      WriteFile(folder / ("case_" + number + ".json"), json);
      index << number << ' ' << type->full_name() << ' ' << PythonModule(*file) << '\n';
      sent.push_back(std::move(message));
    }
  }
  // Closed here so the index is flushed before the script reads the folder.
  index.close();

  const std::string command = std::string(WYQ_PYTHON) + " " + WYQ_SOURCE_DIR +
                              "/tools/schema_roundtrip.py " + folder.string();
  // Any nonzero status from the script fails the test, and the failure prints the command that was
  // run.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i]->GetDescriptor()->full_name());
    // New() on the sent message gives an empty message of the same concrete type to parse into.
    std::unique_ptr<Message> back(sent[i]->New());
    ASSERT_TRUE(
        back->ParseFromString(ReadFile(folder / ("case_" + std::to_string(i) + ".back.bin"))));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*sent[i], *back));
  }
  // Reached only when no assertion stopped the test early; a failing run leaves the folder in
  // /tmp.
  fs::remove_all(folder);
}

}  // namespace
