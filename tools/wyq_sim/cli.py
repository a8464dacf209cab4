"""Command line face: `python3 -m wyq_sim [options]`.

Starts the servers, prints ONE JSON line on stdout when ready:

    {"ready": true, "pid": .., "discovery_port": .., "data_ports": [..],
     "control_port": .., "cert_dir": "..", "key": "..", "crypto": ".."}

then serves the control channel until a "stop" command, SIGTERM/SIGINT, the end of
standard input (when it is a pipe, socket or terminal) or --max-seconds.

`python3 -m wyq_sim query [options]` runs the simulated query service instead (see
query_service.py); its ready line carries "query_port" and "control_port".
"""

import argparse
import json
import os
import select
import signal
import stat
import sys
import threading

from . import control, server


def _parser():
    p = argparse.ArgumentParser(prog="python3 -m wyq_sim", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--data-servers", type=int, default=1, help="number of data servers (default 1)")
    p.add_argument("--no-discovery", action="store_true", help="run no discovery server")
    p.add_argument("--client-cert", choices=("none", "optional", "require"), default="none",
                   help="client certificate the discovery server asks for (default none)")
    p.add_argument("--server-cert", choices=("trusted", "untrusted"), default="trusted",
                   help="discovery server certificate: signed by the test CA or another CA")
    p.add_argument("--scenario", help="scenario: a JSON file, or JSON text starting with '{'")
    p.add_argument("--key", help="password cipher key (default wembalt_4_zbnw_8)")
    p.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                   help="accepted user (repeatable); without any, any password is accepted")
    p.add_argument("--token", action="append", default=[], help="accepted token (repeatable)")
    p.add_argument("--heartbeat-interval", type=float, help="seconds between server heartbeats")
    p.add_argument("--login-mode", help="data-server login mode (check, accept, refuse, ...)")
    p.add_argument("--discovery-mode", help="discovery login mode (check, accept, sd_failure, ...)")
    p.add_argument("--subscribe-mode", help="subscription reply mode (accept, reject, silent, ...)")
    p.add_argument("--cert-dir", help="certificate folder to fill or reuse (default: temporary)")
    p.add_argument("--record", help="JSON-lines file receiving every received frame")
    p.add_argument("--max-seconds", type=float, default=300.0,
                   help="stop by itself after this many seconds (default 300)")
    p.add_argument("--stdin-watch", choices=("auto", "on", "off"), default="auto",
                   help="stop when stdin closes; auto: when stdin is a pipe, socket or terminal")
    return p


def _scenario(args):
    scenario = {}
    if args.scenario:
        text = args.scenario
        if not text.lstrip().startswith("{"):
            with open(text, encoding="utf-8") as f:
                text = f.read()
        scenario = json.loads(text)
    patch = {}
    if args.key:
        patch["key"] = args.key
    if args.user:
        patch["users"] = dict(u.split(":", 1) for u in args.user)
    if args.token:
        patch["tokens"] = list(args.token)
    if args.heartbeat_interval is not None:
        patch["heartbeat"] = {"interval": args.heartbeat_interval}
    if args.login_mode:
        patch["login"] = {"mode": args.login_mode}
    if args.discovery_mode:
        patch["discovery"] = {"mode": args.discovery_mode}
    if args.subscribe_mode:
        patch["subscribe"] = {"mode": args.subscribe_mode}
    return server.deep_merge(scenario, patch)


def _watch_stdin(mode):
    if mode == "off":
        return False
    if mode == "on":
        return True
    try:
        st = os.fstat(0)
    except OSError:
        return False
    return stat.S_ISFIFO(st.st_mode) or stat.S_ISSOCK(st.st_mode) or os.isatty(0)


def _stdin_loop(sim):
    poller = select.poll()
    poller.register(0, select.POLLIN | select.POLLHUP | select.POLLERR)
    while not sim.stopping:
        if not poller.poll(200):
            continue
        try:
            data = os.read(0, 4096)
        except OSError:
            data = b""
        if not data:
            sim.events.add({"event": "stdin_closed"})
            sim.stop()
            return


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "query":  # the simulated query service
        from . import query_service
        return query_service.main(argv[1:])
    args = _parser().parse_args(argv)
    sim = server.Simulator(data_servers=args.data_servers, discovery=not args.no_discovery,
                           client_cert=args.client_cert, server_cert=args.server_cert,
                           scenario=_scenario(args), cert_dir=args.cert_dir,
                           record_path=args.record, max_seconds=args.max_seconds)
    stop_requested = threading.Event()

    def on_signal(_signum, _frame):
        stop_requested.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    sim.start()
    ctl = control.ControlServer(sim).start()
    if _watch_stdin(args.stdin_watch):
        sim._spawn(_stdin_loop, "stdin", sim)
    info = sim.ready_info()
    info.update(pid=os.getpid(), control_port=ctl.port)
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    # Bounded by --max-seconds: the simulator's ticker stops it at its deadline.
    while not sim.stopping and not stop_requested.wait(0.2):
        pass
    sim.stop()
    ctl.close()
    return 0
