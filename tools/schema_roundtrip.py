"""Second half of the cross-language schema check.

Reads the cases a C++ test wrote (index.txt: "<n> <full message name> <python module>",
case_<n>.bin with the serialized message and case_<n>.json with the C++ JSON form),
parses each with Python's protobuf, compares the fields with the C++ view, and writes the
Python serialization back as case_<n>.back.bin for the C++ side to parse.
"""

import importlib
import json
import sys

from google.protobuf import json_format


def message_class(module, full_name):
    package = module.DESCRIPTOR.package
    cls = module
    for part in full_name[len(package) + 1:].split("."):
        cls = getattr(cls, part)
    return cls


def main(folder):
    failures = 0
    with open(f"{folder}/index.txt", encoding="utf-8") as index:
        for line in index:
            number, full_name, module_name = line.split()
            cls = message_class(importlib.import_module(module_name), full_name)
            message = cls()
            with open(f"{folder}/case_{number}.bin", "rb") as f:
                message.ParseFromString(f.read())
            with open(f"{folder}/case_{number}.json", encoding="utf-8") as f:
                want = json.load(f)
            got = json_format.MessageToDict(message, preserving_proto_field_name=True)
            if got != want:
                failures += 1
                print(f"{full_name}: Python sees other fields than C++ wrote", file=sys.stderr)
            with open(f"{folder}/case_{number}.back.bin", "wb") as f:
                f.write(message.SerializeToString())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
