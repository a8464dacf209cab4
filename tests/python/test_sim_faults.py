"""Fault injection of the simulated servers, and how they record a faulty client."""

import socket
import struct
import time

import pytest

import MessageBody_pb2
from sim_wire_client import RECORDS, build_frame, logged_in_client, request_frame

from wyq_sim import Simulator

WAIT = 5.0


def _h(raw):
    return struct.unpack_from(">H", raw, 10)[0]


INJECT_CASES = [
    # name, command, check on the first bytes received
    ("mark", {"fault": "mark", "value": "ABC:"}, lambda r: r[:4] == b"ABC:"),
    ("version", {"fault": "version", "value": 7}, lambda r: struct.unpack_from(">H", r, 8)[0] == 7),
    ("check code", {"fault": "check_code", "value": 0xDEADBEEF},
     lambda r: struct.unpack_from(">I", r, len(r) - 4)[0] == 0xDEADBEEF),
    ("header length past buffer", {"fault": "header_length"},
     lambda r: 12 + _h(r) >= len(r)),
    ("header not protobuf", {"fault": "bad_header"}, lambda r: r[12:12 + _h(r)] == b"\xff" * _h(r)),
    ("body not protobuf", {"fault": "bad_body"}, lambda r: r[12 + _h(r):-4] == b"\xff" * (len(r) - 16 - _h(r))),
    ("server heartbeat base", {"fault": "check_code", "frame": {"heartbeat": True}},
     lambda r: struct.unpack_from(">i", r, 4)[0] == 16 + _h(r)),
]


@pytest.mark.parametrize("name,cmd,check", INJECT_CASES, ids=[c[0] for c in INJECT_CASES])
def test_injected_frame_faults(sim, clients, name, cmd, check):
    client = logged_in_client(sim, clients)
    reply = sim.command(dict(cmd, cmd="inject"))
    assert reply["ok"], reply
    raw = client.recv_raw_frame()
    assert check(raw), name


@pytest.mark.parametrize("value", [23, 33554433, -1])
def test_injected_total_length_out_of_range(sim, clients, value):
    client = logged_in_client(sim, clients)
    assert sim.command({"cmd": "inject", "fault": "total_length", "value": value})["ok"]
    assert struct.unpack(">i", client.recv_exact(8)[4:])[0] == value


def test_injected_garbage_bytes(sim, clients):
    client = logged_in_client(sim, clients)
    assert sim.command({"cmd": "inject", "fault": "garbage", "bytes_hex": "00ff10"})["ok"]
    assert client.recv_exact(3) == b"\x00\xff\x10"


@pytest.mark.parametrize("where", ["body", "header"])
def test_injected_invalid_utf8(sim, clients, where):
    client = logged_in_client(sim, clients)
    assert sim.command({"cmd": "inject", "fault": "invalid_utf8", "where": where})["ok"]
    with pytest.raises(Exception) as info:
        client.recv()
    assert "DecodeError" in type(info.value).__name__ or "Error" in type(info.value).__name__


@pytest.mark.parametrize("at,then,error", [
    (5, "close", EOFError),       # inside the 8-byte prefix
    (20, "close", EOFError),      # inside the header and body
    (5, "reset", ConnectionResetError),
    (30, "reset", ConnectionResetError),
])
def test_cut_frame_then_close_or_reset(sim, clients, at, then, error):
    client = logged_in_client(sim, clients)
    assert sim.command({"cmd": "inject", "fault": "cut", "at": at, "then": then})["ok"]
    got = b""
    with pytest.raises(error):
        while True:
            chunk = client.sock.recv(100)
            if not chunk:
                raise EOFError
            got += chunk
    assert len(got) <= at


