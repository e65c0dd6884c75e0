"""End-to-end: `tevla project [SLUG]` when the relay cannot be reached or is not needed."""

import os
import unittest

import tevla_e2e


class ProjectCommandWithoutRelayTest(tevla_e2e.E2ETestCase):
    def config_text(self):
        path = os.path.join(self.home, ".tevla", "config.yaml")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def test_slug_is_stored_unverified_when_the_relay_is_unreachable(self):
        os.makedirs(os.path.join(self.home, ".tevla"))
        with open(os.path.join(self.home, ".tevla", "config.yaml"), "w") as f:
            f.write("api_key: from-file\nproject: old-one\n")
        dead = "127.0.0.1:%d" % tevla_e2e.free_udp_port()
        result = self.run_tevla(["project", "Acme ", "--server", dead], timeout=40)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.err,
                         "  \u26a0 Could not reach the server to check acme; setting it unverified.\n"
                         "  \u2713 Active project: acme. New tunnels open at <name>--acme.localhost.\n")
        self.assertEqual(self.config_text(), "api_key: from-file\nproject: acme\n")

    def test_no_slug_without_a_terminal_makes_no_connection(self):
        relay = tevla_e2e.QuietUdpPeer()
        self.addCleanup(relay.close)
        result = self.run_tevla(["project", "--server", relay.address, "--api-key", "k"])
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err, "  \u2717 Run `tevla project <slug>`.\n")
        self.assertFalse(relay.received_anything())
        self.assertIsNone(self.config_text())

    def test_no_slug_in_a_terminal_with_the_relay_unreachable(self):
        dead = "127.0.0.1:%d" % tevla_e2e.free_udp_port()
        proc = self.spawn_pty([tevla_e2e.tevla(), "project", "--server", dead, "--api-key", "k"])
        proc.expect(r"Could not list the projects\. Run `tevla project <slug>`\.", timeout=40)
        self.assertEqual(proc.wait(), 1)
        self.assertIsNone(self.config_text())

    def test_unreadable_config_is_not_overwritten(self):
        os.makedirs(os.path.join(self.home, ".tevla"))
        broken = "api_key: a\napi_key: b\n"
        with open(os.path.join(self.home, ".tevla", "config.yaml"), "w") as f:
            f.write(broken)
        dead = "127.0.0.1:%d" % tevla_e2e.free_udp_port()
        result = self.run_tevla(["project", "acme", "--server", dead, "--api-key", "k"], timeout=40)
        self.assertEqual(result.status, 1, result)
        self.assertIn("Could not load config: ", result.err)
        self.assertIn("  \u2717 Could not save the project in the config: ", result.err)
        self.assertEqual(self.config_text(), broken)


if __name__ == "__main__":
    unittest.main()
