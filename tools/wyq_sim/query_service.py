"""Simulated financial-information query service: the peer of libwyq_query_client.

Test infrastructure on 127.0.0.1. The exchange (see query_client/include/wyq_query_client.h):
every frame is a 4-byte big-endian payload length and one serialized message, ClientMessage
from the client and ServiceMessage from the service (query_client/QueryWire.proto). A
connection logs in once (LoginRequest -> LoginReply), then sends queries one at a time; each
is answered with its responses (NembrixQueryResponse) and an end (QueryEnd).

The query types, their answers and what a response carries are this simulator's own: the
scenario scripts them per query type.

Scenario (deep-merged over DEFAULT_QUERY_SCENARIO, changeable with the "set" command):

    users    {"name": "password"}: accepted credentials; None accepts any.
    login    mode: "check" (users table), "accept", "refuse", "silent" (never answers),
             "close" (closes at once), "garbage" (a frame that is no ServiceMessage),
             "oversize" (announces a frame over the cap), "wrong_kind" (answers with an
             end instead of a login reply); error_code / message of a refusal.
    answers  per query type (the type as text) or "default":
             success     the QueryEnd verdict (default true)
             responses   NembrixQueryResponse dicts in protobuf's JSON form
             generate    {"count": N, "bytes": M, "char": C}: N more successful responses,
                         each with a resultData.stringContent of M characters C (default "x")
             delay       seconds before the first frame of the answer
             gap         seconds between the frames of the answer
             fault       None, or "cut" (responses then close: no end), "cut_mid_frame"
                         (half of the first response frame, then close), "oversize" (a frame
                         length of 0xFFFFFFFF), "garbage" (a frame that is no ServiceMessage),
                         "zero_length", "wrong_kind" (a login reply inside the answer),
                         "count_mismatch" (the end counts one response more), "silent"
                         (never answers), "flood" (the responses again and again, never
                         an end, until the client closes), "drip" (the frames of the
                         responses again and again, one byte each `gap` seconds, default
                         0.05, never an end)

Every message received is recorded (JSON lines with --record): "login" entries (user, whether
the password matched, accepted), "query" entries (queryType, params, sourceTypes and
securityIds as null when the client sent no list, application), "broken" and "tls_failed".
Passwords are never recorded.
"""

import atexit
import copy
import importlib
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from google.protobuf import json_format, symbol_database

from . import certs as certs_mod
from . import record
from .scenario import deep_merge

MAX_FRAME = 64 << 20        # largest payload accepted from a client
POLL = 0.2                  # reader wake-up, to notice stop requests, seconds
SEND_TIMEOUT = 60.0         # a reader that takes no bytes for this long counts as stalled
SEND_SLICE = 256 << 10      # bytes handed to one send call
HANDSHAKE_TIMEOUT = 10.0    # TLS handshake, seconds
MAX_SLEEP = 60.0            # longest scripted delay, seconds
WRONG_HOST = "wrong-host.invalid"

DEFAULT_QUERY_SCENARIO = {
    "users": None,
    "login": {"mode": "check", "error_code": 1001, "message": "login refused by the query service"},
    "answers": {"default": {"success": True, "responses": []}},
}

_FAULTS = ("cut", "cut_mid_frame", "oversize", "garbage", "zero_length", "wrong_kind",
           "count_mismatch", "silent", "flood", "drip")
FLOOD_CHUNK = 1 << 20        # bytes of frames a flood hands to one send
DRIP_GAP = 0.05              # seconds between the bytes of a drip by default