def test_frames_split_byte_by_byte(sim, clients):
    client = logged_in_client(sim, clients)
    delay = 0.002
    start = time.monotonic()
    reply = sim.push(RECORDS, form="single", style={"mode": "split", "delay": delay})
    frames = [client.recv() for _ in range(3)]
    assert [f.body.pushMarketData.MessageChannelNumber for f in frames] == [1, 2, 3]
    total = sum(len(f.raw) for f in frames)
    assert reply["frames"] == 3
    assert time.monotonic() - start >= (total - 3) * delay  # one write per byte, paced


def test_slow_drip_via_scenario(sim, clients):
    client = logged_in_client(sim, clients)
    sim.set({"send_style": {"mode": "drip", "chunk": 3, "delay": 0.001}})
    sim.push(RECORDS, compressed=True)
    assert len(client.recv().body.pushMarketDataStream.compressedData) > 0


def test_many_frames_coalesced_in_one_write(sim, clients):
    client = logged_in_client(sim, clients)
    reply = sim.push(RECORDS * 10, form="single", coalesce=True)
    assert reply["frames"] == 30
    frames = [client.recv() for _ in range(30)]
    assert [f.body.pushMarketData.MessageChannelNumber for f in frames] == [1, 2, 3] * 10
    coalesced = sim.sent.select(type="coalesced")
    assert len(coalesced) == 1 and coalesced[0]["frames"] == 30


def test_refused_then_accepted_connections(sim, clients):
    port = sim.data_ports[0]
    assert sim.command({"cmd": "listen", "server": "data0", "mode": "refuse"})["ok"]
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
    assert sim.command({"cmd": "listen", "server": "data0", "mode": "reset"})["ok"]
    reset = clients(port)
    with pytest.raises((ConnectionResetError, EOFError)):
        reset.recv()
    assert sim.command({"cmd": "listen", "server": "data0", "mode": "accept"})["ok"]
    logged_in_client(sim, clients)


def test_first_connections_dropped(clients):
    with Simulator(discovery=False, max_seconds=30,
                   scenario={"connect": {"refuse_first": 2, "refuse_mode": "close"}}) as s:
        for _ in range(2):
            with pytest.raises(EOFError):
                clients(s.data_ports[0]).recv()
        logged_in_client(s, clients)
        assert len(s.events.select(event="connection_dropped")) == 2


def test_silent_server_sends_nothing(sim, clients):
    sim.set({"heartbeat": {"interval": 0.05}})
    client = logged_in_client(sim, clients)
    assert client.recv().header.messageClassification == 1000
    assert sim.command({"cmd": "silent", "on": True})["ok"]
    time.sleep(0.1)
    while not client.expect_nothing(0.2):  # drain heartbeats already on the way
        client.recv()
    client.request("HEARTBEAT_REQUEST", 1001)
    assert client.expect_nothing(0.4)
    assert sim.command({"cmd": "silent", "on": False})["ok"]
    assert client.recv().header.messageClassification in (1000, 1001)


def test_drop_with_reset(sim, clients):
    client = logged_in_client(sim, clients)
    assert sim.command({"cmd": "drop", "how": "reset"})["ok"]
    with pytest.raises(ConnectionResetError):
        client.recv()


CLIENT_FAULTS = [
    # name, bytes the client writes (from a good heartbeat frame g), violations recorded
    ("begin mark", lambda g: b"XYQ:" + g[4:], ["mark"]),
    ("version", lambda g: g[:8] + b"\x00\x15" + g[10:], ["version"]),
    ("check code", lambda g: g[:-4] + b"\x00\x00\x00\x01", ["check_code"]),
    ("body not protobuf", lambda g: g[:-6] + b"\xff\xff" + g[-4:], ["body_parse"]),
    ("header length past frame", lambda g: g[:10] + struct.pack(">H", 500) + g[12:], ["header_length_past_frame"]),
]


