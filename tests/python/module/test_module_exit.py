"""Ending a process that still has a logged-in client while records flow into Python: the
interpreter's exit, and python_fini_env without python_logout. Run in child processes."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import login_text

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
    print("leaving with %s" % ("records" if count[0] else "none"), flush=True)
""")


@pytest.mark.parametrize("ending", ["exit", "fini"])
def test_process_ends_cleanly_with_a_live_client(make_sim, ending):
    sim = make_sim()
    child = subprocess.Popen([sys.executable, "-c", CHILD, login_text(sim), ending],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        assert sim.wait_logged_in(timeout=30)
        reply = sim.command({"cmd": "blast", "records_per_frame": 50, "seconds": 30,
                             "compressed": True, "wait": False})
        assert reply.get("ok"), reply
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err[-2000:]
    assert "leaving with records" in out
    assert "Fatal Python error" not in err and "Traceback" not in err
