"""Financial-information queries through the module against the simulated query service (TLS
with its run-time CA, in this process): the keys a query text gives and what the service
receives, every form of the synchronous result buffer read with cdata, the asynchronous
callbacks, refused clients, the size limit (in child processes, which start from the
load-time limit), concurrent synchronous queries and the queries of a process made by fork()."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import wyq_gateway_client as wyq
from conftest import FORK_SCRIPT_HELPERS, FORK_WITH_RUNNING_THREADS_UNSAFE, Recorder, login_text
from remote_sim import RemoteQueryService

INVALID_CLIENT = -1023
DEFAULT_MAX_QUERY_SIZE = 104857600
TOO_LARGE = "9999999999"
FAILED = "9999999998"

OK_RESPONSE = {"isSuccess": True, "resultData": {"TAZQSecurityID": "600000.SH",
                                                 "stringContent": "a\"b/\u00e9"}}
FAILED_RESPONSE = {"isSuccess": False, "errorContext": {"errorCode": 5, "message": "bad"}}


@pytest.fixture
def service(tmp_path, cert_dir):
    """The query service, accepting user alice with password s3cret; it records every login
    and query into query.jsonl."""
    svc = RemoteQueryService(scenario={"users": {"alice": "s3cret"}}, tls=True, cert_dir=cert_dir,
                             record_path=tmp_path / "query.jsonl").start()
    yield svc
    svc.stop()


def query_settings(svc, **overrides):
    """The login text's keys that point the query client at `svc`."""
    text = {"UserName": "alice", "Password": "s3cret", "QueryAddress": "127.0.0.1:%d" % svc.port,
            "QueryCert": os.path.join(svc.cert_dir, "cacert.pem"), "QuerySSL": True}
    text.update(overrides)
    return text


@pytest.fixture
def query_module(module, service):
    """The module with its query settings taken from a login text that has no data-server keys
    (the login itself fails: no client, or 1); afterwards the settings name a certificate file that does
    not exist, so that no later query reaches a service of this test."""
    assert module.python_login(json.dumps(query_settings(service)), 0) in (1, INVALID_CLIENT)
    yield module
    module.python_login(json.dumps({"QueryCert": "/nonexistent/query-ca.pem"}), 0)


def answer(svc, responses=(), success=True, data_type="default", **extra):
    """Scripts the service's answer to one query type."""
    entry = {"responses": list(responses), "success": success}
    entry.update(extra)
    svc.command({"cmd": "set", "scenario": {"answers": {str(data_type): entry}}})


def recorded(svc, kind):
    """The service's JSON-lines record entries of one kind."""
    with open(svc.record_path, encoding="utf-8") as f:
        return [e for e in map(json.loads, f) if e["kind"] == kind]


def raw(pointer, size):
    """The first `size` bytes of a result buffer (cdata gives them as text)."""
    return wyq.cdata(pointer, size).encode("utf-8", "surrogateescape")


def read_buffer(pointer):
    """(form, payload) of a result buffer: ("success", (text, whether a zero byte follows)),
    ("too large", None) or ("failed", None)."""
    head = raw(pointer, 10).decode("ascii")
    if head in (TOO_LARGE, FAILED):
        return ("too large" if head == TOO_LARGE else "failed"), None
    total = int(head)
    data = raw(pointer, total + 1)
    return "success", (data[10:total].decode("utf-8"), data[total:] == b"\0")


def success_elements(pointer):
    """The parsed responses of a buffer in the success form (which this asserts)."""
    form, payload = read_buffer(pointer)
    assert form == "success" and payload[1]
    return [json.loads(element) for element in json.loads(payload[0])]


class FinInfoRecorder(Recorder):
    def OnFinInfoQueryResponse(self, data, length):
        self._add("OnFinInfoQueryResponse", data, length)


# -- keys of the query text ----------------------------------------------------------------

