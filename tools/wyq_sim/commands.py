"""Commands of the simulator: one JSON-able dict in, one dict out.

`Commands.command` is the single entry for the Python API and the control channel;
it is mixed into `server.Simulator`, whose connections, logs and scenario it drives.
"""

import copy
import struct
import time

from google.protobuf import json_format

from . import codec, faults, messages, proto
from .scenario import MAX_WAIT, CommandError, deep_merge

# How long a command aimed at logged-in connections waits for one to appear.
TARGET_WAIT_SECONDS = 2.0


class Commands:
    """Mixin of server.Simulator: every `_cmd_<name>` answers {"cmd": "<name>", ...}."""

    def command(self, cmd):
        """Runs one command dict; returns {"ok": bool, ...}. Never raises."""
        try:
            name = cmd.get("cmd")
            handler = getattr(self, "_cmd_" + str(name), None)
            if handler is None:
                raise CommandError("unknown command %r" % name)
            reply = handler(cmd)
            reply.setdefault("ok", True)
            return reply
        except Exception as exc:  # reported to the caller, the run goes on
            return {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}

    def _targets(self, cmd, logged_in=True):
        if cmd.get("conn") is not None:
            with self._lock:
                conn = self._connections.get(int(cmd["conn"]))
            if conn is None or conn.closed:
                raise CommandError("no open connection %s" % cmd["conn"])
            return [conn]
        server = cmd.get("server")
        # A client may act on its login reply before this side has marked the connection
        # logged in (that happens right after the reply is written): give it a moment.
        deadline = time.monotonic() + TARGET_WAIT_SECONDS
        while True:
            conns = [c for c in self.connections(server=server, logged_in=True if logged_in else None)
                     if server is not None or c.kind == "data"]
            if conns:
                return conns
            if not logged_in or time.monotonic() >= deadline:
                raise CommandError("no target connection")
            time.sleep(0.01)

    def _send_all(self, conns, frames, coalesce=False, style=None):
        sent = 0
        for conn in conns:
            if coalesce:
                data = b"".join(f for f, _ in frames)
                if conn.send(data, {"type": "coalesced", "frames": len(frames)}, style):
                    sent += len(frames)
            else:
                for data, meta in frames:
                    if conn.send(data, meta, style):
                        sent += 1
        return sent

    def _cmd_ping(self, _cmd):
        return {}

    def _cmd_status(self, _cmd):
        info = self.ready_info()
        with self._lock:
            info["connections"] = [c.describe() for c in self._connections.values()]
            info["counters"] = dict(self._counters)
            info["issued_tokens"] = sorted(self._issued_tokens)
        info["listening"] = {n: l.listening for n, l in self._listeners.items()}
        info["received"] = self.received.next_seq
        return info

    def _cmd_set(self, cmd):
        patch = cmd.get("scenario") or {}
        with self._lock:
            if cmd.get("server"):
                servers = self.scenario["servers"]
                servers[cmd["server"]] = deep_merge(servers.get(cmd["server"], {}), patch)
            else:
                self.scenario = deep_merge(self.scenario, patch)
        self._reconcile_listeners()
        return {}

    def _cmd_login_policy(self, cmd):
        section = "discovery" if cmd.get("discovery") else "login"
        patch = {k: v for k, v in cmd.items() if k not in ("cmd", "discovery", "server")}
        return self._cmd_set({"scenario": {section: patch}, "server": cmd.get("server")})

    def _cmd_get_scenario(self, cmd):
        return {"scenario": self.policy(cmd["server"]) if cmd.get("server") else copy.deepcopy(self.scenario)}

    def _cmd_received(self, cmd):
        frames = self.received.select(int(cmd.get("since", 0)), server=cmd.get("server"),
                                      type=cmd.get("type"), conn=cmd.get("conn"))
        if not cmd.get("raw", True):
            for f in frames:
                f.pop("raw_b64", None)
        return {"frames": frames, "next": self.received.next_seq, "dropped": self.received.dropped}

    def _cmd_events(self, cmd):
        return {"events": self.events.select(int(cmd.get("since", 0)), event=cmd.get("event"),
                                             server=cmd.get("server"), conn=cmd.get("conn")),
                "next": self.events.next_seq}

    def _cmd_sent(self, cmd):
        return {"sent": self.sent.select(int(cmd.get("since", 0)), type=cmd.get("type"),
                                         server=cmd.get("server"), conn=cmd.get("conn")),
                "next": self.sent.next_seq}

    def _cmd_clear(self, _cmd):
        self.received.clear()
        self.events.clear()
        self.sent.clear()
        return {}

    def _cmd_wait(self, cmd):
        """Waits for `count` entries of a log ("received", "events", "sent") that match
        every other given key; ok is false on time-out."""
        logs = {"received": self.received, "events": self.events, "sent": self.sent}
        log = logs[cmd.get("log", "received")]
        match = {k: v for k, v in cmd.items() if k not in ("cmd", "log", "count", "timeout", "since")}
        count = int(cmd.get("count", 1))
        found = log.wait(count, min(float(cmd.get("timeout", 5.0)), MAX_WAIT),
                         int(cmd.get("since", 0)), **match)
        return {"ok": len(found) >= count, "entries": found, "next": log.next_seq}

    def _cmd_push(self, cmd):
        """Pushes records: "form" "single" (one PUSH_MARKET_DATA each) or "stream"
        (PUSH_MARKET_DATA_STREAM batches of "batch_size" records, default all)."""
        records = list(cmd.get("records") or []) * int(cmd.get("repeat", 1))
        form = cmd.get("form", "stream")
        iid = int(cmd.get("interaction_id", 0))
        frames = []
        if form == "single":
            for r in records:
                frames.append((messages.push_single_frame(r, iid), {"type": "PUSH_MARKET_DATA"}))
        elif form == "stream":
            size = int(cmd.get("batch_size") or max(1, len(records)))
            batches = [records[i:i + size] for i in range(0, len(records), size)] or [[]]
            for batch in batches:
                frames.append((messages.push_stream_frame(
                    batch, compressed=cmd.get("compressed", True), fault=cmd.get("stream_fault"),
                    interaction_id=iid), {"type": "PUSH_MARKET_DATA_STREAM", "records": len(batch)}))
        else:
            raise CommandError("unknown push form %r" % form)
        conns = self._targets(cmd)
        sent = self._send_all(conns, frames, bool(cmd.get("coalesce")), cmd.get("style"))
        return {"ok": sent == len(frames) * len(conns), "frames": sent,
                "connections": [c.id for c in conns]}

    def _cmd_heartbeat(self, cmd):
        conns = self._targets(cmd, logged_in=False)
        count = int(cmd.get("count", 1))
        frames = [(messages.heartbeat_frame(), {"type": None, "what": "heartbeat"})] * count
        return {"frames": self._send_all(conns, frames, False, cmd.get("style"))}

    def _cmd_general_error(self, cmd):
        conns = self._targets(cmd, logged_in=False)
        data = messages.general_error_frame(cmd.get("code", 1), cmd.get("message", "general error"),
                                            int(cmd.get("interaction_id", 0)))
        return {"frames": self._send_all(conns, [(data, {"type": "GENERAL_ERROR_MESSAGE"})])}

    def _cmd_send(self, cmd):
        """Sends one frame built from dicts: "body" (MessageBody JSON form, None for no
        body), "classification", "trace_id"; envelope overrides as in inject."""
        conns = self._targets(cmd, logged_in=False)
        body = None
        if cmd.get("body") is not None:
            body = proto.MessageBody()
            json_format.ParseDict(cmd["body"], body)
        header = messages.header(int(cmd.get("classification", 1001)), cmd.get("trace_id", ""))
        data = codec.encode_frame(header, body, **self._envelope(cmd))
        return {"frames": self._send_all(conns, [(data, {"type": "custom"})], False, cmd.get("style"))}

    @staticmethod
    def _envelope(cmd):
        keys = ("mark", "version", "check_code", "total_length", "header_length")
        out = {k: cmd[k] for k in keys if k in cmd}
        if "mark" in out:
            out["mark"] = out["mark"].encode("latin-1")
        return out

    def _cmd_query_reply(self, cmd):
        """Unsolicited query reply parts under "interaction_id" (late parts)."""
        conns = self._targets(cmd, logged_in=False)
        steps = self._query_steps(int(cmd.get("interaction_id", 0)), cmd.get("parts"),
                                  cmd.get("order"), int(cmd.get("query_type", 0)))
        for conn in conns:
            self._later(conn, steps)
        return {"frames": len(steps) * len(conns)}

    def _cmd_playback_push(self, cmd):
        """Playback status reports and payloads: "tasks" as in the scenario."""
        conns = self._targets(cmd, logged_in=False)
        steps = self.playback_steps(cmd.get("task_id", ""), cmd.get("tasks") or [],
                                    cmd.get("interleave"), int(cmd.get("interaction_id", 0)))
        for conn in conns:
            self._later(conn, steps)
        return {"frames": len(steps) * len(conns)}

    def _cmd_silent(self, cmd):
        on = bool(cmd.get("on", True))
        if cmd.get("conn") is not None:
            for conn in self._targets(cmd, logged_in=False):
                conn.silent = on
            return {}
        return self._cmd_set({"scenario": {"silent": on}, "server": cmd.get("server")})

    def _cmd_drop(self, cmd):
        how = cmd.get("how", "close")
        if how not in ("close", "reset", "shutdown_write"):
            raise CommandError("unknown drop %r" % how)
        conns = self._targets(cmd, logged_in=False)
        for conn in conns:
            conn.close(how, reason="dropped by command")
        return {"connections": [c.id for c in conns]}

    def _cmd_listen(self, cmd):
        mode = cmd.get("mode", "accept")
        if mode not in ("accept", "refuse", "close", "reset"):
            raise CommandError("unknown listen mode %r" % mode)
        names = [cmd["server"]] if cmd.get("server") else list(self._listeners)
        for name in names:
            if name not in self._listeners:
                raise CommandError("no server %r" % name)
            self._cmd_set({"scenario": {"connect": {"mode": mode}}, "server": name})
        return {}

    def _cmd_inject(self, cmd):
        """Sends one broken frame (or garbage). See FAULTS in the package docs."""
        conns = self._targets(cmd, logged_in=False)
        data = self._fault_bytes(cmd)
        count = int(cmd.get("count", 1))
        sent = self._send_all(conns, [(data, {"type": "fault", "fault": cmd.get("fault")})] * count,
                              bool(cmd.get("coalesce")), cmd.get("style"))
        then = cmd.get("then", "none")
        for conn in conns:
            if then in ("close", "reset"):
                conn.close(then, reason="after injected fault")
        return {"frames": sent}

    def _fault_bytes(self, cmd):
        fault = cmd.get("fault")
        base = cmd.get("frame") or {}
        if base.get("heartbeat"):
            header_msg, body_msg = messages.header(codec.HEARTBEAT_CLASS), None
        elif "body" in base:
            body_msg = proto.MessageBody()
            json_format.ParseDict(base["body"], body_msg)
            header_msg = messages.header(int(base.get("classification", 1001)))
        else:
            record = base.get("record", {"marketDataType": "MD_TICK"})
            raw = messages.push_single_frame(record)
            hlen = struct.unpack_from(">H", raw, 10)[0]
            header_msg, body_msg = raw[12:12 + hlen], raw[12 + hlen:-4]
        header_bytes = header_msg if isinstance(header_msg, bytes) else header_msg.SerializeToString()
        body_bytes = b"" if body_msg is None else (
            body_msg if isinstance(body_msg, bytes) else body_msg.SerializeToString())
        value = cmd.get("value")
        if fault == "garbage":
            return bytes.fromhex(cmd["bytes_hex"]) if "bytes_hex" in cmd else b"\xde\xad\xbe\xef" * int(value or 4)
        if fault == "invalid_utf8":
            return messages.invalid_utf8_frame(cmd.get("where", "body"))
        overrides = {}
        if fault == "mark":
            overrides["mark"] = (value or "XYZ!").encode("latin-1")
        elif fault == "version":
            overrides["version"] = 21 if value is None else int(value)
        elif fault == "check_code":
            overrides["check_code"] = 1 if value is None else int(value)
        elif fault == "total_length":
            overrides["total_length"] = int(value)
        elif fault == "header_length":
            overrides["header_length"] = (len(header_bytes) + len(body_bytes) + 100
                                          if value is None else int(value))
        elif fault == "bad_header":
            header_bytes = b"\xff" * len(header_bytes)
        elif fault == "bad_body":
            body_bytes = b"\xff" * max(1, len(body_bytes))
        elif fault not in ("cut", None):
            raise CommandError("unknown fault %r" % fault)
        data = codec.encode_frame(header_bytes, body_bytes or None, **overrides)
        if fault == "cut" or "at" in cmd:
            data = data[:int(cmd.get("at", value if value is not None else 4))]
        return data

    def _cmd_blast(self, cmd):
        """High-rate sending of pre-encoded frames to one data connection.

        Frames are built once ("distinct_frames" of them, each of "records_per_frame"
        records taken in turn from "records", default one "record"), laid out in a
        buffer of about 1 MiB and written from memory until "frames" are sent or
        "seconds" have passed. With "rate" (records per second) the frames are paced: at
        each step the frames due by then are written, so the peer sees a sustained feed
        rather than a pre-filled socket. With "send_log" the job reports "sends":
        [monotonic seconds before the write, frames sent after it] per write, for
        latency measurements against the sender's clock. The finished job reports its own
        send rate ("records_per_second") and "cpu_seconds", the time its sending thread was
        on a CPU: near "seconds" when the sender itself was the bound, well below it when the
        writes waited for the peer to read.
        """
        conn = self._targets(cmd)[0]
        per_frame = int(cmd.get("records_per_frame", 100))
        total_frames = int(cmd.get("frames", 10000))
        seconds = min(float(cmd.get("seconds", 10.0)), MAX_WAIT)
        pool = cmd.get("records") or [cmd.get("record", {"marketDataType": "MD_TICK",
                                                          "MessageChannelNumber": 1})]
        pool_bytes = [proto.market_data_bytes(r) for r in pool]
        distinct = max(1, int(cmd.get("distinct_frames", 1)))
        single = cmd.get("form", "stream") == "single"
        if single:
            per_frame = 1
        built = []
        for k in range(distinct):
            batch = [pool_bytes[(k * per_frame + j) % len(pool_bytes)] for j in range(per_frame)]
            built.append(messages.push_single_frame(batch[0]) if single else
                         messages.push_stream_frame(batch, compressed=cmd.get("compressed", True)))
        unit = b"".join(built)
        repeats = max(1, (1 << 20) // len(unit))
        chunk = unit * repeats
        per_chunk = repeats * distinct
        # Offsets of frame ends inside the chunk, to send whole frames only.
        ends = []
        offset = 0
        for _ in range(repeats):
            for frame in built:
                offset += len(frame)
                ends.append(offset)
        frame_rate = float(cmd.get("rate", 0)) / per_frame
        send_log = [] if cmd.get("send_log", False) else None
        job_id = self._next_id("blast")
        job = {"job": job_id, "state": "running", "conn": conn.id,
               "frame_bytes": len(unit) / distinct, "records_per_frame": per_frame, "frames_sent": 0}
        with self._lock:
            self._blasts[job_id] = job

        def frames_due(start, now, sent):
            """Frames to write now: all that fit a chunk, or those due by the pacing."""
            if frame_rate <= 0:
                return per_chunk
            return min(per_chunk, int((now - start) * frame_rate) + 1 - sent)

        def run():
            start = time.monotonic()
            cpu_start = time.thread_time()
            sent = 0
            sent_bytes = 0
            max_lag = 0.0
            error = None
            view = memoryview(chunk)
            try:
                while sent < total_frames and not self.stopping:
                    now = time.monotonic()
                    if now - start >= seconds:
                        break
                    n = min(frames_due(start, now, sent), total_frames - sent)
                    if n <= 0:
                        # Sleep until the next frame is due (the timer slack makes this
                        # a little longer; the next step then writes what fell due).
                        time.sleep(max(0.0, start + (sent + 1) / frame_rate - now))
                        continue
                    if frame_rate > 0:
                        max_lag = max(max_lag, now - (start + sent / frame_rate))
                    # The chunk repeats whole frames: a write starts at the frame
                    # `sent` modulo the chunk and is cut at the chunk's end.
                    first = sent % per_chunk
                    n = min(n, per_chunk - first)
                    begin = ends[first - 1] if first else 0
                    if not conn.send_raw_locked(view[begin:ends[first + n - 1]]):
                        error = "connection closed"
                        break
                    sent += n
                    sent_bytes += ends[first + n - 1] - begin
                    if send_log is not None:
                        send_log.append([now, sent])
            except OSError as exc:
                error = str(exc)
            elapsed = max(time.monotonic() - start, 1e-9)
            cpu_seconds = time.thread_time() - cpu_start
            job.update(state="done", frames_sent=sent, records_sent=sent * per_frame,
                       bytes_sent=sent_bytes, seconds=elapsed, start=start,
                       frames_per_second=sent / elapsed, records_per_second=sent * per_frame / elapsed,
                       megabytes_per_second=sent_bytes / elapsed / 1e6, error=error,
                       max_lag=max_lag, cpu_seconds=cpu_seconds)
            if send_log is not None:
                job["sends"] = send_log
        thread = self._spawn(run, "blast%d" % job_id)
        if cmd.get("wait", False):
            thread.join(timeout=seconds + 15.0)
        return {"blast": dict(job)}

    def _cmd_blast_status(self, cmd):
        with self._lock:
            if cmd.get("job") is not None:
                return {"blast": dict(self._blasts[int(cmd["job"])])}
            return {"blasts": [dict(j) for j in self._blasts.values()]}

    def _cmd_faults(self, cmd):
        """Starts a run of random faults (faults.FaultRun); one run at a time."""
        with self._lock:
            current = getattr(self, "_fault_run", None)
            if current is not None and current.status()["state"] == "running":
                raise CommandError("a fault run is under way")
            self._fault_run = faults.FaultRun(self, cmd)
        return {"seed": self._fault_run.start().seed}

    def _cmd_faults_status(self, _cmd):
        run = getattr(self, "_fault_run", None)
        if run is None:
            raise CommandError("no fault run")
        return run.status()

    def _cmd_faults_stop(self, _cmd):
        run = getattr(self, "_fault_run", None)
        if run is not None:
            run.stop()
        return {}

    def _cmd_stop(self, _cmd):
        self._spawn(self.stop, "stop")
        return {}
