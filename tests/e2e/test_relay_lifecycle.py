"""tevla-relay end to end, driven by relay-probe (a minimal tunnel client from tests/support):
restart (code 3), the address lifetime (code 2), key revocation, a bad reload, a second relay
on the ports of a running one."""

import os
import signal
import subprocess
import unittest

from relay_e2e import BOB_KEY, RelayTestCase
from tevla_e2e import RelayProcess, Spawned, tevla_relay


class LifecycleTest(RelayTestCase):
    extra = "ephemeral_lifetime: 3s\nmin_client_version: 0.20.0\nlatest_client_version: 0.31.0"

    def test_relay_restart_closes_with_code_3_and_the_name_comes_back(self):
        probe, match = self.online("--intent", "claim:keep")
        self.assertRegex(probe.stdout.text(), r"update=available")
        self.assertEqual(self.relay.stop(), 0)
        probe.wait_for_line("stdout", r"^closed kind=application code=3 ")
        self.relay.start()
        _, again = self.online("--intent", "resume:keep")
        self.assertEqual(again.group(1), match.group(1))
        self.assertEqual(self.fetch(again.group(1), path="/back"), (200, b"path=/back"))

    def test_ephemeral_address_ends_with_code_2_and_is_not_resumed(self):
        probe, match = self.online()
        name = match.group(2)
        probe.wait_for_line("stdout", r"^closed kind=application code=2 ", timeout=15)
        self.assertEqual(self.fetch(match.group(1))[0], 404)
        _, again = self.online("--intent", "resume:" + name)
        self.assertNotEqual(again.group(2), name)
        self.assertEqual(again.group(4), "true")

    def test_removed_key_ends_its_tunnels_with_server_disconnect(self):
        alice, _ = self.online("--intent", "claim:stays")
        bob, bob_match = self.online(key=BOB_KEY)
        self.relay.accounts["bob"] = ([("bobs", "Bob's")], [])
        self.relay.reload()
        bob.wait_for_line("stdout", r"^server-disconnect .*revoked")
        bob.wait_for_line("stdout", r"^closed ")
        self.assertEqual(self.fetch(bob_match.group(1))[0], 404)
        self.assertRegex(self.refused(key=BOB_KEY)[1], "invalid API key")
        self.assertNotRegex(alice.stdout.text(), "server-disconnect|closed")

    def test_a_configuration_that_does_not_parse_is_not_taken(self):
        probe, match = self.online("--intent", "claim:still")
        before = len(self.relay.process.stderr.lines)
        with open(self.relay.path, "w") as f:
            f.write("accounts: [\n")
        self.relay.process.signal(signal.SIGHUP)
        self.relay.process.stderr.wait_for_line(r"Reload failed", 10, start=before)
        self.assertEqual(self.fetch(match.group(1), path="/ok"), (200, b"path=/ok"))

    def test_a_second_relay_on_the_ports_of_a_running_one_refuses_to_start(self):
        # Each event loop listens on the port with SO_REUSEPORT; a second process of the same
        # user joining that group would take a share of the visitors or of the datagrams.
        _, match = self.online("--intent", "claim:first")
        for which, quic, http in (("QUIC", self.relay.quic_port, 0), ("HTTP", 0, self.relay.http_port)):
            with self.subTest(which):
                folder = os.path.join(self.folder, "second-" + which)
                os.makedirs(folder)
                second = RelayProcess(self, folder, self.relay.accounts)
                second.quic_port, second.http_port = quic, http
                second.write_config()
                process = Spawned([tevla_relay(), "--config", second.path], env=self.env())
                self.addCleanup(process.stop)
                try:
                    status = process.wait(15)
                except subprocess.TimeoutExpired:
                    self.fail("a second relay started on the %s port in use" % which)
                self.assertEqual(status, 1)
                self.assertIn("Error: Cannot listen for %s on 127.0.0.1:%d" % (which, quic or http),
                              process.stderr.text())
                self.assertIn("Address already in use", process.stderr.text())
        # Every visitor still reaches the first relay and its tunnel.
        for i in range(24):
            self.assertEqual(self.fetch(match.group(1), path="/n%d" % i), (200, b"path=/n%d" % i))


if __name__ == "__main__":
    unittest.main()
