"""Every callback reaching a Python Notify subclass on the thread it belongs to, the default
bodies, and how the bridge contains what a callback does wrong."""

import gc
import json
import sys
import threading

import pytest

import wyq_gateway_client as wyq
from conftest import WAIT, Recorder, login_text, wait_until


def stock(id_, last=1):
    return {"marketDataType": "MD_TICK", "mdStock": {"TAZQSecurityID": id_, "LastPx": last}}


def login(module, sim):
    """Logs the module in through `sim` and waits until the data server counts it."""
    assert module.python_login(login_text(sim), 0) == 0
    assert sim.wait_logged_in()


@pytest.fixture
def session(module, recorder, make_sim):
    """A logged-in module with `recorder` registered; returns the simulator."""
    sim = make_sim()
    login(module, sim)
    return sim


class Unraisables:
    """Collects what reaches sys.unraisablehook (from any thread) while active."""

    def __init__(self):
        self.seen = []

    def hook(self, unraisable):
        self.seen.append((unraisable.exc_type, str(unraisable.exc_value), unraisable.object))

    def __enter__(self):
        self.previous, sys.unraisablehook = sys.unraisablehook, self.hook
        return self

    def __exit__(self, *exc):
        sys.unraisablehook = self.previous


def test_market_data_reaches_the_subclass_on_handle_threads(session, recorder):
    session.push([stock("600000.SH", 7), stock("000001.SZ", 8)], compressed=True)
    assert wait_until(lambda: len(recorder.named("OnMarketData")) == 2)
    calls = recorder.named("OnMarketData")
    values = {c[1]["mdStock"]["TAZQSecurityID"]: c[1]["mdStock"]["LastPx"] for c in calls}
    assert values == {"600000.SH": 7, "000001.SZ": 8}
    assert all(c[1]["marketDataType"] == 1 for c in calls)
    assert threading.get_ident() not in {c[2] for c in calls}


def test_len_counts_bytes_and_the_text_ends_with_a_zero_byte(module, make_sim):
    texts = []

    class Raw(wyq.Notify):
        def OnMarketData(self, data, length):
            texts.append((wyq.cdata(data, length), wyq.cdata(data, length + 1), length))

    notify = Raw()
    module.Notify_Regist(notify)
    sim = make_sim()
    login(module, sim)
    sim.push([stock("中国平安")], form="single")
    assert wait_until(lambda: texts)
    text, with_zero, length = texts[0]
    assert length == len(text.encode("utf-8")) > len(text)
    assert with_zero == text + "\0"
    assert json.loads(text)["mdStock"]["TAZQSecurityID"] == "中国平安"


def test_default_bodies_write_their_names_on_standard_output(module, make_sim, capfd):
    delivered = threading.Event()

    class OnlyMarketData(wyq.Notify):
        def OnMarketData(self, data, length):
            wyq.Notify.OnMarketData(self, data, length)  # the base body, no recursion
            delivered.set()

    notify = OnlyMarketData()
    module.Notify_Regist(notify)
    sim = make_sim()
    login(module, sim)
    sim.push([stock("A")])
    # Called directly: the delivery of a server's general error is
    # test_general_error_reaches_python's.
    wyq.Notify.OnGeneralError(notify, None, 0)
    wyq.Notify.OnFinInfoQueryResponse(notify, None, 0)
    assert delivered.wait(WAIT)
    # Read once, after the bodies have written: each read of the capture truncates its file, so
    # a line another thread writes between the read and the truncation would be lost.
    expected = ["Notify OnLoginSuccess", "Notify OnMarketData", "Notify OnGeneralError",
                "Notify OnDerviteQueryResponse"]
    out = capfd.readouterr().out
    assert [e for e in expected if e not in out] == [], out[-6000:]


def test_general_error_reaches_python(session, recorder):
    session.command({"cmd": "general_error", "code": 5, "message": "maintenance"})
    assert wait_until(lambda: recorder.named("OnGeneralError"))
    error = recorder.named("OnGeneralError")[0][1]
    assert error == {"errorCode": 5, "message": "maintenance"}


def test_subscribe_response_runs_on_the_requesting_thread(session, recorder, module):
    module.python_open_response_callback()
    text = {"DataType": 2, "TAZQSecurityIDs": [{"TAZQSecurityID": "A", "EMarketDataType": 1}]}
    assert module.python_subscribe(json.dumps(text), 0) == 0
    responses = recorder.named("OnSubscribeResponse")
    assert [(r[1], r[2]) for r in responses] == [({"isSuccess": True}, threading.get_ident())]


