"""The real tevla client and relay under many concurrent keep-alive visitors, while the client's
terminal does not keep up with the request lines (its standard error is a small pipe that is
not read during the load). Memory must stay bounded and the lines still waiting when the load
ends must be a bounded number, not one per request served.

Bounded by count and time; checks counts (answers, lines) and RSS, never speed."""

import asyncio
import fcntl
import os
import re
import sys
import subprocess
import threading
import time
import unittest

from relay_e2e import KEY
from tevla_e2e import E2ETestCase, RelayProcess, REQUEST_LINE, sanitized, tevla

CONNECTIONS = 50
REQUESTS = 20000        # at most, over all connections
LOAD_SECONDS = 40       # and at most this long
MIN_REQUESTS = 4000     # fewer would not show a per-request cost
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"
F_SETPIPE_SZ = 1031
MiB = 1024 * 1024
SETTLED_ALLOWANCE = 3 * MiB  # above the idle RSS, once the load has ended


def minor_faults(pid):
    with open("/proc/%d/stat" % pid) as f:
        # Field 10 (minflt), counted after the parenthesised command name.
        return int(f.read().rsplit(")", 1)[1].split()[7])


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class FastOrigin:
    """A keep-alive HTTP/1.1 origin on its own event loop thread: one fixed answer per request head."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self.port = None

        async def serve():
            server = await asyncio.start_server(self._client, "127.0.0.1", 0)
            self.port = server.sockets[0].getsockname()[1]
            self.server = server
            started.set()

        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        asyncio.run_coroutine_threadsafe(serve(), self.loop)
        started.wait(10)

    async def _client(self, reader, writer):
        try:
            pending = b""
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                pending += chunk
                heads = pending.count(b"\r\n\r\n")
                if heads:
                    pending = pending[pending.rfind(b"\r\n\r\n") + 4:]
                    writer.write(ANSWER * heads)
                    await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    def close(self):
        async def stop():
            self.server.close()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)


async def visitor_load(port, host, connections, requests, seconds):
    """`connections` keep-alive visitors, one request at a time each; returns (answers, errors)."""
    request = ("GET /load HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
    deadline = time.monotonic() + seconds
    counts = {"answers": 0, "errors": 0, "sent": 0}

    async def one():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            counts["errors"] += 1
            return
        try:
            while counts["sent"] < requests and time.monotonic() < deadline:
                counts["sent"] += 1
                writer.write(request)
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                body = await asyncio.wait_for(reader.readexactly(length), 30)
                if head.startswith(b"HTTP/1.1 200") and body == b"ok":
                    counts["answers"] += 1
                else:
                    counts["errors"] += 1
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, AttributeError):
            counts["errors"] += 1
        finally:
            writer.close()

    await asyncio.gather(*(one() for _ in range(connections)))
    return counts["answers"], counts["errors"]


class TunnelUnderLoad(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.origin = FastOrigin()
        self.addCleanup(self.origin.close)
        folder = os.path.join(self.home, "relay")
        os.makedirs(folder)
        self.relay = RelayProcess(self, folder, {"alice": ([("alpha", "Alpha")], [KEY])}, env=self.child_env()).start()

    def child_env(self):
        env = self.env()
        if sanitized():
            # Freed memory is held back for use-after-free checks; keep that small so RSS means something.
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
        return env

    def start_client(self):
        """tevla http with its standard error in a pipe of one page that this test reads only on demand."""
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        env = self.child_env()
        argv = [tevla(), "http", str(self.origin.port), "--server", self.relay.server, "--api-key", KEY,
                "--no-inspect", "--skip-update-check"]
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=write_end, start_new_session=True)
        os.close(write_end)
        self.addCleanup(self._stop, proc)
        self.stderr = os.fdopen(read_end, "rb", buffering=0)
        self.addCleanup(self.stderr.close)
        self.pending = b""
        return proc

    def start_tunnel(self):
        """start_client, then its banner read: the client and the tunnel's public host."""
        client = self.start_client()
        banner = self.read_lines(until=r"Press Ctrl\+C to stop the tunnel")
        host = next(re.search(r"Forwarding: +http://(\S+) ", line).group(1) for line in banner if "Forwarding:" in line)
        return client, host

    def _stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            # Its last lines must be able to go out for it to end.
            threading.Thread(target=self._drain, args=(30,), daemon=True).start()
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)

    def _drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if not self.stderr.read(65536):
                    return
            except (OSError, ValueError):
                return

    def read_lines(self, until=None, quiet=1.0, limit=30.0):
        """Reads standard error until a line matches `until`, or (no `until`) until it has been
        quiet for `quiet` seconds; returns the lines read."""
        lines = []
        os.set_blocking(self.stderr.fileno(), False)
        deadline = time.monotonic() + limit
        last = time.monotonic()
        while time.monotonic() < deadline:
            try:
                chunk = self.stderr.read(65536)
            except BlockingIOError:
                chunk = None
            if chunk:
                last = time.monotonic()
                self.pending += chunk
                *done, self.pending = self.pending.split(b"\n")
                lines += [line.decode("utf-8", "replace") for line in done]
                if until and any(re.search(until, line) for line in lines):
                    return lines
            elif chunk == b"":
                return lines
            elif until is None and time.monotonic() - last >= quiet:
                return lines
            else:
                time.sleep(0.02)
        if until:
            raise AssertionError("no line matching %r; last lines: %r" % (until, lines[-10:]))
        return lines

    def test_memory_and_waiting_lines_stay_bounded_when_the_terminal_lags(self):
        client, host = self.start_tunnel()
        # Warm-up with the terminal read, then the idle figures.
        answers, errors = asyncio.run(visitor_load(self.relay.http_port, host, 4, 200, 20))
        self.assertEqual((answers, errors), (200, 0))
        self.read_lines()
        idle_client, idle_relay = rss_bytes(client.pid), rss_bytes(self.relay.process.proc.pid)

        # The load, while nobody reads the terminal: the client's writes of request lines block.
        answers, errors = asyncio.run(visitor_load(self.relay.http_port, host, CONNECTIONS, REQUESTS, LOAD_SECONDS))
        self.assertEqual(errors, 0)
        self.assertGreaterEqual(answers, MIN_REQUESTS)
        during_client, during_relay = rss_bytes(client.pid), rss_bytes(self.relay.process.proc.pid)

        # What was still waiting comes out now: a bounded backlog, not a line per request. Lines
        # wait in the pipe (a page), the client's queue and the batch being written (1,024 each),
        # its notice readers (4), the relay's notice streams it has not taken (100) and the
        # relay's unsent reports (256).
        waiting = [line for line in self.read_lines() if REQUEST_LINE.match(line)]
        self.assertGreater(len(waiting), 0)
        self.assertLessEqual(len(waiting), 2500, "request lines still waiting after %d requests" % answers)
        # And the tunnel is still fine: every further request gets its line.
        answers_after, errors_after = asyncio.run(visitor_load(self.relay.http_port, host, 1, 20, 20))
        self.assertEqual((answers_after, errors_after), (20, 0))
        after = [line for line in self.read_lines() if REQUEST_LINE.match(line)]
        self.assertEqual(len(after), 20)

        # Once the load is over the client hands the memory it took back to the system.
        settled_client = rss_bytes(client.pid)
        deadline = time.monotonic() + 10
        while settled_client - idle_client >= SETTLED_ALLOWANCE and time.monotonic() < deadline:
            time.sleep(0.25)
            settled_client = rss_bytes(client.pid)

        print("\n%d requests; RSS client %d -> %d -> %d MiB, relay %d -> %d MiB; %d lines waited"
              % (answers, idle_client // MiB, during_client // MiB, settled_client // MiB, idle_relay // MiB,
                 during_relay // MiB, len(waiting)), file=sys.stderr)
        # Growth bounded by configuration (stream limits, windows), not by the number of requests.
        allowance = (96 if sanitized() else 40) * MiB
        self.assertLess(during_client - idle_client, allowance,
                        "client RSS %d -> %d MiB over %d requests" % (idle_client // MiB, during_client // MiB, answers))
        self.assertLess(during_relay - idle_relay, allowance,
                        "relay RSS %d -> %d MiB over %d requests" % (idle_relay // MiB, during_relay // MiB, answers))
        if not sanitized():  # the sanitizer's allocator keeps freed memory on purpose
            self.assertLess(settled_client - idle_client, SETTLED_ALLOWANCE,
                            "client RSS %d MiB idle, still %d MiB 10 s after the load"
                            % (idle_client // MiB, settled_client // MiB))

    @unittest.skipIf(sanitized(), "the sanitizer's allocator places and touches memory its own way")
    def test_a_burst_after_memory_went_back_touches_few_pages_per_connection(self):
        """Each forwarder's buffers are fresh heap pages once the client gave its free memory back;
        filling them before use faulted every page in at the next burst (32 per connection, a
        stall of tens of milliseconds), where a small exchange needs one or two."""
        client, host = self.start_tunnel()
        def burst():
            answers, errors = asyncio.run(visitor_load(self.relay.http_port, host, CONNECTIONS, 2 * CONNECTIONS, 20))
            self.assertEqual((answers, errors), (2 * CONNECTIONS, 0))

        for _ in range(2):
            # The first burst grows the heap; after a quiet second the client trims it.
            burst()
            self.read_lines(quiet=2.5)
        before = minor_faults(client.pid)
        burst()
        faults = minor_faults(client.pid) - before
        print("\n%d page faults for %d fresh connections" % (faults, CONNECTIONS), file=sys.stderr)
        self.assertLess(faults, 8 * CONNECTIONS)


if __name__ == "__main__":
    unittest.main()
