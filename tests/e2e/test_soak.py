"""The CI run of the soak (bench/soak): 60 seconds of mixed load through a path that loses 5 % of
the datagrams, with relay restarts (two unless the machine is slow), reloads and one outage of the local service. It passes
when no answer was wrong, the tunnel came back at its name after each restart and the client's
descriptors and memory stayed flat."""

import os
import subprocess
import sys
import unittest

from tevla_e2e import build_dir, sanitized, source_dir


class SoakTest(unittest.TestCase):
    # Under the sanitizers the tunnel is too slow for this load and their quarantine reads as
    # memory growth, so the flatness checks would judge the sanitizer, not the program.
    @unittest.skipIf(sanitized(), "the soak's figures mean nothing in a sanitizer build")
    def test_sixty_seconds_of_load_loss_and_restarts(self):
        argv = [sys.executable, os.path.join(source_dir(), "bench", "soak"), "--build", build_dir(),
                "--seconds", "60", "--restart-every", "20", "--workers", "3"]
        result = subprocess.run(argv, capture_output=True, text=True, timeout=420)
        self.assertEqual(result.returncode, 0, result.stdout[-4000:] + result.stderr[-2000:])
        self.assertRegex(result.stdout, r"soak: [1-9] relay restarts")


if __name__ == "__main__":
    unittest.main()