NO_LISTS = {"queryType": -999, "params": {}, "sourceTypes": None, "securityIds": None}
KEY_CASES = [
    # name, query text, what the service receives
    ("no keys", "{}", NO_LISTS),
    ("not json", "{not json", NO_LISTS),
    ("top level not an object", "[1, 2]", NO_LISTS),
    ("data type", {"DataType": 7}, dict(NO_LISTS, queryType=7)),
    ("data type: low 32 bits", {"DataType": 2 ** 32 + 5}, dict(NO_LISTS, queryType=5)),
    ("data type as a real", {"DataType": 7.0}, NO_LISTS),
    ("string params only", {"Params": {"a": "1", "n": 5, "b": "", "o": {"x": "y"}}},
     dict(NO_LISTS, params={"a": "1", "b": ""})),
    ("params not an object", {"Params": ["a", "1"]}, NO_LISTS),
    ("only the empty id: an empty list", {"TAZQSecurityIDs": [""]},
     dict(NO_LISTS, securityIds=[])),
    ("non-empty string ids in order", {"TAZQSecurityIDs": ["600000.SH", 5, "", "000001.SZ"]},
     dict(NO_LISTS, securityIds=["600000.SH", "000001.SZ"])),
    ("ids not an array", {"TAZQSecurityIDs": "600000.SH"}, NO_LISTS),
    ("empty source types: an empty list", {"MarketdataTypes": []},
     dict(NO_LISTS, sourceTypes=[])),
    ("complete source types only",
     {"MarketdataTypes": [{"ESecurityIDSource": 101, "ESecurityType": 2, "EMarketDataType": 9},
                          {"ESecurityIDSource": 102}, "x",
                          {"ESecurityIDSource": -999, "ESecurityType": 1},
                          {"ESecurityIDSource": 102, "ESecurityType": 1}]},
     dict(NO_LISTS, sourceTypes=[{"securityIDSource": 101, "securityType": 2},
                                 {"securityIDSource": 102, "securityType": 1}])),
]


@pytest.mark.parametrize("form", ["sync", "async"])
@pytest.mark.parametrize("name,text,expected", KEY_CASES, ids=[c[0] for c in KEY_CASES])
def test_query_text_reaches_the_service_as_read(query_module, service, form, name, text,
                                                expected):
    text = text if isinstance(text, str) else json.dumps(text)
    if form == "sync":
        assert query_module.python_request_fin_info_query_sync(text, 0) is not None
    else:
        assert query_module.python_request_fin_info_query_async(text, 0) == 1
    login, = recorded(service, "login")
    assert (login["user"], login["password_ok"], login["accepted"]) == ("alice", True, True)
    query, = recorded(service, "query")
    assert {k: query[k] for k in expected} == expected
    assert query["application"] == "101"


def test_async_writes_each_string_id_to_standard_output(query_module, capfd):
    text = {"TAZQSecurityIDs": ["600000.SH", 7, ""]}
    assert query_module.python_request_fin_info_query_async(json.dumps(text), 0) == 1
    out = capfd.readouterr().out
    assert "TAZQSecurityID: 600000.SH \r\n" in out
    assert "TAZQSecurityID:  \r\n" in out


# -- the synchronous result buffer ---------------------------------------------------------

def test_sync_success_holds_each_response_text_in_order(query_module, service):
    answer(service, [OK_RESPONSE, {"isSuccess": True}, FAILED_RESPONSE])
    pointer = query_module.python_request_fin_info_query_sync("{}", 0)
    assert success_elements(pointer) == [OK_RESPONSE, {"isSuccess": True},
                                         {"errorContext": FAILED_RESPONSE["errorContext"]}]


def test_sync_success_text_escapes_every_character_that_needs_it(query_module, service):
    content = "".join(map(chr, range(0x20))) + "\"\\/\u00e9\u20ac\U0001f600 \x7f"
    responses = [{"isSuccess": True, "resultData": {"stringContent": content}},
                 {"isSuccess": True, "resultData": {"TAZQSecurityID": "\\\""}}]
    answer(service, responses)
    pointer = query_module.python_request_fin_info_query_sync("{}", 0)
    assert success_elements(pointer) == responses


def test_sync_success_without_responses_is_the_empty_array(query_module, service):
    answer(service, [])
    pointer = query_module.python_request_fin_info_query_sync("{}", 0)
    assert wyq.cdata(pointer, 13) == "        12[]\0"


FAILURE_CASES = [
    # name, answer, the bytes from 10 on (code, length, message, zero byte)
    ("second response failed", dict(responses=[OK_RESPONSE, FAILED_RESPONSE], success=False),
     "       5       3bad\0"),
    ("first failed response counts",
     dict(responses=[{"isSuccess": False, "errorContext": {"errorCode": -42, "message": "\u00e9"}},
                     FAILED_RESPONSE], success=False),
     "     -42       2\u00e9\0"),
    ("code wider than its field", dict(responses=[
        {"isSuccess": False, "errorContext": {"errorCode": -123456789, "message": "x"}}],
        success=False), "-9999999       1x\0"),
    ("answer cut after a failed response",
     dict(responses=[FAILED_RESPONSE], fault="cut"), "       5       3bad\0"),
    ("no failed response", dict(responses=[OK_RESPONSE], success=False), "\0" * 54),
    ("no response at all", dict(responses=[], success=False), "\0" * 54),
]


