"""A process with a logged-in client forks: the child inherits the client, whose threads and
connections are the parent's. Whatever the child does with it (exits, logs out, makes a request,
tears the module down, logs in anew), it ends with status 0 and leaves the parent's session
alone: the parent keeps receiving records and logs out cleanly afterwards. A process forked
after its client was logged out logs in and receives there. A process whose threads log forks
many times: each child writes its first line at once. The forking process is a child of the
test."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import FORK_SCRIPT_HELPERS, FORK_WITH_RUNNING_THREADS_UNSAFE, login_text

INVALID_CLIENT = -1023

# The start of the scripts below: a handler that counts the records it receives (count()), and
# the subscription to them.
RECEIVING = FORK_SCRIPT_HELPERS + textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import wyq_gateway_client as wyq

    lock = threading.Lock()
    received = [0]

    class Counter(wyq.Notify):
        def OnMarketData(self, data, length):
            json.loads(wyq.cdata(data, length))
            with lock:
                received[0] += 1

        def OnLoginSuccess(self):
            pass  # the default one prints to standard output

    def count():
        with lock:
            return received[0]

    SUBSCRIBE = json.dumps({"DataType": 2, "TAZQSecurityIDs": [
        {"TAZQSecurityID": "600000.SH", "EMarketDataType": 1}]})
""")

FORKING = RECEIVING + textwrap.dedent("""
    text, case = sys.argv[1], sys.argv[2]

    def in_child():
        # Only the forking thread exists here; the inherited client is the parent's.
        wyq.python_open_cout_log()
        if case == "request":
            print("child subscribe %d" % wyq.python_subscribe(SUBSCRIBE, 0), flush=True)
            print("child mdquery %d" % wyq.python_request_mdquery("{}", 0), flush=True)
        elif case == "logout":
            wyq.python_logout()
            print("child logged out", flush=True)
        elif case == "fini":
            wyq.python_fini_env()
            print("child torn down", flush=True)
        elif case == "login":
            # The inherited client, then a client of the child's own: neither logs in here.
            print("child login %d" % wyq.python_login(text, 0), flush=True)
            print("child login %d" % wyq.python_login(text, 0), flush=True)
        print("child leaving", flush=True)
        sys.exit(0)  # the interpreter's exit, with the module's exit logout

    wyq.python_init_env()
    # The log lines on standard output are the child's only: a line that a thread of this
    # process was writing at the fork would reach the pipe in pieces around other lines.
    wyq.python_close_cout_log()
    notify = Counter()
    wyq.Notify_Regist(notify)
    assert wyq.python_login(text, 0) == 0
    print("logged in", flush=True)
    assert wait_for(lambda: count() > 0, 30), "no records before the fork"

    pid = os.fork()
    if pid == 0:
        in_child()

    if not wait_child(pid, 60):
        sys.exit(3)

    before = count()
    assert wait_for(lambda: count() > before, 30), "the parent stopped receiving"
    print("parent still receiving", flush=True)
    wyq.python_logout()
    wyq.python_fini_env()
    print("parent done", flush=True)
""")

# What the child does, and the lines it prints besides "child leaving".
CASES = {
    "exit": [],
    "logout": ["child logged out"],
    "request": ["child subscribe %d" % INVALID_CLIENT, "child mdquery %d" % INVALID_CLIENT],
    "fini": ["child torn down"],
    "login": ["child login %d" % INVALID_CLIENT] * 2,
}


@FORK_WITH_RUNNING_THREADS_UNSAFE
@pytest.mark.parametrize("case", sorted(CASES))
def test_forked_child_leaves_the_inherited_client_to_its_parent(make_sim, config_folder, case):
    sim = make_sim()
    parent = subprocess.Popen([sys.executable, "-c", FORKING, login_text(sim), case],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ))
    try:
        assert sim.wait_logged_in(timeout=30)
        reply = sim.command({"cmd": "blast", "records_per_frame": 1, "rate": 200,
                             "seconds": 100, "wait": False})
        assert reply.get("ok"), reply
        out, err = parent.communicate(timeout=180)
        # One session from login to logout: nothing the child did cut the parent's connection
        # (which would have made it log in again).
        logins = len(sim.events.select(event="logged_in"))
    finally:
        if parent.poll() is None:
            parent.kill()
            parent.communicate()
    lines = out.splitlines()
    # What the processes printed themselves (not the library's log lines), and the error output.
    told = "\n".join(line for line in lines if "pid[" not in line) + "\n" + err[-3000:]
    assert "child status 0" in lines, told
    for expected in CASES[case]:
        assert expected in lines, told
    assert "child leaving" in lines
    if case in ("request", "login"):
        # Each refusal says why, on the library's log (standard output).
        assert "refused: the client was made before this process was forked" in out
    if case == "login":
        assert "refused: this process was forked from one with a live client" in out
    assert parent.returncode == 0, told
    assert "parent still receiving" in lines and "parent done" in lines
    assert logins == 1, told
    assert "Fatal Python error" not in err and "Traceback" not in err


# -- a fork after the logout -------------------------------------------------------------------

