"""The live-session example's command line: --help on stdout with status 0, and every bad option
refused at once, with status 2 and one line naming the option, before any connection is made.

The example's path comes from WYQ_LIVE_SESSION (set by the ctest entry)."""
import os
import subprocess

import pytest

EXAMPLE = os.environ.get("WYQ_LIVE_SESSION", "")
REQUIRED = ["--port", "1", "--user", "u", "--password", "p"]


def run(args, cwd):
    return subprocess.run([EXAMPLE, *args], capture_output=True, text=True, timeout=30, cwd=cwd)


@pytest.fixture(autouse=True)
def example_built():
    if not EXAMPLE:
        pytest.fail("WYQ_LIVE_SESSION is not set: run this through ctest")


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_goes_to_stdout_with_status_0(flag, tmp_path):
    result = run([flag], tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: ")
    assert "--seconds N" in result.stdout
    assert result.stderr == ""


@pytest.mark.parametrize("args, message", [
    (["--bogus", "1", *REQUIRED], "unknown option --bogus"),
    (["stray", *REQUIRED], "unexpected argument 'stray'"),
    ([*REQUIRED, "--port"], "--port needs a value"),
    ([*REQUIRED, "--seconds", "abc"], "--seconds 'abc': not a number of seconds"),
    ([*REQUIRED, "--seconds", "-1"], "--seconds '-1': not a number of seconds"),
    ([*REQUIRED, "--seconds", "inf"], "--seconds 'inf': not a number of seconds"),
    ([*REQUIRED, "--seconds", "5s"], "--seconds '5s': not a number of seconds"),
    (["--port", "abc", "--user", "u", "--password", "p"], "--port 'abc': not a port"),
    (["--port", "70000", "--user", "u", "--password", "p"], "--port '70000': not a port"),
    ([*REQUIRED, "--print", "x"], "--print 'x': not a whole number"),
    ([*REQUIRED, "--segment", "101"], "--segment '101': not SOURCE:TYPE"),
    ([*REQUIRED, "--segment", "a:2"], "--segment 'a:2': not SOURCE:TYPE"),
    ([*REQUIRED, "--playback", "20240102"], "--playback '20240102': not START,STOP"),
    ([*REQUIRED, "--ids", ","], "--ids ',': no security id"),
    (["--port", "1", "--user", "u"], "--port, --user and --password (or --token) are required"),
    ([], "are required"),
], ids=lambda case: case if isinstance(case, str) else None)
def test_bad_options_are_refused_with_status_2(args, message, tmp_path):
    result = run(args, tmp_path)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert "--help" in result.stderr
    assert result.stdout == ""
    assert not (tmp_path / "wyq_live_session.log").exists()  # nothing was started


def test_good_options_reach_the_client(tmp_path):
    # No certificate in the folder: the options pass, then creating the client fails.
    result = run([*REQUIRED, "--seconds", "1.5", "--segment", "102:2", "--print", "0",
                  "--certs", str(tmp_path), "--log", str(tmp_path / "session.log")], tmp_path)
    assert result.returncode == 1, result.stderr
    assert "cannot load the client certificate NembrixClientCert.pem" in result.stderr
    assert (tmp_path / "session.log").exists()
