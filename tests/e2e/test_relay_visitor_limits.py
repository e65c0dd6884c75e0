"""tevla-relay end to end against slow, idle and excess visitors: the header and keep-alive
timeouts, the per-tunnel and global caps on visitor connections, the wait for a stream when the
tunnel's client allows no more at once, and running out of descriptors (lowered with prlimit) and
recovering without a restart. Limits are shortened by the relay's
settings; times are checked as "not before the limit, well within a generous bound"."""

import os
import re
import select
import socket
import subprocess
import time
import unittest

from relay_e2e import BOB_KEY, KEY, RelayTestCase
from tevla_e2e import Spawned, binary, descriptor_listing, sanitized

HEADER_LIMIT = 2.0
KEEPALIVE_LIMIT = 3.0
STREAM_LIMIT = 4.0
GRANTED_STREAMS = 100  # bidirectional streams a tunnel client lets the relay have open at once
BOUND = 15.0  # generous: a loaded machine, a sanitizer build


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=BOUND + 10)


def read_answer(sock):
    """One HTTP answer with Content-Length (status, body); the socket is left open."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before an answer: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(head.split(b" ")[1]), rest[:length]


def closed_by_relay(sock, timeout):
    """True when the relay ends the connection (EOF or reset) within `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def get(host):
    return b"GET /who HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n"


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class TimeoutTest(RelayTestCase):
    extra = "visitor_header_timeout: %ds\nvisitor_keepalive_timeout: %ds\n" % (HEADER_LIMIT, KEEPALIVE_LIMIT)

    def setUp(self):
        super().setUp()
        _, match = self.online()
        self.host = match.group(1)[len("http://"):]

    def test_a_head_trickled_slower_than_the_limit_gets_408_at_the_limit(self):
        # The first request of a connection, and one after a served request on the same one.
        for name, served_first in (("first request", False), ("after a keep-alive request", True)):
            with self.subTest(name), connect(self.relay.http_port) as s:
                if served_first:
                    s.sendall(get(self.host))
                    self.assertEqual(read_answer(s)[0], 200)
                started = time.monotonic()
                head = b"GET /slow HTTP/1.1\r\nHost: " + self.host.encode() + b"\r\nX-Slow: "
                sent = 0
                # One byte every 0.2 s, on past the limit: a trickle must not extend it.
                while not select.select([s], [], [], 0.2)[0]:
                    if time.monotonic() - started > BOUND:
                        self.fail("no answer within %.0f s" % BOUND)
                    s.sendall(head[sent:sent + 1] if sent < len(head) else b"a")
                    sent += 1
                elapsed = time.monotonic() - started
                status, body = read_answer(s)
                self.assertEqual(status, 408)
                self.assertIn(b"did not arrive in time", body)
                self.assertGreaterEqual(elapsed, HEADER_LIMIT - 0.3)
                self.assertGreater(sent * 0.2, HEADER_LIMIT - 0.5)  # bytes kept coming until then
                self.assertTrue(closed_by_relay(s, BOUND))

    def test_idle_connections_are_closed_after_their_limit_and_not_before(self):
        cases = (("silent since it connected", b"", HEADER_LIMIT),
                 ("idle after a keep-alive request", get(self.host), KEEPALIVE_LIMIT))
        for name, request, limit in cases:
            with self.subTest(name), connect(self.relay.http_port) as s:
                if request:
                    s.sendall(request)
                    self.assertEqual(read_answer(s)[0], 200)
                started = time.monotonic()
                self.assertFalse(closed_by_relay(s, limit - 1.0), "closed before the limit")
                self.assertTrue(closed_by_relay(s, BOUND), "still open well after the limit")
                self.assertGreaterEqual(time.monotonic() - started, limit - 0.3)

    def test_requests_closer_together_than_the_idle_limit_keep_the_connection(self):
        with connect(self.relay.http_port) as s:
            started = time.monotonic()
            answers = 0
            while time.monotonic() - started < KEEPALIVE_LIMIT * 2:
                s.sendall(get(self.host))
                self.assertEqual(read_answer(s), (200, b"path=/who"))
                answers += 1
                time.sleep(KEEPALIVE_LIMIT / 3)
            self.assertGreaterEqual(answers, 5)


class CapsTest(RelayTestCase):
    extra = "max_visitor_connections: 5\nmax_visitor_connections_per_tunnel: 3\n"

    def open_served(self, host):
        s = connect(self.relay.http_port)
        self.addCleanup(s.close)
        s.sendall(get(host))
        self.assertEqual(read_answer(s), (200, b"path=/who"))
        return s

    def assert_busy(self, host, text):
        with connect(self.relay.http_port) as s:
            s.sendall(get(host))
            status, body = read_answer(s)
            self.assertEqual(status, 503)
            self.assertIn(text, body)
            self.assertTrue(closed_by_relay(s, BOUND))

    def test_per_tunnel_and_global_caps_answer_503_while_existing_visitors_keep_working(self):
        _, alice = self.online()
        _, bob = self.online(key=BOB_KEY)
        alice_host, bob_host = (m.group(1)[len("http://"):] for m in (alice, bob))
        alice_conns = [self.open_served(alice_host) for _ in range(3)]
        self.assert_busy(alice_host, b"This tunnel is serving as many visitors as it allows")
        bob_conns = [self.open_served(bob_host) for _ in range(2)]
        # Five open: the relay's cap, whichever tunnel is asked for.
        self.assert_busy(bob_host, b"The relay is serving as many visitors as it can")
        for s in alice_conns + bob_conns:
            s.sendall(get(alice_host if s in alice_conns else bob_host))
            self.assertEqual(read_answer(s), (200, b"path=/who"))
        # A closed connection gives its place back.
        bob_conns.pop().close()
        deadline = time.monotonic() + BOUND
        while True:
            with connect(self.relay.http_port) as s:
                s.sendall(get(bob_host))
                status, _ = read_answer(s)
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200)


class StreamWaitTest(RelayTestCase):
    extra = "visitor_stream_timeout: %ds\n" % STREAM_LIMIT

    def setUp(self):
        super().setUp()
        # A light tunnel client that answers by itself and keeps a stream per open visitor.
        swarm = Spawned([binary("tunnel-swarm"), "--server", self.relay.server, "--api-key", KEY,
                         "--tunnels", "1", "--prefix", "held"], env=self.env(), stdin=subprocess.PIPE)
        self.addCleanup(swarm.stop)
        self.addCleanup(swarm.proc.stdin.close)  # the end of its input closes its tunnel
        self.name, self.host = swarm.wait_for_line("stdout", r"^online (\S+) http://(\S+)$", timeout=60).groups()
        self.answer = ("tunnel=%s path=/who" % self.name).encode()

    def hold_every_stream(self):
        held = []
        for _ in range(GRANTED_STREAMS):
            s = connect(self.relay.http_port)
            self.addCleanup(s.close)
            s.sendall(get(self.host))
            self.assertEqual(read_answer(s), (200, self.answer))
            held.append(s)
        return held

    def test_a_visitor_beyond_the_clients_streams_gets_503_after_the_wait_while_the_others_keep_working(self):
        held = self.hold_every_stream()
        with connect(self.relay.http_port) as s:
            started = time.monotonic()
            s.sendall(get(self.host))
            status, body = read_answer(s)
            elapsed = time.monotonic() - started
            self.assertEqual(status, 503)
            self.assertIn(b"This tunnel is serving as many visitors as it allows", body)
            self.assertGreaterEqual(elapsed, STREAM_LIMIT - 0.3)
            self.assertLess(elapsed, BOUND)
            self.assertTrue(closed_by_relay(s, BOUND))
        for s in held:
            s.sendall(get(self.host))
            self.assertEqual(read_answer(s), (200, self.answer))

    def test_a_waiting_visitor_is_served_when_a_stream_comes_free_within_the_wait(self):
        held = self.hold_every_stream()
        with connect(self.relay.http_port) as s:
            s.sendall(get(self.host))
            self.assertEqual(select.select([s], [], [], 0.5)[0], [], "answered before a stream was free")
            held.pop().close()  # its stream ends, and the client allows one more
            self.assertEqual(read_answer(s), (200, self.answer))
            s.sendall(get(self.host))
            self.assertEqual(read_answer(s), (200, self.answer))


def sanitizer_reports(text):
    """The UndefinedBehaviorSanitizer reports in a process's standard error, each with the two lines
    after its first."""
    lines = text.splitlines()
    return ["\n".join(lines[i:i + 3]) for i, line in enumerate(lines) if "runtime error:" in line]


def only_the_descriptor_probe_artefact(report):
    # Out of descriptors, UBSan cannot open the pipe it reads memory through: a valid object it
    # has not checked before reads as "invalid vptr" (the error category of a failed accept or
    # read); when a descriptor is free again by the time the report is printed, the object's
    # memory is shown, otherwise "<memory cannot be printed>".
    return "object has invalid vptr" in report and (
        "<memory cannot be printed>" in report or "type 'error_category'" in report)


class DescriptorsTest(RelayTestCase):
    extra = "visitor_header_timeout: %ds\n" % HEADER_LIMIT
    # In the sanitizer tree the vptr check goes on after a report here (it alone is recoverable);
    # the test then accepts only the report the lack of descriptors causes. A small quarantine, so
    # that frees held back by ASan do not read as growth.
    relay_env = {} if not sanitized() else {
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=0",
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"}

    def test_out_of_descriptors_the_relay_backs_off_and_serves_again_when_they_are_back(self):
        _, match = self.online()
        host = match.group(1)[len("http://"):]
        pid = self.relay.process.proc.pid
        self.assertEqual(self.fetch(match.group(1), path="/before"), (200, b"path=/before"))
        fds_before, rss_before = fd_count(pid), rss_kib(pid)
        limit = fds_before + 20
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:" % limit], check=True)
        self.addCleanup(subprocess.run, ["prlimit", "--pid", str(pid), "--nofile=1024:"])
        flood = []
        try:
            for _ in range(300):  # held open with half a head each, far more than the limit
                s = socket.create_connection(("127.0.0.1", self.relay.http_port), timeout=5)
                s.sendall(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\nX-Half: ")
                flood.append(s)
            time.sleep(0.5)
            self.assertLessEqual(fd_count(pid), limit)
            # Out of descriptors, with connections waiting: the accept loop waits, it does not spin.
            cpu = cpu_seconds(pid)
            time.sleep(2.0)
            self.assertLess(cpu_seconds(pid) - cpu, 1.0)
        finally:
            for s in flood:
                s.close()
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=1024:"], check=True)
        # The same process serves again: the waiting flood is taken and dropped, then our request.
        deadline = time.monotonic() + BOUND * 2
        while True:
            try:
                answer = self.fetch(match.group(1), path="/after")
            except OSError:
                answer = None
            if answer == (200, b"path=/after") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(answer, (200, b"path=/after"))
        # Every flood connection is gone again; memory did not run away. Loops that were still
        # backing off take the rest of the flood after our request was served, each connection
        # briefly: the count has to stay down for two samples in a row, and is judged on the last.
        deadline = time.monotonic() + BOUND
        low_in_a_row = 0
        while low_in_a_row < 2 and time.monotonic() < deadline:
            count = fd_count(pid)
            low_in_a_row = low_in_a_row + 1 if count <= fds_before + 2 else 0
            time.sleep(0.2)
        self.assertLessEqual(count, fds_before + 2, descriptor_listing(pid))
        # The sanitizer tree's allocator keeps per-thread caches and shadow pages of its own.
        self.assertLess(rss_kib(pid) - rss_before, (192 if sanitized() else 64) * 1024)
        reports = sanitizer_reports(self.relay.process.stderr.text())
        self.assertEqual([r for r in reports if not only_the_descriptor_probe_artefact(r)], [])


if __name__ == "__main__":
    unittest.main()
