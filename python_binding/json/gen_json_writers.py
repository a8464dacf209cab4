#!/usr/bin/python3
"""Generates the C++ JSON writer of every message type of the schema files.

Reads a FileDescriptorSet (protoc --descriptor_set_out --include_imports) and writes one C++
source holding, per message type, a function that writes the type's JSON object field by
field through the generated accessors, plus WriteGenerated(), which finds the writer of a
message's concrete class. Types the writers do not cover (proto2 files, oneofs, maps,
groups) are left to the reflection writer.

Usage: gen_json_writers.py [--entry=<name>] <descriptor set> <output .cpp> <schema file>...

--entry names the lookup function (default WriteGenerated), so that a second set of writers
can live beside the first one.
"""

import re
import sys

from google.protobuf import descriptor_pb2

FDP = descriptor_pb2.FieldDescriptorProto

# Words protoc suffixes with '_' when they would be a C++ accessor or class name.
CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not
not_eq nullptr operator or or_eq private protected public register reinterpret_cast requires
return short signed sizeof static static_assert static_cast struct switch template this
thread_local throw true try typedef typeid typename union unsigned using virtual void volatile
wchar_t while xor xor_eq NULL
""".split())

SIGNED = {FDP.TYPE_INT32, FDP.TYPE_INT64, FDP.TYPE_SINT32, FDP.TYPE_SINT64, FDP.TYPE_SFIXED32,
          FDP.TYPE_SFIXED64, FDP.TYPE_ENUM}
UNSIGNED = {FDP.TYPE_UINT32, FDP.TYPE_UINT64, FDP.TYPE_FIXED32, FDP.TYPE_FIXED64}
REAL = {FDP.TYPE_DOUBLE, FDP.TYPE_FLOAT}

IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def resolve_keyword(name):
    return name + "_" if name in CPP_KEYWORDS else name


class MessageInfo:
    def __init__(self, proto, package, path, file_proto):
        self.proto = proto
        self.full_name = ".".join(p for p in [package] + path if p)
        self.cpp_name = "::" + "::".join(package.split(".")) + "::" if package else "::"
        self.cpp_name += resolve_keyword("_".join(path))
        self.function = "Write_" + self.full_name.replace(".", "_")
        self.file_proto = file_proto


def collect(files):
    """Every message type of the set, by full name with a leading '.'."""
    messages = {}

    def walk(proto, package, path, file_proto):
        info = MessageInfo(proto, package, path, file_proto)
        messages["." + info.full_name] = info
        for nested in proto.nested_type:
            walk(nested, package, path + [nested.name], file_proto)

    for f in files:
        for m in f.message_type:
            walk(m, f.package, [m.name], f)
    return messages


def covered(info, messages):
    """True when the generated writer gives exactly what reflection gives for the type."""
    if info.file_proto.syntax != "proto3":
        return False
    proto = info.proto
    if proto.options.map_entry or proto.oneof_decl or proto.extension_range:
        return False
    for field in proto.field:
        if not IDENTIFIER.match(field.name) or field.type == FDP.TYPE_GROUP:
            return False
        if field.HasField("oneof_index") or field.proto3_optional:
            return False
        if field.type == FDP.TYPE_MESSAGE:
            target = messages.get(field.type_name)
            if target is None or target.proto.options.map_entry:
                return False
    return True


def key_literal(name):
    text = ', "%s": ' % name
    return '", \\"%s\\": "' % name, len(text)


def field_code(field, info, messages, writers):
    accessor = resolve_keyword(field.name.lower())
    key, length = key_literal(field.name)
    args = "out, first, %s, %d" % (key, length)
    name = '"%s"' % field.name
    repeated = field.label == FDP.LABEL_REPEATED
    t = field.type
    if repeated:
        head = "  if (m.%s_size() > 0) {\n" % accessor
        values = "m.%s()" % accessor
        if t in SIGNED:
            body = "    PutSignedArray(%s, %s);\n" % (args, values)
        elif t in UNSIGNED:
            body = "    PutUnsignedArray(%s, %s);\n" % (args, values)
        elif t in REAL:
            body = "    PutRealArray(%s, %s, %s);\n" % (args, values, name)
        elif t == FDP.TYPE_BOOL:
            body = "    PutBoolArray(%s, %s);\n" % (args, values)
        elif t == FDP.TYPE_STRING:
            body = "    PutStringArray(%s, %s, %s);\n" % (args, values, name)
        elif t == FDP.TYPE_BYTES:
            body = "    PutBytesArray(%s, %s);\n" % (args, values)
        else:
            body = (
                "    PutKey(%s);\n"
                "    out.Append('[');\n"
                "    bool later = false;\n"
                "    for (const auto& element : %s) {\n"
                "      if (later) out.Append(\", \", 2);\n"
                "      later = true;\n"
                "      %s\n"
                "    }\n"
                "    out.Append(']');\n"
            ) % (args, values, nested_call(field, "element", messages, writers))
        return head + body + "  }\n"
    value = "m.%s()" % accessor
    if t in SIGNED:
        cast = "static_cast<int64_t>(%s)" % value
        return "  if (%s != 0) PutSignedMember(%s, %s);\n" % (cast, args, cast)
    if t in UNSIGNED:
        return "  if (%s != 0) PutUnsignedMember(%s, %s);\n" % (value, args, value)
    if t in REAL:
        return "  if (RealIsSet(%s)) PutRealMember(%s, %s, %s);\n" % (value, args, value, name)
    if t == FDP.TYPE_BOOL:
        return "  if (%s) PutBoolMember(%s, true);\n" % (value, args)
    if t == FDP.TYPE_STRING:
        return "  if (!%s.empty()) PutStringMember(%s, %s, %s);\n" % (value, args, value, name)
    if t == FDP.TYPE_BYTES:
        return "  if (!%s.empty()) PutBytesMember(%s, %s);\n" % (value, args, value)
    return "  if (m.has_%s()) {\n    PutKey(%s);\n    %s\n  }\n" % (
        accessor, args, nested_call(field, value, messages, writers))


def nested_call(field, expression, messages, writers):
    target = messages[field.type_name]
    if target.full_name in writers:
        return "%s(%s, out);" % (target.function, expression)
    return 'if (!WriteMessage(%s, out)) ThrowFieldError("%s");' % (expression, field.name)


def writer_code(info, messages, writers):
    lines = ["// %s\n" % info.full_name,
             "void %s(const %s& m, TextBuffer& out) {\n" % (info.function, info.cpp_name)]
    fields = sorted(info.proto.field, key=lambda f: f.number)
    if fields:
        lines.append("  out.Append('{');\n  bool first = true;\n")
    else:
        lines.append("  (void)m;\n  out.Append('{');\n")
    for field in fields:
        lines.append(field_code(field, info, messages, writers))
    lines.append("  out.Append('}');\n}\n\n")
    return "".join(lines)


def main(argv):
    args = argv[1:]
    entry = "WriteGenerated"
    if args and args[0].startswith("--entry="):
        entry = args.pop(0)[len("--entry="):]
    if len(args) < 2:
        sys.exit(__doc__)
    descriptor_set, output, schema_files = args[0], args[1], set(args[2:])
    fds = descriptor_pb2.FileDescriptorSet()
    with open(descriptor_set, "rb") as f:
        fds.ParseFromString(f.read())
    files = [f for f in fds.file if f.name in schema_files]
    missing = schema_files - {f.name for f in files}
    if missing:
        sys.exit("not in the descriptor set: " + ", ".join(sorted(missing)))
    # Types of every file resolve field types; writers are made for the schema files' own.
    messages = collect(fds.file)
    writers = {}
    for info in messages.values():
        if info.file_proto.name in schema_files and covered(info, messages):
            writers[info.full_name] = info
    # A field of a type without writer goes through WriteMessage (reflection).

    out = []
    out.append("// Generated by gen_json_writers.py from the schema files; do not edit.\n")
    out.append("// The JSON writer of every schema message type. Any thread.\n")
    out.append("#include <algorithm>\n#include <array>\n#include <cstdint>\n#include <functional>\n\n")
    for f in sorted(files, key=lambda f: f.name):
        out.append('#include "%s.pb.h"\n' % f.name[:-len(".proto")])
    out.append('\n#include "json_writer.h"\n\nnamespace wyq_json {\n\nnamespace {\n\n')
    ordered = sorted(writers.values(), key=lambda i: i.full_name)
    for info in ordered:
        out.append("void %s(const %s& m, TextBuffer& out);\n" % (info.function, info.cpp_name))
    out.append("\n")
    for info in ordered:
        out.append(writer_code(info, messages, writers))
    out.append("using Writer = void (*)(const google::protobuf::Message&, TextBuffer&);\n"
               "struct Entry {\n"
               "  const google::protobuf::Reflection* reflection;\n"
               "  Writer write;\n"
               "};\n\n")
    out.append("// The writer per generated class, sorted by the class's reflection object (a\n"
               "// dynamic message of the same type has another one). Trivially destructible, so\n"
               "// it stays usable while static objects are destroyed.\n")
    out.append("const std::array<Entry, %d>& Writers() {\n" % len(ordered))
    out.append("  static const std::array<Entry, %d> writers = [] {\n" % len(ordered))
    out.append("    std::array<Entry, %d> table = {{\n" % len(ordered))
    for info in ordered:
        out.append("        {%s::default_instance().GetReflection(),\n"
                   "         [](const google::protobuf::Message& m, TextBuffer& out) {\n"
                   "           %s(static_cast<const %s&>(m), out);\n"
                   "         }},\n" % (info.cpp_name, info.function, info.cpp_name))
    out.append("    }};\n"
               "    std::sort(table.begin(), table.end(), [](const Entry& a, const Entry& b) {\n"
               "      return std::less<const void*>()(a.reflection, b.reflection);\n"
               "    });\n"
               "    return table;\n"
               "  }();\n"
               "  return writers;\n}\n\n}  // namespace\n\n")
    out.append("bool " + entry + "(const google::protobuf::Message& msg, TextBuffer& out) {\n"
               "  const auto& writers = Writers();\n"
               "  const google::protobuf::Reflection* reflection = msg.GetReflection();\n"
               "  const auto found = std::lower_bound(\n"
               "      writers.begin(), writers.end(), reflection, [](const Entry& e, const void* r) {\n"
               "        return std::less<const void*>()(e.reflection, r);\n"
               "      });\n"
               "  if (found == writers.end() || found->reflection != reflection) return false;\n"
               "  found->write(msg, out);\n"
               "  return true;\n}\n\n}  // namespace wyq_json\n")
    with open(output, "w") as f:
        f.write("".join(out))


if __name__ == "__main__":
    main(sys.argv)