@pytest.mark.parametrize("name,scripted,tail", FAILURE_CASES, ids=[c[0] for c in FAILURE_CASES])
def test_sync_failure_form(query_module, service, name, scripted, tail):
    answer(service, **scripted)
    pointer = query_module.python_request_fin_info_query_sync("{}", 0)
    tail = tail.encode("utf-8")
    assert raw(pointer, 10 + len(tail)) == FAILED.encode() + tail


# -- the asynchronous form -----------------------------------------------------------------

@pytest.mark.parametrize("success,result", [(True, 1), (False, 0)])
def test_async_delivers_every_response_on_the_callers_thread(query_module, service, success,
                                                             result):
    notify = FinInfoRecorder()
    query_module.Notify_Regist(notify)
    answer(service, [OK_RESPONSE, {}, FAILED_RESPONSE], success=success)
    assert query_module.python_request_fin_info_query_async("{}", 0) == result
    # Delivered in order before the function returned, on this thread.
    me = threading.get_ident()
    assert notify.calls == [("OnFinInfoQueryResponse", OK_RESPONSE, me),
                            ("OnFinInfoQueryResponse", {}, me),
                            ("OnFinInfoQueryResponse",
                             {"errorContext": FAILED_RESPONSE["errorContext"]}, me)]


def test_notify_replaced_by_its_own_callback_gets_the_rest_of_its_answer(query_module, service):
    """The Notify registered when the answer's delivery began receives every response of it, even
    when its first callback registers another one and nothing else keeps it alive."""
    import gc
    import weakref
    calls = []
    second = FinInfoRecorder()

    class Replacing(wyq.Notify):
        def OnFinInfoQueryResponse(self, data, length):
            calls.append(json.loads(wyq.cdata(data, length)))
            if len(calls) == 1:
                query_module.Notify_Regist(second)
                gc.collect()

    first = Replacing()
    first_ref = weakref.ref(first)
    query_module.Notify_Regist(first)
    del first
    answer(service, [OK_RESPONSE, {}, FAILED_RESPONSE])
    assert query_module.python_request_fin_info_query_async("{}", 0) == 1
    assert calls == [OK_RESPONSE, {}, {"errorContext": FAILED_RESPONSE["errorContext"]}]
    assert second.calls == []
    gc.collect()
    assert first_ref() is None  # released once its answer was delivered


def test_async_without_notify_delivers_nothing(query_module, service):
    notify = FinInfoRecorder()
    query_module.Notify_Regist(notify)
    query_module.Notify_Regist(None)
    answer(service, [OK_RESPONSE])
    assert query_module.python_request_fin_info_query_async("{}", 0) == 1
    assert notify.calls == [] and len(recorded(service, "query")) == 1


# -- no query client -------------------------------------------------------------------------

REFUSALS = [
    # name, login-text overrides, service scenario
    ("certificate file missing", {"QueryCert": "/nonexistent/query-ca.pem"}, None),
    ("wrong password", {"Password": "wrong"}, None),
    ("login refused", {}, {"login": {"mode": "refuse"}}),
    ("service gone", {"QueryAddress": "127.0.0.1:1"}, None),
]


