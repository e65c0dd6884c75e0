"""`tevla login` against a fake device API: approvals, refusals, unusable answers, the saved file."""

import json
import os
import signal
import stat
import time
import unittest

from device_api_fake import DEFAULT_START, device_start
from login_e2e import KEY, LoginTestCase, hostname

WAITING = "  ↳ Open this URL on any device\n  ↳ Waiting for approval (Ctrl+C to cancel)\n"


class LoginOutcomes(LoginTestCase):

    def test_approval_saves_the_key_and_sends_what_the_service_relies_on(self):
        api = self.fake(polls=[(200, {"status": "pending"}), (200, {"status": "approved", "api_key": KEY})])
        result = self.login(api.url)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.err, self.code_lines(DEFAULT_START) + WAITING +
                         "  ✓ Signed in.\n  ↳ Key: tvk_live…\n  ↳ Run tevla http 3000\n")
        self.assertEqual(result.out, "")
        self.assertEqual(self.read_config(), ("api_key: %s\n" % KEY).encode())
        self.assertEqual(stat.S_IMODE(os.stat(self.config_file()).st_mode), 0o600)

        starts, polls = api.starts(), api.polls()
        self.assertEqual(len(starts), 1)
        self.assertEqual(len(polls), 2)
        self.assertEqual(starts[0]["body"], json.dumps(
            {"cli_version": "0.30.4", "machine_name": hostname()[:100], "platform": "linux-x86_64"},
            separators=(",", ":")).encode())
        for request in starts + polls:
            self.assertEqual(request["headers"].get("User-Agent"), "tevla/0.30.4")
            self.assertEqual(request["headers"].get("Content-Type"), "application/json")
        for poll in polls:
            self.assertEqual(poll["body"], b'{"device_code":"dc_secret_0001"}')

    def test_helper_programs_start_with_the_default_broken_pipe_signal(self):
        """tevla ignores SIGPIPE for itself; `hostname` and the browser opener must not inherit that."""
        records = {}
        for program in ("hostname", "xdg-open"):
            record = records[program] = os.path.join(self.home, program + ".sigign")
            with open(os.path.join(self.bin, program), "w") as f:
                f.write("#!/bin/sh\nsed -n 's/^SigIgn:\\t//p' /proc/$$/status > '%s.tmp' && mv '%s.tmp' '%s'\n"
                        "echo stand-in\n" % (record, record, record))
            os.chmod(os.path.join(self.bin, program), 0o755)
        api = self.fake(polls=[(200, {"status": "approved", "api_key": KEY})])
        result = self.login(api.url, extra_env={"DISPLAY": ":0"})
        self.assertEqual(result.status, 0, result)
        self.assertIn("  ↳ Opening your browser\n", result.err)
        deadline = time.monotonic() + 30  # the browser opener runs on after tevla
        while not all(os.path.exists(r) for r in records.values()) and time.monotonic() < deadline:
            time.sleep(0.05)
        for program, record in records.items():
            with open(record) as f:
                ignored = int(f.read(), 16)
            self.assertEqual(ignored & (1 << (signal.SIGPIPE - 1)), 0, program)

    def test_approval_with_an_organisation_replaces_the_key_and_keeps_the_other_keys(self):
        self.write_config(b"project: shop\napi_key: old_key\ntheme: dark\ndefault_port: 3000\n")
        api = self.fake(polls=[(200, {"status": "approved", "api_key": "abc",
                                      "organization": {"slug": "acme", "name": "Acme Inc"}})])
        result = self.login(api.url)
        self.assertEqual(result.status, 0, result)
        self.assertTrue(result.err.endswith(
            WAITING + "  ↳ Replaced the API key in %s\n  ✓ Signed in to Acme Inc (acme)\n"
            "  ↳ Key: abc…\n  ↳ Run tevla http 3000\n" % self.config_file()), result.err)
        self.assertEqual(self.read_config(), b"api_key: abc\ndefault_port: 3000\nproject: shop\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.config_file()).st_mode), 0o600)

    def test_answers_that_end_the_sign_in_without_a_key(self):
        not_understood = "  ✗ The server sent something this tevla does not understand (%s). Try tevla update.\n"
        cases = [
            ((200, {"status": "denied"}), "  ✗ Sign-in was denied in the browser. Nothing was saved.\n"),
            ((200, {"status": "expired"}), "  ✗ The code expired before it was approved. Run tevla login again.\n"),
            ((200, "<html>busy</html>", "text/html"),
             not_understood % "unreadable answer (expected value at line 1 column 1)"),
            ((200, {"status": "Pending"}), not_understood % 'unknown status "Pending"'),
            ((200, {"status": "approved"}), not_understood % "approved without a key"),
            ((200, {"status": "approved", "api_key": ""}), not_understood % "approved without a key"),
        ]
        self.write_config(b"api_key: keep_me\n")
        for answer, last_line in cases:
            with self.subTest(answer=answer):
                api = self.fake(polls=[answer])
                result = self.login(api.url)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err, self.code_lines(DEFAULT_START) + WAITING + last_line)
                self.assertEqual(self.read_config(), b"api_key: keep_me\n")
                self.assertEqual(len(api.polls()), 1)

    def test_start_failures(self):
        cases = [
            ((429, "slow"), "too many attempts, try again later"),
            ((500, "oops"), "the server answered HTTP 500"),
            ((404, {"status": "pending"}), "the server answered HTTP 404"),
            ((200, device_start(interval=None)), "error decoding response body: missing field `interval`"),
            ((200, "[]"), "error decoding response body: invalid length 0"),
            ((200, '{"device_code":"a","device_code":"b"}'), "error decoding response body: duplicate field `device_code`"),
        ]
        for answer, reason in cases:
            with self.subTest(answer=answer):
                api = self.fake(start=answer)
                result = self.login(api.url)
                self.assertEqual(result.status, 1, result)
                self.assertTrue(result.err.startswith("  ✗ Could not start the login: " + reason), result.err)
                self.assertEqual(result.err.count("\n"), 1, result.err)
                self.assertEqual(api.polls(), [])
                self.assertFalse(os.path.exists(self.config_file()))

    def test_no_service_listening(self):
        api = self.fake()
        url = api.url
        api.close()
        result = self.login(url)
        self.assertEqual(result.status, 1, result)
        self.assertRegex(result.err, r"^  ✗ Could not start the login: .*127\.0\.0\.1.*\n$")

    def test_configuration_that_does_not_load_at_approval_is_left_alone(self):
        broken = b"api_key: a\napi_key: b\nnotes: mine\n"
        self.write_config(broken)
        api = self.fake(polls=[(200, {"status": "approved", "api_key": KEY})])
        result = self.login(api.url)
        self.assertEqual(result.status, 1, result)
        lines = result.err.splitlines()
        self.assertTrue(lines[-3].startswith("  ✗ Signed in, but the key could not be saved: "), result.err)
        self.assertIn("duplicate field `api_key`", lines[-3])
        self.assertEqual(lines[-2], "  ↳ This is the only copy of the key. Save it with:")
        self.assertEqual(lines[-1], "    tevla config add-authtoken " + KEY)
        self.assertEqual(self.read_config(), broken)
        self.assertEqual(os.listdir(os.path.dirname(self.config_file())), ["config.yaml"])

    def test_code_given_up_at_the_deadline_without_polling(self):
        api = self.fake(start=(200, device_start(expires_in=1)))
        result = self.login(api.url)
        self.assertEqual(result.status, 1, result)
        self.assertTrue(result.err.endswith(
            WAITING + "  ✗ The code expired before it was approved. Run tevla login again.\n"), result.err)
        self.assertEqual(api.polls(), [])


if __name__ == "__main__":
    unittest.main()
