"""tevla-relay with 200 tunnels at once on several event loops: 197 from tunnel-swarm (one light
client process, a QUIC connection per tunnel, each answering with its own name) and 3 real
`tevla http` processes, each in front of a local service of its own. Visitors on keep-alive
connections name their tunnel in Host: every answer must come from that tunnel, and the relay's
memory and descriptors must stay bounded."""

import concurrent.futures
import http.client
import http.server
import os
import re
import subprocess
import threading
import time
import unittest

from relay_e2e import KEY, RelayTestCase
from tevla_e2e import Spawned, binary, descriptor_listing

SWARM = 197
REAL = 3
CONNECTIONS_PER_TUNNEL = 2
REQUESTS_PER_CONNECTION = 3


def named_service(name):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = ("service=%s path=%s" % (name, self.path)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def proc_counts(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


class ManyTunnelsTest(RelayTestCase):
    extra = "event_loops: 4\n"

    def env(self, extra=None):
        # A sanitizer build holds freed memory back (256 MiB by default), which would read as growth.
        env = super().env(extra)
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
        return env

    def visit(self, host, expected, tag):
        """Keep-alive requests naming `host`; returns the answers that were not `expected`."""
        wrong = []
        for c in range(CONNECTIONS_PER_TUNNEL):
            conn = http.client.HTTPConnection("127.0.0.1", self.relay.http_port, timeout=60)
            try:
                for i in range(REQUESTS_PER_CONNECTION):
                    path = "/%s/%d/%d" % (tag, c, i)
                    conn.request("GET", path, headers={"Host": host})
                    response = conn.getresponse()
                    body = response.read()
                    if (response.status, body) != (200, ("%s path=%s" % (expected, path)).encode()):
                        wrong.append((host, path, response.status, body[:200]))
            finally:
                conn.close()
        return wrong

    def test_two_hundred_tunnels_each_answer_only_their_own_visitors(self):
        pid = self.relay.process.proc.pid
        swarm = Spawned([binary("tunnel-swarm"), "--server", self.relay.server, "--api-key", KEY,
                         "--tunnels", str(SWARM), "--prefix", "swarm"],
                        env=self.env(), stdin=subprocess.PIPE)
        self.addCleanup(swarm.stop)
        ready = swarm.wait_for_line("stdout", r"^ready (\d+)$", timeout=180)
        self.assertEqual(int(ready.group(1)), SWARM, swarm.stdout.text()[-2000:])
        targets = []  # (host, expected answer prefix, tag)
        for line in swarm.stdout.lines:
            match = re.match(r"^online (\S+) http://(\S+)$", line)
            if match:
                targets.append((match.group(2), "tunnel=" + match.group(1), match.group(1)))
        for k in range(REAL):
            service = named_service("real-%d" % k)
            self.addCleanup(service.server_close)
            self.addCleanup(service.shutdown)
            tunnel = self.tevla_http(port=service.server_address[1])
            tunnel.online(timeout=60)
            targets.append((tunnel.host, "service=real-%d" % k, "real-%d" % k))
        self.assertEqual(len({host for host, _, _ in targets}), SWARM + REAL)
        rss_online, fds_online = proc_counts(pid)

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            results = list(pool.map(lambda t: self.visit(*t), targets))
        wrong = [w for result in results for w in result]
        self.assertEqual(wrong, [], "answers from the wrong tunnel or failed: %r" % wrong[:5])

        # A second round: state left by the first one does not mix tunnels up either.
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            results = list(pool.map(lambda t: self.visit(t[0], t[1], t[2] + "-again"), targets))
        self.assertEqual([w for result in results for w in result], [])

        deadline = time.monotonic() + 30
        while True:
            rss, fds = proc_counts(pid)
            if fds <= fds_online + 2 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertLessEqual(fds, fds_online + 2, descriptor_listing(pid))  # every visitor connection closed again
        self.assertLess(rss - rss_online, 128 * 1024)  # KiB: bounded, not per request
        swarm.proc.stdin.close()
        self.assertEqual(swarm.wait(60), 0)


if __name__ == "__main__":
    unittest.main()
