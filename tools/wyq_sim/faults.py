"""Random fault injection on the logged-in data connection, reproducible from a seed.

A `FaultRun` (started by the "faults" command) runs on a worker thread of the simulator.
While a client stays logged in and subscribed, it streams market data to it and, every
so often, breaks something: a frame cut at a random offset, a connection reset, garbage
bytes, a bad total length, a bad check code, a silence longer than the client's server
time-out, a frame dripped a few bytes at a time, or a broken LZ4 batch. The run is
bounded by a fault count and by a time limit; each fault waits until the client has
logged in again and re-sent its subscriptions ("subscriptions" requests on the new
connection), so every fault meets a fully recovered session.

Every choice (fault kind, offsets, byte values, gaps) comes from one random.Random seeded
with "seed" (printed on stderr and returned), so a run's sequence of faults is repeated
by giving the same seed. Each injected fault becomes an event {"event": "fault", ...}.
"""

import os
import random
import sys
import threading
import time

from . import codec, messages
from .scenario import CommandError

FAULT_KINDS = ("cut", "reset", "garbage", "bad_length", "bad_check_code", "silence", "drip",
               "bad_lz4")
# The LZ4 batch faults of messages.stream that leave the frame itself well formed.
LZ4_FAULTS = ("truncated", "bad_list", "length_short", "length_long", "empty_data",
              "zero_length", "negative_length")
# Total lengths that break the frame envelope: below the smallest frame, negative, above
# the largest accepted; relative ones (a few bytes off the true length) are added at run time.
BAD_TOTALS = (0, 1, codec.MIN_STREAM_TOTAL - 1, -1, -(1 << 31), codec.MAX_TOTAL + 1, (1 << 31) - 1)

POLL_SECONDS = 0.05
MAX_RUN_SECONDS = 24 * 3600.0   # longest run a command may ask for


