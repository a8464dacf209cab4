"""The simulator's random fault runs: bounded, reproducible from the seed, and each fault
kind reaching a logged-in wire client as it should."""

import pytest

from sim_wire_client import RECORDS, logged_in_client

WAIT = 10.0
# Faults that leave the connection open, so that one client meets a whole run.
KEEPING_KINDS = ["garbage", "bad_check_code", "drip", "bad_lz4", "bad_length"]


def _run(sim, **options):
    cmd = {"cmd": "faults", "gap": [0.0, 0.01], "push_every": 0.05, "records": RECORDS}
    cmd.update(options)
    reply = sim.command(cmd)
    assert reply["ok"], reply
    return reply["seed"]


def _finished(sim):
    ended = sim.events.wait(1, WAIT, event="faults_ended")
    assert ended, "the fault run did not end"
    return sim.command({"cmd": "faults_status"})


def _choices(status):
    """What a seed decides: kind and parameters of each fault, not connection or time."""
    return [{k: v for k, v in f.items() if k not in ("conn", "time")} for f in status["faults"]]


def test_same_seed_repeats_the_faults(make_sim, clients):
    runs = []
    for _ in range(2):
        sim = make_sim()
        logged_in_client(sim, clients)
        assert _run(sim, seed=4711, count=6, kinds=KEEPING_KINDS) == 4711
        status = _finished(sim)
        assert status["state"] == "done" and status["injected"] == 6
        runs.append(_choices(status))
    assert runs[0] == runs[1]


def test_run_without_seed_chooses_and_reports_one(sim, clients):
    logged_in_client(sim, clients)
    seed = _run(sim, count=1, kinds=["garbage"])
    status = _finished(sim)
    assert status["seed"] == seed
    started = sim.events.select(event="faults_started")
    assert started and started[0]["seed"] == seed


def test_run_is_bounded_by_its_time_without_a_client(sim):
    _run(sim, count=5, seconds=0.3)
    status = _finished(sim)
    assert status["state"] == "time_limit" and status["injected"] == 0


def test_fault_waits_for_the_subscriptions(sim, clients):
    logged_in_client(sim, clients)
    _run(sim, count=1, seconds=0.5, subscriptions=1, kinds=["garbage"])
    assert _finished(sim)["state"] == "time_limit"  # the client never subscribed


def test_records_stream_between_faults(sim, clients):
    client = logged_in_client(sim, clients)
    _run(sim, count=1, kinds=["bad_check_code"], gap=[0.3, 0.3])
    frame = client.recv_until("PUSH_MARKET_DATA_STREAM")
    assert frame.body.pushMarketDataStream.isCompressed
    assert _finished(sim)["pushed_records"] >= len(RECORDS)


@pytest.mark.parametrize("kind", ["reset", "cut"])
def test_breaking_faults_end_the_connection(sim, clients, kind):
    client = logged_in_client(sim, clients)
    _run(sim, count=1, kinds=[kind], cut_then=["close", "reset"], push_every=10.0)
    fault = _finished(sim)["faults"][0]
    assert fault.get("then", "close") != "none", fault
    with pytest.raises((EOFError, ConnectionResetError)):
        while True:
            client.recv_raw_frame()


def test_silence_stops_every_frame_for_its_time(sim, clients):
    sim.set({"heartbeat": {"interval": 0.05}})
    logged_in_client(sim, clients)
    _run(sim, count=1, kinds=["silence"], silence_seconds=1.0, push_every=10.0)
    status = _finished(sim)
    began = status["faults"][0]["time"]
    assert sim.sent.wait(1, WAIT, since=0, what="heartbeat", conn=status["faults"][0]["conn"])
    assert sim.events.wait(1, WAIT, event="faults_ended")
    beats = [e["time"] - began for e in sim.sent.select(what="heartbeat")]
    assert not [t for t in beats if 0.1 < t < 0.9], beats  # none while silent
    after = sim.sent.wait(len([t for t in beats if t <= 0.9]) + 1, WAIT, what="heartbeat")
    assert after[-1]["time"] - began >= 1.0  # heartbeats again afterwards


def test_unknown_kind_is_refused(sim):
    reply = sim.command({"cmd": "faults", "kinds": ["meteor"]})
    assert not reply["ok"] and "meteor" in reply["error"]


def test_second_run_while_one_is_under_way_is_refused(sim):
    _run(sim, count=1, seconds=5)
    reply = sim.command({"cmd": "faults", "count": 1})
    assert not reply["ok"]
    assert sim.command({"cmd": "faults_stop"})["ok"]
    assert _finished(sim)["state"] == "stopped"
