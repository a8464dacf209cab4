"""Scripted sessions against the simulated servers, driven by a tiny hand-written client."""

import ssl
import time

import pytest

import MDPlayback_pb2
import MDQuery_pb2
from sim_wire_client import (RECORDS, expand_stream, logged_in_client, login, password_login,
                             subscribe_request, tls_context, token_login)

WAIT = 5.0


def test_password_login_heartbeat_subscribe_and_compressed_push(make_sim, clients):
    sim = make_sim(scenario={"users": {"alice": "s3cret"}, "heartbeat": {"interval": 0.2},
                             "login": {"trace_id": "trace-7", "account": {"userName": "alice",
                                                                          "stopDate": "20991231"}}})
    client = clients(sim.data_ports[0])

    iid, reply = login(client, password_login("alice", "s3cret"))
    assert reply.type == "LOGIN_RESPONSE" and reply.body.interactionId == iid
    assert reply.body.loginResponse.isSuccess
    assert reply.body.loginResponse.accountInfo.stopDate == "20991231"
    assert reply.header.traceId == "trace-7"
    assert sim.wait_logged_in(timeout=WAIT)

    heartbeat_id = client.request("HEARTBEAT_REQUEST", 1001)
    assert client.recv_until("HEARTBEAT_RESPONSE").body.interactionId == heartbeat_id
    server_heartbeat = client.recv_until(None)
    assert server_heartbeat.header.messageClassification == 1000

    sub_id = client.request("MD_SUBSCRIBE_REQUEST", 2001, mdSubscribeRequest=subscribe_request())
    reply = client.recv_until("MD_SUBSCRIBE_RESPONSE")
    assert reply.body.interactionId == sub_id and reply.body.mdSubscribeResponse.isSuccess

    sim.push(RECORDS, compressed=True)
    batch = client.recv_until("PUSH_MARKET_DATA_STREAM")
    records = expand_stream(batch.body.pushMarketDataStream)
    assert [(r.marketDataType, r.MessageChannelNumber) for r in records] == [(1, 1), (2, 2), (3, 3)]

    frames = sim.received.select()
    assert [f["type"] for f in frames if f["type"] != "HEARTBEAT_REQUEST"] == [
        "LOGIN_REQUEST", "MD_SUBSCRIBE_REQUEST"]
    assert all(f["violations"] == [] and f["protocol"] == [] for f in frames)
    login_frame = frames[0]
    assert login_frame["note"]["password"] == "s3cret"
    assert login_frame["note"]["password_check"] == "ok"
    assert login_frame["body"]["loginRequest"]["loginType"] == "LOGIN_FOR_SERVICE"
    assert login_frame["header"]["sendingTime"] == iid


LOGIN_CASES = [
    # name, scenario, request, accepted
    ("right password", {"users": {"bob": "pw"}}, password_login("bob", "pw"), True),
    ("wrong password", {"users": {"bob": "pw"}}, password_login("bob", "px"), False),
    ("unknown user", {"users": {"bob": "pw"}}, password_login("eve", "pw"), False),
    ("other cipher key", {"users": {"bob": "pw"}}, password_login("bob", "pw", key="another_16_chars"), False),
    ("configured key", {"users": {"bob": "pw"}, "key": "another_16_chars"},
     password_login("bob", "pw", key="another_16_chars"), True),
    ("any password", {}, password_login("bob", "whatever"), True),
    ("listed token", {"tokens": ["t-1"]}, token_login("bob", "t-1"), True),
    ("unlisted token", {"tokens": ["t-1"]}, token_login("bob", "t-2"), False),
    ("empty token", {}, token_login("bob", ""), False),
    ("discovery login type on a data server", {}, password_login("bob", "pw", login_type=1), False),
    ("scripted refusal", {"login": {"mode": "refuse", "error_code": 77}}, password_login("bob", "pw"), False),
]


@pytest.mark.parametrize("name,scenario,request_,accepted", LOGIN_CASES, ids=[c[0] for c in LOGIN_CASES])
def test_login_decisions(make_sim, clients, name, scenario, request_, accepted):
    sim = make_sim(scenario=scenario)
    client = clients(sim.data_ports[0])
    _, reply = login(client, request_)
    response = reply.body.loginResponse
    assert response.isSuccess == accepted, name
    if not accepted:
        assert response.errorContext.errorCode != 0
        assert response.errorContext.message


