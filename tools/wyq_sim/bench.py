"""Measures the simulator's high-rate send mode: `python3 -m wyq_sim.bench`.

A drain process logs in to a data server and reads everything as fast as it can; the
simulator then sends pre-encoded frames from memory ("blast") for a bounded time.
Prints one JSON line per batch size with the simulator's send rate.
"""

import argparse
import json
import subprocess
import sys
import time

from . import codec, crypto, messages, proto
from .server import Simulator

POOL_SIZE = 4096   # distinct records, so batches compress like varied market data


def sample_record(i):
    """A snapshot-sized record: kind, channel, and in field 10 a security id, date,
    time and 24 numeric fields that differ from record to record."""
    fields = {"1": "%06d.SH" % (600000 + i % 2000), "2": 20240102, "3": 93000000 + i * 10}
    fields.update({str(n): (i * 2654435761 + n * 40503) % 100000000 for n in range(4, 28)})
    return {"marketDataType": "MD_TICK", "MessageChannelNumber": i % 64, "_fields": {"10": fields}}

_DRAIN = r"""
import socket, sys, time
port, login = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.sendall(login)
buf = bytearray(1 << 22)
total = 0
deadline = time.monotonic() + float(sys.argv[3])
while time.monotonic() < deadline:
    n = s.recv_into(buf)
    if not n:
        break
    total += n
print(total)
"""


RECORDS = [sample_record(i) for i in range(POOL_SIZE)]


def _login_frame():
    request = proto.LoginRequest(appType=codec.APP_TYPE, loginType=3)
    request.uwp.userName = "bench"
    request.uwp.password = crypto.encode_password("bench")
    sending = messages.now_ms()
    header = proto.MessageHeader(appType=codec.APP_TYPE, messageClassification=1001,
                                 messageId=sending, sendingTime=sending, senderId="bench_1")
    body = proto.MessageBody(type=proto.type_number("LOGIN_REQUEST"), interactionId=sending)
    body.loginRequest.CopyFrom(request)
    return codec.encode_frame(header, body)


def measure(sim, records_per_frame, seconds, form, compressed):
    before = sim.events.next_seq
    drain = subprocess.Popen([sys.executable, "-c", _DRAIN, str(sim.data_ports[0]),
                              _login_frame().hex(), str(seconds + 30)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        logged = sim.events.wait(1, 10.0, since=before, event="logged_in")
        if not logged:
            raise RuntimeError("drain did not log in")
        reply = sim.command({"cmd": "blast", "conn": logged[0]["conn"], "frames": 10 ** 9,
                             "seconds": seconds, "records_per_frame": records_per_frame,
                             "form": form, "compressed": compressed, "records": RECORDS,
                             "distinct_frames": max(1, min(64, POOL_SIZE // records_per_frame)),
                             "wait": True})
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))
        sim.command({"cmd": "drop", "conn": logged[0]["conn"]})
        out, _ = drain.communicate(timeout=seconds + 60)
        job = reply["blast"]
        job["drain_bytes"] = int(out.strip() or 0)
        job["form"] = form
        job["compressed"] = compressed
        return job
    finally:
        if drain.poll() is None:
            drain.kill()
            drain.wait(timeout=10)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m wyq_sim.bench", description=__doc__)
    p.add_argument("--seconds", type=float, default=3.0, help="send time per batch size")
    p.add_argument("--records-per-frame", default="1,10,100,1000",
                   help="comma-separated batch sizes (stream form)")
    p.add_argument("--plain", action="store_true", help="uncompressed batches")
    p.add_argument("--single", action="store_true", help="also measure single-record frames")
    args = p.parse_args(argv)
    started = time.monotonic()
    with Simulator(data_servers=1, discovery=False, max_seconds=600) as sim:
        runs = [(1, "single")] if args.single else []
        runs += [(int(n), "stream") for n in args.records_per_frame.split(",")]
        for per_frame, form in runs:
            job = measure(sim, per_frame, args.seconds, form, not args.plain)
            keep = ("form", "compressed", "records_per_frame", "frame_bytes", "frames_sent",
                    "seconds", "frames_per_second", "records_per_second",
                    "megabytes_per_second", "drain_bytes", "error")
            print(json.dumps({k: job.get(k) for k in keep}), flush=True)
    sys.stderr.write("bench done in %.1f s\n" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