def _load_modules():
    names = ("QueryWire_pb2", "NembrixQueryResponse_pb2")
    try:
        return [importlib.import_module(n) for n in names]
    except ImportError as first_error:
        protoc = shutil.which("protoc")
        here = os.path.dirname(os.path.abspath(__file__))
        root = os.path.normpath(os.path.join(here, "..", ".."))
        if protoc is None:
            raise ImportError("wyq_sim query service needs QueryWire_pb2: put <build>/python "
                              "on PYTHONPATH") from first_error
        out = tempfile.mkdtemp(prefix="wyq_sim_query_pb_")
        atexit.register(shutil.rmtree, out, True)
        proto_dirs = [os.path.join(root, "query_client"), os.path.join(root, "protobuf")]
        files = [os.path.join(d, f) for d in proto_dirs for f in sorted(os.listdir(d))
                 if f.endswith(".proto")]
        args = [protoc, "--python_out=" + out]
        args += ["-I" + d for d in proto_dirs]
        subprocess.run(args + files, check=True, timeout=120,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        sys.path.insert(0, out)
        return [importlib.import_module(n) for n in names]


def _register_missing_classes(message_class, seen=None):
    """Gives every message type reachable from `message_class` a Python class.

    With protobuf's C++ backend in a process that has also loaded the C++ query library, the
    wire schema resolves to the library's descriptors; a type they import (such as
    SecuritySourceType) whose Python module was imported before the library was loaded then
    has no class for that descriptor, and touching such a field fails. One is made here.
    """
    seen = set() if seen is None else seen
    descriptor = message_class.DESCRIPTOR
    if descriptor.full_name in seen:
        return
    seen.add(descriptor.full_name)
    instance = message_class()
    for field in descriptor.fields:
        if field.message_type is None or field.message_type.GetOptions().map_entry:
            continue

        def child():
            value = getattr(instance, field.name)
            return value.add() if field.label == field.LABEL_REPEATED else value

        try:
            nested = child()
        except TypeError:
            symbol_database.Default().GetPrototype(field.message_type)
            nested = child()
        _register_missing_classes(type(nested), seen)


wire, responses_pb = _load_modules()
_register_missing_classes(wire.ClientMessage)
_register_missing_classes(wire.ServiceMessage)


def frame(payload):
    """The frame of one payload: 4-byte big-endian length, then the bytes."""
    return struct.pack(">I", len(payload)) + payload


def service_frame(**body):
    """The frame of one ServiceMessage built from keyword fields (loginReply=..., end=...)."""
    message = wire.ServiceMessage(**body)
    return frame(message.SerializeToString())


def response_message(description):
    """A NembrixQueryResponse from its protobuf-JSON dict."""
    message = responses_pb.NembrixQueryResponse()
    json_format.ParseDict(description, message)
    return message


def answer_response_count(answer):
    """How many NembrixQueryResponse messages an answer entry sends."""
    generate = answer.get("generate") or {}
    return len(answer.get("responses") or []) + int(generate.get("count", 0))


def iter_answer_responses(answer):
    """The NembrixQueryResponse messages an answer entry sends, in order, each built when it is
    asked for: a large generated answer then starts going out after its first response is built,
    not after all of them."""
    for description in answer.get("responses") or []:
        yield response_message(description)
    generate = answer.get("generate") or {}
    for i in range(int(generate.get("count", 0))):
        message = responses_pb.NembrixQueryResponse(isSuccess=True)
        message.resultData.TAZQSecurityID = "GEN%06d" % i
        message.resultData.stringContent = (generate.get("char", "x") *
                                            int(generate.get("bytes", 0)))
        yield message


def answer_responses(answer):
    """The NembrixQueryResponse messages an answer entry sends, in order."""
    return list(iter_answer_responses(answer))


def request_record(request):
    """The record entry of one QueryRequest: null lists stay apart from empty ones."""
    def source_type(t):
        return json_format.MessageToDict(t, preserving_proto_field_name=True,
                                         including_default_value_fields=True,
                                         use_integers_for_enums=True)
    return {
        "kind": "query",
        "queryType": request.queryType,
        "params": dict(request.params),
        "sourceTypes": ([source_type(t) for t in request.sourceTypes.types]
                        if request.HasField("sourceTypes") else None),
        "securityIds": (list(request.securityIds.ids)
                        if request.HasField("securityIds") else None),
        "application": request.application,
    }


def make_wrong_host_cert(certs):
    """A server certificate of the test CA that names only WRONG_HOST; (cert, key) paths."""
    cert = os.path.join(certs.folder, "query_wrong_host_cert.pem")
    key = os.path.join(certs.folder, "query_wrong_host_key.pem")
    if not os.path.exists(cert):
        certs_mod._genkeys([key])
        extensions = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,"
                      "keyEncipherment\nextendedKeyUsage=serverAuth\n"
                      "subjectAltName=DNS:%s\n" % WRONG_HOST)
        certs_mod._make_leaf(certs.folder, os.path.basename(key), os.path.basename(cert),
                             WRONG_HOST, extensions, 4)
    return cert, key


