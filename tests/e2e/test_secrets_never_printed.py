"""No secret reaches any output: with -v and TEVLA_LOG=trace on both sides, a whole run (the key
saved with `config add-authtoken`, a project choice, an http tunnel with Basic credentials and
custom headers, an ai tunnel with its token, relay reloads) never shows an API key, a key's hash,
a Basic password or an AI token on any stream of either program. The one place a secret is
shown by design is the ai banner's "Token:" line, which the user needs to call the tunnel. The
configuration file keeps mode 0600 through every writer."""

import base64
import http.client
import os
import stat
import unittest

from relay_e2e import RelayTestCase
from tevla_e2e import TevlaTunnel, api_key_hash

# Long enough that no prefix a message shows ("Token: tvk_alic…") can pass for the whole.
SECRET_KEY = "tvk_alice_secret_0c1d9e8f7a6b"
PASSWORD = "pw-3f9a1c7e5b2d"
AI_TOKEN = "aitok-8e2f4a6c0b1d3e5f"
TRACE = {"TEVLA_LOG": "trace"}


class SecretsNeverPrintedTest(RelayTestCase):
    relay_log = "trace"

    def setUp(self):
        super().setUp()
        self.relay.accounts["alice"] = ([("alpha", "Alpha"), ("beta-team", "Beta team")], [SECRET_KEY])
        self.relay.reload()
        self.outputs = []  # (where, text) of every stream of every client run

    def config_file(self):
        return os.path.join(self.home, ".tevla", "config.yaml")

    def assert_private(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.config_file()).st_mode), 0o600)

    def run_client(self, args):
        result = self.run_tevla(["-v"] + args, env=TRACE, timeout=60)
        self.outputs += [("%s stdout" % args[:2], result.out), ("%s stderr" % args[:2], result.err)]
        return result

    def tunnel(self, args):
        tunnel = TevlaTunnel(self, ["-v"] + args, self.relay.server, None, self.env(TRACE))
        url = tunnel.online()
        return tunnel, url

    def visit(self, host, headers):
        connection = http.client.HTTPConnection("127.0.0.1", self.relay.http_port, timeout=30)
        try:
            connection.request("GET", "/secret-check", headers=dict(headers, Host=host))
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def stop(self, tunnel, name):
        self.assertEqual(tunnel.interrupt(), 0)
        self.outputs += [(name + " stdout", tunnel.process.stdout.text()),
                         (name + " stderr", tunnel.process.stderr.text())]

    def test_a_full_run_shows_no_secret(self):
        port = str(self.web.server_address[1])
        saved = self.run_client(["config", "add-authtoken", SECRET_KEY])
        self.assertEqual(saved.status, 0, saved)
        self.assert_private()
        chosen = self.run_client(["project", "beta-team", "--server", self.relay.server])
        self.assertEqual(chosen.status, 0, chosen)
        self.assert_private()
        self.assertEqual(self.run_client(["config", "add-authtoken", SECRET_KEY]).status, 0)
        self.assert_private()

        web, url = self.tunnel(["http", port, "--basic-auth", "demo:" + PASSWORD,
                                "--header", "X-Frame-Options: DENY", "--header", "X-Extra: on"])
        host = url[len("http://"):]
        good = "Basic " + base64.b64encode(("demo:" + PASSWORD).encode()).decode()
        wrong = "Basic " + base64.b64encode(("demo:" + PASSWORD + "x").encode()).decode()
        self.assertEqual(self.visit(host, {"Authorization": good}), (200, b"path=/secret-check"))
        self.assertEqual(self.visit(host, {"Authorization": wrong})[0], 401)
        self.relay.reload()  # the tunnel stays, its rules are kept only as digests
        self.assertEqual(self.visit(host, {"Authorization": good})[0], 200)

        ai, ai_url = self.tunnel(["ai", port, "--token", AI_TOKEN])
        ai_host = ai_url[len("http://"):]
        self.assertEqual(self.visit(ai_host, {"Authorization": "Bearer " + AI_TOKEN})[0], 200)
        self.assertEqual(self.visit(ai_host, {"Authorization": "Bearer " + AI_TOKEN + "x"})[0], 401)
        self.relay.reload()
        self.assertEqual([line for line in ai.lines if AI_TOKEN in line], ["  Token:          " + AI_TOKEN])

        self.stop(web, "http")
        self.stop(ai, "ai")
        self.assert_private()
        self.assertEqual(self.relay.stop(), 0)
        self.outputs += [("relay stdout", self.relay.process.stdout.text()),
                         ("relay stderr", self.relay.process.stderr.text())]
        # The logs were on: a run that printed nothing would prove nothing.
        self.assertTrue(any("TRACE" in text.upper() or "DEBUG" in text.upper() for _, text in self.outputs))

        secrets = {"API key": SECRET_KEY, "key hash": api_key_hash(SECRET_KEY)[len("sha256:"):],
                   "Basic password": PASSWORD, "Basic credentials": good.split()[1], "AI token": AI_TOKEN}
        for where, text in self.outputs:
            if where == "ai stderr":  # the banner's Token line, checked above, is the one allowed place
                text = text.replace("  Token:          " + AI_TOKEN, "")
            for name, secret in secrets.items():
                with self.subTest(where=where, secret=name):
                    self.assertNotIn(secret, text)


if __name__ == "__main__":
    unittest.main()
