"""tevla-relay end to end with the real tevla client: requests through the public address, names
across restarts of either side, the address lifetime, key revocation, refusals and projects."""

import hashlib
import os
import signal
import time
import unittest

from relay_e2e import BOB_KEY, KEY, RelayTestCase, pattern

MIB = 1 << 20


def digest_answer(body):
    """What the local service answers to a POST of `body`."""
    return b"sha256=" + hashlib.sha256(body).hexdigest().encode() + b" len=%d" % len(body)


class TevlaForwardingTest(RelayTestCase):
    def test_requests_on_one_keep_alive_connection_each_printed(self):
        tunnel = self.tevla_http()
        url = tunnel.online()
        self.assertRegex(url, r"^http://[a-z]+-[a-z]+-[0-9a-f]{4}--alpha\.localhost:%d$" % self.relay.http_port)
        form = b"name=tevla&kind=form"
        cases = [
            ("GET", "/page?q=1", None, b"path=/page?q=1"),
            ("POST", "/submit", form, digest_answer(form)),
            ("HEAD", "/head", None, b""),
            ("GET", "/last", None, b"path=/last"),
        ]
        closing, host = self.visitor(url)
        with closing as conn:
            first_socket = None
            for method, path, body, expected in cases:
                with self.subTest(method=method, path=path):
                    conn.request(method, path, body=body, headers={"Host": host})
                    response = conn.getresponse()
                    self.assertEqual((response.status, response.read()), (200, expected))
                    first_socket = first_socket or conn.sock
                    self.assertIs(conn.sock, first_socket)  # the relay kept the connection open
        expected_lines = [(method, path, 200) for method, path, _, _ in cases]
        self.assertCountEqual(tunnel.wait_for_requests(expected_lines), expected_lines)

    def test_one_mebibyte_each_way_intact(self):
        tunnel = self.tevla_http()
        url = tunnel.online()
        upload = os.urandom(MIB)
        self.assertEqual(self.fetch(url, "POST", "/upload", upload), (200, digest_answer(upload)))
        status, download = self.fetch(url, "GET", "/bytes/%d" % MIB)
        self.assertEqual(status, 200)
        self.assertEqual(len(download), MIB)
        self.assertEqual(hashlib.sha256(download).digest(), hashlib.sha256(pattern(MIB)).digest())
        expected_lines = [("POST", "/upload", 200), ("GET", "/bytes/%d" % MIB, 200)]
        self.assertCountEqual(tunnel.wait_for_requests(expected_lines), expected_lines)