def test_playback_response_payload_and_status(module, recorder, make_sim):
    sim = make_sim(scenario={"playback": {"tasks": [{"events": [
        {"payload": {"records": [stock("A", 1), stock("A", 2)], "finished": True}},
        {"status": 14}]}]}})
    login(module, sim)
    module.python_open_response_callback()
    text = {"TaskID": "t-1", "TAZQSecurityIDs": [{"TAZQSecurityID": "A", "EMarketDataType": 1}]}
    assert module.python_request_playback(json.dumps(text), 0) == 0
    response, = recorder.named("OnPlaybackResponse")
    assert response[1]["taskId"] == "t-1" and response[1]["isSuccess"] is True
    assert response[2] == threading.get_ident()
    assert wait_until(lambda: recorder.named("OnPlaybackStatus"))
    payload, = recorder.named("OnPlaybackPayload")
    assert payload[1]["taskId"] == "t-1"
    records = payload[1]["marketDataStream"]["marketDataList"]["marketDatas"]
    assert [r["mdStock"]["LastPx"] for r in records] == [1, 2]
    assert recorder.named("OnPlaybackStatus")[0][1]["taskId"] == "t-1"


def test_query_reply_reaches_on_query_response_once(module, recorder, make_sim):
    sim = make_sim(scenario={"query": {"parts": [{"records": [stock("A"), stock("B")]}]}})
    login(module, sim)
    module.python_open_response_callback()
    assert module.python_request_mdquery('{"DataType": 1}', 0) == 0
    assert wait_until(lambda: recorder.named("OnQueryResponse"))
    reply = recorder.named("OnQueryResponse")[0][1]
    assert reply["queryType"] == 1011 and reply["isSuccess"] is True
    assert len(reply["marketDataStream"]["marketDataList"]["marketDatas"]) == 2


def test_service_message_gives_one_call_per_record_in_order(module, recorder, make_sim):
    sim = make_sim(scenario={"query": {"parts": [{"records": [stock(i) for i in "XYZ"]}]}})
    login(module, sim)
    module.python_open_response_callback()
    assert module.python_request_mdquery('{"DataType": 1031}', 0) == 0
    assert wait_until(lambda: len(recorder.named("OnServiceMessage")) == 3)
    assert [c[1]["mdStock"]["TAZQSecurityID"] for c in recorder.named("OnServiceMessage")] == \
        ["X", "Y", "Z"]
    assert recorder.named("OnQueryResponse") == []


def test_reconnect_and_login_success_on_the_heartbeat_thread(session, recorder):
    session.command({"cmd": "drop", "how": "reset"})
    assert wait_until(lambda: recorder.named("OnReconnect"), timeout=20)
    reconnect = recorder.named("OnReconnect")[0]
    logins = recorder.named("OnLoginSuccess")
    assert logins[0][2] == threading.get_ident()  # the first: inside python_login
    assert reconnect[2] != threading.get_ident()
    assert logins[-1][2] == reconnect[2]  # the re-login's: on the heartbeat thread


def test_no_connections_when_the_re_login_fails(session, recorder):
    session.set({"login": {"mode": "refuse"}, "discovery": {"mode": "refuse"}})
    session.command({"cmd": "drop", "how": "reset"})
    assert wait_until(lambda: recorder.named("OnNoConnections"), timeout=20)
    assert recorder.named("OnNoConnections")[0][2] != threading.get_ident()
    assert recorder.named("OnLoginFailed") == []


def test_exception_in_a_callback_reaches_the_unraisable_hook_and_records_keep_flowing(
        module, make_sim):
    seen = []

    class Failing(wyq.Notify):
        def OnMarketData(self, data, length):
            seen.append(json.loads(wyq.cdata(data, length))["mdStock"]["LastPx"])
            if len(seen) % 2:
                raise ValueError("bad record %d" % len(seen))

    notify = Failing()
    module.Notify_Regist(notify)
    sim = make_sim()
    login(module, sim)
    with Unraisables() as unraisables:
        sim.push([stock("A", i) for i in range(1, 11)], compressed=True)
        assert wait_until(lambda: len(seen) == 10)
        assert wait_until(lambda: len(unraisables.seen) == 5)
    assert seen == list(range(1, 11))  # one security: one handle thread, in order
    exc_type, text, context = unraisables.seen[0]
    assert exc_type is ValueError and text.startswith("bad record")
    assert "Notify.OnMarketData" in context
    assert module.python_get_version()  # no pending error turned into SystemError


def test_exception_in_login_success_leaves_python_login_clean(module, make_sim):
    class Failing(wyq.Notify):
        def OnLoginSuccess(self):
            raise RuntimeError("no thanks")

    notify = Failing()
    module.Notify_Regist(notify)
    sim = make_sim()
    with Unraisables() as unraisables:
        login(module, sim)
    assert [(t, s) for t, s, _ in unraisables.seen] == [(RuntimeError, "no thanks")]
    assert module.python_is_trace() in (True, False)


def test_registered_notify_stays_alive_after_python_drops_it(module, make_sim):
    received = []

    class Counting(wyq.Notify):
        def OnMarketData(self, data, length):
            received.append(length)

    module.Notify_Regist(Counting())  # no reference kept by the test
    gc.collect()
    sim = make_sim()
    login(module, sim)
    sim.push([stock("A")])
    assert wait_until(lambda: received)