class FaultRun:
    """One bounded run of random faults against the data connections of `sim`."""

    def __init__(self, sim, cmd):
        self.sim = sim
        seed = cmd.get("seed")
        self.seed = int(seed) if seed is not None else int.from_bytes(os.urandom(4), "big")
        self.rng = random.Random(self.seed)
        self.count = int(cmd.get("count", 20))
        self.seconds = min(float(cmd.get("seconds", 60.0)), MAX_RUN_SECONDS)
        self.kinds = list(cmd.get("kinds") or FAULT_KINDS)
        unknown = [k for k in self.kinds if k not in FAULT_KINDS]
        if unknown:
            raise CommandError("unknown fault kinds %r" % unknown)
        gap = cmd.get("gap", [0.5, 2.0])
        self.gap = (float(gap[0]), float(gap[1]))
        self.silence_seconds = float(cmd.get("silence_seconds", 5.0))
        self.cut_endings = tuple(cmd.get("cut_then") or ("close", "reset", "none"))
        self.subscriptions = int(cmd.get("subscriptions", 0))
        self.records = list(cmd.get("records") or [{"marketDataType": "MD_TICK"}])
        self.push_every = float(cmd.get("push_every", 0.1))
        self.server = cmd.get("server")
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.state = "running"
        self.injected = []          # one dict per fault, in order
        self.pushed_records = 0
        self.started = None

    # -- the command face ------------------------------------------------------

    def start(self):
        sys.stderr.write("wyq_sim: fault injection seed %d\n" % self.seed)
        sys.stderr.flush()
        self.sim.events.add({"event": "faults_started", "seed": self.seed, "count": self.count,
                             "seconds": self.seconds, "kinds": self.kinds})
        self.started = time.monotonic()
        self.sim._spawn(self._run, "faults")
        self.sim._spawn(self._stream, "faults-stream")
        return self

    def stop(self):
        self._stop.set()

    def status(self):
        with self._lock:
            counts = {}
            for fault in self.injected:
                counts[fault["kind"]] = counts.get(fault["kind"], 0) + 1
            return {"state": self.state, "seed": self.seed, "injected": len(self.injected),
                    "counts": counts, "faults": [dict(f) for f in self.injected],
                    "pushed_records": self.pushed_records}

    # -- the two threads ----------------------------------------------------------

    def _stopping(self):
        return self._stop.is_set() or self.sim.stopping

    def _run(self):
        deadline = self.started + self.seconds
        state = "done"
        try:
            for n in range(self.count):
                conn = self._ready_connection(deadline)
                if conn is None:
                    state = "stopped" if self._stopping() else "time_limit"
                    break
                if self._wait(self.rng.uniform(*self.gap), deadline):
                    state = "stopped" if self._stopping() else "time_limit"
                    break
                kind = self.rng.choice(self.kinds)
                fault = {"n": n, "kind": kind, "conn": conn.id, "time": time.time()}
                fault.update(self._inject(kind, conn))
                with self._lock:
                    self.injected.append(fault)
                self.sim.events.add(dict(fault, event="fault"))
        except Exception as exc:  # reported through the status, the simulator goes on
            state = "error: %r" % exc
        with self._lock:
            self.state = state
        self._stop.set()
        self.sim.events.add({"event": "faults_ended", "state": state})

    def _stream(self):
        """Pushes the records as one LZ4 batch every push_every seconds to the logged-in,
        non-silent data connections, until the run ends."""
        frame = messages.push_stream_frame(self.records, compressed=True)
        while not self._stopping():
            for conn in self._logged_in():
                if not self.sim._silent(conn) and conn.send(frame):
                    with self._lock:
                        self.pushed_records += len(self.records)
            self._stop.wait(self.push_every)

    # -- helpers -----------------------------------------------------------------

    def _wait(self, seconds, deadline):
        """Sleeps; True when the run must end instead."""
        left = min(seconds, deadline - time.monotonic())
        if left > 0:
            self._stop.wait(left)
        return self._stopping() or time.monotonic() >= deadline

    def _logged_in(self):
        return [c for c in self.sim.connections(server=self.server, logged_in=True)
                if c.kind == "data"]

    def _ready_connection(self, deadline):
        """A logged-in data connection that has received every re-sent subscription."""
        while not self._stopping() and time.monotonic() < deadline:
            for conn in self._logged_in():
                if conn.silent:
                    continue
                got = self.sim.received.select(conn=conn.id, type="MD_SUBSCRIBE_REQUEST")
                if len(got) >= self.subscriptions:
                    return conn
            self._stop.wait(POLL_SECONDS)
        return None

    def _inject(self, kind, conn):
        return getattr(self, "_fault_" + kind)(conn)

    def _record_frame(self):
        """Bytes of one good compressed batch of the run's records."""
        return messages.push_stream_frame(self.records, compressed=True)

    def _fault_cut(self, conn):
        data = self._record_frame()
        # One draw whatever the frame's length (its header's ids and times vary in size), so
        # that the draws after it stay the same for a seed.
        at = 1 + int(self.rng.random() * (len(data) - 1))
        then = self.rng.choice(self.cut_endings)
        conn.send(data[:at], {"type": "fault", "fault": "cut", "at": at})
        if then != "none":
            conn.close(then, reason="after injected cut")
        return {"at": at, "frame_bytes": len(data), "then": then}

    def _fault_reset(self, conn):
        how = self.rng.choice(("reset", "reset", "close"))
        conn.close(how, reason="injected " + how)
        return {"how": how}

    def _fault_garbage(self, conn):
        size = self.rng.randint(1, 64)
        data = bytes(self.rng.getrandbits(8) for _ in range(size))
        conn.send(data, {"type": "fault", "fault": "garbage"})
        return {"bytes_hex": data.hex()}

    def _fault_bad_length(self, conn):
        good = len(self._record_frame())
        value = self.rng.choice(BAD_TOTALS + (good + self.rng.randint(1, 64),
                                              good - self.rng.randint(1, 8)))
        data = self.sim._fault_bytes({"fault": "total_length", "value": value,
                                      "frame": {"record": self.records[0]}})
        conn.send(data, {"type": "fault", "fault": "total_length"})
        return {"value": value}

    def _fault_bad_check_code(self, conn):
        value = self.rng.randint(1, 0xFFFFFFFF)
        data = self.sim._fault_bytes({"fault": "check_code", "value": value,
                                      "frame": {"record": self.records[0]}})
        conn.send(data, {"type": "fault", "fault": "check_code"})
        return {"value": value}

    def _fault_silence(self, conn):
        """Nothing at all (replies, heartbeats, data) for silence_seconds, then the
        connection follows the scenario again if the client has not left it."""
        conn.silent = True
        self._stop.wait(self.silence_seconds)
        conn.silent = None
        return {"seconds": self.silence_seconds}

    def _fault_drip(self, conn):
        chunk = self.rng.randint(1, 4)
        delay = self.rng.uniform(0.001, 0.02)
        conn.send(self._record_frame(), {"type": "fault", "fault": "drip"},
                  {"mode": "split", "chunk": chunk, "delay": delay})
        return {"chunk": chunk, "delay": round(delay, 4), "records": len(self.records)}

    def _fault_bad_lz4(self, conn):
        fault = self.rng.choice(LZ4_FAULTS)
        data = messages.push_stream_frame(self.records, compressed=True, fault=fault)
        conn.send(data, {"type": "fault", "fault": "bad_lz4", "stream_fault": fault})
        return {"stream_fault": fault}
