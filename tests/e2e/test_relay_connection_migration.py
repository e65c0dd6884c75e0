"""tevla-relay on several event loops, with tunnel clients whose address changes mid-connection:
each tunnel's QUIC connection moves to fresh local ports again and again, keeping its connection
id, as behind a NAT that rebinds or on a host that changed networks. The kernel steers a moved
client's datagrams to whichever loop's socket its new port hashes to; the tunnel must keep
serving, its visitors' keep-alive connections included, and never be reset."""

import http.client
import re
import subprocess
import unittest

from relay_e2e import KEY, RelayTestCase
from tevla_e2e import Spawned, binary

LOOPS = 4
TUNNELS = 3
# Each move lands on one of LOOPS sockets: with this many moves of this many tunnels, that none
# reaches another loop than its own is out of the question ((1/4)^24).
MOVES = 8


class ConnectionMigrationTest(RelayTestCase):
    extra = "event_loops: %d\n" % LOOPS

    def test_tunnels_keep_serving_while_their_clients_move_ports(self):
        swarm = Spawned([binary("tunnel-swarm"), "--server", self.relay.server, "--api-key", KEY,
                         "--tunnels", str(TUNNELS), "--prefix", "mover"],
                        env=self.env(), stdin=subprocess.PIPE)
        self.addCleanup(swarm.stop)
        ready = swarm.wait_for_line("stdout", r"^ready (\d+)$", timeout=60)
        self.assertEqual(int(ready.group(1)), TUNNELS, swarm.stdout.text())
        tunnels = {}  # name: host
        for line in swarm.stdout.lines:
            match = re.match(r"^online (\S+) http://(\S+)$", line)
            if match:
                tunnels[match.group(1)] = match.group(2)
        self.assertEqual(len(tunnels), TUNNELS)

        # One visitor connection per tunnel stays open through every move (a stream of the
        # tunnel's connection that lives on), and a new one is made after each move.
        kept = {name: http.client.HTTPConnection("127.0.0.1", self.relay.http_port, timeout=30)
                for name in tunnels}
        for conn in kept.values():
            self.addCleanup(conn.close)

        def visit(conn, name, path):
            conn.request("GET", path, headers={"Host": tunnels[name]})
            response = conn.getresponse()
            return response.status, response.read()

        for name, conn in kept.items():
            self.assertEqual(visit(conn, name, "/before"), (200, b"tunnel=%s path=/before" % name.encode()))

        start = 0
        for round_number in range(MOVES):
            swarm.proc.stdin.write(b"rebind\n")
            swarm.proc.stdin.flush()
            index, moved = swarm.stdout.wait_for_indexed_line(r"^moved (\d+)$", 30, start)
            start = index + 1
            self.assertEqual(int(moved.group(1)), TUNNELS, swarm.stdout.text())
            for name in tunnels:
                path = "/moved/%d" % round_number
                expected = (200, ("tunnel=%s path=%s" % (name, path)).encode())
                self.assertEqual(visit(kept[name], name, path + "/kept"), (expected[0], expected[1] + b"/kept"),
                                 swarm.stdout.text() + "\nRELAY:\n" + self.relay.process.stdout.text()[-6000:])
                fresh = http.client.HTTPConnection("127.0.0.1", self.relay.http_port, timeout=30)
                try:
                    self.assertEqual(visit(fresh, name, path), expected)
                finally:
                    fresh.close()

        ended = [line for line in swarm.stdout.lines if line.startswith(("closed ", "unmoved "))]
        self.assertEqual(ended, [], "tunnels reset or unable to move")
        swarm.proc.stdin.close()
        self.assertEqual(swarm.wait(60), 0)


if __name__ == "__main__":
    unittest.main()
