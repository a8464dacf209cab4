"""Ending a process while the library still works: a logged-in client whose records flow into
Python (also while a daemon thread logs it out), daemon threads inside blocking calls, and daemon
threads inside financial-information queries (waiting for the query service, or working through
an answer); the interpreter's exit, and python_fini_env first. Run in child processes."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import login_text
from remote_sim import RemoteQueryService

CHILD = textwrap.dedent("""
    import json, sys, threading
    import wyq_gateway_client as wyq

    received = threading.Event()
    count = [0]

    class Busy(wyq.Notify):
        def OnMarketData(self, data, length):
            json.loads(wyq.cdata(data, length))
            count[0] += 1
            if count[0] >= 200:
                received.set()

    wyq.python_init_env()
    wyq.python_close_cout_log()
    notify = Busy()
    wyq.Notify_Regist(notify)
    assert wyq.python_login(sys.argv[1], 0) == 0
    print("logged in", flush=True)
    assert received.wait(30), "no records"
    if sys.argv[2] == "fini":
        wyq.python_fini_env()
    elif sys.argv[2] == "logout":
        # A daemon thread logs out (closing the client, ending its threads) while the
        # interpreter exits.
        logging_out = threading.Event()

        def logout():
            logging_out.set()
            wyq.python_logout()

        threading.Thread(target=logout, daemon=True).start()
        assert logging_out.wait(30), "the logout thread did not start"
    print("leaving with %s" % ("records" if count[0] else "none"), flush=True)
""")


@pytest.mark.parametrize("ending", ["exit", "fini", "logout"])
def test_process_ends_cleanly_with_a_live_client(make_sim, ending):
    sim = make_sim()
    child = subprocess.Popen([sys.executable, "-c", CHILD, login_text(sim), ending],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        assert sim.wait_logged_in(timeout=120)  # a bound for a child starting on a busy machine
        reply = sim.command({"cmd": "blast", "records_per_frame": 50, "seconds": 30,
                             "compressed": True, "wait": False})
        assert reply.get("ok"), reply
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err[-3000:]
    assert "leaving with records" in out
    for report in ("Fatal Python error", "Traceback", "ERROR: AddressSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer"):
        assert report not in err, err[-3000:]


# Daemon threads inside the library at interpreter exit: a login that a discovery server never
# answers, or queries that a data server never answers, asked again and again (some threads
# then wait inside the call, others are on their way in or out of it).
BLOCKED_AT_EXIT = textwrap.dedent("""
    import sys, threading
    import wyq_gateway_client as wyq

    text, what, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    wyq.python_init_env()
    wyq.python_close_cout_log()
    if what == "query":
        assert wyq.python_login(text, 0) == 0
        wyq.python_open_response_callback()

    def ask():
        if what == "login":
            wyq.python_login(text, 0)
        while what == "query":
            wyq.python_request_mdquery("{}", 0)

    for _ in range(count):
        threading.Thread(target=ask, daemon=True).start()
    print("asking", flush=True)
    sys.stdin.readline()
    print("leaving", flush=True)
""")

# What the daemon threads do, the scenario that keeps them waiting, how many there are, and the
# simulator's log entry that shows each of them waiting.
BLOCKING_CALLS = {
    "query": ({"query": {"mode": "silent"}}, 4, {"log": "received", "type": "MD_QUERY_REQUEST"}),
    "login": ({"discovery": {"mode": "silent"}}, 1, {"log": "events", "event": "login"}),
}


@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("what", sorted(BLOCKING_CALLS))
def test_exit_with_daemon_threads_inside_a_blocking_call_ends_with_status_0(make_sim,
                                                                           config_folder, what,
                                                                           run):
    scenario, count, waiting = BLOCKING_CALLS[what]
    sim = make_sim(scenario=scenario)
    child = subprocess.Popen([sys.executable, "-c", BLOCKED_AT_EXIT, login_text(sim), what,
                              str(count)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    try:
        # The wait ends as soon as the threads are seen waiting; its bound only has to cover a
        # child that starts (interpreter, library, login) on a busy machine.
        seen = sim.command(dict({"cmd": "wait", "count": count, "timeout": 120}, **waiting))
        assert len(seen["entries"]) >= count, seen
        out, err = child.communicate("\n", timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err[-3000:]
    assert "leaving" in out
    assert "terminate called" not in err and "Fatal Python error" not in err


# Daemon threads asking financial-information queries again and again while the main thread
# leaves: either the query service never answers (the threads wait inside the query) or its
# answers come at once (the threads convert them, or sit in the asynchronous form's callbacks).
FIN_INFO_AT_EXIT = textwrap.dedent("""
    import json, sys, threading
    import wyq_gateway_client as wyq

    settings, form, data_type, ending = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    busy = threading.Event()

    class Working(wyq.Notify):
        def OnFinInfoQueryResponse(self, data, length):
            busy.set()
            for _ in range(20):
                json.loads(wyq.cdata(data, length))

    wyq.python_init_env()
    wyq.python_close_cout_log()
    notify = Working()
    wyq.Notify_Regist(notify)
    wyq.python_login(settings, 0)  # the query settings only: no client of the data servers
    query = json.dumps({"DataType": data_type})

    def ask():
        while True:
            if form == "sync":
                wyq.python_request_fin_info_query_sync(query, 0)
            else:
                wyq.python_request_fin_info_query_async(query, 0)
            busy.set()

    for _ in range(3):
        threading.Thread(target=ask, daemon=True).start()
    print("asking", flush=True)
    if sys.stdin.readline().strip() == "busy":
        assert busy.wait(60), "no answer came"
    if ending == "fini":
        wyq.python_fini_env()
    print("leaving", flush=True)
""")

SILENT, ANSWERED = 70, 71


@pytest.mark.parametrize("ending", ["exit", "fini"])
@pytest.mark.parametrize("where", ["waiting", "answered"])
@pytest.mark.parametrize("form", ["sync", "async"])
def test_exit_with_daemon_threads_inside_fin_info_queries_ends_with_status_0(cert_dir, form,
                                                                            where, ending):
    scenario = {"answers": {str(SILENT): {"fault": "silent"},
                            str(ANSWERED): {"generate": {"count": 200, "bytes": 2000}}}}
    service = RemoteQueryService(scenario=scenario, tls=False, cert_dir=cert_dir).start()
    settings = json.dumps({"UserName": "alice", "Password": "s3cret", "QuerySSL": False,
                           "QueryAddress": "127.0.0.1:%d" % service.port})
    data_type = SILENT if where == "waiting" else ANSWERED
    child = subprocess.Popen([sys.executable, "-c", FIN_INFO_AT_EXIT, settings, form,
                              str(data_type), ending],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    try:
        found = service.received.wait(1, 60.0, kind="query", queryType=data_type)
        assert found, "no query reached the service"
        out, err = child.communicate("busy\n" if where == "answered" else "\n", timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        service.stop()
    assert child.returncode == 0, err[-3000:]
    assert "leaving" in out
    for report in ("terminate called", "Fatal Python error", "ERROR: AddressSanitizer",
                   "runtime error:", "WARNING: ThreadSanitizer"):
        assert report not in err, err[-3000:]