class TevlaNamesTest(RelayTestCase):
    relay_log = "tevla_relay=debug"  # its "Client connection from" lines tell when it took a connection

    def test_names_across_a_client_restart(self):
        port = self.relay.http_port
        cases = [
            # (flags, the same address after a restart)
            (["--subdomain", "keep"], True),
            ([], False),  # an assigned address is replaced by a restart, as the banner says
        ]
        for flags, kept in cases:
            with self.subTest(flags=flags):
                first = self.tevla_http(*flags)
                url = first.online()
                if flags:
                    self.assertEqual(url, "http://keep--alpha.localhost:%d" % port)
                self.assertEqual(first.interrupt(), 0)
                self.assertIn("  \u2713 Tunnel disconnected gracefully", first.lines)
                second = self.tevla_http(*flags)
                again = second.online()
                self.assertEqual(again == url, kept, (url, again))
                self.assertEqual(self.fetch(again, path="/again"), (200, b"path=/again"))
                self.assertEqual(second.interrupt(), 0)

    def test_a_name_in_use_is_refused_or_replaced_by_intent(self):
        owner = self.tevla_http("--subdomain", "taken")
        url = owner.online()
        claim = self.tevla_http("--subdomain", "taken")
        self.assertEqual(claim.wait(), 1)
        self.assertEqual(claim.lines[-3:], ["", "  \u2717 the tunnel name `taken` is already in use in project `alpha`", ""])
        # `default_subdomain` only prefers the name: the tunnel opens under an assigned one.
        os.makedirs(os.path.join(self.home, ".tevla"), exist_ok=True)
        with open(os.path.join(self.home, ".tevla", "config.yaml"), "w") as f:
            f.write("default_subdomain: taken\n")
        prefer = self.tevla_http()
        other = prefer.online()
        self.assertNotEqual(other, url)
        prefer.wait_for(r"^  \u2192 `taken` from `default_subdomain` in \S+config\.yaml was not available "
                        r"\u2014 using the assigned address$")
        self.assertEqual(self.fetch(url, path="/owner"), (200, b"path=/owner"))

    def test_relay_restart_closes_with_code_3_and_the_client_resumes_its_name(self):
        tunnel = self.tevla_http()
        url = tunnel.online()
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                client_mark = len(tunnel.lines)
                # Neither a connection that never sends its first request nor a keep-alive visitor
                # that stays connected may hold up the stop.
                accepted = self.relay.process.stdout.wait_for_indexed_line(r"Client connection from", 10)[0]
                silent = self.probe("--silent")
                silent.wait_for_line("stdout", r"^connected$")
                # Up on the client's side first: wait until the relay has taken it too.
                self.relay.process.stdout.wait_for_indexed_line(r"Client connection from", 10, accepted + 1)
                closing, host = self.visitor(url)
                with closing as idle:
                    idle.request("GET", "/before", headers={"Host": host})
                    self.assertEqual(idle.getresponse().read(), b"path=/before")
                    started = time.monotonic()
                    self.relay.process.signal(signum)
                    self.assertEqual(self.relay.process.wait(), 0)
                    self.assertLess(time.monotonic() - started, 2.0)
                self.assertEqual(self.relay.process.stderr.lines[-2:],
                                 ["Shutting down: closing every tunnel", "tevla-relay stopped"])
                silent.wait_for_line("stdout", r"^closed kind=application code=3 ")
                tunnel.wait_for(r"^  \u2717 The relay is restarting\. Reconnecting$", start=client_mark)
                tunnel.wait_for(r"^  \u21bb Reconnecting in \d+s\.\.\. \(attempt \d+/\d+\)$", start=client_mark)
                self.relay.start()
                self.assertEqual(tunnel.online(), url)
                self.assertEqual(self.fetch(url, path="/after"), (200, b"path=/after"))
        self.assertEqual([line for line in tunnel.lines if "Previous address" in line], [])
        self.assertEqual(tunnel.interrupt(), 0)

    def test_a_killed_relay_started_again_resets_the_connection_and_the_client_resumes_its_name(self):
        """No CONNECTION_CLOSE at all: the new relay process answers the client's next packet (a
        keep-alive at the latest, every 15 s) with a stateless reset, far inside the client's 300 s
        idle timeout; twice, so the second session's tokens are checked too."""
        tunnel = self.tevla_http()
        url = tunnel.online()
        for round_ in range(2):
            with self.subTest(round=round_):
                client_mark = len(tunnel.lines)
                self.relay.process.signal(signal.SIGKILL)
                self.assertEqual(self.relay.process.wait(), -signal.SIGKILL)
                self.relay.start()
                tunnel.wait_for(r"^  \u2717 Connection lost \(connection reset by peer \(stateless reset\)\)$",
                                timeout=60, start=client_mark)
                tunnel.wait_for(r"^  \u21bb Reconnecting in \d+s\.\.\. \(attempt \d+/\d+\)$", start=client_mark)
                self.assertEqual(tunnel.online(timeout=60), url)
                self.assertEqual(self.fetch(url, path="/after-kill"), (200, b"path=/after-kill"))
        self.assertEqual([line for line in tunnel.lines if "Previous address" in line], [])
        self.assertEqual(tunnel.interrupt(), 0)


class TevlaAddressLifetimeTest(RelayTestCase):
    extra = "ephemeral_lifetime: 3s"

    def test_an_assigned_address_is_replaced_at_the_end_of_its_lifetime(self):
        lasting = self.tevla_http("--subdomain", "lasting")
        lasting_url = lasting.online()
        tunnel = self.tevla_http()
        url = tunnel.online()
        name = tunnel.host.split("--")[0]
        tunnel.wait_for(r"^  \u2717 This address reached its 24-hour limit\. Reconnecting with a new one$", timeout=15)
        fresh = tunnel.online()
        self.assertNotEqual(fresh, url)
        self.assertIn("  \u2192 Previous address %s was no longer available" % name, tunnel.lines)
        self.assertEqual(self.fetch(fresh, path="/fresh"), (200, b"path=/fresh"))
        self.assertEqual(self.fetch(url)[0], 404)
        # A claimed name has no lifetime.
        self.assertEqual(self.fetch(lasting_url, path="/still"), (200, b"path=/still"))
        self.assertEqual([line for line in lasting.lines if "limit" in line or "Reconnect" in line], [])