def test_first_logins_refused_then_accepted(make_sim, clients):
    sim = make_sim(scenario={"login": {"refuse_first": 2, "error_code": 9}})
    results = []
    for _ in range(3):
        client = clients(sim.data_ports[0])
        _, reply = login(client, password_login("bob", "pw"))
        results.append((reply.body.loginResponse.isSuccess, reply.body.loginResponse.errorContext.errorCode))
    assert results == [(False, 9), (False, 9), (True, 0)]


LOGIN_REPLY_FORMS = [
    ("wrong_type", lambda r: r.type == "HEARTBEAT_RESPONSE"),
    ("no_payload", lambda r: r.type == "LOGIN_RESPONSE" and not r.body.HasField("loginResponse")),
    ("no_body", lambda r: r.body is None and r.header.messageClassification == 1000),
]


@pytest.mark.parametrize("mode,check", LOGIN_REPLY_FORMS, ids=[c[0] for c in LOGIN_REPLY_FORMS])
def test_invalid_login_reply_forms(make_sim, clients, mode, check):
    sim = make_sim(scenario={"login": {"mode": mode}})
    client = clients(sim.data_ports[0])
    _, reply = login(client, password_login("bob", "pw"))
    assert check(reply)


@pytest.mark.parametrize("mode", ["silent", "close", "reset"])
def test_login_without_answer(make_sim, clients, mode):
    sim = make_sim(scenario={"login": {"mode": mode}})
    client = clients(sim.data_ports[0])
    client.request("LOGIN_REQUEST", 1001, loginRequest=password_login("bob", "pw"))
    if mode == "silent":
        assert client.expect_nothing(0.5)
    else:
        with pytest.raises((EOFError, ConnectionResetError)):
            client.recv()


def discovery_client(sim, clients, cert=True):
    ctx = tls_context(ca=sim.certs.ca, cert=sim.certs.client_cert if cert else None,
                      key=sim.certs.client_key if cert else None)
    return clients(sim.discovery_port, tls_context=ctx)


def test_tls_discovery_login_then_token_login_on_data_server(make_sim, clients):
    sim = make_sim(discovery=True, data_servers=2, client_cert="require",
                   scenario={"users": {"carol": "pw"}, "discovery": {"token": "tok-A"}})
    client = discovery_client(sim, clients)
    _, reply = login(client, password_login("carol", "pw", login_type=1))
    response = reply.body.loginResponse
    assert response.isSuccess and response.token == "tok-A"
    servers = [(s.ip, s.port) for s in response.serviceDiscoveryResponse.servers]
    assert response.serviceDiscoveryResponse.isSuccess
    assert servers == [("127.0.0.1", p) for p in sim.data_ports]
    tls = sim.events.wait(event="tls", timeout=WAIT)[0]
    assert "CN=wyq-sim client" in tls["client_cert"]["subject"]

    data = clients(sim.data_ports[1])
    _, reply = login(data, token_login("carol", response.token))
    assert reply.body.loginResponse.isSuccess
    assert sim.wait_logged_in(server="data1", timeout=WAIT)


def test_discovery_by_token(make_sim, clients):
    sim = make_sim(discovery=True, scenario={"tokens": ["outer"]})
    client = discovery_client(sim, clients, cert=False)
    _, reply = login(client, token_login("dan", "outer", login_type=2))
    assert reply.body.loginResponse.isSuccess


DISCOVERY_FORMS = [
    ("refuse", lambda r: not r.isSuccess and r.errorContext.errorCode == 1002),
    ("sd_failure", lambda r: r.isSuccess and not r.serviceDiscoveryResponse.isSuccess
     and r.errorContext.errorCode == 1002 and len(r.serviceDiscoveryResponse.servers) == 1),
    ("no_sd", lambda r: r.isSuccess and not r.HasField("serviceDiscoveryResponse") and r.token),
    ("empty_servers", lambda r: r.isSuccess and r.HasField("serviceDiscoveryResponse")
     and len(r.serviceDiscoveryResponse.servers) == 0 and r.token),
    ("empty_token", lambda r: r.isSuccess and r.token == "" and len(r.serviceDiscoveryResponse.servers) == 1),
]


@pytest.mark.parametrize("mode,check", DISCOVERY_FORMS, ids=[c[0] for c in DISCOVERY_FORMS])
def test_discovery_failure_forms(make_sim, clients, mode, check):
    sim = make_sim(discovery=True, scenario={"discovery": {"mode": mode}})
    client = discovery_client(sim, clients, cert=False)
    _, reply = login(client, password_login("erin", "pw", login_type=1))
    assert reply.type == "LOGIN_RESPONSE"
    assert check(reply.body.loginResponse)


