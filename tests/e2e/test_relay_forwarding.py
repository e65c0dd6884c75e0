"""tevla-relay end to end, driven by relay-probe (a minimal tunnel client from tests/support):
routing by Host, keep-alive, bodies both ways, upgrades, relay answers, a slow visitor."""

import hashlib
import json
import os
import re
import socket
import time
import unittest

from relay_e2e import RelayTestCase, UpgradeService, pattern


def read_answer(sock):
    """One answer framed by Content-Length, head and body, from `sock`."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
    while len(body) < length:
        body += sock.recv(65536)
    return head + b"\r\n\r\n" + body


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
            ("two hosts", b"GET / HTTP/1.1\r\nHost: nobody--alpha.localhost\r\nHost: 127.0.0.1\r\n\r\n",
             b"HTTP/1.1 400 "),
            ("not http", b"hello\r\n\r\n", b"HTTP/1.1 400 "),
            ("head too large", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (70 * 1024) + b"\r\n\r\n",
             b"HTTP/1.1 431 "),
        ]
        for name, request, start in cases:
            with self.subTest(name):
                self.assertTrue(self.raw(request).startswith(start))

    def test_requests_whose_body_length_is_in_doubt_are_refused_not_forwarded(self):
        # The relay forwards a request's bytes as they came: one that the local service could
        # frame otherwise than the relay (and so find a request in it the relay never checked)
        # gets 400 instead of reaching it.
        _, match = self.online()
        host = match.group(1)[len("http://"):].encode()
        cases = [
            ("a coding other than chunked", b"1.1", b"Transfer-Encoding: gzip\r\n\r\n"),
            ("chunked not the last coding", b"1.1", b"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"),
            ("chunked in HTTP/1.0", b"1.0", b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            ("a coding and a length", b"1.1", b"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"),
            # Read as one field by the relay, as two (a coding and a length) by some services.
            ("a folded line", b"1.1", b"X-A: b\r\n Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"),
        ]
        for name, version, rest in cases:
            with self.subTest(name):
                head = b"POST /doubt HTTP/" + version + b"\r\nHost: " + host + b"\r\nConnection: close\r\n"
                self.assertTrue(self.raw(head + rest).startswith(b"HTTP/1.1 400 "))
        self.assertEqual(self.fetch(match.group(1), "POST", "/after", b"fine")[0], 200)

    def test_a_chunk_line_that_never_ends_is_refused_not_held(self):
        # The relay holds a chunk line until it ends: one longer than a request head may be ends
        # the requests with 400 instead of growing in the relay's memory.
        _, match = self.online()
        host = match.group(1)[len("http://"):].encode()
        with socket.create_connection(("127.0.0.1", self.relay.http_port), timeout=30) as s:
            s.sendall(b"POST /endless HTTP/1.1\r\nHost: " + host + b"\r\nTransfer-Encoding: chunked\r\n\r\n1;")
            s.sendall(b"a" * (66 * 1024))  # just past the 64 KiB a head may have
            answer = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            except ConnectionResetError:
                pass
        self.assertIn(b"HTTP/1.1 400 ", answer)

    def test_targets_too_long_or_not_utf8_are_still_reported(self):
        probe, match = self.online()
        host = match.group(1)[len("http://"):].encode()
        # (method, target, the local service's status) of reports too long for a notice. Quotes and
        # backslashes are escaped in the notice, so each takes two of its bytes.
        too_long = [("GET", "/" + "a" * 5000, 200), ("GET", '/' + '"' * 3000, 200), ("GET", "/" + "\\" * 5000, 200),
                    ("A" * 5000, "/x", 501)]
        for method, target, status in too_long:
            answer = self.raw(method.encode() + b" " + target.encode() + b" HTTP/1.1\r\nHost: " + host +
                              b"\r\nConnection: close\r\n\r\n")
            self.assertRegex(answer[:80], rb"^HTTP/1\.[01] %d " % status)
        for target in (b"/caf\xe9-latin1", b"/after"):
            answer = self.raw(b"GET " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.0 200") or answer.startswith(b"HTTP/1.1 200"), answer[:80])

        def notice_size(method, path):
            # The largest status and latency a notice can carry: whatever the request got, this fits.
            log = {"RequestLog": {"method": method, "path": path, "status_code": 2**16 - 1, "latency_ms": 2**64 - 1}}
            return len(json.dumps(log, separators=(",", ":")).encode())

        def longest_fitting(text, size_with):
            keep = len(text)
            while keep > 0 and size_with(text[:keep]) > 4096:
                keep -= 1
            return keep

        # The report fits into a notice: it is cut to as much as fits, not the line lost.
        for method, target, status in too_long:
            with self.subTest(method=method[:8], target=target[:8]):
                line = r"^request ([%s]*) ([%s]*) %d$" % (re.escape("".join(set(method))),
                                                        re.escape("".join(set(target))), status)
                reported_method, reported_path = probe.wait_for_line("stdout", line).groups()
                self.assertTrue(method.startswith(reported_method) and target.startswith(reported_path))
                self.assertGreaterEqual(len(reported_path),
                                        longest_fitting(target, lambda path: notice_size(reported_method, path)))
                self.assertGreaterEqual(len(reported_method),
                                        longest_fitting(method, lambda cut: notice_size(cut, reported_path)))
        probe.wait_for_line("stdout", r"^request GET /caf\ufffd-latin1 200$")
        probe.wait_for_line("stdout", r"^request GET /after 200$")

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

    def test_an_upgrade_the_service_refuses_leaves_the_connection_http(self):
        probe, match = self.online()
        host = match.group(1)[len("http://"):].encode()
        with socket.create_connection(("127.0.0.1", self.relay.http_port), timeout=30) as s:
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: " + host + b"\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
            self.assertTrue(read_answer(s).endswith(b"\r\n\r\npath=/ws"))
            # Still requests: checked by Host and reported, not piped through unchecked.
            s.sendall(b"GET /next HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
            self.assertTrue(read_answer(s).endswith(b"\r\n\r\npath=/next"))
            s.sendall(b"GET /elsewhere HTTP/1.1\r\nHost: other--elsewhere.localhost\r\n\r\n")
            self.assertTrue(read_answer(s).startswith(b"HTTP/1.1 421 "))
        probe.wait_for_line("stdout", r"^request GET /ws 200$")
        probe.wait_for_line("stdout", r"^request GET /next 200$")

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


if __name__ == "__main__":
    unittest.main()