def test_logout_inside_a_callback_is_refused_and_records_keep_coming(module, make_sim, capfd):
    received = []

    class LogsOut(wyq.Notify):
        def OnMarketData(self, data, length):
            received.append(length)
            wyq.python_logout()

    notify = LogsOut()
    module.Notify_Regist(notify)
    sim = make_sim()
    login(module, sim)
    sim.push([stock("A")])
    assert wait_until(lambda: received)
    sim.push([stock("A")])
    assert wait_until(lambda: len(received) == 2)
    assert "python_logout refused: called from a callback" in capfd.readouterr().out


def test_record_that_cannot_be_converted_is_dropped_with_its_line(session, recorder, capfd):
    nan = {"marketDataType": "MD_CONSTANT", "mdConstant": {"TAZQSecurityID": "A",
                                                           "TickSize": "NaN"}}
    session.push([nan, stock("A", 3)], compressed=True)
    assert wait_until(lambda: recorder.named("OnMarketData"))
    assert [c[1]["mdStock"]["LastPx"] for c in recorder.named("OnMarketData")] == [3]
    assert "MarketData change jasson failed!" in capfd.readouterr().out


def test_playback_control_response_on_the_requesting_thread(module, recorder, make_sim):
    sim = make_sim(scenario={"playback": {"mode": "control_accept", "current_replay_rate": 3}})
    login(module, sim)
    module.python_open_response_callback()
    text = {"TaskID": "t-2", "TAZQSecurityIDs": [{"TAZQSecurityID": "A", "EMarketDataType": 1}]}
    module.python_request_playback(json.dumps(text), 0)
    assert wait_until(lambda: recorder.named("OnPlaybackControlResponse"))
    response = recorder.named("OnPlaybackControlResponse")[0]
    assert response[1]["taskId"] == "t-2" and response[1]["currentReplayRate"] == 3
    assert response[2] == threading.get_ident()


def test_disowned_notify_is_handed_to_the_library_for_good(module, make_sim):
    received = []

    class Counting(wyq.Notify):
        def OnMarketData(self, data, length):
            received.append(length)

    notify = Counting()
    proxy = notify.__disown__()  # the library side now keeps the Python object alive
    module.Notify_Regist(notify)
    del notify
    gc.collect()
    sim = make_sim()
    login(module, sim)
    sim.push([stock("A")])
    assert wait_until(lambda: received)
    assert proxy.OnMarketData is not None


def test_callbacks_on_other_threads_run_while_one_waits_in_python(module, make_sim):
    first_thread = []
    other_ran = threading.Event()
    outcome = []

    class Waiting(wyq.Notify):
        def OnMarketData(self, data, length):
            me = threading.get_ident()
            if not first_thread:
                first_thread.append(me)
                outcome.append(other_ran.wait(10))  # the interpreter lock is released here
            elif me != first_thread[0]:
                other_ran.set()

    notify = Waiting()
    module.Notify_Regist(notify)
    sim = make_sim()
    login(module, sim)
    sim.push([stock("%06d.SH" % i) for i in range(40)], compressed=True)
    assert wait_until(lambda: outcome, timeout=15)
    assert outcome == [True]


class Counted(wyq.Notify):
    """A Notify that only counts its market data."""

    def __init__(self):
        super().__init__()
        self.records = 0

    def OnMarketData(self, data, length):
        self.records += 1


def test_replaced_notify_objects_are_released(module):
    import weakref
    refs = []
    for _ in range(20000):  # registration takes constant time: this ends in about a second
        notify = Counted()
        refs.append(weakref.ref(notify))
        module.Notify_Regist(notify)
    del notify
    gc.collect()
    assert [r() is None for r in refs[:-1]] == [True] * (len(refs) - 1)
    assert refs[-1]() is not None  # the registered one stays alive without a Python reference
    module.Notify_Regist(None)
    gc.collect()
    assert refs[-1]() is None


def test_callback_running_while_its_notify_is_replaced_finishes_safely(module, make_sim):
    import weakref
    inside, go_on, finished = threading.Event(), threading.Event(), threading.Event()

    class Waiting(wyq.Notify):
        def __init__(self):
            super().__init__()
            self.seen = []

        def OnMarketData(self, data, length):
            if not inside.is_set():
                inside.set()
                go_on.wait(WAIT)  # the interpreter lock is released here
                self.seen.append(json.loads(wyq.cdata(data, length)))
                finished.set()

    first = Waiting()
    first_ref = weakref.ref(first)
    module.Notify_Regist(first)
    sim = make_sim()
    login(module, sim)
    sim.push([stock("A", 1)])
    assert inside.wait(WAIT)
    second = Counted()
    module.Notify_Regist(second)
    del first
    gc.collect()
    assert first_ref() is not None  # its callback still runs
    go_on.set()
    assert finished.wait(WAIT)
    assert wait_until(lambda: gc.collect() is not None and first_ref() is None)
    sim.push([stock("B", 2)])
    assert wait_until(lambda: second.records == 1)
