"""Line-delimited JSON control channel on 127.0.0.1.

Each line a client writes is one command object ({"cmd": "push", ...}); the answer is
one line holding one JSON object ({"ok": true, ...} or {"ok": false, "error": ...}).
Any number of clients may be connected; each is served by its own thread.
"""

import json
import select
import socket
import threading

MAX_LINE = 64 * 1024 * 1024
POLL_MS = 200


class ControlServer:
    def __init__(self, sim):
        self.sim = sim
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(POLL_MS / 1000.0)
        self.port = self.sock.getsockname()[1]
        self._clients = []
        self._lock = threading.Lock()

    def start(self):
        self.sim._spawn(self._accept_loop, "control")
        return self

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        with self._lock:
            clients, self._clients = self._clients, []
        for c in clients:
            try:
                c.shutdown(socket.SHUT_RDWR)
                c.close()
            except OSError:
                pass

    def _accept_loop(self):
        while not self.sim.stopping:
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.settimeout(30.0)
            with self._lock:
                self._clients.append(client)
            self.sim._spawn(self._serve, "control-client", client)

    def _serve(self, client):
        poller = select.poll()
        poller.register(client.fileno(), select.POLLIN | select.POLLHUP | select.POLLERR)
        buf = bytearray()
        try:
            while not self.sim.stopping:
                if not poller.poll(POLL_MS):
                    continue
                data = client.recv(1 << 16)
                if not data:
                    return
                buf += data
                if len(buf) > MAX_LINE:
                    return
                while b"\n" in buf:
                    line, _, rest = bytes(buf).partition(b"\n")
                    buf = bytearray(rest)
                    if line.strip():
                        client.sendall((self._answer(line) + "\n").encode("utf-8"))
        except OSError:
            return
        finally:
            try:
                client.close()
            except OSError:
                pass

    def _answer(self, line):
        try:
            cmd = json.loads(line.decode("utf-8"))
            if not isinstance(cmd, dict):
                raise ValueError("a command is a JSON object")
        except ValueError as exc:
            return json.dumps({"ok": False, "error": "bad command line: %s" % exc})
        return json.dumps(self.sim.command(cmd), sort_keys=True)