@pytest.mark.parametrize("name,overrides,scenario", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_no_query_client(query_module, service, name, overrides, scenario):
    answer(service, [OK_RESPONSE])
    before = query_module.python_request_fin_info_query_sync("{}", 0)
    notify = FinInfoRecorder()
    query_module.Notify_Regist(notify)
    query_module.python_login(json.dumps(query_settings(service, **overrides)), 0)
    if scenario:
        service.command({"cmd": "set", "scenario": scenario})
    assert query_module.python_request_fin_info_query_sync("{}", 0) is None
    assert query_module.python_request_fin_info_query_async("{}", 0) == INVALID_CLIENT
    assert notify.calls == [] and len(recorded(service, "query")) == 1
    assert success_elements(before) == [OK_RESPONSE]  # the buffer is left as it was


# -- independence from the data-server login -------------------------------------------------

@pytest.mark.parametrize("data_login", ["logged in", "data server closed"])
def test_query_works_whatever_the_data_server_login(module, service, make_sim, data_login):
    sim = make_sim(scenario={"users": {"alice": "s3cret"}})
    if data_login == "data server closed":
        sim.stop()
    result = module.python_login(login_text(sim, **query_settings(service)), 0)
    assert (result == 0) == (data_login == "logged in")
    answer(service, [OK_RESPONSE])
    try:
        assert success_elements(module.python_request_fin_info_query_sync("{}", 0)) == \
            [OK_RESPONSE]
    finally:
        module.python_login(json.dumps({"QueryCert": "/nonexistent/query-ca.pem"}), 0)


# -- concurrent synchronous queries -----------------------------------------------------------

def test_concurrent_sync_queries_run_one_at_a_time(query_module, service, cert_dir):
    """The two queries go to two services through two query clients (plain TCP, then TLS), so
    that nothing but the result buffer's lock keeps the second from running meanwhile."""
    delay = 0.5
    plain = RemoteQueryService(tls=False, cert_dir=cert_dir).start()
    try:
        answer(plain, [{"isSuccess": True, "resultData": {"stringContent": "first"}}],
               delay=delay)
        answer(service, [{"isSuccess": True, "resultData": {"stringContent": "second"}}])
        results = {}

        def run(name):
            results[name] = query_module.python_request_fin_info_query_sync("{}", 0)

        query_module.python_login(json.dumps(query_settings(plain, QuerySSL=False)), 0)
        first = threading.Thread(target=run, args=("first",))
        first.start()
        # Generous: a sync query sets up its result buffer (100 MB) before it sends, which a
        # sanitizer build on busy cores takes seconds to do. The wait ends once the query is in.
        first_query, = plain.received.wait(kind="query", timeout=120)
        query_module.python_login(json.dumps(query_settings(service)), 0)
        second = threading.Thread(target=run, args=("second",))
        second.start()
        first.join(120)
        second.join(120)
        assert not first.is_alive() and not second.is_alive()
    finally:
        plain.stop()
    # The second query began only once the first one's answer had been written.
    second_login, = recorded(service, "login")
    assert second_login["time"] - first_query["time"] >= delay - 0.01
    assert results["first"] is not None
    assert success_elements(results["second"]) == [
        {"isSuccess": True, "resultData": {"stringContent": "second"}}]


# -- the size limit: child processes starting from the load-time limit ----------------------

CHILD = textwrap.dedent("""
    import json, os, resource, sys
    import wyq_gateway_client as wyq

    def limit_address_space():
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        extra = 1 << 30
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, size + extra))

    wyq.python_init_env()
    wyq.python_close_trace()  # no debug text of the large answers on standard output
    results = []
    for step in json.loads(sys.argv[1]):
        if "login" in step:
            wyq.python_login(json.dumps(step["login"]), 0)
            continue
        if step.get("limit_memory") and not os.environ.get("LD_PRELOAD"):
            limit_address_space()  # sanitizers refuse big allocations by their own options
        pointer = wyq.python_request_fin_info_query_sync(json.dumps(step["query"]), 0)
        if pointer is None:
            results.append(None)
            continue
        head = wyq.cdata(pointer, 10)
        if head == "9999999999":
            results.append({"head": head, "rest_zero":
                            wyq.cdata(pointer, step["size"]).strip("\\0") == head})
        elif head == "9999999998":  # failed: the code and message length, when a response gave them
            results.append({"head": head, "failure": wyq.cdata(pointer, 26)[10:].strip("\\0")})
        else:
            data = wyq.cdata(pointer, int(head) + 1)
            results.append({"head": head, "zero": data[-1] == "\\0",
                            "elements": len(json.loads(data[10:-1]))})
    wyq.python_fini_env()
    print("RESULTS " + json.dumps(results), flush=True)
""")


def run_child(steps, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(steps)], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           errors="replace", timeout=600)
    assert child.returncode == 0, child.stderr[-3000:] + child.stdout[-3000:]
    line = next(l for l in child.stdout.splitlines() if l.startswith("RESULTS "))
    return json.loads(line[len("RESULTS "):]), child.stdout


def sized_answer(svc, data_type, total):
    """Scripts an answer of three responses whose buffer total (array text plus 10) is `total`:
    two generated halves and one response carrying the remainder. A small calibration query
    measures the fixed part; each content byte then adds one byte to the text."""
    def script(half, rest):
        answer(svc, [{"isSuccess": True, "resultData": {"stringContent": "y" * rest}}],
               data_type=data_type, generate={"count": 2, "bytes": half})

    script(1, 1)
    form, (text, _) = read_buffer(wyq.python_request_fin_info_query_sync(
        json.dumps({"DataType": data_type}), 0))
    assert form == "success"
    fixed = len(text.encode("utf-8")) + 10 - 3
    half = (total - fixed) // 3
    script(half, total - fixed - 2 * half)


@pytest.fixture
def child_service(query_module, cert_dir):
    """A second query service (plain TCP, for speed with large answers), which this process's
    settings name, and the login text that points a child process at it."""
    svc = RemoteQueryService(tls=False, cert_dir=cert_dir).start()
    query_module.python_login(json.dumps(query_settings(svc, QuerySSL=False)), 0)
    yield svc, {"login": query_settings(svc, QuerySSL=False)}
    svc.stop()


