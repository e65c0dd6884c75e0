"""`tevla http` with its inspector: the banner's address, the ports it moves on to, the run
without one, and the API serving what went through the tunnel."""

import os
import socket
import unittest

from inspector_e2e import api, hold_ports, wait_for_list
from relay_e2e import RelayTestCase

INSPECT_LINE = r"^  Inspect: +(http://127\.0\.0\.1:(\d+))$"


def bound(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class InspectorRunTest(RelayTestCase):
    def test_banner_shows_the_inspector_which_serves_the_tunnels_requests(self):
        base, _ = hold_ports(0)
        tunnel = self.tevla_http(inspect_port=base)
        url = tunnel.online()
        match = tunnel.wait_for(INSPECT_LINE)
        self.assertEqual(match.group(1), "http://127.0.0.1:%d" % base)
        self.assertEqual(self.fetch(url, path="/seen?x=1")[0], 200)

        listing = wait_for_list(base, lambda l: len(l["requests"]) == 1)
        entry = listing["requests"][0]
        self.assertEqual((entry["method"], entry["path"], entry["status"], entry["outcome"]),
                         ("GET", "/seen?x=1", 200, "completed"))
        status, detail, _ = api(base, "GET", "/api/requests/%d" % entry["id"])
        self.assertEqual(status, 200)
        self.assertEqual(detail["resp_body"], {"kind": "text", "text": "path=/seen?x=1", "truncated": False,
                                               "total": 14})
        status, answer, _ = api(base, "POST", "/api/requests/%d/replay" % entry["id"],
                                {"Origin": "http://127.0.0.1:%d" % base})
        self.assertEqual(status, 201)
        listing = wait_for_list(base, lambda l: len(l["requests"]) == 2)
        self.assertEqual(listing["requests"][0]["id"], answer["id"])
        self.assertEqual(listing["requests"][0]["replay_of"], entry["id"])

        self.assertEqual(tunnel.interrupt(), 0)
        self.assertFalse(bound(base))

    def test_taken_ports_move_the_inspector_on(self):
        base, held = hold_ports(3)
        self.addCleanup(lambda: [s.close() for s in held])
        tunnel = self.tevla_http(inspect_port=base)
        tunnel.online()
        self.assertEqual(int(tunnel.wait_for(INSPECT_LINE).group(2)), base + 3)
        self.assertEqual(api(base + 3, "GET", "/api/requests")[0], 200)

    def test_all_ten_ports_taken_runs_without_inspector(self):
        base, held = hold_ports(10)
        self.addCleanup(lambda: [s.close() for s in held])
        tunnel = self.tevla_http(inspect_port=base)
        url = tunnel.online()
        self.assertIn("  \u21b3 inspector could not bind a port near %d \u2014 continuing without it" % base,
                      tunnel.lines)
        self.assertFalse(any("Inspect:" in line for line in tunnel.lines))
        self.assertEqual(self.fetch(url, path="/still")[0], 200)

    def test_switched_off_by_flag_or_configuration(self):
        for how in ("flag", "config"):
            with self.subTest(how):
                base, _ = hold_ports(0)
                config = os.path.join(self.home, ".tevla", "config.yaml")
                if how == "config":
                    os.makedirs(os.path.dirname(config), exist_ok=True)
                    with open(config, "w") as f:
                        f.write("inspect: false\n")
                    tunnel = self.tevla_http(inspect_port=base)
                else:
                    tunnel = self.tevla_http()  # --no-inspect
                url = tunnel.online()
                self.assertEqual(self.fetch(url)[0], 200)
                self.assertFalse(any("Inspect:" in line or "inspector" in line for line in tunnel.lines))
                self.assertFalse(bound(base))
                self.assertEqual(tunnel.interrupt(), 0)
                if os.path.exists(config):
                    os.remove(config)


if __name__ == "__main__":
    unittest.main()
