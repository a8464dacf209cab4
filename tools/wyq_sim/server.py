"""Simulated service-discovery server (TLS) and data servers (plain TCP).

One `Simulator` owns:
- listeners on free ports of 127.0.0.1: "discovery" (TLS) and "data0".."dataN-1";
- one reader thread per accepted connection: it reads whole frames (8 bytes, then
  the rest), records each one, and answers it as the scenario says;
- a ticker thread: server heartbeats, listener refusal, and the run's time limit;
- worker threads for delayed or sequenced replies and for high-rate sends.

Every thread waits with a bound and checks the stop event; `stop()` (or the time
limit, `max_seconds`) closes every socket and joins every thread.

Behaviour comes from a scenario dict (scenario.DEFAULT_SCENARIO shows every key) that
commands may change at any time; `command(dict)` (commands.py) is the single entry used
by the Python API and by the JSON control channel alike.
"""

import base64
import hashlib
import select
import socket
import ssl
import struct
import threading
import time

from . import certs as certs_mod
from . import codec, crypto, messages, proto, record
from .commands import Commands
from .scenario import (DEFAULT_SCENARIO, MAX_SLEEP, REFUSE_MODE, CommandError,  # noqa: F401
                       deep_merge)

SEND_TIMEOUT = 10.0        # seconds one blocked send may take before the link counts as broken
FIRST_BYTES = 4            # bytes logged by "record_first_bytes"
POLL_MS = 200              # reader wake-up, to notice stop requests
TICK = 0.05                # ticker period, seconds

# Short names of certificate subject attributes, for the TLS event.
_SHORT_NAMES = {"commonName": "CN", "organizationName": "O", "countryName": "C",
                "organizationalUnitName": "OU"}


# ---------------------------------------------------------------------------

