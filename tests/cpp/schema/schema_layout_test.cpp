// Checks the compiled-in schemas against the tables of the protocol and record
// definitions: the size of each file's serialized descriptor, the order of its imports,
// and every message's and enum's members in declaration order.

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// One row per schema file: the name the generated pool knows it by, the expected byte size of its
// serialized descriptor, and its imports in declaration order.
struct FileRow {
  const char* file;
  int descriptor_size;  // -1: no size is stated for this file
  std::vector<std::string> imports;
};

// One row per message or enum, keyed by full name; members is compared as one string against what
// MessageMembers or EnumMembers builds, so spacing and separators must match exactly.
struct LayoutRow {
  const char* full_name;
  const char* members;  // "1 TAZQSecurityID string; 2 MDDate int32; ..."
};

// The rows come from generated include files; each test walks its table in order and SCOPED_TRACE
// names the failing row.
const FileRow kFiles[] = {
#include "schema/schema_files.inc"
};

const LayoutRow kMessages[] = {
#include "schema/schema_messages.inc"
};

const LayoutRow kEnums[] = {
#include "schema/schema_enums.inc"
};

// Lookups use only the descriptors linked into this binary, so a schema is found only if its
// generated code is compiled in.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// Message, group and enum fields are named by their type's full name, every other field by the
// library's lower-case scalar name such as int32 or string.
std::string TypeName(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return field.message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return field.enum_type()->full_name();
    default:
      return field.type_name();
  }
}

// One member per field, in declaration order: "<number> <name> [repeated ]<type>[ packed]".
std::string MessageMembers(const Descriptor& message) {
  std::string out;
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    if (i > 0) out += "; ";
    out += std::to_string(field.number()) + " " + field.name() + " ";
    if (field.is_repeated()) out += "repeated ";
    out += TypeName(field);
    // Only an explicit packed option adds the suffix; a field packed by default, with no option
    // written, shows none.
    if (field.options().has_packed() && field.options().packed()) out += " packed";
  }
  return out;
}

// Values in declaration order as "<number> <name>" joined by "; ", so values 0 A and 1 B give "0
// A; 1 B".
std::string EnumMembers(const EnumDescriptor& enumeration) {
  std::string out;
  for (int i = 0; i < enumeration.value_count(); ++i) {
    if (i > 0) out += "; ";
    out += std::to_string(enumeration.value(i)->number()) + " " + enumeration.value(i)->name();
  }
  return out;
}

TEST(SchemaLayout, FileDescriptorSizesAndImportsMatch) {
  for (const FileRow& row : kFiles) {
    SCOPED_TRACE(row.file);
    const FileDescriptor* file = Pool().FindFileByName(row.file);
    ASSERT_NE(file, nullptr) << "schema file not compiled in";
    // A negative size skips only the size check; imports are compared for every row.
    if (row.descriptor_size >= 0) {
      FileDescriptorProto proto;
      file->CopyTo(&proto);
      EXPECT_EQ(proto.ByteSizeLong(), static_cast<size_t>(row.descriptor_size));
    }
    std::vector<std::string> imports;
    // Compared as a whole vector, so a missing, extra or reordered import fails.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);
  }
}

TEST(SchemaLayout, MessageFieldsMatchInDeclarationOrder) {
  for (const LayoutRow& row : kMessages) {
    SCOPED_TRACE(row.full_name);
    const Descriptor* message = Pool().FindMessageTypeByName(row.full_name);
    ASSERT_NE(message, nullptr) << "message not compiled in";
    EXPECT_EQ(MessageMembers(*message), row.members);
  }
}

TEST(SchemaLayout, EnumValuesMatchInDeclarationOrder) {
  for (const LayoutRow& row : kEnums) {
    SCOPED_TRACE(row.full_name);
    const EnumDescriptor* enumeration = Pool().FindEnumTypeByName(row.full_name);
    ASSERT_NE(enumeration, nullptr) << "enum not compiled in";
    EXPECT_EQ(EnumMembers(*enumeration), row.members);
  }
}

// Every message and enum a listed file declares, nested ones included, has a row.
TEST(SchemaLayout, EveryDeclaredTypeHasARow) {
  // count() on a set is 0 or 1, so each expectation asks only whether the name is listed.
  std::set<std::string> messages, enums;
  for (const LayoutRow& row : kMessages) messages.insert(row.full_name);
  for (const LayoutRow& row : kEnums) enums.insert(row.full_name);
  std::vector<const Descriptor*> pending;
  for (const FileRow& row : kFiles) {
    const FileDescriptor* file = Pool().FindFileByName(row.file);
    ASSERT_NE(file, nullptr) << row.file;
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
    for (int i = 0; i < file->enum_type_count(); ++i)
      EXPECT_EQ(enums.count(file->enum_type(i)->full_name()), 1u) << file->enum_type(i)->full_name();
  }
  // Depth-first walk: each popped message is checked, then its nested messages are pushed and its
  // nested enums checked, so types at any depth are reached.
  while (!pending.empty()) {
    const Descriptor* message = pending.back();
    pending.pop_back();
    EXPECT_EQ(messages.count(message->full_name()), 1u) << message->full_name();
    for (int i = 0; i < message->nested_type_count(); ++i) pending.push_back(message->nested_type(i));
    for (int i = 0; i < message->enum_type_count(); ++i)
      EXPECT_EQ(enums.count(message->enum_type(i)->full_name()), 1u)
          << message->enum_type(i)->full_name();
  }
}

}  // namespace
