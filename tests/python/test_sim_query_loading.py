"""The query library takes the schema classes it imports from the gateway library: loading the
gateway library alone, privately (RTLD_LOCAL, as Python loads an extension module), must bring
the query library in and resolve it, with the Python schema modules still importable."""

import os
import subprocess
import sys

import pytest

LIB_DIR = os.path.join(os.environ.get("WYQ_BUILD_DIR", ""), "lib")
GATEWAY = os.path.join(LIB_DIR, "libwyq_gateway_client.so")

SCRIPT = r"""
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_LOCAL)
instance = lib._ZN3com4tazq3wyq5query18QueryClientFactory8InstanceEv
instance.restype = ctypes.c_void_p
assert instance(), "no factory"
lib._ZN3com4tazq3wyq5query19open_query_cout_logEv()
lib._ZN3com4tazq3wyq5query17debug_query_printEPKcz(b"loaded %s", b"privately")
import NembrixQueryResponse_pb2, QueryWire_pb2, MarketData_pb2
message = NembrixQueryResponse_pb2.NembrixQueryResponse(isSuccess=True)
message.errorContext.errorCode = 5
assert message.SerializeToString()
print("schema ok", flush=True)
"""


def _sanitizer_env():
    """In a sanitizer build the interpreter must preload the sanitizer runtime the libraries
    link; leak checks would report the interpreter's own allocations."""
    listing = subprocess.run(["ldd", GATEWAY], capture_output=True, text=True, timeout=30,
                             check=False).stdout
    for line in listing.splitlines():
        name, _, where = line.strip().partition(" => ")
        if name.startswith(("libasan.so", "libtsan.so")) and where:
            return {"LD_PRELOAD": where.split()[0], "ASAN_OPTIONS": "detect_leaks=0"}
    return {}


@pytest.mark.skipif(not os.path.exists(GATEWAY), reason="needs the built libraries (WYQ_BUILD_DIR)")
def test_gateway_library_loaded_privately_brings_the_query_library():
    env = dict(os.environ, **_sanitizer_env())
    result = subprocess.run([sys.executable, "-c", SCRIPT, GATEWAY], capture_output=True,
                            text=True, timeout=60, check=False, env=env)
    assert result.returncode == 0, result.stderr
    assert "DEBUG: query loaded privately\n" in result.stdout
    assert "schema ok" in result.stdout