def test_discovery_lists_configured_servers(make_sim, clients):
    servers = [{"ip": "127.0.0.1", "port": 1}, {"ip": "", "port": 5}, {"ip": "10.0.0.9", "port": 9, "isSsl": True}]
    sim = make_sim(discovery=True, scenario={"discovery": {"servers": servers}})
    client = discovery_client(sim, clients, cert=False)
    _, reply = login(client, password_login("erin", "pw", login_type=1))
    got = reply.body.loginResponse.serviceDiscoveryResponse.servers
    assert [(s.ip, s.port, s.isSsl) for s in got] == [("127.0.0.1", 1, False), ("", 5, False), ("10.0.0.9", 9, True)]


def test_untrusted_server_certificate_fails_verification(make_sim, clients):
    sim = make_sim(discovery=True, server_cert="untrusted")
    with pytest.raises(ssl.SSLCertVerificationError):
        discovery_client(sim, clients)
    # A client that verifies nothing (as the library does) still gets in.
    client = clients(sim.discovery_port, tls_context=tls_context())
    _, reply = login(client, password_login("erin", "pw", login_type=1))
    assert reply.body.loginResponse.isSuccess


def test_required_client_certificate_missing_is_refused(make_sim, clients):
    sim = make_sim(discovery=True, client_cert="require")
    with pytest.raises((ssl.SSLError, ConnectionError, EOFError)):
        client = discovery_client(sim, clients, cert=False)
        login(client, password_login("erin", "pw", login_type=1))
    assert sim.events.wait(event="tls_failed", timeout=WAIT)


SUBSCRIBE_FORMS = [
    ("accept", {}, lambda iid, r: r.body.interactionId == iid and r.body.mdSubscribeResponse.isSuccess),
    ("reject", {"error_code": 42}, lambda iid, r: r.body.interactionId == iid
     and not r.body.mdSubscribeResponse.isSuccess and r.body.mdSubscribeResponse.errorContext.errorCode == 42),
    ("other_id", {"id_offset": 5}, lambda iid, r: r.body.interactionId == iid + 5),
    ("no_payload", {}, lambda iid, r: r.type == "MD_SUBSCRIBE_RESPONSE"
     and not r.body.HasField("mdSubscribeResponse")),
]


@pytest.mark.parametrize("mode,options,check", SUBSCRIBE_FORMS, ids=[c[0] for c in SUBSCRIBE_FORMS])
def test_subscription_reply_forms(make_sim, clients, mode, options, check):
    subscribe = {"mode": mode}
    subscribe.update(options)
    sim = make_sim(scenario={"subscribe": subscribe})
    client = logged_in_client(sim, clients)
    iid = client.request("MD_SUBSCRIBE_REQUEST", 2001, mdSubscribeRequest=subscribe_request())
    assert check(iid, client.recv())


def test_subscription_script_silent_late_then_stale_first(make_sim, clients):
    sim = make_sim(scenario={"subscribe": {"script": [
        "silent", {"mode": "late", "delay": 0.3}, {"mode": "accept", "stale_first": True}]}})
    client = logged_in_client(sim, clients)
    client.request("MD_SUBSCRIBE_REQUEST", 2001, mdSubscribeRequest=subscribe_request())
    assert client.expect_nothing(0.3)

    late_id = client.request("MD_SUBSCRIBE_REQUEST", 2001, mdSubscribeRequest=subscribe_request())
    start = time.monotonic()
    assert client.recv().body.interactionId == late_id
    assert time.monotonic() - start >= 0.25

    time.sleep(0.01)  # a distinct sending time for the next request
    third_id = client.request("MD_SUBSCRIBE_REQUEST", 2001, mdSubscribeRequest=subscribe_request())
    assert [client.recv().body.interactionId for _ in range(2)] == [late_id, third_id]


def test_after_login_actions_push_singly_and_batched(make_sim, clients):
    sim = make_sim(scenario={"login": {"after_login": [
        {"cmd": "push", "records": RECORDS[:1], "form": "single"},
        {"cmd": "sleep", "seconds": 0.05},
        {"cmd": "push", "records": RECORDS, "batch_size": 2, "compressed": True},
        {"cmd": "general_error", "code": 5, "message": "maintenance"}]}})
    client = logged_in_client(sim, clients)
    single = client.recv()
    assert single.type == "PUSH_MARKET_DATA"
    assert single.body.pushMarketData.MessageChannelNumber == 1
    sizes = [len(expand_stream(client.recv().body.pushMarketDataStream)) for _ in range(2)]
    assert sizes == [2, 1]
    error = client.recv()
    assert error.type == "GENERAL_ERROR_MESSAGE"
    assert (error.body.generalErrorMessage.errorCode, error.body.generalErrorMessage.message) == (5, "maintenance")


