"""scripts/check-layers.py on small trees built for each case: the allowed includes pass, and
every kind of include that breaks the layer map fails with a line naming the file."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layers.py")

# One header per layer, and one above the core.
HEADERS = {
    "src/base/util.h": "",
    "src/wire/frame.h": "",
    "src/transport/link.h": "",
    "src/session/session.h": "",
    "src/pipeline/stage.h": "",
    "src/client/client.h": "",
    "python_binding/python_wrapper.h": "",
}


def run_check(tmp_path, files):
    for path, text in {**HEADERS, **files}.items():
        full = tmp_path / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_text(text)
    return subprocess.run([sys.executable, SCRIPT, str(tmp_path)], capture_output=True,
                          text=True, check=False)


@pytest.mark.parametrize("path, include", [
    ("src/wire/frame.cpp", "base/util.h"),
    ("src/transport/link.cpp", "wire/frame.h"),
    ("src/session/session.cpp", "transport/link.h"),
    ("src/pipeline/stage.cpp", "wire/frame.h"),
    ("src/client/client.cpp", "session/session.h"),
    ("src/client/client.cpp", "pipeline/stage.h"),
    ("src/session/session.cpp", "log_define.h"),  # a public header
    ("src/base/util.cpp", "MessageBody.pb.h"),  # a generated header
])
def test_allowed_include_passes(tmp_path, path, include):
    result = run_check(tmp_path, {path: f'#include "{include}"\n'})
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("path, include, reason", [
    ("src/base/util.cpp", "wire/frame.h", 'base includes "wire/frame.h"'),
    ("src/wire/frame.h", "transport/link.h", 'wire includes "transport/link.h"'),
    ("src/transport/link.cpp", "session/session.h", 'transport includes "session/session.h"'),
    ("src/pipeline/stage.cpp", "client/client.h", 'pipeline includes "client/client.h"'),
    ("src/pipeline/stage.h", "session/session.h", 'pipeline includes "session/session.h"'),
    ("src/session/session.cpp", "pipeline/stage.h", 'session includes "pipeline/stage.h"'),
    ("src/session/session.cpp", "session.h", 'names no folder: write "session/session.h"'),
    ("src/wire/frame.cpp", "../client/client.h", 'climbs out with ".."'),
    ("src/client/client.cpp", "python_wrapper.h", "from above the core"),
])
def test_upward_include_fails(tmp_path, path, include, reason):
    result = run_check(tmp_path, {path: f'// what the file does\n#include "{include}"\n'})
    assert result.returncode == 1
    assert f"{tmp_path / path}:2:" in result.stdout
    assert reason in result.stdout


@pytest.mark.parametrize("path, reason", [
    ("src/stray.cpp", "directly in src/ belongs to no layer"),
    ("src/extra/thing.cpp", "extra/ is not a layer folder"),
])
def test_file_outside_the_layer_folders_fails(tmp_path, path, reason):
    result = run_check(tmp_path, {path: ""})
    assert result.returncode == 1
    assert reason in result.stdout
