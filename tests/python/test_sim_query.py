"""The simulated query service: log-in policy, scripted answers and faults, what it records,
its certificates and its command line, seen from a raw socket client on 127.0.0.1."""

import json
import os
import socket
import ssl
import struct
import subprocess
import sys

import pytest

from wyq_sim import query_service
from wyq_sim.query_service import QueryService, wire

TIMEOUT = 10.0


@pytest.fixture
def make_service(tracked):
    def start(**kwargs):
        kwargs.setdefault("tls", False)
        kwargs.setdefault("max_seconds", 60)
        return QueryService(**kwargs).start()

    return tracked(start, QueryService.stop)


class RawClient:
    """Frames ClientMessages out and ServiceMessages in, nothing more."""

    def __init__(self, service, tls_context=None, host="127.0.0.1"):
        sock = socket.create_connection(("127.0.0.1", service.port), timeout=TIMEOUT)
        if tls_context is not None:
            sock = tls_context.wrap_socket(sock, server_hostname=host)
        self.sock = sock

    def close(self):
        self.sock.close()

    def send(self, **body):
        payload = wire.ClientMessage(**body).SerializeToString()
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            data = self.sock.recv(n - len(buf))
            if not data:
                break
            buf += data
        return buf

    def read_raw(self):
        """(length, payload) of the next frame; payload may be short when the stream ended, and
        is not read at all when over 1 MiB."""
        prefix = self.read_exact(4)
        if len(prefix) < 4:
            return None, prefix
        length = struct.unpack(">I", prefix)[0]
        return length, (self.read_exact(length) if length <= 1 << 20 else b"")

    def read(self):
        length, payload = self.read_raw()
        assert length is not None and len(payload) == length
        message = wire.ServiceMessage()
        message.ParseFromString(payload)
        return message

    def login(self, user="alice", password="pw"):
        self.send(login=wire.LoginRequest(user=user, password=password))
        return self.read()

    def query(self, query_type, **fields):
        self.send(query=wire.QueryRequest(queryType=query_type, application="101", **fields))

    def answer(self):
        """(responses, end) of one answer."""
        responses = []
        while True:
            message = self.read()
            if message.WhichOneof("body") == "end":
                return responses, message.end
            assert message.WhichOneof("body") == "response"
            responses.append(message.response)


@pytest.fixture
def make_client(tracked):
    return tracked(RawClient, RawClient.close)


@pytest.mark.parametrize("users, user, password, accepted, password_ok", [
    ({"alice": "pw"}, "alice", "pw", True, True),
    ({"alice": "pw"}, "alice", "wrong", False, False),
    ({"alice": "pw"}, "bob", "pw", False, False),
    (None, "anyone", "anything", True, None),
])
def test_login_checks_credentials_and_records_no_password(make_service, make_client, users,
                                                          user, password, accepted,
                                                          password_ok):
    service = make_service(scenario={"users": users, "login": {"error_code": 42,
                                                               "message": "go away"}})
    client = make_client(service)
    reply = client.login(user, password)
    assert reply.loginReply.accepted is accepted
    if not accepted:
        assert (reply.loginReply.error.errorCode, reply.loginReply.error.message) == (42, "go away")
        assert client.read_raw() == (None, b"")  # the service closes after a refusal
    [entry] = service.received.wait(1, TIMEOUT, kind="login")
    assert (entry["user"], entry["accepted"], entry["password_ok"]) == (user, accepted, password_ok)
    assert password not in json.dumps(entry)


@pytest.mark.parametrize("fields, want_types, want_ids", [
    ({}, None, None),
    ({"sourceTypes": wire.SourceTypeList(), "securityIds": wire.SecurityIdList()}, [], []),
    ({"securityIds": wire.SecurityIdList(ids=["600000.SH", ""])}, None, ["600000.SH", ""]),
    ({"sourceTypes": wire.SourceTypeList(types=[{"securityIDSource": 101}])},
     [{"securityIDSource": 101, "securityType": 0}], None),
])
def test_query_record_keeps_missing_lists_apart_from_empty(make_service, make_client, fields,
                                                           want_types, want_ids):
    service = make_service()
    client = make_client(service)
    assert client.login().loginReply.accepted
    client.query(7, params={"k": "v"}, **fields)
    client.answer()
    [entry] = service.received.select(kind="query")
    assert entry["sourceTypes"] == want_types
    assert entry["securityIds"] == want_ids
    assert (entry["queryType"], entry["params"], entry["application"]) == (7, {"k": "v"}, "101")


