"""Shared pieces of the `tevla login` end-to-end tests: the program with a test web address,
a fake device API per test, and the configuration file in the test's HOME."""

import os
import subprocess

from device_api_fake import FakeDeviceApi
from tevla_e2e import E2ETestCase, binary, run

KEY = "tvk_live_0123456789abcdef"


def hostname():
    return subprocess.run(["hostname"], capture_output=True, text=True).stdout.strip() or "tevla CLI"


class LoginTestCase(E2ETestCase):

    def setUp(self):
        super().setUp()
        # A bin folder in front of PATH for stand-in programs (xdg-open).
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)

    def fake(self, **kwargs):
        api = FakeDeviceApi(**kwargs)
        self.addCleanup(api.close)
        return api

    def login_env(self, api_url, extra=None):
        env = {"TEVLA_TEST_WEB_BASE_URL": api_url, "PATH": self.bin + ":" + os.environ.get("PATH", ""),
               "DISPLAY": None, "WAYLAND_DISPLAY": None, "SSH_TTY": None, "SSH_CONNECTION": None,
               "http_proxy": None, "https_proxy": None, "HTTPS_PROXY": None, "all_proxy": None, "ALL_PROXY": None}
        env.update(extra or {})
        return self.env(env)

    def login(self, api_url, args=(), extra_env=None, timeout=60):
        return run([binary("tevla-with-web-url"), "login"] + list(args), env=self.login_env(api_url, extra_env),
                   timeout=timeout)

    def stand_in_browser(self):
        """An `xdg-open` on PATH that writes its arguments, one a line, to the returned file."""
        record = os.path.join(self.home, "xdg-open.args")
        script = os.path.join(self.bin, "xdg-open")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '%s.tmp' && mv '%s.tmp' '%s'\n"
                    % (record, record, record))
        os.chmod(script, 0o755)
        return record

    def code_lines(self, start):
        return ("\n"
                "  → Your sign-in code:\n"
                "      %s\n"
                "\n"
                "  → Approve it at %s\n"
                "  ↳ Or go to %s and type the code\n"
                % (start["user_code"], start["verification_uri_complete"], start["verification_uri"]))