class Connection:
    """One accepted client connection. Reader: its own thread; send(): any thread."""

    def __init__(self, sim, listener, sock, peer):
        self.sim = sim
        self.server = listener.name
        self.kind = listener.kind
        self.tls = listener.ssl_context is not None
        self.id = sim._next_id("conn")
        self.sock = sock
        self.peer = "%s:%d" % peer[:2]
        self.logged_in = False
        self.user = None
        self.silent = None              # None: follow the scenario
        self.closed = False
        self.last_subscribe_id = None
        self.next_heartbeat = None
        self._send_lock = threading.Lock()

    def describe(self):
        return {"conn": self.id, "server": self.server, "kind": self.kind, "peer": self.peer,
                "tls": self.tls, "logged_in": self.logged_in, "user": self.user,
                "open": not self.closed}

    # -- reading ---------------------------------------------------------------

    def run(self):
        try:
            if self.sim.policy(self.server).get("record_first_bytes"):
                self._record_first_bytes()
            if self.tls and not self._handshake():
                return
            self._read_loop()
        except Exception as exc:  # a reader must never take the simulator down
            self.sim.events.add({"event": "reader_error", "conn": self.id, "server": self.server,
                                 "error": repr(exc)})
        finally:
            self.close("close", reason="reader ended")

    def _record_first_bytes(self):
        """Logs the first bytes the peer sent, peeked at below TLS (the plain socket's recv on
        the same descriptor), so that the handshake or the frame reader still reads them."""
        head = b""
        deadline = time.monotonic() + SEND_TIMEOUT
        try:
            while len(head) < FIRST_BYTES and time.monotonic() < deadline:
                head = socket.socket.recv(self.sock, FIRST_BYTES, socket.MSG_PEEK)
                if not head:
                    break  # the peer closed before sending anything
                if len(head) < FIRST_BYTES:
                    time.sleep(0.01)
        except OSError:
            pass
        self.sim.events.add({"event": "first_bytes", "conn": self.id, "server": self.server,
                             "hex": head.hex()})

    def _handshake(self):
        try:
            self.sock.do_handshake()
        except (ssl.SSLError, OSError) as exc:
            self.sim.events.add({"event": "tls_failed", "conn": self.id, "server": self.server,
                                 "error": str(exc)})
            return False
        der = self.sock.getpeercert(binary_form=True)
        client_cert = None
        if der:
            parsed = self.sock.getpeercert() or {}
            subject = ",".join("%s=%s" % (_SHORT_NAMES.get(k, k), v)
                               for rdn in parsed.get("subject", ()) for k, v in rdn)
            client_cert = {"sha256": hashlib.sha256(der).hexdigest(), "subject": subject}
        self.sim.events.add({"event": "tls", "conn": self.id, "server": self.server,
                             "version": self.sock.version(), "cipher": (self.sock.cipher() or [None])[0],
                             "client_cert": client_cert})
        return True

    def _wait_readable(self, poller):
        if self.tls and self.sock.pending():
            return True
        return bool(poller.poll(POLL_MS))

    def _recv_exact(self, n, poller):
        """Up to n bytes; fewer when the peer closed or the run stops."""
        buf = bytearray()
        while len(buf) < n:
            if self.closed or self.sim.stopping:
                break
            if not self._wait_readable(poller):
                continue
            try:
                data = self.sock.recv(min(n - len(buf), 1 << 20))
            except (ssl.SSLWantReadError, socket.timeout):
                continue
            except OSError:
                break
            if not data:
                break
            buf += data
        return bytes(buf)

    def _read_loop(self):
        poller = select.poll()
        poller.register(self.sock.fileno(), select.POLLIN | select.POLLERR | select.POLLHUP)
        while not self.closed and not self.sim.stopping:
            prefix = self._recv_exact(codec.PREFIX_BYTES, poller)
            if len(prefix) < codec.PREFIX_BYTES:
                if prefix:
                    self.sim._record_broken(self, prefix, "connection_ended_inside_prefix")
                return
            total = codec.prefix_total_length(prefix)
            if not codec.MIN_STREAM_TOTAL <= total <= codec.MAX_TOTAL:
                self.sim._record_broken(self, prefix, "total_length_out_of_range")
                return
            rest = self._recv_exact(total - codec.PREFIX_BYTES, poller)
            if len(rest) < total - codec.PREFIX_BYTES:
                self.sim._record_broken(self, prefix + rest, "connection_ended_inside_frame")
                return
            self.sim._on_frame(self, prefix + rest)

    # -- writing ---------------------------------------------------------------

    def send(self, data, meta=None, style=None):
        """Writes bytes as the send style says; False when the link is closed or broken."""
        if style is None:
            style = self.sim.policy(self.server)["send_style"]
        mode = style.get("mode", "normal")
        with self._send_lock:
            if self.closed:
                return False
            try:
                if mode == "normal":
                    self.sock.sendall(data)
                else:
                    chunk = max(1, int(style.get("chunk", 1 if mode == "split" else 16)))
                    delay = float(style.get("delay", 0.001 if mode == "split" else 0.01))
                    for offset in range(0, len(data), chunk):
                        if self.sim.stopping:
                            return False
                        self.sock.sendall(data[offset:offset + chunk])
                        if delay > 0:
                            time.sleep(delay)
            except OSError as exc:
                self.sim.events.add({"event": "send_failed", "conn": self.id,
                                     "server": self.server, "error": str(exc)})
                return False
        if meta is not None:
            entry = {"server": self.server, "conn": self.id, "bytes": len(data)}
            entry.update(meta)
            self.sim.sent.add(entry)
        return True

    def send_raw_locked(self, data):
        """sendall without style or record (high-rate mode)."""
        with self._send_lock:
            if self.closed:
                return False
            self.sock.sendall(data)
            return True

    def close(self, how="close", reason="closed"):
        """how: "close" (orderly), "reset" (RST), "shutdown_write" (half close)."""
        with self._send_lock:
            if self.closed:
                return
            if how == "shutdown_write":
                try:
                    self.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            self.closed = True
            try:
                if how == "reset":
                    raw = self.sock
                    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                else:
                    self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                self.sock.close()
            except OSError:
                pass
        self.sim.events.add({"event": "disconnect", "conn": self.id, "server": self.server,
                             "how": how, "reason": reason})


# ---------------------------------------------------------------------------

