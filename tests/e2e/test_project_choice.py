"""End-to-end: project listing, picker, choice and re-pick of `tevla` against a real tevla-relay."""

import os
import re
import signal
import unittest

import tevla_e2e

ACCOUNTS = {
    "team": ([("acme", "Acme"), ("beta-team", "Beta")], ["team-key"]),
    "solo": ([("solo", "Solo")], ["solo-key"]),
}
ACME = "<name>--acme.localhost"
BETA = "<name>--beta-team.localhost"


class ProjectChoiceTest(tevla_e2e.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.relay = tevla_e2e.RelayProcess(self, self.home, ACCOUNTS).start()
        self.tevla_dir = os.path.join(self.home, ".tevla")

    def write_config(self, text):
        os.makedirs(self.tevla_dir, exist_ok=True)
        with open(os.path.join(self.tevla_dir, "config.yaml"), "w") as f:
            f.write(text)

    def config_text(self):
        path = os.path.join(self.tevla_dir, "config.yaml")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def project_picker(self):
        proc = self.spawn_pty([tevla_e2e.tevla(), "project", "--server", self.relay.server, "--api-key", "team-key"])
        # acme is the account's default: its padded address keeps its spaces before the mark.
        proc.expect(re.escape("\r\n  Which project should this tunnel use?\r\n"
                              "    1) acme       " + ACME + " " * (len(BETA) - len(ACME)) + "  (default)\r\n"
                              "    2) beta-team  " + BETA + "\r\n"
                              "  Choose 1-2 [1]: "), timeout=20)
        return proc

    def test_picker_answers(self):
        warning = "  \u26a0 Enter a number from 1 to 2.\r\n  Choose 1-2 [1]: "
        cases = [
            (["\n"], "acme"),
            (["   \n"], "acme"),
            (["+2\n"], "beta-team"),
            (["0\n", "3\n"], None),
            (["-1\n", "x\n"], None),
            (["18446744073709551617\n", "2\n"], "beta-team"),
        ]
        for answers, chosen in cases:
            with self.subTest(answers=answers):
                if os.path.exists(os.path.join(self.tevla_dir, "config.yaml")):
                    os.remove(os.path.join(self.tevla_dir, "config.yaml"))
                proc = self.project_picker()
                for index, answer in enumerate(answers):
                    proc.send(answer)
                    if index + 1 < len(answers) or chosen is None:
                        proc.expect(re.escape(warning) if index + 1 < len(answers)
                                    else re.escape("  \u26a0 Enter a number from 1 to 2.\r\n"))
                rest = proc.read_to_end()
                status = proc.wait()
                if chosen is None:
                    self.assertEqual(status, 1)
                    self.assertIn("  \u2717 No project chosen.", rest)
                    self.assertNotIn("Choose", rest)  # asked twice at most
                    self.assertIsNone(self.config_text())
                else:
                    self.assertEqual(status, 0, rest)
                    self.assertIn("Active project: %s. New tunnels open at <name>--%s.localhost." % (chosen, chosen), rest)
                    self.assertEqual(self.config_text(), "project: %s\n" % chosen)

    def test_end_of_input_at_the_prompt(self):
        proc = self.project_picker()
        proc.send("\x04")  # end of input on a terminal
        rest = proc.read_to_end()
        self.assertEqual(proc.wait(), 1)
        self.assertTrue(rest.startswith("\r\n"), rest)
        self.assertIn("No project chosen.", rest)

    def test_api_key_precedence(self):
        # `tevla project acme` lists with the resolved key: the right key stores acme, a wrong one
        # is refused by the relay.
        cases = [
            ({"flag": "team-key", "env": "wrong", "file": "wrong"}, True),
            ({"flag": "wrong", "env": "team-key", "file": "team-key"}, False),
            ({"env": "team-key", "file": "wrong"}, True),
            ({"env": "", "file": "team-key"}, False),  # an empty variable still wins over the file
            ({"file": "team-key"}, True),
        ]
        for sources, accepted in cases:
            with self.subTest(sources=sources):
                self.write_config('api_key: "%s"\n' % sources["file"])
                args = ["project", "acme", "--server", self.relay.server]
                if "flag" in sources:
                    args += ["--api-key", sources["flag"]]
                env = {"TEVLA_API_KEY": sources["env"]} if "env" in sources else None
                result = self.run_tevla(args, env=env)
                if accepted:
                    self.assertEqual(result.status, 0, result)
                    self.assertEqual(result.err, "  \u2713 Active project: acme. New tunnels open at %s.\n" % ACME)
                else:
                    self.assertEqual(result.status, 1, result)
                    self.assertEqual(result.err, "  \u2717 Authentication failed: invalid API key\n")

    def test_project_command_with_a_slug_not_listed(self):
        result = self.run_tevla(["project", "gamma", "--server", self.relay.server, "--api-key", "team-key"])
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err, "  \u2717 No active project named gamma.\n  \u21b3 Projects: acme, beta-team\n")
        self.assertIsNone(self.config_text())

    def test_refused_listing_ends_a_tunnel_run(self):
        proc = self.spawn_pty([tevla_e2e.tevla(), "http", "3000", "--server", self.relay.server, "--api-key", "nope"])
        proc.expect(re.escape("  \u2717 Authentication failed: invalid API key\r\n"), timeout=20)
        self.assertEqual(proc.wait(), 1)

    def test_unavailable_listing_opens_in_the_default_project(self):
        dead = "127.0.0.1:%d" % tevla_e2e.free_udp_port()
        proc = self.spawn_pty([tevla_e2e.tevla(), "http", "3000", "--server", dead, "--api-key", "team-key"])
        proc.expect(r"tevla.*v0\.30\.4", timeout=30)  # the run started without a question
        proc.signal(signal.SIGKILL)
        self.assertNotIn("Which project", proc.read_to_end(timeout=2))
        self.assertIsNone(self.config_text())

    def test_only_project_is_taken_and_remembered(self):
        proc = self.spawn_pty([tevla_e2e.tevla(), "http", "3000", "--server", self.relay.server, "--api-key", "solo-key"])
        proc.expect(r"Press Ctrl\+C", timeout=30)
        self.assertEqual(self.config_text(), "project: solo\n")
        proc.signal(signal.SIGKILL)  # how the run ends is the run loop's own business

    def test_unavailable_project_from_config_is_picked_again(self):
        self.write_config("api_key: team-key\nproject: gone\n")
        proc = self.spawn_pty([tevla_e2e.tevla(), "http", "3000", "--server", self.relay.server])
        proc.expect(re.escape("  \u26a0 project `gone` is not available to this API key\r\n"), timeout=30)
        proc.expect(re.escape("Choose 1-2 [1]: "))
        proc.send("2\n")
        before_banner = proc.expect(r"(?s)(.*)Press Ctrl\+C", timeout=30).group(1)
        self.assertNotIn("Reconnecting in", before_banner)  # the next session starts at once
        self.assertIn("Connecting to", before_banner)
        self.assertEqual(self.config_text(), "api_key: team-key\nproject: beta-team\n")
        proc.signal(signal.SIGKILL)  # how the run ends is the run loop's own business

    def test_unavailable_project_from_the_flag_ends_the_run(self):
        self.write_config("api_key: team-key\n")
        proc = self.spawn_pty([tevla_e2e.tevla(), "http", "3000", "--server", self.relay.server, "--project", "gone"])
        proc.expect(re.escape("\r\n  \u2717 project `gone` is not available to this API key\r\n"
                              "  \u2192 Choose another with `tevla project`, or pass --project.\r\n\r\n"), timeout=30)
        self.assertEqual(proc.wait(), 1)
        self.assertEqual(self.config_text(), "api_key: team-key\n")

    def test_ai_defaults_to_11434_with_a_generated_token(self):
        proc = self.spawn([tevla_e2e.tevla(), "ai", "--server", self.relay.server, "--api-key", "solo-key"])
        proc.wait_for_line("stderr", r"localhost:11434")
        token = proc.wait_for_line("stderr", r"Token:\s+(tv_ai_[0-9a-f]{24})\s*$").group(1)
        proc.wait_for_line("stderr", r"generated for this session")
        self.assertEqual(len(token), 30)
        proc.signal(signal.SIGKILL)  # how the run ends is the run loop's own business


if __name__ == "__main__":
    unittest.main()