def test_text_exactly_at_the_size_limit_and_one_byte_over(child_service):
    svc, settings = child_service
    sized_answer(svc, 1, DEFAULT_MAX_QUERY_SIZE - 1)  # the zero byte in the buffer's last byte
    sized_answer(svc, 2, DEFAULT_MAX_QUERY_SIZE)
    results, out = run_child([settings, {"query": {"DataType": 1}},
                              {"query": {"DataType": 2}, "size": DEFAULT_MAX_QUERY_SIZE}])
    assert results == [
        {"head": "%10d" % (DEFAULT_MAX_QUERY_SIZE - 1), "zero": True, "elements": 3},
        {"head": TOO_LARGE, "rest_zero": True}], out[-3000:]


def test_raised_size_limit_gives_the_next_query_a_bigger_buffer(child_service):
    svc, settings = child_service
    raised = DEFAULT_MAX_QUERY_SIZE + (1 << 20)
    sized_answer(svc, 1, DEFAULT_MAX_QUERY_SIZE + 1000)
    raise_text = {"login": dict(settings["login"], QueryMaxQuerySize=raised)}
    results, out = run_child([settings, {"query": {"DataType": 1}, "size": DEFAULT_MAX_QUERY_SIZE},
                              raise_text, {"query": {"DataType": 1}}])
    assert results == [{"head": TOO_LARGE, "rest_zero": True},
                       {"head": "%10d" % (DEFAULT_MAX_QUERY_SIZE + 1000), "zero": True,
                        "elements": 3}], out[-3000:]


def test_result_buffer_that_cannot_be_had_gives_none_and_a_log_line(child_service):
    svc, settings = child_service
    answer(svc, [OK_RESPONSE])
    biggest = 2 ** 31 - 1
    # Under a sanitizer the child refuses the allocation by option; otherwise by address space.
    sanitizer = {"ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1:"
                                 "max_allocation_size_mb=1024",
                 "TSAN_OPTIONS": "allocator_may_return_null=1:max_allocation_size_mb=1024"}
    raise_text = {"login": dict(settings["login"], QueryMaxQuerySize=biggest)}
    results, out = run_child([settings, {"query": {}}, raise_text,
                              {"query": {}, "limit_memory": True}],
                             sanitizer if os.environ.get("LD_PRELOAD") else None)
    assert results[0]["zero"] and results[0]["elements"] == 1
    assert results[1] is None
    assert "cannot make a result buffer of %d bytes" % biggest in out


# -- log switches and trace lines ---------------------------------------------------------------

def test_console_log_switches_reach_the_query_library(query_module, capfd):
    query_module.python_close_cout_log()
    try:
        assert query_module.python_request_fin_info_query_async("{}", 0) == 1
        assert ": query " not in capfd.readouterr().out
    finally:
        query_module.python_open_cout_log()
    assert query_module.python_request_fin_info_query_async("{}", 0) == 1
    assert ": query " in capfd.readouterr().out


