"""tevla-relay end to end, driven by relay-probe (a minimal tunnel client from tests/support):
names by intent, refusals, project listing, add-key."""

import hashlib
import os
import re
import tempfile
import unittest

from relay_e2e import BOB_KEY, KEY, RelayTestCase
from tevla_e2e import E2ETestCase, run, tevla_relay


class NamesAndRefusalsTest(RelayTestCase):
    extra = "min_client_version: 0.20.0"

    def test_claim_prefer_resume_and_disconnect(self):
        first, match = self.online("--intent", "claim:api")
        self.assertEqual(match.group(2), "api")
        self.assertEqual(match.group(4), "false")
        self.assertEqual(match.group(1), "http://api--alpha.localhost:%d" % self.relay.http_port)
        self.assertEqual(self.fetch(match.group(1), path="/x"), (200, b"path=/x"))

        # Another account has no access to alpha at all.
        retryable, reason = self.refused("--intent", "claim:api", "--project", "alpha", key=BOB_KEY)
        self.assertEqual(retryable, "false")
        self.assertIn("project_unavailable:", reason)
        self.assertEqual(self.refused("--intent", "claim:api"), ("false", "the tunnel name `api` is already in use in project `alpha`"))
        _, other = self.online("--intent", "prefer:api")
        self.assertNotEqual(other.group(2), "api")
        _, other = self.online("--intent", "resume:api")
        self.assertNotEqual(other.group(2), "api")
        _, elsewhere = self.online("--intent", "claim:api", "--project", "beta-team")
        self.assertEqual(elsewhere.group(2), "api")

        first.proc.stdin.write(b"disconnect\n")
        first.proc.stdin.flush()
        first.wait_for_line("stdout", r"^disconnect-ack$")
        first.wait_for_line("stdout", r"^closed ")
        # The name is free at once: a restarted client gets it back.
        _, again = self.online("--intent", "resume:api")
        self.assertEqual(again.group(2), "api")

    def test_refusals(self):
        cases = [
            ("wrong key", ["--intent", "assign"], "tvk_wrong", "invalid API key"),
            ("unknown project", ["--project", "nope-project"], KEY, "project_unavailable:"),
            ("old client", ["--client-version", "0.1.0"], KEY, None),
            ("bad name", ["--intent", "claim:My-App"], KEY, "lowercase letters"),
            # Reasons that quote more than an answer may hold are cut to fit it.
            ("name too long to quote", ["--intent", "claim:" + "a" * 10000], KEY, "invalid tunnel name `aaaa"),
            ("project too long to quote", ["--project", "\u00e9" * 5000], KEY, "project_unavailable: project `\u00e9"),
        ]
        for name, args, key, part in cases:
            with self.subTest(name):
                retryable, reason = self.refused(*args, key=key)
                self.assertEqual(retryable, "false")
                if part is None:
                    self.assertTrue(reason.startswith("client_too_old:"), reason)
                else:
                    self.assertIn(part, reason)

    def test_project_listing(self):
        listing = self.probe("--list")
        listing.wait_for_line("stdout", r"^projects default=alpha alpha=Alpha beta-team=Beta team$")
        self.assertEqual(listing.wait(), 0)
        wrong = self.probe("--list", key="tvk_wrong")
        wrong.wait_for_line("stdout", r"^refused retryable=false reason=invalid API key$")


