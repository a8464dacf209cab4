"""The Python example session runs briefly against the simulated servers and ends cleanly."""

import os
import subprocess
import sys

EXAMPLE = os.path.join(os.environ.get("WYQ_SOURCE_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..", "..")), "examples", "python_session.py")


def test_example_session_prints_records_and_logs_out(make_sim):
    ticks = [{"marketDataType": "MD_TICK",
              "mdStock": {"TAZQSecurityID": sid, "LastPx": 1000 + i, "TotalVolumeTrade": 100 * i}}
             for i, sid in enumerate(["600000.SH", "000001.SZ"] * 5, start=1)]
    sim = make_sim(scenario={
        "users": {"demo": "demo-pw"},
        "subscribe": {"after_subscribe": [{"cmd": "push", "records": ticks, "compressed": True}]}})
    run = subprocess.run(
        [sys.executable, EXAMPLE, "--port", str(sim.discovery_port), "--cert-dir", sim.cert_dir,
         "--password", "demo-pw", "--seconds", "3", "--print", "4"],
        capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert "logged in" in lines
    assert "subscribed: 0 ok" in lines
    records = [line for line in lines if line.startswith("record ")]
    assert [line.split(":")[0] for line in records] == ["record %d" % i for i in range(1, 5)]
    sent = {"%s last %d volume %d" % (t["mdStock"]["TAZQSecurityID"], t["mdStock"]["LastPx"],
                                      t["mdStock"]["TotalVolumeTrade"]) for t in ticks}
    assert all(line.split(": ", 1)[1] in sent for line in records)
    assert lines[-1] == "received 10 records; logged out"
    assert [e for e in sim.events.select() if e["event"] == "tls"]