class TevlaRevocationAndRefusalTest(RelayTestCase):
    def test_a_reload_ends_the_tunnels_that_lost_their_key_or_project(self):
        stays = self.tevla_http("--subdomain", "stays")
        stays.online()
        beta = self.tevla_http("--project", "beta-team")
        beta.online()
        bob = self.tevla_http(key=BOB_KEY)
        bob.online()
        cases = [
            # (account, its new projects and keys, the run that ends, the reason it shows)
            ("bob", ([("bobs", "Bob's")], []), bob, "The API key of this tunnel was revoked."),
            ("alice", ([("alpha", "Alpha")], [KEY]), beta,
             "The project `beta-team` of this tunnel is no longer available to its API key."),
        ]
        for account, settings, ended, reason in cases:
            with self.subTest(account=account):
                self.relay.accounts[account] = settings
                self.relay.reload()
                self.assertEqual(ended.wait(), 0)
                self.assertEqual(ended.lines[-4:], ["", "  \u26d4 " + reason,
                                                    "  \u2192 Run `tevla http <port>` to start a new tunnel.", ""])
                self.assertEqual([line for line in ended.lines if "Reconnect" in line], [])
                self.assertEqual(self.fetch(ended.url)[0], 404)
        self.assertEqual(self.fetch(stays.url, path="/mine"), (200, b"path=/mine"))

    def test_refusals_end_the_run_without_retrying(self):
        port = str(self.web.server_address[1])
        cases = [
            # (arguments, key, relay settings, how standard error ends)
            (["http", port], "tvk_wrong", "", r"  \u2192 Authenticating\.\.\.\n\n  \u2717 invalid API key\n\n$"),
            (["ai", port], "tvk_wrong", "", r"\n\n  \u2717 invalid API key\n\n$"),
            (["project", "alpha"], "tvk_wrong", "", r"^  \u2717 Authentication failed: invalid API key\n$"),
            (["http", port, "--project", "bobs"], KEY, "",
             r"\n\n  \u2717 project `bobs` is not available to this API key\n"
             r"  \u2192 Choose another with `tevla project`, or pass --project\.\n\n$"),
            # A rule the client lets through and the relay does not.
            (["http", port, "--header", "Content-Length: 1"], KEY, "",
             r"\n\n  \u2717 invalid custom header \"Content-Length\": content-length may not be set by a tunnel\n\n$"),
            (["http", port], KEY, "min_client_version: 99.0.0",
             r"\n\n  \u2717 CLI is too old\n  tevla \S+ is no longer supported by this relay; version 99\.0\.0 or newer"
             r" is required\.\n\n  \u2192 Run `tevla update` to upgrade\n  \u2192 Or visit \S+/download\n\n$"),
        ]
        for args, key, settings, ending in cases:
            with self.subTest(args=args, settings=settings):
                if settings != self.relay.extra:
                    self.relay.extra = settings
                    self.relay.reload()
                inspect = ["--no-inspect"] if args[0] != "project" else []
                result = self.run_tevla(args + inspect + ["--server", self.relay.server, "--api-key", key])
                self.assertEqual(result.status, 1, result)
                self.assertRegex(result.err, ending)
                self.assertNotIn("Reconnect", result.err)

    def test_project_listing_decides_where_tunnels_open(self):
        cases = [
            ("bobs", KEY, 1, "  \u2717 No active project named bobs.\n  \u21b3 Projects: alpha, beta-team\n"),
            ("beta-team", BOB_KEY, 1, "  \u2717 No active project named beta-team.\n  \u21b3 Projects: bobs\n"),
            ("beta-team", KEY, 0, "  \u2713 Active project: beta-team. New tunnels open at <name>--beta-team.localhost.\n"),
        ]
        for slug, key, status, err in cases:
            with self.subTest(slug=slug, key=key):
                result = self.run_tevla(["project", slug, "--server", self.relay.server, "--api-key", key])
                self.assertEqual((result.status, result.err), (status, err))
        tunnel = self.tevla_http()
        self.assertRegex(tunnel.online(), r"--beta-team\.localhost:%d$" % self.relay.http_port)
        self.assertIn("  Project:        beta-team (switch: tevla project)", tunnel.lines)


if __name__ == "__main__":
    unittest.main()
