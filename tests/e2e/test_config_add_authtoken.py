"""`tevla config add-authtoken`: stores the key, keeps the other keys, never touches a broken file."""

import os
import stat
import unittest

from tevla_e2e import E2ETestCase


class ConfigAddAuthtoken(E2ETestCase):

    def saved_lines(self, token_shown):
        return ("  ✓ API token saved\n"
                "  ↳ Configuration file: %s\n"
                "  ↳ Token: %s…\n"
                "\n"
                "  ↳ You can now use tevla without the --api-key flag:\n"
                "  ↳   tevla http 3000\n" % (self.config_file(), token_shown))

    def test_fresh_home(self):
        cases = [
            ("tvl_0123456789abcdef", "tvl_0123"),
            ("abcde", "abcde"),                      # shorter than 8: whole, ellipsis still follows
            ("ééééééééééé", "éééééééé"),             # 8 characters, not 8 bytes
        ]
        for token, shown in cases:
            with self.subTest(token=token):
                if os.path.exists(self.config_file()):
                    os.remove(self.config_file())
                result = self.run_tevla(["config", "add-authtoken", token])
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.err, self.saved_lines(shown))
                self.assertEqual(result.out, "")
                self.assertEqual(self.read_config().decode(), "api_key: %s\n" % token)
                self.assertEqual(stat.S_IMODE(os.stat(self.config_file()).st_mode), 0o600)

    def test_valid_file_keeps_other_keys(self):
        self.write_config(b"project: shop\napi_key: old\ntheme: dark\ndefault_port: 3000\nlog_requests: false\n")
        result = self.run_tevla(["config", "add-authtoken", "newtoken99"])
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.err, self.saved_lines("newtoken"))
        self.assertEqual(self.read_config(),
                         b"api_key: newtoken99\ndefault_port: 3000\nlog_requests: false\nproject: shop\n")

    def test_invalid_file_is_left_unchanged(self):
        cases = [
            (b"api_key: a\napi_key: b\n", "duplicate field `api_key` at line 2 column 1"),
            (b"default_port: 70000\nmy: notes\n", "`default_port`"),
            (b"", "no YAML document"),
        ]
        for content, reason in cases:
            with self.subTest(content=content):
                self.write_config(content)
                result = self.run_tevla(["config", "add-authtoken", "newtoken99"])
                self.assertEqual(result.status, 0, result)
                lines = result.err.splitlines()
                self.assertEqual(len(lines), 2, result)
                self.assertTrue(lines[0].startswith("  ✗ Failed to save API token: "), result)
                self.assertIn(reason, lines[0])
                self.assertEqual(lines[1], "  ↳ You can still use --api-key or set TEVLA_API_KEY")
                self.assertEqual(self.read_config(), content)
                self.assertEqual(os.listdir(os.path.dirname(self.config_file())), ["config.yaml"])

    def test_colour_forced(self):
        result = self.run_tevla(["config", "add-authtoken", "abcdefghij"], env={"CLICOLOR_FORCE": "1"})
        self.assertEqual(result.status, 0, result)
        first = result.err.splitlines()[0]
        self.assertEqual(first, "  \x1b[32m✓\x1b[0m API token saved")
        self.assertIn("  \x1b[2m↳\x1b[0m \x1b[2mToken: abcdefgh…\x1b[0m", result.err)


if __name__ == "__main__":
    unittest.main()