class AddKeyTest(E2ETestCase):
    def test_add_key_prints_the_key_once_and_stores_its_hash(self):
        path = os.path.join(self.home, "relay.yaml")
        first = run([tevla_relay(), "add-key", "carol", "--config", path], env=self.env())
        self.assertEqual(first.status, 0, first)
        key = first.out.strip()
        self.assertRegex(key, r"^tvk_[A-Za-z0-9_-]{43}$")
        with open(path) as f:
            text = f.read()
        self.assertNotIn(key, text)
        self.assertIn(hashlib.sha256(key.encode()).hexdigest(), text)
        second = run([tevla_relay(), "add-key", "carol", "--config", path], env=self.env())
        self.assertNotEqual(second.out.strip(), key)
        with open(path) as f:
            self.assertEqual(f.read().count("sha256:"), 2)

    def test_new_accounts_each_get_a_project_of_their_own(self):
        path = os.path.join(self.home, "relay.yaml")
        for account in ("carol", "dave", "erin", "carol"):
            added = run([tevla_relay(), "add-key", account, "--config", path], env=self.env())
            # Each run loads the file strictly first: the one before wrote a configuration that loads.
            self.assertEqual(added.status, 0, added)
        with open(path) as f:
            slugs = re.findall(r"(?m)^ +- slug: (\S+)$", f.read())
        self.assertEqual(len(slugs), 3, slugs)
        self.assertEqual(len(set(slugs)), 3, slugs)

    def test_a_linked_configuration_stays_linked(self):
        cases = [
            ("to a file", True),
            ("to a file not made yet", False),
        ]
        for name, exists in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.home)
                os.mkdir(os.path.join(folder, "kept"))
                target = os.path.join(folder, "kept", "relay.yaml")
                if exists:
                    self.assertEqual(run([tevla_relay(), "add-key", "carol", "--config", target],
                                         env=self.env()).status, 0)
                link = os.path.join(folder, "relay.yaml")
                os.symlink(os.path.join("kept", "relay.yaml"), link)
                added = run([tevla_relay(), "add-key", "dave", "--config", link], env=self.env())
                self.assertEqual(added.status, 0, added)
                self.assertTrue(os.path.islink(link))
                with open(target) as f:
                    text = f.read()
                self.assertIn(hashlib.sha256(added.out.strip().encode()).hexdigest(), text)
                self.assertEqual(text.count("sha256:"), 2 if exists else 1)

    def test_an_account_name_the_relay_would_not_load_is_not_written(self):
        path = os.path.join(self.home, "relay.yaml")
        self.assertEqual(run([tevla_relay(), "add-key", "carol", "--config", path], env=self.env()).status, 0)
        with open(path, "rb") as f:
            before = f.read()
        for name in ("a\x01b", b"caf\xe9"):
            with self.subTest(repr(name)):
                refused = run([tevla_relay(), "add-key", name, "--config", path], env=self.env())
                self.assertEqual(refused.status, 1, refused)
                self.assertEqual(refused.out, "")  # no key shown for an account that was not stored
                self.assertIn("would not load again", refused.err)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_a_file_that_does_not_parse_is_left_alone(self):
        path = os.path.join(self.home, "relay.yaml")
        with open(path, "w") as f:
            f.write("accounts: [\n  - name: x\n")
        result = run([tevla_relay(), "add-key", "carol", "--config", path], env=self.env())
        self.assertEqual(result.status, 1)
        self.assertIn("left unchanged", result.err)
        with open(path) as f:
            self.assertEqual(f.read(), "accounts: [\n  - name: x\n")

    def test_closed_stdout_stores_no_key(self):
        # The key is shown only once: with standard output closed nobody would see it.
        path = os.path.join(self.home, "relay.yaml")
        first = run([tevla_relay(), "add-key", "carol", "--config", path], env=self.env())
        self.assertEqual(first.status, 0, first)
        with open(path) as f:
            before = f.read()
        missing = os.path.join(self.home, "none.yaml")
        for account, config in (("carol", path), ("dave", path), ("erin", missing)):
            with self.subTest(account=account):
                result = run([tevla_relay(), "add-key", account, "--config", config], env=self.env(),
                             stdout_closed=True)
                self.assertEqual(result.status, 1, result)
                self.assertIn("standard output is closed", result.err)
        with open(path) as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(missing))

    def test_usage_errors(self):
        for args in (["add-key"], ["frobnicate"], ["--bogus"]):
            with self.subTest(args):
                self.assertEqual(run([tevla_relay()] + args, env=self.env()).status, 2)


if __name__ == "__main__":
    unittest.main()
