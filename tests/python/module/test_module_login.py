"""python_login against the simulated servers (TLS discovery server with its run-time CA, plain
data servers): every login form, its result codes, the settings it keeps, the login thread."""

import json
import threading

import pytest

from conftest import Recorder, login_text, wait_until

SERVER_REJECT_LOGIN = -1001
INVALID_INPUT_IP = -1022
INVALID_CLIENT = -1023


def data_logins(sim):
    return [e for e in sim.events.select() if e.get("event") == "logged_in"]


def test_password_login_goes_through_tls_discovery_to_a_data_server(module, make_sim):
    sim = make_sim(scenario={"users": {"alice": "s3cret"}})
    assert module.python_login(login_text(sim), 0) == 0
    events = sim.events.select()
    tls = [e for e in events if e["event"] == "tls"]
    assert tls and tls[0]["server"] == "discovery"
    assert wait_until(lambda: data_logins(sim))
    login = sim.wait_frames(type="LOGIN_REQUEST", server="data0")[0]
    assert login["body"]["loginRequest"]["appVersion"] == "python_4.4.0_2023/05/31"


def test_token_login(module, make_sim):
    sim = make_sim(scenario={"tokens": ["tok-1"], "users": {"alice": "other"}})
    assert module.python_login(login_text(sim, Password="tok-1", IsToken=True), 0) == 0
    discovery = sim.wait_frames(type="LOGIN_REQUEST", server="discovery")[0]
    assert discovery["body"]["loginRequest"]["loginType"] == "THRID_PARTY_LOGIN_FOR_DISCOVERY"


def test_is_token_given_as_an_integer_keeps_the_password_form(module, make_sim):
    sim = make_sim(scenario={"tokens": ["tok-1"], "users": {"alice": "other"}})
    assert module.python_login(login_text(sim, Password="tok-1", IsToken=1), 0) == \
        SERVER_REJECT_LOGIN
    discovery = sim.wait_frames(type="LOGIN_REQUEST", server="discovery")[0]
    assert discovery["body"]["loginRequest"]["loginType"] == "NEMBRIX_LOGIN_FOR_DISCOVERY"


INCOMPLETE = [
    # name, login text overrides (None removes a key), result
    ("no backup server", {"BackServer": None}, INVALID_INPUT_IP),
    ("backup without port", {"BackServer": [{"IP": "127.0.0.1"}]}, INVALID_INPUT_IP),
    ("port as a string", {"MainServerPort": "9000"}, 1),
    ("port -999 counts as not given", {"MainServerPort": -999}, 1),
    ("empty user", {"UserName": ""}, 1),
    ("no password", {"Password": None}, 1),
    ("no discovery address", {"MainServerIP": None}, 1),
]


@pytest.mark.parametrize("name,overrides,result", INCOMPLETE, ids=[c[0] for c in INCOMPLETE])
def test_incomplete_login_texts(module, sim, name, overrides, result):
    assert module.python_login(login_text(sim, **overrides), 0) == result
    assert not data_logins(sim)


@pytest.mark.parametrize("text", ["{not json", "[1, 2]", ""])
def test_login_text_that_gives_no_keys_returns_1(module, text, capfd):
    assert module.python_login(text, 0) == 1
    out = capfd.readouterr().out
    assert "try to login ...\n" in out
    assert "login parameter non conformance" in out


def test_backup_list_takes_complete_entries_in_order(module, make_sim):
    primary, backup = make_sim(), make_sim()
    primary.stop()  # the discovery server given first is gone: the backup serves the login
    text = login_text(primary, CertPath=backup.cert_dir,
                      BackServer=[{"IP": "127.0.0.1"}, "bad",
                                  {"IP": "127.0.0.1", "Port": backup.discovery_port}])
    assert module.python_login(text, 0) == 0
    assert wait_until(lambda: data_logins(backup))


def test_refused_login_returns_the_code_and_never_calls_on_login_failed(module, recorder,
                                                                       make_sim):
    sim = make_sim(scenario={"users": {"alice": "right"}})
    assert module.python_login(login_text(sim, Password="wrong"), 0) == SERVER_REJECT_LOGIN
    assert recorder.named("OnLoginFailed") == []
    assert recorder.named("OnLoginSuccess") == []


def test_certificate_folder_without_tls_files_gives_no_client(module, sim, tmp_path):
    assert module.python_login(login_text(sim, CertPath=str(tmp_path)), 0) == INVALID_CLIENT


def test_untrusted_discovery_server_is_refused(module, make_sim):
    sim = make_sim(server_cert="untrusted")
    assert module.python_login(login_text(sim), 0) < 0
    assert not data_logins(sim)
    assert [e for e in sim.events.select() if e["event"] == "tls_failed"]