AFTER_LOGOUT = RECEIVING + textwrap.dedent("""
    text = sys.argv[1]

    def session(who):
        # Log-in, subscription, records, logout.
        before = count()
        print("%s login %d" % (who, wyq.python_login(text, 0)), flush=True)
        print("%s subscribe %d" % (who, wyq.python_subscribe(SUBSCRIBE, 0)), flush=True)
        if wait_for(lambda: count() > before, 30):
            print("%s received" % who, flush=True)
        wyq.python_logout()

    wyq.python_init_env()
    wyq.python_close_cout_log()  # standard output carries this script's lines only
    notify = Counter()
    wyq.Notify_Regist(notify)
    session("parent")
    pid = os.fork()
    if pid == 0:
        session("child")
        wyq.python_fini_env()
        sys.exit(0)  # the interpreter's exit, with the module's exit logout

    if not wait_child(pid, 120):
        sys.exit(3)
    session("parent again")
    wyq.python_fini_env()
""")


def test_child_forked_after_the_logout_logs_in_and_receives(make_sim, config_folder):
    """No client lived at the fork, so the child holds no copy of a client's threads: a client
    of its own logs in, receives records and the child ends with status 0."""
    push = {"cmd": "push", "repeat": 5, "records": [
        {"marketDataType": "MD_TICK", "mdStock": {"TAZQSecurityID": "600000.SH"}}]}
    sim = make_sim(scenario={"subscribe": {"after_subscribe": [push]}})
    parent = subprocess.run([sys.executable, "-c", AFTER_LOGOUT, login_text(sim)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            errors="replace", timeout=300)
    lines = parent.stdout.splitlines()
    told = "\n".join(line for line in lines if "pid[" not in line) + "\n" + parent.stderr[-3000:]
    assert parent.returncode == 0, told
    for who in ("parent", "child", "parent again"):
        for step in ("login 0", "subscribe 0", "received"):
            assert "%s %s" % (who, step) in lines, told
    assert "child status 0" in lines, told
    assert len(sim.events.select(event="logged_in")) == 3, told
    assert "Fatal Python error" not in parent.stderr and "Traceback" not in parent.stderr


# -- forks while threads log ------------------------------------------------------------------

LOGGING_FORKS = textwrap.dedent("""
    import os, signal, sys, threading, time
    import wyq_gateway_client as wyq

    forks, bound = int(sys.argv[1]), float(sys.argv[2])
    # Two processors (or the one there is) for the forking process: its four threads take turns
    # on them, as on a loaded machine, so a writer is often paused half-way through its line
    # while the main thread forks. The children run anywhere.
    processors = os.sched_getaffinity(0)
    os.sched_setaffinity(0, set(sorted(processors)[:2]))
    wyq.python_init_env()
    wyq.python_close_cout_log()  # the writers' lines go nowhere; their time stamps are made
    stop = threading.Event()

    def write(n):
        while not stop.is_set():
            wyq.python_debug_print("writer %d" % n)

    writers = [threading.Thread(target=write, args=(n,)) for n in range(3)]
    for writer in writers:
        writer.start()
    tally = {"ended": 0, "failed": 0, "hung": 0}
    running = {}  # pid: deadline

    def reap(most):
        # Waits until at most `most` children run. A child still running `bound` seconds after
        # its fork is killed and counted as hung.
        while len(running) > most:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid:
                del running[pid]
                ended = os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
                tally["ended" if ended else "failed"] += 1
                continue
            now = time.monotonic()
            for pid in [p for p, deadline in running.items() if now >= deadline]:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                del running[pid]
                tally["hung"] += 1
            time.sleep(0.001)

    sys.stdout.flush()
    for i in range(forks):
        time.sleep(0)  # lets a writer take the interpreter lock and enter the library
        pid = os.fork()
        if pid == 0:
            os.sched_setaffinity(0, processors)
            wyq.python_open_cout_log()
            wyq.python_debug_print("first line of child %d" % i)
            os._exit(0)
        running[pid] = time.monotonic() + bound
        reap(31)
    reap(0)
    stop.set()
    for writer in writers:
        writer.join()
    wyq.python_fini_env()
    print("TALLY %(ended)d ended, %(failed)d failed, %(hung)d hung" % tally, flush=True)
""")

STAMP = (r"(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat) (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
         r"[ 123]\d \d{4} \d{2}:\d{2}:\d{2}\.\d{6}")


@FORK_WITH_RUNNING_THREADS_UNSAFE
def test_children_forked_while_threads_log_write_their_first_line():
    """Bug: a child could hang in its first line, in the C library's time-zone lock, which one of
    the parent's logging threads held in its time stamp at the fork."""
    forks = 1000
    parent = subprocess.run([sys.executable, "-c", LOGGING_FORKS, str(forks), "30"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            errors="replace", timeout=840)
    lines = parent.stdout.splitlines()
    tally = next((l for l in lines if l.startswith("TALLY ")), "no tally")
    told = tally + "\n" + parent.stderr[-3000:]
    assert parent.returncode == 0, told
    assert tally == "TALLY %d ended, 0 failed, 0 hung" % forks, told
    # Each child's line, once and whole.
    line = re.compile(r"^%s pid\[\d+\] DEBUG: first line of child (\d+)$" % STAMP)
    children = [int(m.group(1)) for m in map(line.match, lines) if m]
    assert sorted(children) == list(range(forks)), told
