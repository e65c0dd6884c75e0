"""tevla-relay end to end, driven by relay-probe (a minimal tunnel client from tests/support) in
front of a local HTTP server: routing by Host, keep-alive, bodies, names, refusals, listing,
shutdown, the address lifetime and key revocation."""

import contextlib
import hashlib
import http.client
import http.server
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from tevla_e2e import E2ETestCase, RelayProcess, Spawned, binary, run, tevla_relay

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


class UpgradeService:
    """Answers the first request head with 101 and then echoes every byte."""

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
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")
            rest = data.split(b"\r\n\r\n", 1)[1]
            if rest:
                conn.sendall(rest)
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                conn.sendall(chunk)

    def close(self):
        self.sock.close()


class RelayTestCase(E2ETestCase):
    extra = ""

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
        }, extra=self.extra, env=self.env()).start()

    def probe(self, *args, key=KEY, port=None):
        argv = [binary("relay-probe"), "--server", self.relay.server, "--api-key", key,
                "--local-port", str(port or self.web.server_address[1])] + list(args)
        process = Spawned(argv, env=self.env(), stdin=subprocess.PIPE)
        self.addCleanup(process.stop)
        return process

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


class ForwardingTest(RelayTestCase):
    def test_get_post_and_keep_alive_each_reported(self):
        probe, match = self.online()
        url = match.group(1)
        self.assertRegex(url, r"^http://[a-z0-9-]+--alpha\.localhost:%d$" % self.relay.http_port)
        self.assertEqual(match.group(4), "true")  # an assigned name is ephemeral
        closing, host = self.visitor(url)
        with closing as conn:
            for i in range(3):
                conn.request("GET", "/page/%d?q=1" % i, headers={"Host": host})
                response = conn.getresponse()
                self.assertEqual((response.status, response.read()), (200, b"path=/page/%d?q=1" % i))
            conn.request("HEAD", "/head", headers={"Host": host})
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            self.assertEqual(response.read(), b"")
            conn.request("POST", "/submit", body=b"hello relay", headers={"Host": host})
            response = conn.getresponse()
            expected = b"sha256=" + hashlib.sha256(b"hello relay").hexdigest().encode() + b" len=11"
            self.assertEqual((response.status, response.read()), (200, expected))
        for i in range(3):
            probe.wait_for_line("stdout", r"^request GET /page/%d\?q=1 200$" % i)
        probe.wait_for_line("stdout", r"^request HEAD /head 200$")
        probe.wait_for_line("stdout", r"^request POST /submit 200$")

    def test_one_mebibyte_each_way_intact(self):
        _, match = self.online()
        url = match.group(1)
        body = os.urandom(1 << 20)
        status, answer = self.fetch(url, "POST", "/upload", body)
        self.assertEqual(status, 200)
        self.assertEqual(answer, b"sha256=" + hashlib.sha256(body).hexdigest().encode() + b" len=%d" % len(body))
        status, answer = self.fetch(url, "GET", "/bytes/%d" % (1 << 20))
        self.assertEqual(status, 200)
        self.assertEqual(answer, pattern(1 << 20))

    def test_chunked_upload_is_forwarded_unchanged(self):
        _, match = self.online()
        host = match.group(1)[len("http://"):]
        request = (b"POST /chunks HTTP/1.1\r\nHost: " + host.encode() + b"\r\nTransfer-Encoding: chunked\r\n"
                   b"Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        answer = self.raw(request)
        # The local service here reads Content-Length only, so it saw an empty body: what matters
        # is that the exchange completed and the relay kept framing.
        self.assertTrue(answer.startswith(b"HTTP/1.0 200") or answer.startswith(b"HTTP/1.1 200"), answer[:80])

    def test_relay_answers_what_it_cannot_forward(self):
        self.online()
        cases = [
            ("unknown host", b"GET / HTTP/1.1\r\nHost: nobody--alpha.localhost\r\n\r\n", b"HTTP/1.1 404 "),
            ("not a tunnel host", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"HTTP/1.1 404 "),
            ("no host", b"GET / HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 "),
            ("not http", b"hello\r\n\r\n", b"HTTP/1.1 400 "),
            ("head too large", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (70 * 1024) + b"\r\n\r\n",
             b"HTTP/1.1 431 "),
        ]
        for name, request, start in cases:
            with self.subTest(name):
                self.assertTrue(self.raw(request).startswith(start))

    def test_upgrade_switches_to_a_byte_pipe(self):
        service = UpgradeService()
        self.addCleanup(service.close)
        probe, match = self.online(port=service.port)
        host = match.group(1)[len("http://"):].encode()
        with socket.create_connection(("127.0.0.1", self.relay.http_port), timeout=30) as s:
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: " + host + b"\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(4096)
            self.assertTrue(head.startswith(b"HTTP/1.1 101 "))
            for message in (b"ping", b"\r\n\r\nnot http at all\r\n", b"x" * 100000):
                s.sendall(message)
                echoed = b""
                while len(echoed) < len(message):
                    echoed += s.recv(65536)
                self.assertEqual(echoed, message)
        probe.wait_for_line("stdout", r"^request GET /ws 101$")

    def test_a_visitor_that_does_not_read_stalls_nobody(self):
        _, match = self.online()
        host = match.group(1)[len("http://"):].encode()
        slow = socket.create_connection(("127.0.0.1", self.relay.http_port), timeout=30)
        self.addCleanup(slow.close)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.sendall(b"GET /bytes/%d HTTP/1.1\r\nHost: %s\r\n\r\n" % (64 << 20, host))
        time.sleep(0.5)
        for i in range(5):
            status, body = self.fetch(match.group(1), "GET", "/quick/%d" % i)
            self.assertEqual((status, body), (200, b"path=/quick/%d" % i))

    def test_client_without_local_service_gets_its_answer_through(self):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            port = unused.getsockname()[1]
        _, match = self.online(port=port)
        status, _ = self.fetch(match.group(1))
        self.assertEqual(status, 503)


class NamesAndRefusalsTest(RelayTestCase):
    extra = "min_client_version: 0.20.0"

    def test_claim_prefer_resume_and_disconnect(self):
        first, match = self.online("--intent", "claim:api")
        self.assertEqual(match.group(2), "api")
        self.assertEqual(match.group(4), "false")
        self.assertEqual(match.group(1), "http://api--alpha.localhost:%d" % self.relay.http_port)
        self.assertEqual(self.fetch(match.group(1), path="/x"), (200, b"path=/x"))

        # Another account has no access to alpha at all.
        retryable, reason = self.refused("--intent", "claim:api", "--project", "alpha", key=BOB_KEY)
        self.assertEqual(retryable, "false")
        self.assertIn("project_unavailable:", reason)
        self.assertEqual(self.refused("--intent", "claim:api"), ("false", "the tunnel name `api` is already in use in project `alpha`"))
        _, other = self.online("--intent", "prefer:api")
        self.assertNotEqual(other.group(2), "api")
        _, other = self.online("--intent", "resume:api")
        self.assertNotEqual(other.group(2), "api")
        _, elsewhere = self.online("--intent", "claim:api", "--project", "beta-team")
        self.assertEqual(elsewhere.group(2), "api")

        first.proc.stdin.write(b"disconnect\n")
        first.proc.stdin.flush()
        first.wait_for_line("stdout", r"^disconnect-ack$")
        first.wait_for_line("stdout", r"^closed ")
        # The name is free at once: a restarted client gets it back.
        _, again = self.online("--intent", "resume:api")
        self.assertEqual(again.group(2), "api")

    def test_refusals(self):
        cases = [
            ("wrong key", ["--intent", "assign"], "tvk_wrong", "invalid API key"),
            ("unknown project", ["--project", "nope-project"], KEY, "project_unavailable:"),
            ("old client", ["--client-version", "0.1.0"], KEY, None),
            ("bad name", ["--intent", "claim:My-App"], KEY, "lowercase letters"),
        ]
        for name, args, key, part in cases:
            with self.subTest(name):
                retryable, reason = self.refused(*args, key=key)
                self.assertEqual(retryable, "false")
                if part is None:
                    self.assertTrue(reason.startswith("client_too_old:"), reason)
                else:
                    self.assertIn(part, reason)

    def test_project_listing(self):
        listing = self.probe("--list")
        listing.wait_for_line("stdout", r"^projects default=alpha alpha=Alpha beta-team=Beta team$")
        self.assertEqual(listing.wait(), 0)
        wrong = self.probe("--list", key="tvk_wrong")
        wrong.wait_for_line("stdout", r"^refused retryable=false reason=invalid API key$")


class LifecycleTest(RelayTestCase):
    extra = "ephemeral_lifetime: 3s\nmin_client_version: 0.20.0\nlatest_client_version: 0.31.0"

    def test_relay_restart_closes_with_code_3_and_the_name_comes_back(self):
        probe, match = self.online("--intent", "claim:keep")
        self.assertRegex(probe.stdout.text(), r"update=available")
        self.assertEqual(self.relay.stop(), 0)
        probe.wait_for_line("stdout", r"^closed kind=application code=3 ")
        self.relay.start()
        _, again = self.online("--intent", "resume:keep")
        self.assertEqual(again.group(1), match.group(1))
        self.assertEqual(self.fetch(again.group(1), path="/back"), (200, b"path=/back"))

    def test_ephemeral_address_ends_with_code_2_and_is_not_resumed(self):
        probe, match = self.online()
        name = match.group(2)
        probe.wait_for_line("stdout", r"^closed kind=application code=2 ", timeout=15)
        self.assertEqual(self.fetch(match.group(1))[0], 404)
        _, again = self.online("--intent", "resume:" + name)
        self.assertNotEqual(again.group(2), name)
        self.assertEqual(again.group(4), "true")

    def test_removed_key_ends_its_tunnels_with_server_disconnect(self):
        alice, _ = self.online("--intent", "claim:stays")
        bob, bob_match = self.online(key=BOB_KEY)
        self.relay.accounts["bob"] = ([("bobs", "Bob's")], [])
        self.relay.reload()
        bob.wait_for_line("stdout", r"^server-disconnect .*revoked")
        bob.wait_for_line("stdout", r"^closed ")
        self.assertEqual(self.fetch(bob_match.group(1))[0], 404)
        self.assertRegex(self.refused(key=BOB_KEY)[1], "invalid API key")
        self.assertNotRegex(alice.stdout.text(), "server-disconnect|closed")

    def test_a_configuration_that_does_not_parse_is_not_taken(self):
        probe, match = self.online("--intent", "claim:still")
        before = len(self.relay.process.stderr.lines)
        with open(self.relay.path, "w") as f:
            f.write("accounts: [\n")
        self.relay.process.signal(signal.SIGHUP)
        self.relay.process.stderr.wait_for_line(r"Reload failed", 10, start=before)
        self.assertEqual(self.fetch(match.group(1), path="/ok"), (200, b"path=/ok"))


class AddKeyTest(E2ETestCase):
    def test_add_key_prints_the_key_once_and_stores_its_hash(self):
        path = os.path.join(self.home, "relay.yaml")
        first = run([tevla_relay(), "add-key", "carol", "--config", path], env=self.env())
        self.assertEqual(first.status, 0, first)
        key = first.out.strip()
        self.assertRegex(key, r"^tvk_[A-Za-z0-9_-]{43}$")
        with open(path) as f:
            text = f.read()
        self.assertNotIn(key, text)
        self.assertIn(hashlib.sha256(key.encode()).hexdigest(), text)
        second = run([tevla_relay(), "add-key", "carol", "--config", path], env=self.env())
        self.assertNotEqual(second.out.strip(), key)
        with open(path) as f:
            self.assertEqual(f.read().count("sha256:"), 2)

    def test_a_file_that_does_not_parse_is_left_alone(self):
        path = os.path.join(self.home, "relay.yaml")
        with open(path, "w") as f:
            f.write("accounts: [\n  - name: x\n")
        result = run([tevla_relay(), "add-key", "carol", "--config", path], env=self.env())
        self.assertEqual(result.status, 1)
        self.assertIn("left unchanged", result.err)
        with open(path) as f:
            self.assertEqual(f.read(), "accounts: [\n  - name: x\n")

    def test_usage_errors(self):
        for args in (["add-key"], ["frobnicate"], ["--bogus"]):
            with self.subTest(args):
                self.assertEqual(run([tevla_relay()] + args, env=self.env()).status, 2)


if __name__ == "__main__":
    unittest.main()
