"""Shared pieces of the tevla-relay end-to-end tests: a local HTTP service, an upgrade echo
service, and a test case with a relay (two accounts) and clients in front of it: relay-probe or
the tevla program."""

import contextlib
import hashlib
import http.client
import http.server
import socket
import subprocess
import tempfile
import threading

from tevla_e2e import E2ETestCase, RelayProcess, Spawned, TevlaTunnel, binary

KEY = "tvk_alice_test_key"
BOB_KEY = "tvk_bob_test_key"


class LocalService(http.server.BaseHTTPRequestHandler):
    """GET /bytes/N: N bytes of a known pattern; GET elsewhere: the path; POST: the body back."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
            except ConnectionError:  # a visitor that went away (the slow-visitor test)
                self.close_connection = True

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            self._send(200, pattern(int(self.path[len("/bytes/"):])), "application/octet-stream")
        else:
            self._send(200, ("path=%s" % self.path).encode())

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self._send(200, b"sha256=" + hashlib.sha256(body).hexdigest().encode() + b" len=%d" % len(body))


def pattern(size):
    block = bytes(range(256)) * 4096
    return (block * (size // len(block) + 1))[:size]


class RawService:
    """A TCP service on loopback that hands each connection, once its request head is read, to
    `answer(conn, data)` on a thread of its own."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            self.answer(conn, data)

    def answer(self, conn, data):
        pass  # closes without answering

    def close(self):
        self.sock.close()


class UpgradeService(RawService):
    """Answers the first request head with 101 and then echoes every byte."""

    def answer(self, conn, data):
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")
        rest = data.split(b"\r\n\r\n", 1)[1]
        if rest:
            conn.sendall(rest)
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            conn.sendall(chunk)


class RelayTestCase(E2ETestCase):
    extra = ""
    relay_log = None  # TEVLA_LOG for the relay, whose diagnostic log goes to its standard output
    relay_env = {}  # more environment for the relay

    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="tevla-relay-e2e-", dir=self.home)
        self.web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LocalService)
        self.web.daemon_threads = True
        threading.Thread(target=self.web.serve_forever, daemon=True).start()
        self.addCleanup(self.web.server_close)
        self.addCleanup(self.web.shutdown)
        self.relay = RelayProcess(self, self.folder, {
            "alice": ([("alpha", "Alpha"), ("beta-team", "Beta team")], [KEY]),
            "bob": ([("bobs", "Bob's")], [BOB_KEY]),
        }, extra=self.extra, env=self.env(dict(self.relay_env, TEVLA_LOG=self.relay_log))).start()

    def probe(self, *args, key=KEY, port=None):
        argv = [binary("relay-probe"), "--server", self.relay.server, "--api-key", key,
                "--local-port", str(port or self.web.server_address[1])] + list(args)
        process = Spawned(argv, env=self.env(), stdin=subprocess.PIPE)
        self.addCleanup(process.stop)
        return process

    def tevla_http(self, *args, key=KEY, port=None, inspect_port=None):
        """The real client: `tevla http PORT ARGS` against this relay, not waited for; with the
        inspector from `inspect_port` on when given."""
        return TevlaTunnel(self, ["http", str(port or self.web.server_address[1])] + list(args),
                           self.relay.server, key, self.env(), inspect_port=inspect_port)

    def online(self, *args, **kwargs):
        process = self.probe(*args, **kwargs)
        match = process.wait_for_line("stdout", r"^online url=(\S+) name=(\S+) id=(\S+) ephemeral=(\S+) project=(\S*)")
        return process, match

    def refused(self, *args, **kwargs):
        process = self.probe(*args, **kwargs)
        return process.wait_for_line("stdout", r"^refused retryable=(\S+) reason=(.*)$").groups()

    def visitor(self, url):
        host = url[len("http://"):]
        conn = http.client.HTTPConnection("127.0.0.1", self.relay.http_port, timeout=30)
        return contextlib.closing(conn), host

    def fetch(self, url, method="GET", path="/", body=None):
        closing, host = self.visitor(url)
        with closing as conn:
            conn.request(method, path, body=body, headers={"Host": host})
            response = conn.getresponse()
            return response.status, response.read()

    def raw(self, data, read_until_close=True):
        with socket.create_connection(("127.0.0.1", self.relay.http_port), timeout=30) as s:
            s.sendall(data)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return answer
                answer += chunk