def test_request_before_login_does_not_take_tls_away_from_discovery(module, make_sim):
    sim = make_sim()
    # The request makes the factory's client without TLS; the login must not reuse it.
    assert module.python_subscribe('{"TAZQSecurityIDs": []}', 0) < 0
    assert module.python_login(login_text(sim), 0) == 0
    assert [e for e in sim.events.select() if e["event"] == "tls" and e["server"] == "discovery"]


def test_login_text_and_password_are_logged_masked(module, make_sim, capfd):
    sim = make_sim(scenario={"users": {"alice": "pa55-word"}})
    assert module.python_is_trace()
    assert module.python_login(login_text(sim, Password="pa55-word"), 0) == 0
    out = capfd.readouterr().out
    assert "pa55-word" not in out
    assert "Password: ****** " in out
    assert '"Password": "******"' in out


def test_login_success_runs_on_the_login_thread_while_other_threads_run(module, recorder,
                                                                         make_sim):
    sim = make_sim(scenario={"discovery": {"delay": 0.5}})
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.01)

    other = threading.Thread(target=tick)
    other.start()
    before = len(ticks)
    try:
        assert module.python_login(login_text(sim), 0) == 0
    finally:
        during = len(ticks) - before
        stop.set()
        other.join()
    assert during >= 10  # the other thread kept running while the login waited
    successes = recorder.named("OnLoginSuccess")
    assert [c[2] for c in successes] == [threading.get_ident()]


def test_requests_from_on_login_success_get_their_replies(module, make_sim):
    # Bug: the login's callback ran before the receive threads started, so its requests
    # waited for replies nothing could deliver.
    sim = make_sim(scenario={"query": {"parts": [{"records": [
        {"marketDataType": "MD_TICK", "mdStock": {"TAZQSecurityID": "A"}}]}]}})
    subscription = {"DataType": 2, "TAZQSecurityIDs": [
        {"TAZQSecurityID": "600000.SH", "EMarketDataType": 1}]}
    playback = {"TaskID": "t-1", "TAZQSecurityIDs": [
        {"TAZQSecurityID": "600000.SH", "EMarketDataType": 1}]}
    results = {}

    class Requesting(Recorder):
        def OnLoginSuccess(self):
            super().OnLoginSuccess()
            if not results:
                results["subscribe"] = module.python_subscribe(json.dumps(subscription), 0)
                results["mdquery"] = module.python_request_mdquery('{"DataType": 1}', 0)
                results["playback"] = module.python_request_playback(json.dumps(playback), 0)

    notify = Requesting()
    module.Notify_Regist(notify)
    module.python_open_response_callback()
    assert module.python_login(login_text(sim), 0) == 0
    assert results == {"subscribe": 0, "mdquery": 0, "playback": 0}
    # The reply callbacks: the subscription's (the callback's request, then the login's
    # re-subscription of it) on the logging-in thread, the query's answer on a handle thread.
    assert [(r[1], r[2]) for r in notify.named("OnSubscribeResponse")] == \
        [({"isSuccess": True}, threading.get_ident())] * 2
    assert wait_until(lambda: notify.named("OnQueryResponse"))
    # Sent by the callback and saved; the login's re-subscription, which follows
    # OnLoginSuccess, sends the saved list again, and so does every re-login.
    assert wait_until(lambda: len(sim.received.select(type="MD_SUBSCRIBE_REQUEST")) == 2)
    sim.command({"cmd": "drop", "how": "reset"})
    assert wait_until(lambda: notify.named("OnReconnect"), timeout=20)
    sent = sim.received.select(type="MD_SUBSCRIBE_REQUEST")
    assert len(sent) == 3
    assert sent[0]["raw_b64"] == sent[1]["raw_b64"] == sent[2]["raw_b64"]


SUBSCRIPTION = {"DataType": 2, "TAZQSecurityIDs": [
    {"TAZQSecurityID": "600000.SH", "EMarketDataType": 1}]}


def subscription_frames(sim, since):
    return sim.received.select(since, type="MD_SUBSCRIBE_REQUEST")


def next_received(sim):
    return sim.command({"cmd": "received", "type": "none"})["next"]