class Listener:
    """A listening socket on 127.0.0.1 and its accept thread."""

    def __init__(self, sim, name, kind, ssl_context=None):
        self.sim = sim
        self.name = name
        self.kind = kind
        self.ssl_context = ssl_context
        self._lock = threading.Lock()
        self.sock = self._bind(0)
        self.port = self.sock.getsockname()[1]

    @staticmethod
    def _bind(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(64)
        s.settimeout(POLL_MS / 1000.0)
        return s

    @property
    def listening(self):
        with self._lock:
            return self.sock is not None

    def refuse(self):
        """Stops listening: connections are refused by the system."""
        with self._lock:
            if self.sock is not None:
                try:  # wakes a blocked accept and stops listening at once (Linux)
                    self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.sock.close()
                self.sock = None

    def resume(self):
        with self._lock:
            if self.sock is None and not self.sim.stopping:
                self.sock = self._bind(self.port)

    def close(self):
        self.refuse()

    def run(self):
        while not self.sim.stopping:
            with self._lock:
                sock = self.sock
            if sock is None:
                self.sim._stop.wait(TICK)
                continue
            try:
                client, peer = sock.accept()
            except socket.timeout:
                continue
            except OSError:
                self.sim._stop.wait(TICK)
                continue
            self._admit(client, peer)

    def _admit(self, client, peer):
        entry = self.sim._take("connect", self.name)
        mode = entry["mode"]
        if mode == "refuse":  # accepted in the window before the listener closed
            mode = "reset"
        if mode in ("close", "reset"):
            if mode == "reset":
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
            self.sim.events.add({"event": "connection_dropped", "server": self.name,
                                 "peer": "%s:%d" % peer[:2], "how": mode})
            return
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.settimeout(SEND_TIMEOUT)
        if self.ssl_context is not None:
            client = self.ssl_context.wrap_socket(client, server_side=True,
                                                  do_handshake_on_connect=False)
        conn = Connection(self.sim, self, client, peer)
        self.sim._add_connection(conn)


# ---------------------------------------------------------------------------

class Simulator(Commands):
    """Discovery and data servers on 127.0.0.1 with scripted behaviour.

    data_servers: number of data servers ("data0", ...).
    discovery: whether to run the TLS discovery server.
    client_cert: "none" (not asked), "optional" or "require" (verified against the test CA).
    server_cert: "trusted" (test CA) or "untrusted" (another CA).
    scenario: dict merged over DEFAULT_SCENARIO.
    cert_dir: certificate folder to use or fill (default: one temporary folder per process).
    record_path: JSON-lines file receiving every received frame.
    max_seconds: the run stops by itself after this long.
    """

    def __init__(self, data_servers=1, discovery=True, client_cert="none", server_cert="trusted",
                 scenario=None, cert_dir=None, record_path=None, max_seconds=120.0):
        if client_cert not in ("none", "optional", "require"):
            raise ValueError("client_cert must be none, optional or require")
        if server_cert not in ("trusted", "untrusted"):
            raise ValueError("server_cert must be trusted or untrusted")
        self._lock = threading.RLock()
        self._stop = threading.Event()
        self._stopped = False
        self._threads = []
        self._ids = {}
        self._counters = {}
        self._issued_tokens = set()
        self._connections = {}
        self._blasts = {}
        self.scenario = deep_merge(DEFAULT_SCENARIO, scenario or {})
        self.max_seconds = float(max_seconds)
        self._deadline = None
        self.received = record.Log("received", path=record_path)
        self.events = record.Log("events")
        self.sent = record.Log("sent")
        self.client_cert_mode = client_cert
        self.server_cert_mode = server_cert
        self.certs = None
        self._cert_dir_arg = cert_dir
        self._listeners = {}
        self._data_names = ["data%d" % i for i in range(int(data_servers))]
        self._with_discovery = bool(discovery)

    # -- life cycle -----------------------------------------------------------

    def start(self):
        self._deadline = time.monotonic() + self.max_seconds
        context = None
        if self._with_discovery:
            self.certs = (certs_mod.CertSet.create(self._cert_dir_arg) if self._cert_dir_arg
                          else certs_mod.shared_test_certs())
            context = self._server_context()
            self._listeners["discovery"] = Listener(self, "discovery", "discovery", context)
        elif self._cert_dir_arg:
            self.certs = certs_mod.CertSet.create(self._cert_dir_arg)
        for name in self._data_names:
            self._listeners[name] = Listener(self, name, "data")
        for listener in self._listeners.values():
            self._spawn(listener.run, "accept-" + listener.name)
        self._spawn(self._ticker, "ticker")
        self._reconcile_listeners()
        return self

    def _server_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if self.server_cert_mode == "trusted":
            context.load_cert_chain(self.certs.server_cert, self.certs.server_key)
        else:
            context.load_cert_chain(self.certs.untrusted_server_cert, self.certs.untrusted_server_key)
        if self.client_cert_mode != "none":
            context.load_verify_locations(cafile=self.certs.ca)
            context.verify_mode = (ssl.CERT_REQUIRED if self.client_cert_mode == "require"
                                   else ssl.CERT_OPTIONAL)
        return context

    def stop(self):
        with self._lock:
            if self._stopped:
                return
            self._stopped = True
        self._stop.set()
        for listener in self._listeners.values():
            listener.close()
        for conn in list(self._connections.values()):
            conn.close("close", reason="simulator stopped")
        current = threading.current_thread()
        for thread in list(self._threads):
            if thread is not current:
                thread.join(timeout=5.0)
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

    # -- facts ----------------------------------------------------------------

    @property
    def discovery_port(self):
        listener = self._listeners.get("discovery")
        return listener.port if listener else None

    @property
    def data_ports(self):
        return [self._listeners[name].port for name in self._data_names]

    @property
    def cert_dir(self):
        return self.certs.folder if self.certs else None

    def ready_info(self):
        return {"ready": True, "discovery_port": self.discovery_port, "data_ports": self.data_ports,
                "cert_dir": self.cert_dir, "key": self.scenario["key"], "crypto": crypto.BACKEND}

    def connections(self, server=None, logged_in=None, open_only=True):
        with self._lock:
            conns = list(self._connections.values())
        return [c for c in conns
                if (server is None or c.server == server)
                and (logged_in is None or c.logged_in == logged_in)
                and (not open_only or not c.closed)]

    # -- internals --------------------------------------------------------------

    def _spawn(self, target, name, *args):
        thread = threading.Thread(target=target, args=args, name="wyq_sim-" + name, daemon=True)
        with self._lock:
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        thread.start()
        return thread

    def _next_id(self, kind):
        with self._lock:
            self._ids[kind] = self._ids.get(kind, 0) + 1
            return self._ids[kind]

    def _count(self, name):
        with self._lock:
            self._counters[name] = self._counters.get(name, 0) + 1
            return self._counters[name]

    def _add_connection(self, conn):
        with self._lock:
            self._connections[conn.id] = conn
        self.events.add({"event": "connect", "conn": conn.id, "server": conn.server,
                         "peer": conn.peer})
        self._spawn(conn.run, "conn%d" % conn.id)

    def policy(self, server):
        """The scenario as it applies to one server (its overrides merged)."""
        with self._lock:
            base = {k: v for k, v in self.scenario.items() if k != "servers"}
            return deep_merge(base, self.scenario["servers"].get(server, {}))

    def _take(self, section, server):
        """The behaviour for the next event of a section: a dict with "mode" and options.

        A script entry is used first (the server's own script, else the common one),
        then "refuse_first" (counted per section over all servers), then "mode".
        """
        with self._lock:
            count = self._count("take:" + section)
            own = self.scenario["servers"].get(server, {}).get(section, {})
            common = self.scenario[section]
            script = own.get("script") if own.get("script") else common.get("script")
            pol = self.policy(server)[section]
            if script:
                entry = script.pop(0)
            elif count <= int(pol.get("refuse_first", 0) or 0):
                entry = pol.get("refuse_mode") or REFUSE_MODE[section]
            else:
                entry = pol["mode"]
        if isinstance(entry, str):
            entry = {"mode": entry}
        merged = {k: v for k, v in pol.items() if k != "script"}
        merged.update(entry)
        merged["count"] = count
        return merged

    def _silent(self, conn):
        if conn.silent is not None:
            return conn.silent
        return bool(self.policy(conn.server)["silent"])

    def _ticker(self):
        while not self._stop.wait(TICK):
            if time.monotonic() >= self._deadline:
                self.events.add({"event": "time_limit", "seconds": self.max_seconds})
                self._spawn(self.stop, "stop")
                return
            self._reconcile_listeners()
            now = time.monotonic()
            for conn in self.connections(logged_in=True):
                if conn.kind != "data":
                    continue
                interval = float(self.policy(conn.server)["heartbeat"].get("interval") or 0)
                if interval <= 0 or self._silent(conn):
                    conn.next_heartbeat = None
                    continue
                if conn.next_heartbeat is None:
                    conn.next_heartbeat = now + interval
                elif now >= conn.next_heartbeat:
                    conn.next_heartbeat = now + interval
                    conn.send(messages.heartbeat_frame(), {"type": None, "what": "heartbeat"})

    def _reconcile_listeners(self):
        for name, listener in self._listeners.items():
            refuse = self.policy(name)["connect"].get("mode") == "refuse"
            if refuse and listener.listening:
                listener.refuse()
                self.events.add({"event": "listener_closed", "server": name})
            elif not refuse and not listener.listening:
                listener.resume()
                self.events.add({"event": "listener_open", "server": name})

    def _later(self, conn, steps, then=None):
        """Sends (delay, bytes, meta) steps in order, then runs `then`; inline when no delay."""
        def run():
            for delay, data, meta in steps:
                if delay and self._stop.wait(min(float(delay), MAX_SLEEP)):
                    return
                if data is not None and not conn.send(data, meta):
                    return
            if then is not None:
                then()
        if any(delay for delay, _, _ in steps):
            self._spawn(run, "later%d" % conn.id)
        else:
            run()

    # -- received frames ------------------------------------------------------

    def _record_broken(self, conn, raw, why):
        frame = codec.parse_frame(raw)
        entry = {"server": conn.server, "conn": conn.id, "peer": conn.peer, "time": time.time()}
        entry.update(frame.to_dict())
        entry["violations"] = [why] + [v for v in entry["violations"] if v != why]
        entry["protocol"] = []
        entry["note"] = {}
        entry["raw_b64"] = base64.b64encode(raw[:65536]).decode("ascii")
        self.received.add(entry)

    def _on_frame(self, conn, raw):
        frame = codec.parse_frame(raw)
        note = {}
        if frame.type_name == "LOGIN_REQUEST" and frame.body.HasField("loginRequest"):
            note = self._login_note(frame.body.loginRequest)
        entry = {"server": conn.server, "conn": conn.id, "peer": conn.peer, "time": time.time()}
        entry.update(frame.to_dict())
        entry["protocol"] = codec.client_protocol_violations(frame)
        entry["note"] = note
        entry["raw_b64"] = base64.b64encode(raw).decode("ascii") if len(raw) <= 65536 else None
        self.received.add(entry)
        if frame.body is None or frame.header is None:
            return
        handler = {
            "HEARTBEAT_REQUEST": self._on_heartbeat,
            "LOGIN_REQUEST": self._on_login,
            "MD_SUBSCRIBE_REQUEST": self._on_subscribe,
            "MD_QUERY_REQUEST": self._on_query,
            "PLAYBACK_REQUEST": self._on_playback,
        }.get(frame.type_name)
        if handler is not None:
            handler(conn, frame, note)

    def _login_note(self, request):
        note = {"login_type": int(request.loginType), "app_version": request.appVersion}
        key = self.scenario["key"]
        if request.HasField("uwp"):
            plain, check = crypto.decode_password(request.uwp.password, key)
            note.update(user=request.uwp.userName, credential="password", password=plain,
                        password_check=check)
        elif request.HasField("uwt"):
            note.update(user=request.uwt.userName, credential="token", token=request.uwt.token)
        else:
            note.update(user=None, credential="none")
        return note

    def _credentials(self, conn, note):
        """(accepted, reason) for a login request's credentials."""
        pol = self.policy(conn.server)
        wanted = (1, 2) if conn.kind == "discovery" else (3,)
        if note.get("login_type") not in wanted:
            return False, "unexpected login type %s" % note.get("login_type")
        credential = note.get("credential")
        if conn.kind == "discovery":
            expected = "password" if note["login_type"] == 1 else "token"
            if credential != expected:
                return False, "login type %d needs a %s" % (note["login_type"], expected)
        if credential == "password":
            if note["password_check"] != "ok":
                return False, "password text " + note["password_check"]
            users = pol.get("users")
            if users is not None and users.get(note["user"]) != note["password"]:
                return False, "wrong user name or password"
            return True, "ok"
        if credential == "token":
            token = note["token"]
            if not token:
                return False, "empty token"
            tokens = pol.get("tokens")
            with self._lock:
                issued = token in self._issued_tokens
            if tokens is None or issued or token in tokens:
                return True, "ok"
            return False, "unknown token"
        return False, "no credentials"

    # -- behaviour --------------------------------------------------------------

    def _on_heartbeat(self, conn, frame, _note):
        if self._silent(conn) or not self.policy(conn.server)["heartbeat"].get("reply", True):
            return
        conn.send(messages.frame("HEARTBEAT_RESPONSE", frame.body.interactionId),
                  {"type": "HEARTBEAT_RESPONSE", "interaction_id": frame.body.interactionId})

    def _common_reply(self, mode, iid):
        """Frames of the failure forms every request kind shares; None when not one."""
        if mode == "wrong_type":
            return messages.frame("HEARTBEAT_RESPONSE", iid), "HEARTBEAT_RESPONSE"
        if mode == "no_body":
            return messages.heartbeat_frame(), None
        return None

    def _on_login(self, conn, frame, note):
        section = "discovery" if conn.kind == "discovery" else "login"
        entry = self._take(section, conn.server)
        mode = entry["mode"]
        reason = ""
        if mode == "check":
            ok, reason = self._credentials(conn, note)
            mode = "accept" if ok else "refuse"
        self.events.add({"event": "login", "server": conn.server, "conn": conn.id,
                         "mode": mode, "user": note.get("user"), "reason": reason,
                         "accepted": mode == "accept"})
        if self._silent(conn) or mode == "silent":
            return
        if mode in ("close", "reset"):
            conn.close(mode, reason="scripted login " + mode)
            return
        iid = frame.body.interactionId
        common = self._common_reply(mode, iid)
        if common is not None:
            data, type_name = common
        elif mode == "no_payload":
            data, type_name = messages.frame("LOGIN_RESPONSE", iid), "LOGIN_RESPONSE"
        elif conn.kind == "discovery":
            data, type_name = self._discovery_reply(mode, entry, iid, reason), "LOGIN_RESPONSE"
        elif mode == "accept":
            token = entry.get("token") or ""
            if token:
                with self._lock:
                    self._issued_tokens.add(token)
            data = messages.login_response(iid, True, token=token,
                                           trace_id=entry.get("trace_id") or "",
                                           account=entry.get("account"))
            type_name = "LOGIN_RESPONSE"
        elif mode == "refuse":
            data = messages.login_response(iid, False, code=entry["error_code"],
                                           message=self._refusal_text(entry, reason))
            type_name = "LOGIN_RESPONSE"
        else:
            raise CommandError("unknown login mode %r" % mode)
        meta = {"type": type_name, "interaction_id": iid, "mode": mode}

        def after():
            if mode == "accept" and conn.kind == "data":
                conn.logged_in = True
                conn.user = note.get("user")
                self.events.add({"event": "logged_in", "server": conn.server, "conn": conn.id,
                                 "user": conn.user})
                self._run_actions(conn, entry.get("after_login") or [])
        self._later(conn, [(entry.get("delay", 0), data, meta)], after)

    @staticmethod
    def _refusal_text(entry, reason):
        text = entry.get("error_message", "")
        return "%s: %s" % (text, reason) if reason and reason != "ok" else text

    def _discovery_reply(self, mode, entry, iid, reason):
        trace = entry.get("trace_id") or ""
        if mode == "refuse":
            return messages.login_response(iid, False, code=entry["error_code"],
                                           message=self._refusal_text(entry, reason))
        servers = entry.get("servers")
        if servers is None:
            servers = [{"ip": "127.0.0.1", "port": port} for port in self.data_ports]
        token = entry.get("token") or ""
        if entry.get("unique_tokens") and token:
            token = "%s-%d" % (token, entry["count"])
        if mode == "empty_token":
            token = ""
        if token:
            with self._lock:
                self._issued_tokens.add(token)
        if mode == "accept":
            return messages.login_response(iid, True, token=token, trace_id=trace,
                                           discovery={"success": True, "servers": servers})
        if mode == "sd_failure":
            return messages.login_response(iid, True, token=token, trace_id=trace,
                                           code=entry["error_code"], message=entry["error_message"],
                                           discovery={"success": False, "servers": servers})
        if mode == "no_sd":
            return messages.login_response(iid, True, token=token, trace_id=trace)
        if mode == "empty_servers":
            return messages.login_response(iid, True, token=token, trace_id=trace,
                                           discovery={"success": True, "servers": []})
        if mode == "empty_token":
            return messages.login_response(iid, True, token="", trace_id=trace,
                                           discovery={"success": True, "servers": servers})
        raise CommandError("unknown discovery mode %r" % mode)

    def _on_subscribe(self, conn, frame, _note):
        entry = self._take("subscribe", conn.server)
        mode = entry["mode"]
        iid = frame.body.interactionId
        previous, conn.last_subscribe_id = conn.last_subscribe_id, iid
        self.events.add({"event": "subscribe", "server": conn.server, "conn": conn.id,
                         "mode": mode, "interaction_id": iid})
        if self._silent(conn) or mode == "silent":
            return
        if mode in ("close", "reset"):
            conn.close(mode, reason="scripted subscribe " + mode)
            return
        delay = float(entry.get("delay") or 0)
        offset = int(entry.get("id_offset") or 0)
        if mode == "late":
            mode, delay = "accept", delay or 1.0
        elif mode == "other_id":
            mode, offset = "accept", offset or 1
        steps = []
        if entry.get("stale_first") and previous is not None:
            steps.append((0, self._subscribe_frame(previous, True, entry),
                          {"type": "MD_SUBSCRIBE_RESPONSE", "interaction_id": previous}))
        common = self._common_reply(mode, iid + offset)
        if common is not None:
            steps.append((0, common[0], {"type": common[1], "interaction_id": iid + offset}))
        elif mode == "no_payload":
            steps.append((0, messages.frame("MD_SUBSCRIBE_RESPONSE", iid + offset),
                          {"type": "MD_SUBSCRIBE_RESPONSE", "interaction_id": iid + offset}))
        elif mode in ("accept", "reject"):
            steps.append((0, self._subscribe_frame(iid + offset, mode == "accept", entry),
                          {"type": "MD_SUBSCRIBE_RESPONSE", "interaction_id": iid + offset,
                           "mode": mode}))
        else:
            raise CommandError("unknown subscribe mode %r" % mode)
        if delay and steps:
            steps[0] = (delay,) + steps[0][1:]
        actions = entry.get("after_subscribe") if mode == "accept" else None
        self._later(conn, steps, (lambda: self._run_actions(conn, actions)) if actions else None)

    @staticmethod
    def _subscribe_frame(iid, success, entry):
        response = proto.MDSubscribeResponse(isSuccess=success)
        if not success:
            response.errorContext.CopyFrom(messages.error_context(entry["error_code"],
                                                                  entry["error_message"]))
        return messages.frame("MD_SUBSCRIBE_RESPONSE", iid, mdSubscribeResponse=response)

    def _on_query(self, conn, frame, _note):
        entry = self._take("query", conn.server)
        mode = entry["mode"]
        iid = frame.body.interactionId
        request = frame.body.mdQueryRequest
        self.events.add({"event": "query", "server": conn.server, "conn": conn.id, "mode": mode,
                         "interaction_id": iid, "query_type": request.queryType})
        if self._silent(conn) or mode == "silent":
            return
        if mode in ("close", "reset"):
            conn.close(mode, reason="scripted query " + mode)
            return
        if mode != "reply":
            raise CommandError("unknown query mode %r" % mode)
        query_type = entry.get("query_type")
        if query_type is None:
            query_type = request.queryType
        self._later(conn, self._query_steps(iid, entry.get("parts"), entry.get("order"), query_type))

    @staticmethod
    def _query_steps(iid, parts, order, query_type):
        parts = [{}] if parts is None else parts
        count = len(parts)
        filled = []
        for i, part in enumerate(parts):
            p = {"serial": i + 1, "finished": i == count - 1, "total_number": count}
            p.update(part)
            filled.append(p)
        indices = order if order is not None else range(count)
        return [(filled[i].get("delay", 0), messages.query_part_frame(iid, filled[i], query_type),
                 {"type": "MD_QUERY_RESPONSE", "interaction_id": iid + int(filled[i].get("id_offset", 0)),
                  "serial": filled[i]["serial"]})
                for i in indices]

    def _on_playback(self, conn, frame, _note):
        entry = self._take("playback", conn.server)
        mode = entry["mode"]
        iid = frame.body.interactionId
        task = frame.body.playbackRequest.taskId
        self.events.add({"event": "playback", "server": conn.server, "conn": conn.id,
                         "mode": mode, "interaction_id": iid, "task_id": task})
        if self._silent(conn) or mode == "silent":
            return
        if mode in ("close", "reset"):
            conn.close(mode, reason="scripted playback " + mode)
            return
        common = self._common_reply(mode, iid)
        if common is not None:
            data, type_name = common
        else:
            data = messages.playback_reply_frame(iid, mode, task, entry["error_code"] if "reject" in mode else 0,
                                                 entry["error_message"] if "reject" in mode else "",
                                                 entry.get("current_replay_rate", 0))
            type_name = "PLAYBACK_CONTROL_RESPONSE" if mode.startswith("control") else "PLAYBACK_RESPONSE"
        steps = [(entry.get("delay", 0), data, {"type": type_name, "interaction_id": iid, "mode": mode})]
        if mode in ("accept", "control_accept") or entry.get("push_always"):
            steps += self.playback_steps(task, entry.get("tasks") or [], entry.get("interleave"), iid)
        self._later(conn, steps)

    @staticmethod
    def playback_steps(default_task, tasks, interleave, iid=0):
        """(delay, frame, meta) steps of playback status reports and payloads."""
        per_task = []
        for task in tasks:
            tid = task.get("task_id") or default_task
            steps = []
            for event in task.get("events", []):
                if "status" in event:
                    data = messages.playback_status_frame(tid, event["status"], iid)
                    meta = {"type": "PLAYBACK_STATUS", "task_id": tid}
                else:
                    data = messages.playback_payload_frame(tid, event.get("payload", {}), iid)
                    meta = {"type": "PLAYBACK_PAYLOAD", "task_id": tid}
                steps.append((event.get("delay", 0), data, meta))
            per_task.append(steps)
        if not interleave:
            return [s for steps in per_task for s in steps]
        out = []
        for i in range(max((len(s) for s in per_task), default=0)):
            out += [steps[i] for steps in per_task if i < len(steps)]
        return out

    def _run_actions(self, conn, actions):
        """Runs scripted commands in order on a worker thread (default target: conn)."""
        if not actions:
            return

        def run():
            for action in actions:
                if self.stopping:
                    return
                cmd = dict(action)
                if cmd.get("cmd") == "sleep":
                    self._stop.wait(min(float(cmd.get("seconds", 0)), MAX_SLEEP))
                    continue
                cmd.setdefault("conn", conn.id)
                reply = self.command(cmd)
                if not reply.get("ok"):
                    self.events.add({"event": "action_failed", "conn": conn.id, "action": action,
                                     "error": reply.get("error")})
        self._spawn(run, "actions%d" % conn.id)

    # -- Python conveniences ---------------------------------------------------

    def set(self, patch, server=None):
        return self._check(self.command({"cmd": "set", "scenario": patch, "server": server}))

    def push(self, records, **options):
        cmd = {"cmd": "push", "records": records}
        cmd.update(options)
        return self._check(self.command(cmd))

    def wait_frames(self, count=1, timeout=5.0, **match):
        """Received frames matching every given key (type=..., server=...)."""
        return self.received.wait(count, timeout, **match)

    def wait_logged_in(self, count=1, timeout=5.0, server=None):
        return self.events.wait(count, timeout, event="logged_in", server=server)

    @staticmethod
    def _check(reply):
        if not reply.get("ok"):
            raise CommandError(reply.get("error") or repr(reply))
        return reply
