#!/usr/bin/python3
"""Fails when an include inside the core library reaches into a layer it may not use.

The core (src/) is split into layer folders; a file may include the folders its layer builds on:

    base <- wire <- transport <- session
    base <- wire <- pipeline
    client: any of them

session and pipeline never include each other. Includes name the folder from the src root
("wire/nembrix_message.h"), so an include of a layer's header without its folder, a path
that climbs out with "..", a source file directly in src/ and an include of the Python
binding or the query library (which sit above the core) are reported too. Public headers of
include/ and outside libraries are not checked.

Usage: check-layers.py [project root]   (default: the parent of this script's folder)
Exit status 0 when every include keeps to the map, 1 with one line per violation otherwise.
"""

import os
import re
import sys

# The folders each layer may include, itself among them.
ALLOWED = {
    "base": {"base"},
    "wire": {"base", "wire"},
    "transport": {"base", "wire", "transport"},
    "session": {"base", "wire", "transport", "session"},
    "pipeline": {"base", "wire", "pipeline"},
    "client": {"base", "wire", "transport", "session", "pipeline", "client"},
}

# Parts of the project above the core: the core never includes their headers.
ABOVE_CORE = ("python_binding", "query_client")

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def header_names(folder):
    """File names of the headers under `folder` (all depths)."""
    names = set()
    for directory, _, files in os.walk(folder):
        names.update(f for f in files if f.endswith((".h", ".hpp")))
    return names


def layer_headers(src):
    """Header file name -> layer folder, for every layer header."""
    owners = {}
    for layer in ALLOWED:
        for name in header_names(os.path.join(src, layer)):
            owners[name] = layer
    return owners


def check_file(path, layer, owners, above_core_headers):
    """The violations of one source file of `layer`, as printable lines."""
    problems = []
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            where = f"{path}:{number}"
            if ".." in target.split("/"):
                problems.append(f'{where}: "{target}" climbs out with "..": name the folder')
                continue
            folder, _, name = target.rpartition("/")
            if folder in ALLOWED:
                if folder not in ALLOWED[layer]:
                    allowed = ", ".join(sorted(ALLOWED[layer]))
                    problems.append(
                        f'{where}: {layer} includes "{target}" (it may include: {allowed})')
                continue
            if not folder and name in owners:
                problems.append(
                    f'{where}: "{target}" names no folder: write "{owners[name]}/{name}"')
                continue
            if not folder and name in above_core_headers:
                problems.append(f'{where}: the core includes "{target}" from above the core')
    return problems


def check(root):
    src = os.path.join(root, "src")
    owners = layer_headers(src)
    above = set()
    for part in ABOVE_CORE:
        above |= header_names(os.path.join(root, part))
    # A header of the same name in the core and above it is the core's.
    above -= set(owners)
    problems = []
    for directory, _, files in sorted(os.walk(src)):
        relative = os.path.relpath(directory, src)
        layer = relative.split(os.sep)[0]
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            if relative == ".":
                problems.append(f"{path}: a source file directly in src/ belongs to no layer")
                continue
            if layer not in ALLOWED:
                problems.append(f"{path}: {layer}/ is not a layer folder")
                continue
            problems.extend(check_file(path, layer, owners, above))
    return problems


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.dirname(os.path.abspath(argv[0])))
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"{root}: no src/ folder", file=sys.stderr)
        return 2
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layer map")
        return 1
    print("every include keeps to the layer map")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
