"""The simulated servers and the simulated query service in child processes, driven through
their control channels, with the part of the in-process faces that the module's tests use. The
library runs inside the test process; keeping the simulators' threads out of it keeps them out
of the sanitizer builds' view (their socket handling is the test tool's, not the library's) and
lets them run at full speed while the library is slowed by a sanitizer."""

import json
import os
import select
import socket
import subprocess
import sys
import time

READY_TIMEOUT = 60.0
STOP_TIMEOUT = 10.0
# A child stops by itself after this long, as a last resort: each test stops its children, and
# a child whose test process died stops when its standard input closes. It outlives the longest
# a test file may run (its entry's time-out), so that no slow test on a sanitizer build on busy
# cores loses its service midway.
MAX_SECONDS = 900


class _Log:
    """One of the simulator's logs ("events" or "received"), read through the channel."""

    def __init__(self, sim, command, key):
        self._sim, self._command, self._key = sim, command, key

    def select(self, since=0, **match):
        reply = self._sim.command(dict({"cmd": self._command, "since": since}, **match))
        return reply[self._key]


class _ChildService:
    """A `python3 -m wyq_sim ...` child (plain Python, no sanitizer runtime) and its control
    channel. `ready` holds the child's ready line."""

    def __init__(self, args, scenario, cert_dir, max_seconds):
        self._args = [sys.executable, "-m", "wyq_sim", *args, "--max-seconds", str(max_seconds),
                      "--stdin-watch", "on"]
        if scenario:
            self._args += ["--scenario", json.dumps(scenario)]
        if cert_dir:
            self._args += ["--cert-dir", cert_dir]
        self._process = None
        self._channel = None
        self._buffer = b""
        self.ready = None

    def start(self):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)  # the simulator is plain Python: no sanitizer runtime
        self._process = subprocess.Popen(self._args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         env=env)
        ready = self._read_line(self._process.stdout.fileno(), READY_TIMEOUT)
        if not ready:
            self.stop()
            raise RuntimeError("the simulator did not start")
        self.ready = json.loads(ready)
        self._channel = socket.create_connection(("127.0.0.1", self.ready["control_port"]),
                                                 timeout=30)
        return self

    def _read_line(self, fd, timeout):
        data = b""
        deadline = time.monotonic() + timeout
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            data += chunk
        return data.split(b"\n", 1)[0].decode()

    def command(self, cmd, timeout=130.0):
        """Sends one command object and returns the reply object."""
        self._channel.sendall(json.dumps(cmd).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            self._channel.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = self._channel.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the simulator closed its control channel")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def stop(self):
        if self._process is None:
            return
        try:
            if self._channel is not None:
                self.command({"cmd": "stop"}, timeout=STOP_TIMEOUT)
        except (OSError, RuntimeError, ValueError):
            pass
        if self._channel is not None:
            self._channel.close()
            self._channel = None
        try:
            self._process.stdin.close()
            self._process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process.stdout.close()
        self._process = None


class RemoteSimulator(_ChildService):
    def __init__(self, discovery=True, server_cert="trusted", scenario=None,
                 max_seconds=MAX_SECONDS, cert_dir=None):
        args = ["--server-cert", server_cert]
        if not discovery:
            args.append("--no-discovery")
        super().__init__(args, scenario, cert_dir, max_seconds)
        self.events = _Log(self, "events", "events")
        self.received = _Log(self, "received", "frames")

    def start(self):
        super().start()
        self.discovery_port = self.ready.get("discovery_port")
        self.data_ports = self.ready["data_ports"]
        self.cert_dir = self.ready["cert_dir"]
        return self

    def _checked(self, cmd):
        reply = self.command(cmd)
        if not reply.get("ok"):
            raise RuntimeError("simulator command failed: %r" % reply)
        return reply

    def set(self, patch, server=None):
        return self._checked({"cmd": "set", "scenario": patch, "server": server})

    def push(self, records, **options):
        return self._checked(dict({"cmd": "push", "records": records}, **options))

    def wait_frames(self, count=1, timeout=5.0, **match):
        cmd = dict({"cmd": "wait", "log": "received", "count": count, "timeout": timeout}, **match)
        return self.command(cmd)["entries"]

    def wait_logged_in(self, count=1, timeout=5.0, server=None):
        cmd = {"cmd": "wait", "log": "events", "event": "logged_in", "count": count,
               "timeout": timeout}
        if server:
            cmd["server"] = server
        return self.command(cmd)["entries"]


class _QueryLog:
    """The query service's record of received logins and queries, read through the channel."""

    def __init__(self, service):
        self._service = service

    @property
    def next_seq(self):
        entries = self._service.command({"cmd": "received"})["frames"]
        return entries[-1]["seq"] + 1 if entries else 0

    def select(self, since=0, **match):
        return self._service.command(dict({"cmd": "received", "since": since}, **match))["frames"]

    def wait(self, count=1, timeout=5.0, since=0, **match):
        cmd = dict({"cmd": "wait", "count": count, "timeout": timeout, "since": since}, **match)
        return self._service.command(cmd, timeout=timeout + 30.0)["frames"]


class RemoteQueryService(_ChildService):
    """The simulated financial-information query service (`python3 -m wyq_sim query`)."""

    def __init__(self, scenario=None, tls=True, cert_dir=None, record_path=None,
                 max_seconds=MAX_SECONDS):
        args = ["query"]
        if not tls:
            args.append("--no-tls")
        if record_path:
            args += ["--record", str(record_path)]
        super().__init__(args, scenario, cert_dir, max_seconds)
        self.record_path = record_path
        self.received = _QueryLog(self)

    def start(self):
        super().start()
        self.port = self.ready["query_port"]
        self.cert_dir = self.ready["cert_dir"]
        return self