def test_file_log_switches_reach_the_query_library(query_module, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    query_module.python_open_file_log()
    try:
        assert query_module.python_request_fin_info_query_sync('{"DataType": 41}', 0)
    finally:
        query_module.python_close_file_log()
    log = tmp_path / ("query_pid_%d.log" % os.getpid())
    assert "query type 41" in log.read_text()
    query_module.python_request_fin_info_query_sync('{"DataType": 42}', 0)
    assert "query type 42" not in log.read_text()


def test_sync_trace_lines_of_the_params(query_module, capfd):
    was_on = query_module.python_is_trace()
    query_module.python_open_trace()
    try:
        text = {"Params": {"a": "1", "n": 5}, "TAZQSecurityIDs": ["X", 3]}
        assert query_module.python_request_fin_info_query_sync(json.dumps(text), 0)
    finally:
        if not was_on:
            query_module.python_close_trace()
    out = capfd.readouterr().out
    for line in ["params: size 2", "params: key=a \r\n", "params: key=n \r\n",
                 "params: key=a value=1 \r\n", "TAZQSecurityID: X \r\n",
                 " request sync query parameter TAZQSecurityIDs  non conformance"]:
        assert line in out
    assert "key=n value" not in out


# -- hostile services: an answer without end, a text past the buffer, Ctrl-C during a wait ----

BOUND_CHILD = textwrap.dedent("""
    import json, os, resource, sys
    import wyq_gateway_client as wyq

    if not os.environ.get("LD_PRELOAD"):  # sanitizers keep their own address space
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (3 << 30), size + (3 << 30)))
    wyq.python_init_env()
    wyq.python_close_trace()
    wyq.python_login(sys.argv[1], 0)
    pointer = wyq.python_request_fin_info_query_sync(json.dumps({"DataType": 50}), 0)
    head = None if pointer is None else wyq.cdata(pointer, 10)
    result = wyq.python_request_fin_info_query_async(json.dumps({"DataType": 50}), 0)
    wyq.python_fini_env()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("RESULTS " + json.dumps([head, result, peak]), flush=True)
""")


def test_answer_without_end_fails_within_the_default_bound(child_service):
    svc, settings = child_service
    # Frames of 48 MiB, one after another, never an end.
    answer(svc, data_type=50, fault="flood", generate={"count": 1, "bytes": 48 << 20})
    env = dict(os.environ)
    child = subprocess.run([sys.executable, "-c", BOUND_CHILD, json.dumps(settings["login"])],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           errors="replace", timeout=600)
    assert child.returncode == 0, child.stderr[-3000:] + child.stdout[-3000:]
    line = next(l for l in child.stdout.splitlines() if l.startswith("RESULTS "))
    head, result, peak_kb = json.loads(line[len("RESULTS "):])
    assert head == FAILED and result == 0
    failures = [l for l in child.stdout.splitlines()
                if "passed its bound of 268435456 bytes (max_answer_bytes)" in l]
    assert len(failures) == 2 and all("connection closed" in l for l in failures), \
        child.stdout[-3000:]
    if not os.environ.get("LD_PRELOAD"):
        assert peak_kb < (1 << 20), peak_kb  # kB: the answer's 256 MiB and little more


ESCAPED_CHILD = textwrap.dedent("""
    import json, os, resource, sys
    import wyq_gateway_client as wyq

    if not os.environ.get("LD_PRELOAD"):  # sanitizers keep their own address space
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), size + (2 << 30)))
    wyq.python_init_env()
    wyq.python_close_trace()
    wyq.python_login(sys.argv[1], 0)
    pointer = wyq.python_request_fin_info_query_sync(json.dumps({"DataType": 51}), 0)
    head = None if pointer is None else wyq.cdata(pointer, 10)
    wyq.python_fini_env()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("RESULTS " + json.dumps([head, peak]), flush=True)
""")


def test_escaped_answer_within_the_default_bound_stops_at_the_buffer_size(child_service):
    """60 responses of 4 MiB control characters (240 MiB, within the answer's bound of 256 MiB):
    each byte takes seven in the text, far past the result buffer. Writing stops once the text
    passes the buffer, so memory stays near the answer's own size."""
    svc, settings = child_service
    answer(svc, data_type=51, generate={"count": 60, "bytes": 4 << 20, "char": "\x01"})
    env = dict(os.environ)
    for name, base in (("ASAN_OPTIONS", "detect_leaks=0"), ("TSAN_OPTIONS", "")):
        # Under a sanitizer an allocation of more than 1 GiB fails instead.
        options = [o for o in (env.get(name, base), "allocator_may_return_null=1",
                               "max_allocation_size_mb=1024") if o]
        env[name] = ":".join(options)
    child = subprocess.run([sys.executable, "-c", ESCAPED_CHILD, json.dumps(settings["login"])],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           errors="replace", timeout=600)
    assert child.returncode == 0, child.stderr[-3000:] + child.stdout[-3000:]
    line = next(l for l in child.stdout.splitlines() if l.startswith("RESULTS "))
    head, peak_kb = json.loads(line[len("RESULTS "):])
    assert head == TOO_LARGE
    assert "no memory" not in child.stdout and "out of memory" not in child.stdout
    if not os.environ.get("LD_PRELOAD"):
        assert peak_kb < 1536 << 10, peak_kb  # kB: the answer's 240 MiB, the buffer and a little


INTERRUPT_CHILD = textwrap.dedent("""
    import json, sys, time
    import wyq_gateway_client as wyq

    login, entry, data_type = sys.argv[1], sys.argv[2], int(sys.argv[3])
    wyq.python_init_env()
    wyq.python_close_trace()
    wyq.python_login(login, 0)
    print("CALLING", flush=True)
    try:
        getattr(wyq, entry)(json.dumps({"DataType": data_type}), 0)
        print("RETURNED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", flush=True)
    sys.stdin.readline()  # the parent sets the service right again
    pointer = wyq.python_request_fin_info_query_sync(json.dumps({"DataType": 1}), 0)
    print("NEXT " + wyq.cdata(pointer, 10), flush=True)
    wyq.python_fini_env()
""")


@pytest.mark.parametrize("entry", ["python_request_fin_info_query_sync",
                                   "python_request_fin_info_query_async"])
@pytest.mark.parametrize("name, scenario, started", [
    ("answer never ends", {"answers": {"60": {"fault": "silent"}}}, ("query", 60)),
    ("answer drips", {"answers": {"60": {"fault": "drip", "gap": 0.05}}}, ("query", 60)),
    ("log-in never answered", {"login": {"mode": "silent"}}, ("login", None)),
])
def test_ctrl_c_ends_a_waiting_query(child_service, entry, name, scenario, started):
    import signal
    import time
    svc, settings = child_service
    answer(svc, [OK_RESPONSE], data_type=1)
    svc.command({"cmd": "set", "scenario": scenario})
    before = svc.received.next_seq
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_CHILD,
                              json.dumps(settings["login"]), entry, "60"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, errors="replace")
    try:
        kind, data_type = started
        found = svc.received.wait(1, 60.0, before, kind=kind,
                                  **({} if data_type is None else {"queryType": data_type}))
        assert found, "the call never reached the service"
        child.send_signal(signal.SIGINT)
        interrupted_at = time.monotonic()
        line = child.stdout.readline()
        while line and line.strip() not in ("INTERRUPTED", "RETURNED"):
            line = child.stdout.readline()  # log lines of the child
        assert line.strip() == "INTERRUPTED", line
        assert time.monotonic() - interrupted_at < 10.0  # liveness, not speed: was 30 s and more
        svc.command({"cmd": "set", "scenario": {"login": {"mode": "check"}}})
        out, err = child.communicate("go\n", timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err[-3000:]
    next_line = next(l for l in out.splitlines() if l.startswith("NEXT "))
    assert next_line[len("NEXT "):] not in (FAILED, TOO_LARGE)


# -- a KeyboardInterrupt raised by a callback of the asynchronous form ----------------------

CALLBACK_INTERRUPT_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import wyq_gateway_client as wyq

    login, how, where, stop_at = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    delivered, unraisable, outcomes = [], [], []
    armed = [True]
    sys.unraisablehook = lambda report: unraisable.append(report.exc_type.__name__)

    class Stopping(wyq.Notify):
        def OnFinInfoQueryResponse(self, data, length):
            delivered.append(json.loads(wyq.cdata(data, length)))
            if len(delivered) == stop_at and armed[0]:
                armed[0] = False
                if how == "raise":
                    raise KeyboardInterrupt
                if how == "other":
                    raise ValueError("not an interrupt")
                os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C
                time.sleep(60)  # ended at once by the KeyboardInterrupt of the signal

    def ask():
        for _ in range(2):  # the second query is not interrupted
            count = len(delivered)
            try:
                outcomes.append(["returned %d" % wyq.python_request_fin_info_query_async(
                    json.dumps({"DataType": 80}), 0)])
            except KeyboardInterrupt:
                outcomes.append(["KeyboardInterrupt"])
            outcomes[-1].append(len(delivered) - count)

    wyq.python_init_env()
    wyq.python_close_cout_log()
    notify = Stopping()
    wyq.Notify_Regist(notify)
    wyq.python_login(login, 0)
    if where == "main thread":
        ask()
    else:
        thread = threading.Thread(target=ask)
        thread.start()
        thread.join()
    wyq.python_fini_env()
    print("RESULTS " + json.dumps([outcomes, unraisable]), flush=True)
""")

RESPONSES = 40


@pytest.mark.parametrize("how, where, first, reported", [
    ("raise", "main thread", ["KeyboardInterrupt", 5], []),
    ("signal", "main thread", ["KeyboardInterrupt", 5], []),
    ("raise", "another thread", ["KeyboardInterrupt", 5], []),
    ("other", "main thread", ["returned 1", RESPONSES], ["ValueError"]),
])
def test_keyboard_interrupt_in_a_callback_ends_the_async_query(child_service, how, where, first,
                                                               reported):
    svc, settings = child_service
    answer(svc, [{"isSuccess": True, "resultData": {"stringContent": "r%d" % i}}
                 for i in range(RESPONSES)], data_type=80)
    child = subprocess.run([sys.executable, "-c", CALLBACK_INTERRUPT_CHILD,
                            json.dumps(settings["login"]), how, where, "5"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           errors="replace", timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    line = next(l for l in child.stdout.splitlines() if l.startswith("RESULTS "))
    outcomes, unraisable = json.loads(line[len("RESULTS "):])
    # The interrupted call delivers nothing after the callback that raised; the next one is whole.
    assert outcomes == [first, ["returned 1", RESPONSES]]
    assert unraisable == reported


# -- queries in a process made by fork() -----------------------------------------------------

FORKED_QUERIES = FORK_SCRIPT_HELPERS + textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import wyq_gateway_client as wyq

    login, case, forks = sys.argv[1], sys.argv[2], int(sys.argv[3])
    wyq.python_init_env()
    # The log lines on standard output are the children's only: a line that a thread of this
    # process was writing at a fork would reach the pipe in pieces around other lines.
    wyq.python_close_cout_log()
    print("login %d" % wyq.python_login(login, 0), flush=True)
    stop = threading.Event()
    answered = [0, 0]

    def query(form):
        while not stop.is_set():
            if form == 0:
                answered[0] += wyq.python_request_fin_info_query_sync("{}", 0) is not None
            else:
                answered[1] += wyq.python_request_fin_info_query_async("{}", 0) == 1

    def in_child():
        # Only the forking thread exists here.
        wyq.python_open_cout_log()
        print("child async %d" % wyq.python_request_fin_info_query_async("{}", 0), flush=True)
        answer = wyq.python_request_fin_info_query_sync("{}", 0)
        print("child sync %s" % ("None" if answer is None else "answer"), flush=True)
        wyq.python_fini_env()
        print("child leaving", flush=True)
        sys.exit(0)  # the interpreter's exit, with the module's exit logout

    # The parent's threads query, each answer taking its time, while the main thread forks.
    threads = [threading.Thread(target=query, args=(form,)) for form in (0, 1)]
    if case == "queries running":
        for thread in threads:
            thread.start()
        assert wait_for(lambda: min(answered) > 0, 60), "no answer before the forks"
    for _ in range(forks):
        pid = os.fork()
        if pid == 0:
            in_child()
        wait_child(pid, 60)
    if case == "queries running":
        before = list(answered)
        if wait_for(lambda: min(a - b for a, b in zip(answered, before)) > 0, 60):
            print("parent still answered", flush=True)
    stop.set()
    for thread in threads:
        if thread.is_alive():
            thread.join()
    wyq.python_logout()
    wyq.python_fini_env()
    print("parent done", flush=True)
""")

