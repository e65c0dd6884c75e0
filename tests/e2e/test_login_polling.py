"""`tevla login` while it waits: unreachable polls, slowing down, Ctrl+C, and the browser."""

import os
import signal
import unittest

from device_api_fake import DEFAULT_START, device_start
from login_e2e import KEY, LoginTestCase
from tevla_e2e import Spawned, binary


class LoginPolling(LoginTestCase):

    def test_unreachable_polls_warn_once_and_polling_goes_on(self):
        api = self.fake(polls=[(503, "down"), (503, "down"), (500, "still"), (200, {"status": "approved", "api_key": KEY})])
        result = self.login(api.url)
        self.assertEqual(result.status, 0, result)
        warnings = [line for line in result.err.splitlines() if "⚠" in line]
        self.assertEqual(warnings, ["  ⚠ Could not reach tevla (the server answered HTTP 503). Still trying."])
        self.assertEqual(len(api.polls()), 4)
        self.assertEqual(self.read_config(), ("api_key: %s\n" % KEY).encode())

    def test_slow_down_makes_the_wait_five_seconds_longer(self):
        for slow in [(200, {"status": "slow_down"}), (429, "too many")]:
            with self.subTest(slow=slow):
                api = self.fake(polls=[(200, {"status": "pending"}), slow, (200, {"status": "denied"})])
                result = self.login(api.url)
                self.assertEqual(result.status, 1, result)
                polls = api.polls()
                self.assertEqual(len(polls), 3)
                # From 1 s to 6 s: the gap after the slow-down is at least 5 s longer than an interval of 1 s.
                self.assertGreaterEqual(polls[2]["time"] - polls[1]["time"], 5.9)
                self.assertNotIn("⚠", result.err)

    def test_ctrl_c_during_the_wait_saves_nothing(self):
        self.write_config(b"api_key: keep_me\n")
        api = self.fake(start=(200, device_start(interval=30)))
        process = Spawned([binary("tevla-with-web-url"), "login"], env=self.login_env(api.url))
        self.addCleanup(process.stop)
        process.wait_for_line("stderr", r"Waiting for approval \(Ctrl\+C to cancel\)")
        process.signal(signal.SIGINT)
        self.assertEqual(process.wait(), 130)
        lines = process.stderr.lines
        self.assertEqual(lines[-3:], ["  ↳ Waiting for approval (Ctrl+C to cancel)", "",
                                      "  ⚠ Cancelled. Nothing was saved."])
        self.assertEqual(api.polls(), [])
        self.assertEqual(self.read_config(), b"api_key: keep_me\n")

    def test_browser_opened_only_where_it_makes_sense(self):
        opened, not_opened = "  ↳ Opening your browser\n", "  ↳ Open this URL on any device\n"
        complete = DEFAULT_START["verification_uri_complete"]
        cases = [
            ([], {"DISPLAY": ":0"}, complete, opened),
            ([], {"WAYLAND_DISPLAY": "wayland-0"}, complete, opened),
            (["--no-browser"], {"DISPLAY": ":0"}, complete, not_opened),
            ([], {"DISPLAY": ":0", "SSH_TTY": "/dev/pts/3"}, complete, not_opened),
            ([], {"DISPLAY": ":0", "SSH_CONNECTION": "10.0.0.1 5555 10.0.0.2 22"}, complete, not_opened),
            ([], {}, complete, not_opened),
            ([], {"DISPLAY": ":0"}, "file:///etc/passwd", not_opened),
        ]
        record = self.stand_in_browser()
        for args, env, uri, hint in cases:
            with self.subTest(args=args, env=env, uri=uri):
                if os.path.exists(record):
                    os.remove(record)
                api = self.fake(start=(200, device_start(verification_uri_complete=uri)),
                                polls=[(200, {"status": "denied"})])
                result = self.login(api.url, args, env)
                self.assertEqual(result.status, 1, result)
                self.assertIn("  → Approve it at %s\n  ↳ Or go to https://approve.example/device and type the code\n%s"
                              "  ↳ Waiting for approval (Ctrl+C to cancel)\n" % (uri, hint), result.err)
                if hint == opened:
                    # The stand-in runs detached; it has written its record by the time it is looked at
                    # here or shortly after.
                    self.assertTrue(self.wait_for_file(record), result)
                    with open(record) as f:
                        self.assertEqual(f.read(), uri + "\n")
                else:
                    self.assertFalse(os.path.exists(record))

    def wait_for_file(self, path, timeout=20.0):
        import time
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                return True
            time.sleep(0.02)
        return False


if __name__ == "__main__":
    unittest.main()