class _Connection:
    """One accepted client: its reader thread reads, records and answers."""

    def __init__(self, service, sock, peer, conn_id):
        self.service = service
        self.sock = sock
        self.peer = "%s:%d" % peer[:2]
        self.id = conn_id
        self.user = None
        self._closed = threading.Event()

    def close(self):
        if self._closed.is_set():
            return
        self._closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def interrupt(self):
        """Ends the reads and writes of the thread serving this connection without closing its
        socket under that thread: the thread closes it itself."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    @property
    def closed(self):
        return self._closed.is_set() or self.service.stopping

    def _note(self, entry):
        entry.update(conn=self.id, peer=self.peer)
        return self.service.received.add(entry)

    def _sleep(self, seconds):
        """Sleeps up to `seconds` (capped); False when the connection or run ended meanwhile."""
        seconds = min(max(0.0, float(seconds or 0)), MAX_SLEEP)
        return not self._closed.wait(seconds) and not self.service.stopping

    def _send(self, data):
        # The send time-out bounds each call, and each call returns once some bytes went out:
        # it bounds a reader that stalls, not a large frame that a busy reader (a sanitizer
        # build on loaded cores, working through the frame before) takes a while to drain.
        view = memoryview(data)
        while view:
            sent = self.sock.send(view[:SEND_SLICE])
            if not sent:
                raise ConnectionError("send made no progress")
            view = view[sent:]

    # -- reading -------------------------------------------------------------

    def _recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n and not self.closed:
            try:
                data = self.sock.recv(min(n - len(buf), 1 << 20))
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError:
                break
            if not data:
                break
            buf += data
        return bytes(buf)

    def _read_message(self):
        """The next ClientMessage, or None when the stream ended or broke (recorded)."""
        prefix = self._recv_exact(4)
        if len(prefix) < 4:
            if prefix:
                self._note({"kind": "broken", "why": "cut_inside_prefix"})
            return None
        length = struct.unpack(">I", prefix)[0]
        if not 1 <= length <= MAX_FRAME:
            self._note({"kind": "broken", "why": "length_out_of_range", "length": length})
            return None
        payload = self._recv_exact(length)
        if len(payload) < length:
            self._note({"kind": "broken", "why": "cut_inside_frame", "length": length})
            return None
        message = wire.ClientMessage()
        try:
            message.ParseFromString(payload)
        except Exception:  # any parse failure of client bytes is recorded, not raised
            self._note({"kind": "broken", "why": "not_a_client_message", "length": length})
            return None
        return message

    def run(self):
        try:
            if isinstance(self.sock, ssl.SSLSocket) and not self._handshake():
                return
            self.sock.settimeout(POLL)
            while not self.closed:
                message = self._read_message()
                if message is None:
                    return
                self.sock.settimeout(SEND_TIMEOUT)
                keep = self._dispatch(message)
                self.sock.settimeout(POLL)
                if not keep:
                    return
        except OSError as exc:
            self._note({"kind": "connection_error", "error": str(exc)})
        finally:
            self.close()

    def _handshake(self):
        self.sock.settimeout(HANDSHAKE_TIMEOUT)
        try:
            self.sock.do_handshake()
        except (ssl.SSLError, OSError) as exc:
            self._note({"kind": "tls_failed", "error": str(exc)})
            return False
        return True

    def _dispatch(self, message):
        body = message.WhichOneof("body")
        if body == "login":
            return self._on_login(message.login)
        if body == "query" and self.user is not None:
            return self._on_query(message.query)
        self._note({"kind": "broken", "why": "query_before_login" if body == "query"
                    else "empty_message"})
        return False

    # -- login -----------------------------------------------------------------

    def _on_login(self, login):
        scenario = self.service.scenario()
        policy = scenario["login"]
        users = scenario["users"]
        password_ok = None if users is None else users.get(login.user) == login.password
        mode = policy.get("mode", "check")
        accepted = {"check": password_ok is not False, "accept": True}.get(mode, False)
        self._note({"kind": "login", "user": login.user, "password_ok": password_ok,
                    "mode": mode, "accepted": accepted})
        if mode == "silent":
            self._closed.wait(MAX_SLEEP)
            return False
        if mode == "close":
            return False
        if mode in ("garbage", "oversize", "wrong_kind"):
            self._send(self._fault_bytes(mode, 0, in_login=True))
            return mode != "oversize" or self._sleep(MAX_SLEEP)
        if accepted:
            self.user = login.user
            self._send(service_frame(loginReply=wire.LoginReply(accepted=True)))
            return True
        reply = wire.LoginReply(accepted=False)
        reply.error.errorCode = int(policy.get("error_code", 0))
        reply.error.message = policy.get("message", "")
        self._send(service_frame(loginReply=reply))
        return False

    # -- queries -----------------------------------------------------------------

    def _on_query(self, request):
        self._note(request_record(request))
        answers = self.service.scenario()["answers"]
        answer = answers.get(str(request.queryType), answers.get("default", {}))
        fault = answer.get("fault")
        responses = answer_responses(answer) if fault else None  # built as sent when no fault
        if not self._sleep(answer.get("delay", 0)):
            return False
        if fault == "silent":
            self._closed.wait(MAX_SLEEP)
            return False
        if fault == "cut_mid_frame":
            first = responses[0] if responses else response_message({"isSuccess": True})
            data = service_frame(response=first)
            self._send(data[:len(data) // 2])
            return False
        if fault in ("oversize", "garbage", "zero_length", "wrong_kind"):
            self._send(self._fault_bytes(fault, len(responses)))
            return fault != "oversize" or self._sleep(MAX_SLEEP)
        if fault == "flood":
            return self._flood(responses, answer.get("gap", 0))
        if fault == "drip":
            return self._drip(responses, answer.get("gap", DRIP_GAP))
        sent = responses if responses is not None else iter_answer_responses(answer)
        for i, response in enumerate(sent):
            if i and not self._sleep(answer.get("gap", 0)):
                return False
            self._send(service_frame(response=response))
        if fault == "cut":
            return False
        count = answer_response_count(answer) + (1 if fault == "count_mismatch" else 0)
        self._send(service_frame(end=wire.QueryEnd(isSuccess=bool(answer.get("success", True)),
                                                   responseCount=count)))
        return True

    def _endless_frames(self, responses):
        """The frames of `responses` (one empty response when none), built once, as one
        byte string of about FLOOD_CHUNK bytes or more."""
        frames = b"".join(service_frame(response=r)
                          for r in responses or [response_message({})])
        return frames * max(1, FLOOD_CHUNK // len(frames))

    def _flood(self, responses, gap):
        """Sends the responses without end until the client closes (the send then fails)."""
        chunk = self._endless_frames(responses)
        while not self.closed:
            self._send(chunk)
            if gap and not self._sleep(gap):
                break
        return False

    def _drip(self, responses, gap):
        """Sends the frames of the responses one byte at a time, `gap` seconds apart."""
        frames = b"".join(service_frame(response=r)
                          for r in responses or [response_message({})])
        while True:
            for i in range(len(frames)):
                if not self._sleep(gap):
                    return False
                self._send(frames[i:i + 1])

    @staticmethod
    def _fault_bytes(fault, count, in_login=False):
        """The bytes of a broken frame, or of a message of the kind not expected now."""
        if fault == "oversize":
            return struct.pack(">I", 0xFFFFFFFF) + b"\0" * 16
        if fault == "garbage":
            return frame(b"\xff\xfe\xfd garbage")
        if fault == "zero_length":
            return struct.pack(">I", 0)
        if in_login:  # wrong_kind while a login reply is due
            return service_frame(end=wire.QueryEnd(isSuccess=True, responseCount=count))
        return service_frame(loginReply=wire.LoginReply(accepted=True))


class QueryService:
    """The simulated query service on 127.0.0.1: one listener, a reader thread per client.

    tls: serve TLS; server_cert: "trusted" (test CA, names localhost and 127.0.0.1),
    "untrusted" (another CA) or "wrong-host" (test CA, names only WRONG_HOST).
    """

    def __init__(self, scenario=None, tls=True, server_cert="trusted", cert_dir=None,
                 record_path=None, max_seconds=120.0):
        if server_cert not in ("trusted", "untrusted", "wrong-host"):
            raise ValueError("server_cert must be trusted, untrusted or wrong-host")
        self._scenario = deep_merge(copy.deepcopy(DEFAULT_QUERY_SCENARIO), scenario or {})
        self.tls = tls
        self.server_cert = server_cert
        self._cert_dir_arg = cert_dir
        self.certs = None
        self.max_seconds = float(max_seconds)
        self.received = record.Log("received", path=record_path)
        self.events = record.Log("events")
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []
        self._connections = []
        self._next_conn = 0
        self._context = None
        self.sock = None
        self.port = None

    # -- life --------------------------------------------------------------------

    def start(self):
        self.certs = (certs_mod.CertSet.create(self._cert_dir_arg) if self._cert_dir_arg
                      else certs_mod.shared_test_certs())
        if self.tls:
            self._context = self._server_context()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(POLL)
        self.port = self.sock.getsockname()[1]
        self._deadline = time.monotonic() + self.max_seconds
        self._spawn(self._accept_loop, "query-accept")
        return self

    def _server_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if self.server_cert == "trusted":
            context.load_cert_chain(self.certs.server_cert, self.certs.server_key)
        elif self.server_cert == "untrusted":
            context.load_cert_chain(self.certs.untrusted_server_cert,
                                    self.certs.untrusted_server_key)
        else:
            context.load_cert_chain(*make_wrong_host_cert(self.certs))
        return context

    def stop(self):
        with self._lock:
            if self._stop.is_set():
                return
            self._stop.set()
            conns = list(self._connections)
        try:
            self.sock.close()
        except (OSError, AttributeError):
            pass
        # Each connection's thread is woken and closes its own socket: a socket closed here while
        # its thread still reads it could have its descriptor reused under that read.
        for conn in conns:
            conn.interrupt()
        current = threading.current_thread()
        for thread in list(self._threads):
            if thread is not current:
                thread.join(timeout=5.0)
        for conn in conns:
            conn.close()
        self.received.close()

    @property
    def stopping(self):
        return self._stop.is_set()

    def wait_stopped(self, timeout):
        return self._stop.wait(timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def ready_info(self):
        return {"ready": True, "query_port": self.port, "tls": self.tls,
                "server_cert": self.server_cert, "cert_dir": self.certs.folder,
                "wrong_host": WRONG_HOST}

    def scenario(self):
        with self._lock:
            return copy.deepcopy(self._scenario)

    def _spawn(self, target, name, *args):
        thread = threading.Thread(target=target, args=args, name="wyq_sim-" + name, daemon=True)
        with self._lock:
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        thread.start()
        return thread

    def _accept_loop(self):
        while not self.stopping:
            if time.monotonic() >= self._deadline:
                self._spawn(self.stop, "query-timeout-stop")
                return
            try:
                client, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self._context is not None:
                client = self._context.wrap_socket(client, server_side=True,
                                                   do_handshake_on_connect=False)
            with self._lock:
                self._next_conn += 1
                conn = _Connection(self, client, peer, self._next_conn)
                self._connections = [c for c in self._connections if not c.closed]
                self._connections.append(conn)
            self._spawn(conn.run, "query-conn-%d" % conn.id)

    # -- commands (Python API and control channel) ---------------------------------

    def command(self, cmd):
        """Runs one command dict; returns the reply dict ({"ok": bool, ...})."""
        name = cmd.get("cmd")
        try:
            if name == "ping":
                return {"ok": True}
            if name == "stop":
                self._spawn(self.stop, "query-stop")
                return {"ok": True}
            if name == "set":
                with self._lock:
                    self._scenario = deep_merge(self._scenario, cmd.get("scenario") or {})
                return {"ok": True}
            if name == "status":
                with self._lock:
                    return {"ok": True, "connections": len([c for c in self._connections
                                                            if not c.closed])}
            if name == "clear":
                self.received.clear()
                return {"ok": True}
            filters = {k: v for k, v in cmd.items()
                       if k not in ("cmd", "since", "count", "timeout", "raw", "log")}
            if name == "received":
                return {"ok": True, "frames": self.received.select(int(cmd.get("since", 0)),
                                                                   **filters)}
            if name == "wait":
                count = int(cmd.get("count", 1))
                found = self.received.wait(count, min(float(cmd.get("timeout", 5)), 120.0),
                                           int(cmd.get("since", 0)), **filters)
                return {"ok": len(found) >= count, "frames": found}
        except (TypeError, ValueError) as exc:
            return {"ok": False, "error": str(exc)}
        return {"ok": False, "error": "unknown command %r" % name}


# -- command line ------------------------------------------------------------------

def main(argv):
    """`python3 -m wyq_sim query [options]`: runs the service until stopped (see cli.py)."""
    import argparse
    import signal

    from . import cli, control

    p = argparse.ArgumentParser(prog="python3 -m wyq_sim query",
                                description="simulated financial-information query service")
    p.add_argument("--scenario", help="scenario: a JSON file, or JSON text starting with '{'")
    p.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                   help="accepted user (repeatable); without any, any credentials are accepted")
    p.add_argument("--no-tls", action="store_true", help="serve plain TCP")
    p.add_argument("--server-cert", choices=("trusted", "untrusted", "wrong-host"),
                   default="trusted", help="server certificate (default trusted)")
    p.add_argument("--cert-dir", help="certificate folder to fill or reuse (default: temporary)")
    p.add_argument("--record", help="JSON-lines file receiving every received message")
    p.add_argument("--max-seconds", type=float, default=300.0,
                   help="stop by itself after this many seconds (default 300)")
    p.add_argument("--stdin-watch", choices=("auto", "on", "off"), default="auto",
                   help="stop when stdin closes; auto: when stdin is a pipe, socket or terminal")
    args = p.parse_args(argv)

    scenario = {}
    if args.scenario:
        text = args.scenario
        if not text.lstrip().startswith("{"):
            with open(text, encoding="utf-8") as f:
                text = f.read()
        scenario = json.loads(text)
    if args.user:
        scenario = deep_merge(scenario, {"users": dict(u.split(":", 1) for u in args.user)})

    service = QueryService(scenario=scenario, tls=not args.no_tls, server_cert=args.server_cert,
                           cert_dir=args.cert_dir, record_path=args.record,
                           max_seconds=args.max_seconds)
    stop_requested = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop_requested.set())
    signal.signal(signal.SIGINT, lambda *_: stop_requested.set())
    service.start()
    ctl = control.ControlServer(service).start()
    if cli._watch_stdin(args.stdin_watch):
        service._spawn(cli._stdin_loop, "stdin", service)
    info = service.ready_info()
    info.update(pid=os.getpid(), control_port=ctl.port)
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    while not service.stopping and not stop_requested.wait(0.2):
        pass
    service.stop()
    ctl.close()
    return 0