FORK_CASES = [
    # case, data server, children, what each child's entries return, its refusal line; the
    # parent's threads run at the fork in the first two
    pytest.param("queries running", False, 12,
                 ["child async %d" % INVALID_CLIENT, "child sync None"],
                 "forked from one in which financial-information queries ran",
                 id="queries running", marks=FORK_WITH_RUNNING_THREADS_UNSAFE),
    pytest.param("client alive", True, 1, ["child async %d" % INVALID_CLIENT, "child sync None"],
                 "forked from one in which a client lived",
                 id="client alive", marks=FORK_WITH_RUNNING_THREADS_UNSAFE),
    pytest.param("neither", False, 1, ["child async 1", "child sync answer"], None,
                 id="neither"),
]


@pytest.mark.parametrize("case,data_server,forks,returned,refusal", FORK_CASES)
def test_queries_in_a_forked_child(service, make_sim, config_folder, case, data_server, forks,
                                   returned, refusal):
    """Bug: a child forked while the parent's threads ran queries hung in its first query, on a
    lock of the query client that a thread of the parent held at the fork. Forked from a process
    in which queries ran or a client lived, the child's queries refuse at once; forked from one
    with neither, the child queries as any process does."""
    answer(service, [OK_RESPONSE], delay=0.3)
    if data_server:
        sim = make_sim(scenario={"users": {"alice": "s3cret"}})
        login = login_text(sim, **query_settings(service))
    else:
        login = json.dumps(query_settings(service))
    parent = subprocess.run([sys.executable, "-c", FORKED_QUERIES, login, case, str(forks)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            errors="replace", timeout=600)
    lines = parent.stdout.splitlines()
    told = "\n".join(l for l in lines if "pid[" not in l) + "\n" + parent.stderr[-3000:]
    assert parent.returncode == 0, told
    assert ("login 0" in lines) == data_server, told
    assert lines.count("child status 0") == forks and "child hung" not in lines, told
    for expected in returned + ["child leaving"]:
        assert lines.count(expected) == forks, told
    if refusal:
        for entry in ("python_request_fin_info_query_async", "python_request_fin_info_query_sync"):
            assert parent.stdout.count("%s refused: this process was %s" % (entry, refusal)) == \
                forks, told
    assert "parent done" in lines, told
    # Both forms of the parent's queries went on after the children.
    assert ("parent still answered" in lines) == (case == "queries running"), told
