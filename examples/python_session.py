#!/usr/bin/env python3
"""A Python session with the wyq gateway client, to copy and adapt.

Logs in through a TLS service-discovery server (its certificate is verified against the
cacert.pem of the certificate folder), subscribes to securities by id, prints each record
as it arrives, and logs out cleanly after --seconds (or on Ctrl-C).

Callbacks run on the library's threads, several at a time: keep them short, copy the text
with cdata(data, length) before returning, and guard shared state. An exception raised in a
callback is reported through sys.unraisablehook; the records after it keep coming.

    PYTHONPATH=<build>/lib python3 examples/python_session.py \\
        --host 127.0.0.1 --port <discovery port> --cert-dir <folder> --ids 600000.SH
"""

import argparse
import json
import signal
import sys
import threading

import wyq_gateway_client as wyq

MD_TICK = 1   # EMarketDataType of stock and index snapshots
ADD = 2       # subscription "DataType": add these securities to what is subscribed


class Printer(wyq.Notify):
    """Prints records and events; counts records (from several threads at once)."""

    def __init__(self, limit):
        super().__init__()
        self.limit = limit
        self.records = 0
        self.lock = threading.Lock()

    def OnMarketData(self, data, length):
        record = json.loads(wyq.cdata(data, length))  # the text is only lent: read it now
        stock = record.get("mdStock", {})
        with self.lock:  # one line at a time from the several callback threads
            self.records += 1
            if self.records <= self.limit:
                print("record %d: %s last %s volume %s" % (
                    self.records, stock.get("TAZQSecurityID"), stock.get("LastPx"),
                    stock.get("TotalVolumeTrade")), flush=True)

    def OnSubscribeResponse(self, data, length):
        print("subscription answer:", wyq.cdata(data, length), flush=True)

    def OnGeneralError(self, data, length):
        print("server error:", wyq.cdata(data, length), flush=True)

    def OnLoginSuccess(self):
        print("logged in", flush=True)

    def OnReconnect(self):
        print("link restored", flush=True)

    def OnNoConnections(self):
        print("no server reachable; the library keeps trying", flush=True)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="service-discovery server")
    parser.add_argument("--port", type=int, required=True, help="its port")
    parser.add_argument("--backup", action="append", default=[], metavar="HOST:PORT",
                        help="backup discovery server (the primary is used when none given)")
    parser.add_argument("--cert-dir", required=True,
                        help="folder with NembrixClientCert.pem, NembrixClientKeyPkcs8.pem, "
                             "cacert.pem")
    parser.add_argument("--user", default="demo")
    parser.add_argument("--password", default="demo")
    parser.add_argument("--ids", nargs="+", default=["600000.SH", "000001.SZ"])
    parser.add_argument("--seconds", type=float, default=10.0, help="0: until Ctrl-C")
    parser.add_argument("--print", type=int, default=20, dest="limit",
                        help="records printed at most")
    return parser.parse_args()


def main():
    args = parse_args()
    backups = [b.rsplit(":", 1) for b in args.backup] or [(args.host, args.port)]
    login = {
        "UserName": args.user, "Password": args.password,
        "MainServerIP": args.host, "MainServerPort": args.port,
        "BackServer": [{"IP": host, "Port": int(port)} for host, port in backups],
        "CertPath": args.cert_dir, "Thread_Count": 4,
    }

    wyq.python_init_env()
    wyq.python_close_cout_log()      # library log lines off the console
    printer = Printer(args.limit)
    wyq.Notify_Regist(printer)       # before the login: records may come right after it
    try:
        result = wyq.python_login(json.dumps(login), 0)
        if result != 0:
            text = wyq.python_get_error_code_value(result) if result < 0 else "missing key"
            print("login failed: %d %s" % (result, text), file=sys.stderr)
            return 1
        subscription = {"DataType": ADD, "TAZQSecurityIDs": [
            {"TAZQSecurityID": sid, "EMarketDataType": MD_TICK} for sid in args.ids]}
        result = wyq.python_subscribe(json.dumps(subscription), 0)
        print("subscribed: %d %s" % (result, wyq.python_get_error_code_value(result)
                                     if result else "ok"), flush=True)

        done = threading.Event()
        signal.signal(signal.SIGINT, lambda *_: done.set())
        done.wait(args.seconds if args.seconds > 0 else None)
    finally:
        wyq.python_logout()          # stops the library's threads before Python ends
        wyq.python_fini_env()
    print("received %d records; logged out" % printer.records, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
