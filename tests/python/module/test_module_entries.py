"""The module's entries seen from Python: argument checks and their exact texts, results,
set-up, switches and their defaults, the pass-through functions."""

import os
import re
import subprocess
import sys
import threading

import pytest

import wyq_gateway_client as wyq
import _wyq_gateway_client as glue
from conftest import wait_until

TEXT_ENTRIES = ["python_login", "python_subscribe", "python_request_mdquery",
                "python_request_fin_info_query_sync", "python_request_fin_info_query_async",
                "python_request_playback"]


@pytest.mark.parametrize("entry", TEXT_ENTRIES)
def test_request_entries_check_count_types_and_range(module, entry):
    function = getattr(glue, entry)
    cases = [
        ((), TypeError, "%s expected 2 arguments, got 0" % entry),
        (("{}",), TypeError, "%s expected 2 arguments, got 1" % entry),
        (("{}", 0, 0), TypeError, "%s expected 2 arguments, got 3" % entry),
        ((5, 0), TypeError, "in method '%s', argument 1 of type 'char const *'" % entry),
        ((None, 0), TypeError, "in method '%s', argument 1 of type 'char const *'" % entry),
        ((b"{}", 0), TypeError, "in method '%s', argument 1 of type 'char const *'" % entry),
        (("{}", 2 ** 31), OverflowError, "in method '%s', argument 2 of type 'int'" % entry),
        (("{}", -2 ** 31 - 1), OverflowError, "in method '%s', argument 2 of type 'int'" % entry),
        (("{}", 1.0), TypeError, "in method '%s', argument 2 of type 'int'" % entry),
        (("{}", None), TypeError, "in method '%s', argument 2 of type 'int'" % entry),
    ]
    for args, error, text in cases:
        with pytest.raises(error) as raised:
            function(*args)
        assert str(raised.value) == text, args


@pytest.mark.parametrize("entry", ["python_debug_print", "python_warning_print",
                                   "python_error_print"])
def test_print_entries_refuse_what_is_not_a_text(entry):
    for value in (None, 5, b"x"):
        with pytest.raises(TypeError) as raised:
            getattr(glue, entry)(value)
        assert str(raised.value) == "in method '%s', argument 1 of type 'char const *'" % entry


def test_print_entries_write_the_text_unchanged(module, capfd):
    wyq.python_debug_print("100% done %s %d")
    wyq.python_warning_print("警告 50%")
    wyq.python_error_print("error %n")
    out = capfd.readouterr().out
    assert re.search(r"DEBUG: 100% done %s %d\n", out)
    assert re.search(r"WARNING: 警告 50%\n", out)
    assert re.search(r"ERROR: error %n\n", out)


def test_error_code_value_entry_checks_its_int():
    with pytest.raises(OverflowError) as raised:
        glue.python_get_error_code_value(2 ** 31)
    assert str(raised.value) == "in method 'python_get_error_code_value', argument 1 of type 'int'"
    with pytest.raises(TypeError):
        glue.python_get_error_code_value("1")


def test_callback_entries_refuse_none_and_wrong_pointers(module):
    with pytest.raises(TypeError) as raised:
        glue.Notify_OnMarketData(None, None, 0)
    assert str(raised.value) == "in method 'Notify_OnMarketData', argument 1 of type 'Notify *'"
    notify = wyq.Notify()
    with pytest.raises(TypeError) as raised:
        glue.Notify_OnMarketData(notify, "text", 0)
    assert str(raised.value) == "in method 'Notify_OnMarketData', argument 2 of type 'void *'"
    with pytest.raises(TypeError) as raised:
        glue.Notify_OnLoginSuccess(None)
    assert str(raised.value) == "in method 'Notify_OnLoginSuccess', argument 1 of type 'Notify *'"
    with pytest.raises(TypeError) as raised:
        glue.Notify_Regist(5)
    assert str(raised.value) == "in method 'Notify_Regist', argument 1 of type 'Notify *'"
    with pytest.raises(TypeError) as raised:
        glue.Log_Regist(5)
    assert str(raised.value) == "in method 'Log_Regist', argument 1 of type 'PyLog *'"


def test_none_is_accepted_where_no_object_is_needed(module):
    glue.delete_Notify(None)
    glue.disown_Notify(None)
    wyq.Notify_Regist(None)
    wyq.Log_Regist(None)


def test_version_error_texts_and_task_ids(module):
    assert wyq.python_get_version() == "python_4.4.0_2023/05/31"
    known = wyq.python_get_error_code_value(-2109)
    unknown = wyq.python_get_error_code_value(-1023)
    assert isinstance(known, str) and known and known != unknown
    assert unknown == wyq.python_get_error_code_value(123456)
    first, second = wyq.python_get_task_id(), wyq.python_get_task_id()
    assert first.endswith("_") and len(first) < 1024
    assert first != second


def test_task_id_without_set_up_is_a_fresh_text():
    # No python_init_env here: the module fixtures of other tests have torn it down.
    task_id = wyq.python_get_task_id()
    assert isinstance(task_id, str) and task_id.endswith("_")


