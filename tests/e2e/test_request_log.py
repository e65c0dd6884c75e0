"""The request log end to end: the real tevla client through tevla-relay to a real local service,
with --log-json (standard output) and --log-file (appended), one JSON line per exchange."""

import json
import os
import re
import select
import signal
import socket
import subprocess
import time
import unittest

from relay_e2e import KEY, RawService, RelayTestCase
from tevla_e2e import Spawned, _LineCollector, tevla

KEYS = ["ts", "id", "method", "path", "status", "local_duration_ms", "req_bytes", "resp_bytes", "outcome",
        "req_truncated", "resp_truncated", "replay_of"]
TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def json_lines(lines):
    return [line for line in lines if line.startswith("{")]


class RequestLogTest(RelayTestCase):
    def log_path(self, name="requests.log"):
        return os.path.join(self.folder, name)

    def wait_for_json(self, tunnel, count, timeout=15.0):
        """The first `count` JSON lines on the client's standard output, parsed."""
        stdout = tunnel.process.stdout
        deadline = time.monotonic() + timeout
        while len(json_lines(stdout.lines)) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        lines = json_lines(list(stdout.lines))
        self.assertGreaterEqual(len(lines), count, stdout.lines)
        return lines

    def assert_line_shape(self, line):
        record = json.loads(line)
        self.assertEqual(list(record.keys()), KEYS)
        self.assertRegex(record["ts"], TS)
        self.assertEqual(line, json.dumps(record, separators=(",", ":"), ensure_ascii=False))  # compact
        return record

    def test_stdout_and_file_get_the_same_lines_and_the_file_is_appended_to(self):
        path = self.log_path()
        with open(path, "w") as f:
            f.write('{"earlier":"line"}\n')
        tunnel = self.tevla_http("--log-json", "--log-file", path)
        url = tunnel.online()
        self.assertEqual(self.fetch(url, "GET", "/first?q=1"), (200, b"path=/first?q=1"))
        # An exchange gets its id when it has ended, after its visitor left: the second starts then.
        self.wait_for_json(tunnel, 1)
        self.assertEqual(self.fetch(url, "POST", "/second", b"abc")[0], 200)
        lines = self.wait_for_json(tunnel, 2)
        records = [self.assert_line_shape(line) for line in lines]
        self.assertEqual([(r["id"], r["method"], r["path"], r["status"], r["outcome"]) for r in records],
                         [(1, "GET", "/first?q=1", 200, "completed"), (2, "POST", "/second", 200, "completed")])
        for r in records:
            self.assertGreater(r["req_bytes"], 0)
            self.assertGreater(r["resp_bytes"], 0)
            self.assertIsNone(r["replay_of"])
            self.assertFalse(r["req_truncated"] or r["resp_truncated"])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(path) as f:
                text = f.read()
            if text.count("\n") >= 3:
                break
            time.sleep(0.05)
        self.assertEqual(text, '{"earlier":"line"}\n' + "".join(line + "\n" for line in lines))
        self.assertEqual(tunnel.interrupt(), 0)

    def test_missing_file_is_created_and_a_directory_is_refused_once(self):
        path = self.log_path("new.log")
        created = self.tevla_http("--log-file", path)
        url = created.online()
        self.assertEqual(self.fetch(url, "GET", "/made")[0], 200)
        deadline = time.monotonic() + 10
        while not read_text(path).endswith("\n") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(json.loads(read_text(path))["path"], "/made")
        self.assertEqual(created.interrupt(), 0)
        self.assertEqual(json_lines(created.process.stdout.lines), [])

        refused = self.tevla_http("--log-file", self.folder)
        url = refused.online()
        self.assertEqual(self.fetch(url, "GET", "/nowhere")[0], 200)
        refused.wait_for(r"GET +/nowhere +200")
        self.assertEqual(refused.interrupt(), 0)
        hint = "  \u21b3 could not open %s: Is a directory \u2014 file logging is off" % self.folder
        self.assertEqual([line for line in refused.lines if "could not open" in line], [hint])
        self.assertEqual(json_lines(refused.process.stdout.lines), [])

    def test_local_down_and_aborted_exchanges(self):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            dead = unused.getsockname()[1]
        down = self.tevla_http("--log-json", port=dead)
        url = down.online()
        self.assertEqual(self.fetch(url)[0], 503)
        record = self.assert_line_shape(self.wait_for_json(down, 1)[0])
        self.assertEqual({k: record[k] for k in KEYS if k != "ts"}, {
            "id": 1, "method": "-", "path": "(no connection to localhost:%d)" % dead, "status": 503,
            "local_duration_ms": 0, "req_bytes": 0, "resp_bytes": 0, "outcome": "local_down",
            "req_truncated": False, "resp_truncated": False, "replay_of": None})
        self.assertEqual(down.interrupt(), 0)

        silent = RawService()  # reads the head and closes without answering
        self.addCleanup(silent.close)
        aborted = self.tevla_http("--log-json", port=silent.port)
        aborted.online()
        self.raw(b"GET /gone HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % aborted.host.encode())
        record = self.assert_line_shape(self.wait_for_json(aborted, 1)[0])
        self.assertEqual((record["method"], record["path"], record["status"], record["outcome"], record["resp_bytes"]),
                         ("GET", "/gone", None, "aborted", 0))
        self.assertEqual(aborted.interrupt(), 0)

    def spawn_with_stdout_pipe(self, argv):
        """`argv` with its standard output left to the test to read or close; its standard error
        collected line by line."""
        proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        stderr = _LineCollector(proc.stderr)
        # Cleanups run last first: the process ends, then its stderr is read to the end and closed.
        self.addCleanup(proc.stderr.close)
        self.addCleanup(stderr.join, 10)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, stderr

    def test_closed_stdout_stops_that_target_and_the_file_goes_on(self):
        path = self.log_path()
        argv = [tevla(), "http", str(self.web.server_address[1]), "--server", self.relay.server, "--api-key", KEY,
                "--no-inspect", "--skip-update-check", "--log-json", "--log-file", path]
        proc, stderr = self.spawn_with_stdout_pipe(argv)
        match = stderr.wait_for_line(r"^  Forwarding: +(http://\S+) \u2192 ", 30)
        url = match.group(1)
        self.assertEqual(self.fetch(url, "GET", "/one")[0], 200)
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        self.assertTrue(ready)
        self.assertEqual(json.loads(proc.stdout.readline())["path"], "/one")
        proc.stdout.close()  # the reader goes away
        def file_paths(count):
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                with open(path) as f:
                    paths = [json.loads(line)["path"] for line in f]
                if len(paths) >= count:
                    break
                time.sleep(0.05)
            return paths

        # Each exchange gets its id when it has ended: the next one starts once it is in the file.
        self.assertEqual(self.fetch(url, "GET", "/two")[0], 200)
        file_paths(2)
        self.assertEqual(self.fetch(url, "GET", "/three")[0], 200)
        stderr.wait_for_line(r"^  \u21b3 stopped writing the request log to stdout: Broken pipe$", 30)
        self.assertEqual(file_paths(3), ["/one", "/two", "/three"])
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(30), 0)
        self.assertEqual(len([line for line in stderr.lines if "stopped writing" in line]), 1)

    def test_stdout_closed_from_the_start(self):
        # Descriptor 1 must stay unused, so the failure is the closed descriptor's and nothing
        # that the program opens later receives the lines.
        path = self.log_path()
        argv = [tevla(), "http", str(self.web.server_address[1]), "--server", self.relay.server, "--api-key", KEY,
                "--no-inspect", "--skip-update-check", "--log-json", "--log-file", path]
        proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=lambda: os.close(1))
        stderr = _LineCollector(proc.stderr)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(stderr.join, 10)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        url = stderr.wait_for_line(r"^  Forwarding: +(http://\S+) \u2192 ", 30).group(1)
        self.assertEqual(self.fetch(url, "GET", "/one")[0], 200)
        stderr.wait_for_line(r"^  \u21b3 stopped writing the request log to stdout: Bad file descriptor$", 30)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and os.path.getsize(path) == 0:
            time.sleep(0.05)
        with open(path) as f:
            self.assertEqual([json.loads(line)["path"] for line in f], ["/one"])
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(30), 0)

    def test_the_tunnel_goes_on_when_the_reader_of_stdout_goes_away_under_the_diagnostic_log(self):
        for args in (["--verbose"], ["--verbose", "--log-json"]):
            with self.subTest(args=args):
                argv = [tevla(), "http", str(self.web.server_address[1]), "--server", self.relay.server,
                        "--api-key", KEY, "--no-inspect", "--skip-update-check"] + args
                proc, stderr = self.spawn_with_stdout_pipe(argv)
                url = stderr.wait_for_line(r"^  Forwarding: +(http://\S+) \u2192 ", 30).group(1)
                proc.stdout.close()  # the reader goes away; the next diagnostic line meets a broken pipe
                self.assertEqual(self.fetch(url, "GET", "/after")[0], 200)
                stderr.wait_for_line(r"^  \[\d\d:\d\d:\d\d\] GET +/after +200 ", 30)
                self.assertEqual(self.fetch(url, "GET", "/again")[0], 200)
                stderr.wait_for_line(r"^  \[\d\d:\d\d:\d\d\] GET +/again +200 ", 30)
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(30), 0)
                stderr.wait_for_line(r"Tunnel disconnected gracefully", 10)

    def test_file_holds_only_the_log_when_tevla_starts_without_standard_streams(self):
        """A process started without some of descriptors 0-2: a file or socket opened later must not
        take one of their numbers, or what the client prints for the user lands in it (which of
        them takes the number varies from run to run; the log file often does)."""
        cases = [
            # (descriptors closed when tevla starts, more options)
            ([2], []),
            ([0, 2], []),
            ([1, 2], ["--log-json"]),
        ]
        self.write_config(b"api_key: %s\n" % KEY.encode())  # as `tevla config add-authtoken` leaves it
        for index, (closed, args) in enumerate(cases):
            with self.subTest(closed=closed):
                name = "nostreams%d" % index
                path = self.log_path("nostreams-%d.log" % index)
                argv = [tevla(), "http", str(self.web.server_address[1]), "--server", self.relay.server,
                        "--no-inspect", "--skip-update-check", "--subdomain", name, "--log-file", path] + args
                redirections = " ".join("%d>&-" % fd for fd in closed)
                proc = subprocess.Popen(["sh", "-c", 'exec "$@" ' + redirections, "sh"] + argv, env=self.env(),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
                self.addCleanup(proc.wait, 10)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                # Nothing on standard error tells that the tunnel is online: ask until it answers.
                url = "http://%s--alpha.localhost:%d" % (name, self.relay.http_port)
                deadline = time.monotonic() + 30
                while self.fetch(url, "GET", "/up")[0] != 200 and time.monotonic() < deadline:
                    time.sleep(0.05)
                # The exchange is written once it has ended.
                while "\n" not in read_text(path) and time.monotonic() < deadline:
                    time.sleep(0.05)
                # `exec` kept the process: its descriptors are tevla's.
                shown = {fd: os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)) for fd in closed}
                self.assertEqual(shown, {fd: os.devnull for fd in closed})
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(30), 0)
                lines = read_text(path).splitlines()
                self.assertEqual([line[:1] for line in lines], ["{"], lines)
                self.assertEqual(self.assert_line_shape(lines[0])["path"], "/up")

    def test_no_line_without_either_option(self):
        tunnel = self.tevla_http()
        url = tunnel.online()
        self.assertEqual(self.fetch(url, "GET", "/quiet")[0], 200)
        tunnel.wait_for(r"GET +/quiet +200")
        self.assertEqual(tunnel.interrupt(), 0)
        self.assertEqual(tunnel.process.stdout.lines, [])


if __name__ == "__main__":
    unittest.main()
