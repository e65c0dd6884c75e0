"""End-to-end: how `tevla http` and `tevla ai` resolve their settings before any connection."""

import os
import unittest

import tevla_e2e

KEY_REQUIRED_TAIL = ("  2. Environment: set TEVLA_API_KEY=YOUR_KEY\n"
                     "  3. Config file: tevla config add-authtoken YOUR_KEY\n")


class RunSettingsTest(tevla_e2e.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.relay = tevla_e2e.QuietUdpPeer()
        self.addCleanup(self.relay.close)

    def write_config(self, text):
        os.makedirs(os.path.join(self.home, ".tevla"), exist_ok=True)
        with open(os.path.join(self.home, ".tevla", "config.yaml"), "w") as f:
            f.write(text)

    def test_http_without_port_is_a_two_line_error(self):
        result = self.run_tevla(["http", "--server", self.relay.address, "--api-key", "k"])
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err, "Error: Port required. Use: tevla http 3000\n"
                                     "  Or set default_port in ~/.tevla/config.yaml\n")
        self.assertFalse(self.relay.received_anything())

    def test_port_is_settled_before_the_api_key(self):
        # No port and no key: the port error wins, since nothing else happens before it.
        result = self.run_tevla(["http"])
        self.assertEqual(result.status, 1, result)
        self.assertIn("Port required", result.err)
        self.assertNotIn("API key", result.err)

    def test_missing_api_key_names_the_command(self):
        cases = [
            (["http", "3000"], "tevla http 3000"),
            (["ai"], "tevla ai 11434"),
            (["project", "acme"], "tevla project"),
        ]
        for args, example in cases:
            with self.subTest(args=args):
                result = self.run_tevla(args + ["--server", self.relay.address])
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err, "Error: API key required. Use one of:\n"
                                             "  1. CLI flag: %s --api-key YOUR_KEY\n" % example + KEY_REQUIRED_TAIL)
        self.assertFalse(self.relay.received_anything())

    def test_empty_environment_key_counts_as_given(self):
        # TEVLA_API_KEY="" is a key: the "required" error does not appear, the header check does.
        result = self.run_tevla(["http", "3000", "--server", self.relay.address, "--header", "X-Frame"],
                                env={"TEVLA_API_KEY": ""})
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err, 'Error: invalid --header "X-Frame": expected "Name: Value"\n')

    def test_header_refusals(self):
        cases = [
            (["X-Frame"], 'invalid --header "X-Frame": expected "Name: Value"'),
            (["Set-Cookie: a=b"], 'invalid --header "Set-Cookie: a=b": set-cookie may not be set by a tunnel'),
            (["X-Ok: 1", "Bad Name: v", "X-Frame"],
             "invalid --header \"Bad Name: v\": the header name contains an invalid character ' '"),
            (["X-A: a\x01b"], 'invalid --header "X-A: a\\u{1}b": the header value contains a control character'),
        ]
        for headers, message in cases:
            with self.subTest(headers=headers):
                args = ["http", "3000", "--server", self.relay.address, "--api-key", "k"]
                for header in headers:
                    args += ["--header", header]
                result = self.run_tevla(args)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err, "Error: %s\n" % message)

    def test_invalid_configured_basic_auth_fails_even_with_the_flag(self):
        self.write_config("basic_auth: demo\n")
        result = self.run_tevla(["http", "3000", "--server", self.relay.address, "--api-key", "k",
                                 "--basic-auth", "user:password1"])
        self.assertEqual(result.status, 1, result)
        self.assertTrue(result.err.startswith("Error: invalid basic_auth in ~/.tevla/config.yaml: "), result)

    def test_too_short_ai_token(self):
        for source in ("flag", "config"):
            with self.subTest(source=source):
                args = ["ai", "--server", self.relay.address, "--api-key", "k"]
                if source == "flag":
                    args += ["--token", "a" * 15]
                else:
                    self.write_config("ai_token: %s\n" % ("a" * 15))
                result = self.run_tevla(args)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err, "  \u2717 AI token is too short (15 chars). Use at least 16 "
                                             "characters, or omit --token and tevla will generate one for you.\n")
        self.assertFalse(self.relay.received_anything())


if __name__ == "__main__":
    unittest.main()
