"""Every entry called before python_init_env and after python_fini_env: none crashes; the login
and the requests, which would need a client, are refused with their codes and an error line
(the financial-information queries too, though their query service answers). Run in child
processes, since a call that starts a library thread after the environment was torn down ends
the process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import login_text
from remote_sim import RemoteQueryService

LOGIN_ALL_SERVERS_FAILED = -1007
INVALID_CLIENT = -1023

IDS = json.dumps({"TAZQSecurityIDs": [{"TAZQSecurityID": "A", "EMarketDataType": 1}]})

# (entry, arguments, the result wanted; a type when only the kind of result is fixed)
ENTRIES = [
    ("python_login", ("login", 0), LOGIN_ALL_SERVERS_FAILED),  # a complete text for a simulator
    ("python_subscribe", (IDS, 0), INVALID_CLIENT),
    ("python_request_mdquery", ("{}", 0), INVALID_CLIENT),
    ("python_request_playback", (IDS, 0), INVALID_CLIENT),
    ("python_request_fin_info_query_sync", ("{}", 0), None),
    ("python_request_fin_info_query_async", ('{"DataType": 1}', 0), INVALID_CLIENT),
    ("python_logout", (), None),
    ("Notify_Regist", ("notify",), None),
    ("Notify_Regist", (None,), None),
    ("Log_Regist", (None,), None),
    ("python_open_file_log", (), None),
    ("python_close_file_log", (), None),
    ("python_open_trace", (), None),
    ("python_close_trace", (), None),
    ("python_is_trace", (), bool),
    ("python_open_compress", (), None),
    ("python_close_compress", (), None),
    ("python_is_compress", (), bool),
    ("python_open_response_callback", (), None),
    ("python_close_response_callback", (), None),
    ("python_is_response_callback", (), bool),
    ("python_open_cout_log", (), None),
    ("python_debug_print", ("a line",), None),
    ("python_warning_print", ("a line",), None),
    ("python_error_print", ("a line",), None),
    ("python_close_cout_log", (), None),
    ("python_get_version", (), str),
    ("python_get_error_code_value", (-1007,), str),
    ("python_get_task_id", (), str),
    ("python_fini_env", (), None),
]

# Calls each entry of the table and writes one line per call: its index and the result's repr
# (or the type name of a result whose kind alone is checked).
CHILD = textwrap.dedent("""
    import json, sys
    import wyq_gateway_client as wyq

    state, entries, login = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    if state == "after_fini":
        wyq.python_init_env()
        wyq.python_fini_env()
    notify = wyq.Notify()
    for index, (name, args, kind) in enumerate(entries):
        args = [{"notify": notify, "login": login}.get(a, a) if isinstance(a, str) else a
                for a in args]
        print("calling %s" % name, flush=True)
        result = getattr(wyq, name)(*args)
        shown = type(result).__name__ if kind else repr(result)
        print("result %d %s" % (index, shown), flush=True)
    wyq.python_init_env()  # the environment can still be set up afterwards
    wyq.python_fini_env()
    print("done", flush=True)
""")


@pytest.fixture
def query_service(cert_dir):
    """A query service that accepts any login and answers every query (plain TCP)."""
    svc = RemoteQueryService(tls=False, cert_dir=cert_dir).start()
    svc.command({"cmd": "set", "scenario": {"answers": {"default": {
        "responses": [{"isSuccess": True}]}}}})
    yield svc
    svc.stop()


@pytest.mark.parametrize("state", ["before_init", "after_fini"])
def test_every_entry_outside_set_up_returns_without_a_crash(state, tmp_path, sim, query_service):
    table = [(name, list(args), isinstance(want, type)) for name, args, want in ENTRIES]
    # The login text also names the query service, whose settings the refused login still takes.
    login = login_text(sim, QueryAddress="127.0.0.1:%d" % query_service.port, QuerySSL=False)
    child = subprocess.run([sys.executable, "-c", CHILD, state, json.dumps(table), login],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=dict(os.environ), cwd=str(tmp_path), timeout=120)
    out = child.stdout
    assert child.returncode == 0, (out[-1500:], child.stderr[-1500:])
    assert out.rstrip().endswith("done"), out[-1500:]
    results = dict(line.split(" ", 2)[1:] for line in out.splitlines()
                   if line.startswith("result "))
    for index, (name, args, want) in enumerate(ENTRIES):
        shown = want.__name__ if isinstance(want, type) else repr(want)
        assert results.get(str(index)) == shown, (name, results.get(str(index)))
    for entry in ("python_login", "python_subscribe", "python_request_mdquery",
                  "python_request_playback", "python_request_fin_info_query_sync",
                  "python_request_fin_info_query_async"):
        assert "%s refused: the environment is not set up" % entry in out, entry
    assert query_service.received.select(kind="query") == []
