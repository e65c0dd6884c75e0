"""The relay is told before the client process ends: on every way out after a relay connection
was open (a required update, Ctrl+C) the CONNECTION_CLOSE is sent before the process exits, also
while every other core of the machine is busy. A close that never leaves would keep the tunnel
on the relay until its idle timeout.

The relay is the scriptable `fake-relay`, which prints "closed: ..." with how each connection
ended."""

import multiprocessing
import os
import signal
import time
import unittest

from tevla_e2e import E2ETestCase, binary, tevla

RUNS = 4  # each way out, each under load
LOAD_SECONDS = 120  # the busy processes end by themselves after this, whatever happens here


def _busy(seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pass


class MachineLoad:
    """One busy process per core but one, as the fault was seen with; stopped on exit."""

    def __init__(self):
        self.processes = [multiprocessing.Process(target=_busy, args=(LOAD_SECONDS,), daemon=True)
                          for _ in range(max(1, (os.cpu_count() or 2) - 1))]

    def __enter__(self):
        for process in self.processes:
            process.start()
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            process.join(10)


class CloseBeforeExitTest(E2ETestCase):
    def relay(self, *args):
        process = self.spawn([binary("fake-relay")] + list(args))
        server = process.wait_for_line("stdout", r"^(127\.0\.0\.1:\d+)$").group(1)
        return process, server

    def client(self, server, *args):
        argv = [tevla(), "http", "3000", "--server", server, "--api-key", "tvk_test", "--no-inspect"] + list(args)
        return self.spawn(argv)

    def test_the_relay_sees_the_close_on_every_way_out_under_load(self):
        cases = [
            # (fake-relay arguments, client arguments, how the run is ended, status, close reason)
            (["--update-required", "9.9.9"], [], None, 1, "update required"),
            ([], ["--skip-update-check"], signal.SIGINT, 0, "client shutdown"),
        ]
        with MachineLoad():
            for relay_args, client_args, stop, status, reason in cases:
                relay, server = self.relay(*relay_args)
                seen = 0
                for run in range(RUNS):
                    with self.subTest(reason=reason, run=run):
                        client = self.client(server, *client_args)
                        if stop is not None:
                            client.wait_for_line("stderr", r"Press Ctrl\+C to stop the tunnel", timeout=60)
                            client.signal(stop)
                        self.assertEqual(client.wait(60), status, client.stderr.text())
                        # The process has ended: the close is on the relay's side now or never.
                        line = relay.wait_for_line("stdout", r"^closed: ", timeout=15, start=seen)
                        self.assertEqual(line.string, "closed: closed by peer with code 0: " + reason)
                        seen = relay.stdout.lines.index(line.string, seen) + 1
                relay.stop()


if __name__ == "__main__":
    unittest.main()