def test_switches_start_from_their_defaults_and_toggle(module):
    assert wyq.python_is_trace() is True
    assert wyq.python_is_compress() is True
    assert wyq.python_is_response_callback() is False
    for name in ("trace", "compress", "response_callback"):
        getattr(wyq, "python_close_" + name)()
        assert getattr(wyq, "python_is_" + name)() is False
        getattr(wyq, "python_open_" + name)()
        assert getattr(wyq, "python_is_" + name)() is True


def test_console_log_switch(module, capfd):
    wyq.python_close_cout_log()
    wyq.python_debug_print("hidden line")
    wyq.python_open_cout_log()
    wyq.python_debug_print("shown line")
    out = capfd.readouterr().out
    assert "hidden line" not in out and "shown line" in out


def test_file_log_switch_writes_the_process_log_file(module, tmp_path, monkeypatch):
    import os
    monkeypatch.chdir(tmp_path)
    wyq.python_open_file_log()
    wyq.python_debug_print("into the file")
    wyq.python_close_file_log()
    wyq.python_fini_env()  # closes the log file
    wyq.python_init_env()
    text = (tmp_path / ("pid_%d.log" % os.getpid())).read_text()
    assert "into the file" in text


def test_set_up_and_tear_down_write_their_lines(config_folder, capfd):
    wyq.python_init_env()
    wyq.python_fini_env()
    out = capfd.readouterr().out
    assert "init env ...\n" in out and "fini env ...\n" in out


# The library's log lines reach standard output whole as they are written, also when it is a
# pipe (where the C library would keep them in a buffer): a log collector sees them at once, and
# a process that ends abruptly loses none.
LOG_THEN_WAIT = """
import sys
import wyq_gateway_client as wyq
wyq.python_init_env()
wyq.python_login("{not json", 0)
sys.stdin.readline()
"""


def test_log_lines_reach_a_piped_standard_output_as_they_are_written():
    env = dict(os.environ)
    env.pop("PYTHONUNBUFFERED", None)  # Python would then leave the C library's output unbuffered
    child = subprocess.Popen([sys.executable, "-c", LOG_THEN_WAIT], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(iter(child.stdout.readline, "")))
    reader.start()
    try:
        assert wait_until(lambda: any("load login json failed" in line for line in seen)), seen
    finally:
        child.stdin.close()
        child.wait(timeout=30)
        reader.join(timeout=30)


def test_financial_queries_without_the_query_library(module):
    assert wyq.python_request_fin_info_query_sync("{}", 0) is None
    assert wyq.python_request_fin_info_query_async('{"DataType": 1}', 0) == -1023



# -- texts that do not parse: the log shows where and why, never the text ---------------------

MARKER = "Qx7Jv"
# The entries' trace lines that show the text they were given, by design (the login's shows
# its length only).
TEXT_ECHO = {"python_login": None, "python_subscribe": "subscribe json:",
             "python_request_mdquery": "request mdquery json:",
             "python_request_fin_info_query_sync": "request sync query json:",
             "python_request_fin_info_query_async": "request async query json:",
             "python_request_playback": "request playback json:"}
FAILURE_LINE = {"python_login": "load login json failed: ",
                "python_subscribe": "load subscribe json failed: ",
                "python_request_mdquery": "load request mdquery json failed: ",
                "python_request_fin_info_query_sync": "load request sync query json failed: ",
                "python_request_fin_info_query_async": "load request async query json failed: ",
                "python_request_playback": "load request playback json failed: "}
# Texts that stop the parser right after the marker, where its error text would quote it.
BROKEN_TEXTS = [
    ("control character", '{"UserName": "alice", "Password": "Pw-%s\x01"}' % MARKER),
    ("bad escape", '{"Password": "Pw-%s\\q"}' % MARKER),
    ("unterminated string", '{"Password": "Pw-%s' % MARKER),
    ("bare word", '{"Password": %s}' % MARKER),
    ("text after the end", '{"Password": "x"} %s' % MARKER),
    ("second line", '{"UserName": "alice",\n "Password": "Pw-%s\x02"}' % MARKER),
]


@pytest.mark.parametrize("entry", TEXT_ENTRIES)
def test_text_that_does_not_parse_reaches_no_log_line(module, entry, capfd, tmp_path,
                                                      monkeypatch):
    import os
    monkeypatch.chdir(tmp_path)
    wyq.python_open_file_log()
    for name, text in BROKEN_TEXTS:
        getattr(wyq, entry)(text, 0)
    wyq.python_close_file_log()
    logged = capfd.readouterr().out
    logged += (tmp_path / ("pid_%d.log" % os.getpid())).read_text(errors="replace")
    if TEXT_ECHO[entry] is not None:
        for name, text in BROKEN_TEXTS:
            logged = logged.replace(TEXT_ECHO[entry] + text, TEXT_ECHO[entry])
    logged = logged.splitlines()
    pieces = [MARKER[i:i + 3] for i in range(len(MARKER) - 2)] + ["\x01", "\x02"]
    for line in logged:
        assert not any(piece in line for piece in pieces), line
    failures = [line for line in logged if FAILURE_LINE[entry] in line]
    assert len(failures) == 2 * len(BROKEN_TEXTS), logged  # standard output and the file
    for line in failures:
        assert re.search(r"failed: line \d+, column \d+, offset \d+: [A-Za-z0-9 -]+$", line), line
    assert any("failed: line 2, " in line for line in failures), failures
