"""Fixtures of the Python module's tests: the module itself (set up and torn down around each
test, so that every test starts from the library's defaults), simulated servers with a TLS
discovery server (in child processes), the login text for them, and a recording Notify
subclass."""

import json
import os
import textwrap
import threading
import time

import pytest

import wyq_gateway_client as wyq
from remote_sim import RemoteSimulator

WAIT = 10.0


# Short time-outs and single tries, so that failure paths end within seconds.
TEST_CONFIG = {
    "connect_wait_time": 3, "send_wait_timeout": 3, "recv_wait_timeout": 3,
    "discovery_server_wait_timeout": 3, "subscribe_response_message_wait_time": 3,
    "mdquery_response_message_wait_time": 3, "playback_response_message_wait_time": 3,
    "subscribe_try_count": 1, "login_try_count": 1, "login_discovery_try_count": 1,
    "heartbeat_sleep_time": 1,
}


@pytest.fixture
def config_folder(tmp_path, monkeypatch):
    """A configuration file with TEST_CONFIG, found by python_init_env."""
    folder = tmp_path / "config"
    folder.mkdir()
    (folder / "tazq-nembrix-cpp-config.conf").write_text(
        "".join("%s = %d\n" % item for item in TEST_CONFIG.items()))
    monkeypatch.setenv("TAZQ_NEMBRIX_ENV_CONFIG_FOLDER", str(folder))
    return folder


@pytest.fixture
def module(config_folder):
    """The module with python_init_env done; logged out and torn down after the test."""
    wyq.python_init_env()
    yield wyq
    wyq.Notify_Regist(None)
    wyq.python_logout()
    wyq.python_fini_env()


@pytest.fixture(scope="session")
def cert_dir(tmp_path_factory):
    """One run-time test CA and certificate set, shared by every simulator of the run."""
    return str(tmp_path_factory.mktemp("sim_certs"))


@pytest.fixture
def make_sim(cert_dir):
    """Starts simulators with a TLS discovery server; each is stopped after the test."""
    started = []

    def make(**kwargs):
        kwargs.setdefault("cert_dir", cert_dir)
        sim = RemoteSimulator(**kwargs).start()
        started.append(sim)
        return sim

    yield make
    for sim in reversed(started):
        sim.stop()


@pytest.fixture
def sim(make_sim):
    return make_sim()


# The AddressSanitizer runtime preloaded by the ASan build (clang 14's) takes none of its locks
# around fork(): a child forked while other threads of its parent run in the library may hang
# in its first allocation, in a lock of the sanitizer's allocator or stack store that one of
# them held, whatever the library does. Tests that fork while such threads run skip themselves
# there; the other builds run them.
UNDER_ADDRESS_SANITIZER = any(
    os.path.basename(path).startswith(("libasan.", "libclang_rt.asan"))
    for path in os.environ.get("LD_PRELOAD", "").split())
FORK_WITH_RUNNING_THREADS_UNSAFE = pytest.mark.skipif(
    UNDER_ADDRESS_SANITIZER,
    reason="the AddressSanitizer runtime is not safe across fork() while other threads run")


# Put before the scripts of the tests that fork, each run in a process of its own.
# wait_for(predicate, timeout): polls until the predicate holds (True) or the timeout passes
# (False). wait_child(pid, bound): waits for a forked child and prints "child status N" or
# "child killed by signal N"; a child still running after `bound` seconds is killed, reported
# as "child hung", and False returned, so that the test reports it instead of waiting.
FORK_SCRIPT_HELPERS = textwrap.dedent("""
    import os, signal, time

    def wait_for(predicate, timeout):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True

    def wait_child(pid, bound):
        status = [0]

        def ended():
            done, status[0] = os.waitpid(pid, os.WNOHANG)
            return done == pid

        if not wait_for(ended, bound):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("child hung", flush=True)
            return False
        code = os.waitstatus_to_exitcode(status[0])
        if code < 0:
            print("child killed by signal %d" % -code, flush=True)
        else:
            print("child status %d" % code, flush=True)
        return True
""")


def login_text(sim, **overrides):
    """A complete login text for `sim`: discovery server, user, TLS folder and one backup."""
    text = {"UserName": "alice", "Password": "s3cret", "MainServerIP": "127.0.0.1",
            "MainServerPort": sim.discovery_port, "CertPath": sim.cert_dir,
            "BackServer": [{"IP": "127.0.0.1", "Port": sim.discovery_port}]}
    text.update(overrides)
    return json.dumps({k: v for k, v in text.items() if v is not None})


def wait_until(predicate, timeout=WAIT):
    """Polls `predicate` until it is true or `timeout` passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.01)


class Recorder(wyq.Notify):
    """Records every callback: (name, parsed JSON or None, thread id), in arrival order."""

    def __init__(self):
        super().__init__()
        self.calls = []
        self.lock = threading.Lock()

    def _add(self, name, data=None, length=None):
        value = json.loads(wyq.cdata(data, length)) if data is not None else None
        with self.lock:
            self.calls.append((name, value, threading.get_ident()))

    def named(self, name):
        with self.lock:
            return [c for c in self.calls if c[0] == name]

    def OnMarketData(self, data, length):
        self._add("OnMarketData", data, length)

    def OnPlaybackPayload(self, data, length):
        self._add("OnPlaybackPayload", data, length)

    def OnPlaybackStatus(self, data, length):
        self._add("OnPlaybackStatus", data, length)

    def OnPlaybackResponse(self, data, length):
        self._add("OnPlaybackResponse", data, length)

    def OnPlaybackControlResponse(self, data, length):
        self._add("OnPlaybackControlResponse", data, length)

    def OnServiceMessage(self, data, length):
        self._add("OnServiceMessage", data, length)

    def OnSubscribeResponse(self, data, length):
        self._add("OnSubscribeResponse", data, length)

    def OnQueryResponse(self, data, length):
        self._add("OnQueryResponse", data, length)

    def OnGeneralError(self, data, length):
        self._add("OnGeneralError", data, length)

    def OnLoginSuccess(self):
        self._add("OnLoginSuccess")

    def OnLoginFailed(self, code, text):
        self._add("OnLoginFailed")

    def OnNoConnections(self):
        self._add("OnNoConnections")

    def OnReconnect(self):
        self._add("OnReconnect")


@pytest.fixture
def recorder(module):
    notify = Recorder()
    module.Notify_Regist(notify)
    return notify
