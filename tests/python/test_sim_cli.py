"""The command line face of the simulator: ready line, control channel, stopping."""

import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading

import pytest

from sim_wire_client import RECORDS, WireClient, expand_stream, login, password_login

READY_TIMEOUT = 30.0
EXIT_TIMEOUT = 10.0


class SimProcess:
    """`python3 -m wyq_sim` as a child process, with its control channel."""

    def __init__(self, *args, stdin=subprocess.PIPE):
        self.proc = subprocess.Popen([sys.executable, "-m", "wyq_sim", *args], stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], READY_TIMEOUT)
        assert ready, "no ready line"
        self.info = json.loads(self.proc.stdout.readline())
        self.control = socket.create_connection(("127.0.0.1", self.info["control_port"]), timeout=30)
        self.reader = self.control.makefile("rb")

    def command(self, **cmd):
        self.control.sendall((json.dumps(cmd) + "\n").encode())
        return json.loads(self.reader.readline())

    def wait_exit(self):
        return self.proc.wait(timeout=EXIT_TIMEOUT)

    def close(self):
        self.control.close()
        if self.proc.poll() is None:
            self.proc.terminate()  # an orderly exit removes its temporary certificates
            try:
                self.proc.wait(timeout=EXIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait(timeout=EXIT_TIMEOUT)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f:
                f.close()


@pytest.fixture
def start_sim(tracked):
    return tracked(SimProcess, SimProcess.close)


def test_session_through_the_control_channel(start_sim):
    sim = start_sim("--max-seconds", "60", "--user", "alice:pw", "--data-servers", "2")
    info = sim.info
    assert info["ready"] and len(info["data_ports"]) == 2 and info["discovery_port"]
    assert os.path.exists(os.path.join(info["cert_dir"], "NembrixClientCert.pem"))
    assert sim.command(cmd="ping") == {"ok": True}

    client = WireClient(info["data_ports"][1])
    try:
        _, reply = login(client, password_login("alice", "pw"))
        assert reply.body.loginResponse.isSuccess
        seen = sim.command(cmd="wait", type="LOGIN_REQUEST", timeout=5)
        assert seen["ok"] and seen["entries"][0]["note"]["password"] == "pw"
        assert seen["entries"][0]["server"] == "data1"
        assert sim.command(cmd="wait", log="events", event="logged_in", timeout=5)["ok"]

        pushed = sim.command(cmd="push", records=RECORDS, compressed=True)
        assert pushed["ok"] and pushed["frames"] == 1
        records = expand_stream(client.recv().body.pushMarketDataStream)
        assert len(records) == 3

        frames = sim.command(cmd="received", raw=False)["frames"]
        assert [f["type"] for f in frames] == ["LOGIN_REQUEST"] and "raw_b64" not in frames[0]
        assert sim.command(cmd="status")["connections"][0]["logged_in"]
    finally:
        client.close()
    assert sim.command(cmd="stop")["ok"]
    assert sim.wait_exit() == 0


def test_bad_and_unknown_command_lines(start_sim):
    sim = start_sim("--max-seconds", "30", "--no-discovery")
    sim.control.sendall(b"not json\n[1]\n")
    assert not json.loads(sim.reader.readline())["ok"]
    assert not json.loads(sim.reader.readline())["ok"]
    reply = sim.command(cmd="fly")
    assert not reply["ok"] and "unknown command" in reply["error"]


def test_stops_when_stdin_closes(start_sim):
    sim = start_sim("--max-seconds", "60", "--no-discovery")
    sim.proc.stdin.close()
    assert sim.wait_exit() == 0


def test_stops_after_max_seconds(start_sim):
    sim = start_sim("--max-seconds", "1", "--no-discovery", "--stdin-watch", "off")
    assert sim.wait_exit() == 0


def test_stops_on_sigterm(start_sim):
    sim = start_sim("--max-seconds", "60", "--no-discovery")
    sim.proc.send_signal(signal.SIGTERM)
    assert sim.wait_exit() == 0


def test_scenario_file_and_record_file(start_sim, tmp_path):
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps({"login": {"refuse_first": 1, "error_code": 61}}))
    record = tmp_path / "frames.jsonl"
    sim = start_sim("--max-seconds", "60", "--no-discovery", "--scenario", str(scenario),
                    "--record", str(record))
    codes = []
    for _ in range(2):
        client = WireClient(sim.info["data_ports"][0])
        try:
            codes.append(login(client, password_login("x", "y"))[1].body.loginResponse.errorContext.errorCode)
        finally:
            client.close()
    assert codes == [61, 0]
    assert sim.command(cmd="wait", type="LOGIN_REQUEST", count=2, timeout=5)["ok"]
    lines = [json.loads(line) for line in record.read_text().splitlines()]
    assert [line["type"] for line in lines] == ["LOGIN_REQUEST"] * 2


# Unpaced, and paced at 20000 records per second (then never ahead of the pacing, and every
# write logged with the frames sent once it was done).
@pytest.mark.parametrize("rate", [0, 20000])
def test_high_rate_mode_sends_every_frame(start_sim, rate):
    sim = start_sim("--max-seconds", "60", "--no-discovery")
    client = WireClient(sim.info["data_ports"][0])
    counted = []

    def drain(expected):
        n = 0
        try:
            while n < expected:
                prefix = client.recv_exact(8)
                client.recv_exact(struct.unpack_from(">i", prefix, 4)[0] - 8)
                n += 1
        finally:
            counted.append(n)

    try:
        login(client, password_login("bench", "pw"))
        assert sim.command(cmd="wait", log="events", event="logged_in", timeout=5)["ok"]
        thread = threading.Thread(target=drain, args=(2000,), daemon=True)
        thread.start()
        reply = sim.command(cmd="blast", frames=2000, records_per_frame=10, seconds=30, wait=True,
                            rate=rate, send_log=True)
        thread.join(timeout=30)
        job = reply["blast"]
        assert job["state"] == "done" and job["error"] is None
        assert job["frames_sent"] == 2000 and job["records_sent"] == 20000
        assert counted == [2000]
        # The sending thread's own CPU time: what tells a sender-bound run from a reader-bound one.
        assert 0 < job["cpu_seconds"] <= job["seconds"] + 0.05
        sends = job["sends"]
        assert sends[-1][1] == 2000
        assert all(a[0] <= b[0] and a[1] < b[1] for a, b in zip(sends, sends[1:]))
        if rate:
            # The last write starts no earlier than its first frame is due.
            last_first_frame = sends[-2][1] if len(sends) > 1 else 0
            assert sends[-1][0] - job["start"] >= last_first_frame / (rate / 10) - 1e-6
    finally:
        client.close()