@pytest.mark.parametrize("name,mutate,want", CLIENT_FAULTS, ids=[c[0] for c in CLIENT_FAULTS])
def test_violations_of_the_client_are_recorded(sim, clients, name, mutate, want):
    client = clients(sim.data_ports[0])
    client.send(mutate(request_frame("HEARTBEAT_REQUEST", 1001)[0]))
    frames = sim.wait_frames(timeout=WAIT)
    assert frames and frames[0]["violations"] == want, name


@pytest.mark.parametrize("total,reason", [(23, "total_length_out_of_range"),
                                          (33554433, "total_length_out_of_range")])
def test_out_of_range_total_length_ends_the_connection(sim, clients, total, reason):
    client = clients(sim.data_ports[0])
    client.send(b"WYQ:" + struct.pack(">i", total))
    frames = sim.wait_frames(timeout=WAIT)
    assert frames[0]["violations"][0] == reason
    with pytest.raises(EOFError):
        client.recv()


@pytest.mark.parametrize("cut,reason", [(5, "connection_ended_inside_prefix"),
                                        (20, "connection_ended_inside_frame")])
def test_client_closing_inside_a_frame_is_recorded(sim, clients, cut, reason):
    client = clients(sim.data_ports[0])
    client.send(request_frame("HEARTBEAT_REQUEST", 1001)[0][:cut])
    client.close()
    frames = sim.wait_frames(timeout=WAIT)
    assert frames[0]["violations"][0] == reason


def test_frames_written_byte_by_byte_by_the_client(sim, clients):
    client = clients(sim.data_ports[0])
    data = request_frame("HEARTBEAT_REQUEST", 1001)[0] * 2
    for i in range(len(data)):
        client.send(data[i:i + 1])
    frames = sim.wait_frames(count=2, timeout=WAIT)
    assert [f["type"] for f in frames] == ["HEARTBEAT_REQUEST"] * 2
    assert all(f["violations"] == [] and f["protocol"] == [] for f in frames)


def test_custom_frame_via_send(sim, clients):
    client = logged_in_client(sim, clients)
    reply = sim.command({"cmd": "send", "classification": 2001, "version": 99,
                         "body": {"type": "MD_SUBSCRIBE_RESPONSE", "interactionId": 12,
                                  "mdSubscribeResponse": {"isSuccess": True}}})
    assert reply["ok"], reply
    frame = client.recv()
    assert frame.version == 99 and frame.body.interactionId == 12
    assert frame.body.type == MessageBody_pb2.MessageBody(type=16).type


def test_late_query_part_under_an_old_id(sim, clients):
    client = logged_in_client(sim, clients)
    assert sim.command({"cmd": "query_reply", "interaction_id": 99, "query_type": 1031,
                        "parts": [{"records": RECORDS, "compressed": True, "delay": 0.05}]})["ok"]
    reply = client.recv()
    assert reply.body.interactionId == 99 and reply.body.mdQueryResponse.queryType == 1031


def test_stream_faults_reach_the_client(sim, clients):
    client = logged_in_client(sim, clients)
    sim.push(RECORDS, compressed=True, stream_fault="empty_data")
    stream = client.recv().body.pushMarketDataStream
    assert stream.isCompressed and stream.compressedData == b"" and stream.originalLength > 0


def test_uncompressed_push_stream(sim, clients):
    client = logged_in_client(sim, clients)
    sim.push(RECORDS, compressed=False)
    stream = client.recv().body.pushMarketDataStream
    assert not stream.isCompressed and len(stream.marketDataList.marketDatas) == 3


def test_frame_record_file(tmp_path, clients):
    path = tmp_path / "frames.jsonl"
    with Simulator(discovery=False, max_seconds=30, record_path=str(path)) as s:
        client = clients(s.data_ports[0])
        client.send(build_frame(b"", b""))  # total 16: out of range, recorded then closed
        s.wait_frames(timeout=WAIT)
    import json
    lines = [json.loads(line) for line in path.read_text().splitlines()]
    assert len(lines) == 1 and lines[0]["violations"][0] == "total_length_out_of_range"