def test_answers_follow_the_script_per_query_type(make_service, make_client):
    service = make_service(scenario={"answers": {
        "1": {"success": False, "responses": [
            {"isSuccess": False, "errorContext": {"errorCode": 5, "message": "bad"}}]},
        "2": {"generate": {"count": 3, "bytes": 10},
              "responses": [{"isSuccess": True, "resultData": {"MDDate": 20240102}}]},
        "default": {"success": True, "responses": []}}})
    client = make_client(service)
    client.login()
    client.query(1)
    responses, end = client.answer()
    assert (end.isSuccess, end.responseCount, len(responses)) == (False, 1, 1)
    assert responses[0].errorContext.errorCode == 5
    client.query(2)
    responses, end = client.answer()
    assert (end.isSuccess, end.responseCount) == (True, 4)
    assert responses[0].resultData.MDDate == 20240102
    assert [r.resultData.TAZQSecurityID for r in responses[1:]] == ["GEN000000", "GEN000001",
                                                                     "GEN000002"]
    assert all(len(r.resultData.stringContent) == 10 for r in responses[1:])
    client.query(99)  # no script of its own: the default
    assert client.answer()[1].responseCount == 0


@pytest.mark.parametrize("fault, check", [
    ("oversize", lambda length, payload: length == 0xFFFFFFFF),
    ("zero_length", lambda length, payload: length == 0),
    ("garbage", lambda length, payload: length == len(payload) and b"garbage" in payload),
    ("wrong_kind", lambda length, payload: wire.ServiceMessage.FromString(payload)
     .WhichOneof("body") == "loginReply"),
    ("cut_mid_frame", lambda length, payload: 0 < len(payload) < length),
])
def test_faults_send_the_broken_bytes(make_service, make_client, fault, check):
    service = make_service(scenario={"answers": {"default": {
        "fault": fault, "generate": {"count": 1, "bytes": 100}}}})
    client = make_client(service)
    client.login()
    client.query(1)
    length, payload = client.read_raw()
    assert check(length, payload)


@pytest.mark.parametrize("fault, responses, end", [
    ("cut", 2, None),
    ("count_mismatch", 2, 3),
])
def test_cut_and_miscounted_answers(make_service, make_client, fault, responses, end):
    service = make_service(scenario={"answers": {"default": {
        "fault": fault, "generate": {"count": 2, "bytes": 1}}}})
    client = make_client(service)
    client.login()
    client.query(1)
    for _ in range(responses):
        assert client.read().WhichOneof("body") == "response"
    if end is None:
        assert client.read_raw() == (None, b"")
    else:
        assert client.read().end.responseCount == end


def test_query_before_login_is_recorded_and_closed(make_service, make_client):
    service = make_service()
    client = make_client(service)
    client.query(1)
    assert client.read_raw() == (None, b"")
    [entry] = service.received.wait(1, TIMEOUT, kind="broken")
    assert entry["why"] == "query_before_login"


def test_set_command_changes_the_scenario(make_service, make_client):
    service = make_service()
    assert service.command({"cmd": "set", "scenario": {"login": {"mode": "refuse"}}})["ok"]
    assert not make_client(service).login().loginReply.accepted
    reply = service.command({"cmd": "received", "kind": "login"})
    assert reply["ok"] and reply["frames"][0]["accepted"] is False


@pytest.mark.parametrize("server_cert, host, error", [
    ("trusted", "localhost", None),
    ("trusted", "127.0.0.1", None),
    ("wrong-host", "localhost", "Hostname mismatch"),
    ("wrong-host", query_service.WRONG_HOST, None),
    ("untrusted", "localhost", "unable to get local issuer certificate"),
])
def test_tls_certificates(make_service, make_client, server_cert, host, error):
    service = make_service(tls=True, server_cert=server_cert)
    context = ssl.create_default_context(cafile=service.certs.ca)
    if error is None:
        assert make_client(service, context, host).login().loginReply.accepted
    else:
        with pytest.raises(ssl.SSLCertVerificationError, match=error):
            make_client(service, context, host)


def test_command_line_ready_line_and_stop():
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.Popen([sys.executable, "-m", "wyq_sim", "query", "--no-tls",
                             "--user", "alice:pw", "--max-seconds", "30"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        info = json.loads(proc.stdout.readline())
        assert info["ready"] and info["tls"] is False and info["query_port"] > 0
        with socket.create_connection(("127.0.0.1", info["control_port"]), timeout=TIMEOUT) as ctl:
            ctl.sendall(b'{"cmd": "ping"}\n')
            assert json.loads(ctl.makefile().readline())["ok"]
        proc.stdin.close()  # the end of stdin stops it
        assert proc.wait(timeout=TIMEOUT) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