def test_large_compressed_batch(make_sim, clients):
    sim = make_sim()
    client = logged_in_client(sim, clients)
    sim.push([{"marketDataType": "MD_TICK", "MessageChannelNumber": i} for i in range(20000)])
    records = expand_stream(client.recv().body.pushMarketDataStream)
    assert [r.MessageChannelNumber for r in records] == list(range(20000))


def test_query_parts_in_scripted_order(make_sim, clients):
    parts = [
        {"records": RECORDS[:1]},
        {"records": RECORDS[1:], "compressed": True},
        {"success": False, "error_code": 3, "error_message": "no data"},
    ]
    sim = make_sim(scenario={"query": {"parts": parts, "order": [0, 2, 1]}})
    client = logged_in_client(sim, clients)
    iid = client.request("MD_QUERY_REQUEST", 2003,
                         mdQueryRequest=MDQuery_pb2.MDQueryRequest(queryType=1011, tazqSecurityIDs=["600000.SH"]))
    replies = [client.recv() for _ in range(3)]
    assert all(r.type == "MD_QUERY_RESPONSE" and r.body.interactionId == iid for r in replies)
    got = [r.body.mdQueryResponse for r in replies]
    assert [(q.marketDataStream.serial, q.marketDataStream.isFinished, q.isSuccess) for q in got] == [
        (1, False, True), (3, True, False), (2, False, True)]
    assert all(q.queryType == 1011 and q.marketDataStream.totalNumber == 3 for q in got)
    assert got[1].errorContext.message == "no data"
    assert [r.marketDataType for r in expand_stream(got[2].marketDataStream)] == [2, 3]
    assert got[2].marketDataStream.isCompressed


def test_playback_of_two_tasks_interleaved(make_sim, clients):
    tasks = [
        {"events": [{"status": "RUNNING"}, {"payload": {"records": RECORDS[:2], "serial": 1, "finished": True}},
                    {"status": {"taskStatus": "COMPLETED", "replayPercent": 100}}]},
        {"task_id": "task-B", "events": [{"status": 14}, {"payload": {"records": RECORDS[2:], "compressed": False}}]},
    ]
    sim = make_sim(scenario={"playback": {"tasks": tasks, "interleave": True}})
    client = logged_in_client(sim, clients)
    request = MDPlayback_pb2.PlaybackRequest(taskId="task-A", tazqSecurityIDs=["600000.SH"],
                                             startTime="20240102090000", stopTime="20240102150000")
    iid = client.request("PLAYBACK_REQUEST", 2002, playbackRequest=request)
    reply = client.recv()
    assert reply.type == "PLAYBACK_RESPONSE" and reply.body.interactionId == iid
    assert reply.body.playbackResponse.isSuccess and reply.body.playbackResponse.taskId == "task-A"
    events = [client.recv() for _ in range(5)]
    summary = []
    for e in events:
        if e.type == "PLAYBACK_STATUS":
            summary.append((e.body.playbackStatus.taskId, "status", e.body.playbackStatus.taskStatus))
        else:
            payload = e.body.playbackPayload
            summary.append((payload.taskId, "payload", len(expand_stream(payload.marketDataStream))))
    assert summary == [("task-A", "status", 14), ("task-B", "status", 14), ("task-A", "payload", 2),
                       ("task-B", "payload", 1), ("task-A", "status", 17)]


@pytest.mark.parametrize("mode,type_name,success", [
    ("reject", "PLAYBACK_RESPONSE", False),
    ("control_accept", "PLAYBACK_CONTROL_RESPONSE", True),
    ("control_reject", "PLAYBACK_CONTROL_RESPONSE", False),
])
def test_playback_reply_forms(make_sim, clients, mode, type_name, success):
    sim = make_sim(scenario={"playback": {"mode": mode, "current_replay_rate": 4}})
    client = logged_in_client(sim, clients)
    client.request("PLAYBACK_REQUEST", 2002, playbackRequest=MDPlayback_pb2.PlaybackRequest(taskId="t"))
    reply = client.recv()
    assert reply.type == type_name
    payload = reply.body.playbackResponse if type_name == "PLAYBACK_RESPONSE" else reply.body.playbackControlResponse
    assert payload.isSuccess == success and payload.taskId == "t"
    assert payload.errorContext.errorCode == (0 if success else 3001)