def test_relogin_whose_resubscription_failed_drops_its_link_and_recovers(module, recorder,
                                                                        make_sim):
    # Bug: a re-login whose re-subscription got no reply left its link up with no re-login
    # pending: nothing sent the saved subscription once the server answered again.
    sim = make_sim()
    assert module.python_login(login_text(sim), 0) == 0
    assert module.python_subscribe(json.dumps(SUBSCRIPTION), 0) == 0
    saved = sim.received.select(type="MD_SUBSCRIBE_REQUEST")[-1]["raw_b64"]
    sim.set({"subscribe": {"mode": "silent"}})
    sim.command({"cmd": "drop", "how": "reset"})
    assert wait_until(lambda: recorder.named("OnNoConnections"), timeout=40)
    # Every link that re-login logged in on was closed again by the client.
    logged_in = {e["conn"] for e in data_logins(sim)[1:]}
    assert logged_in
    assert wait_until(lambda: logged_in <= {e["conn"] for e in sim.events.select()
                                            if e["event"] == "disconnect"})
    assert recorder.named("OnReconnect") == []
    sim.set({"subscribe": {"mode": "accept"}})
    assert wait_until(lambda: recorder.named("OnReconnect"), timeout=60)
    assert sim.received.select(type="MD_SUBSCRIBE_REQUEST")[-1]["raw_b64"] == saved
    sim.push([{"marketDataType": "MD_TICK", "mdStock": {"TAZQSecurityID": "600000.SH"}}])
    assert wait_until(lambda: recorder.named("OnMarketData"))


def test_subscription_repeated_in_every_on_login_success_is_saved_once(module, make_sim):
    # Bug: each re-login saved one more copy of the subscription its callback repeated, so
    # it sent one more frame than the re-login before.
    sim = make_sim()
    results = []

    class Subscribing(Recorder):
        def OnLoginSuccess(self):
            super().OnLoginSuccess()
            results.append(module.python_subscribe(json.dumps(SUBSCRIPTION), 0))

    notify = Subscribing()
    module.Notify_Regist(notify)
    module.python_open_response_callback()
    assert module.python_login(login_text(sim), 0) == 0
    per_relogin = []
    orders = []
    for _ in range(4):
        since = next_received(sim)
        with notify.lock:
            del notify.calls[:]
        sim.command({"cmd": "drop", "how": "reset"})
        assert wait_until(lambda: notify.named("OnReconnect"), timeout=20)
        per_relogin.append(len(subscription_frames(sim, since)))
        with notify.lock:
            orders.append([c[0] for c in notify.calls if c[0] != "OnMarketData"])
    assert per_relogin == [2, 2, 2, 2]
    assert results == [0] * 5
    # OnLoginSuccess first, then the replies (its own request's, the re-subscription's), then
    # OnReconnect.
    assert orders == [["OnLoginSuccess", "OnSubscribeResponse", "OnSubscribeResponse",
                       "OnReconnect"]] * 4


def test_logout_destroys_the_client_and_a_new_login_starts_another(module, make_sim):
    sim = make_sim()
    assert module.python_login(login_text(sim), 0) == 0
    module.python_logout()
    assert wait_until(lambda: [e for e in sim.events.select() if e["event"] == "disconnect"
                               and e["server"] == "data0"])
    assert module.python_login(login_text(sim), 0) == 0
    assert wait_until(lambda: len(data_logins(sim)) == 2)


def test_logout_without_client_does_nothing(module):
    module.python_logout()
    module.python_logout()


def test_second_login_of_a_logged_in_client_reuses_it(module, make_sim):
    sim = make_sim()
    assert module.python_login(login_text(sim, Thread_Count=0), 0) == 0
    assert module.python_login(login_text(sim, Thread_Count=2 ** 40 + 3), 0) == 0
    assert len(data_logins(sim)) >= 1


RACING_REQUESTS = [
    # The shortest texts that still take the factory's client, so that each thread asks for
    # it as often as it can.
    ("python_subscribe", "{}"),
    ("python_request_mdquery", "{}"),
    ("python_request_playback", "{}"),
]
TLS_HANDSHAKE = "16"


def test_logins_racing_requests_always_start_discovery_with_tls(module, make_sim):
    """After each logout the requests on other threads make a client without TLS; the next
    login replaces it and must never end up with one of theirs (its discovery login, user name
    and enciphered password, would go out in plain)."""
    sim = make_sim(scenario={"record_first_bytes": True})
    logins = 12
    stop = threading.Event()
    calls = [0] * len(RACING_REQUESTS)

    def hammer(slot, entry, text):
        call = getattr(module, entry)
        while not stop.is_set():
            call(text, 0)
            calls[slot] += 1

    threads = [threading.Thread(target=hammer, args=(slot, entry, text))
               for slot, (entry, text) in enumerate(RACING_REQUESTS)]
    results = []
    module.python_close_cout_log()  # every failed request writes a line
    for thread in threads:
        thread.start()
    try:
        assert wait_until(lambda: all(calls))
        for _ in range(logins):
            results.append(module.python_login(login_text(sim), 0))
            module.python_logout()
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        module.python_open_cout_log()
    starts = [e["hex"] for e in sim.events.select(event="first_bytes", server="discovery")]
    assert [h for h in starts if not h.startswith(TLS_HANDSHAKE)] == [], starts
    # A login may also fail cleanly (a request of the same client holding its session then);
    # every successful one went through its own discovery connection.
    assert 0 in results, results
    assert len(starts) >= results.count(0)
