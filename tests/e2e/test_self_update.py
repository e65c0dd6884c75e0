"""`tevla update` end to end: a copy of the real binary in a temporary folder updates itself from a
local release host serving documents signed with minisign (scripts/publish-release)."""

import datetime
import filecmp
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import release_host
import tevla_e2e

NEXT = "0.31.0"


def current_version():
    out = subprocess.run([tevla_e2e.tevla(), "--version"], capture_output=True, text=True, timeout=30).stdout
    return out.split()[-1]


class SelfUpdateCase(tevla_e2e.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.host = release_host.ReleaseHost()
        self.addCleanup(self.host.close)
        self.bin_dir = tempfile.mkdtemp(prefix="tevla-update-bin-")
        os.chmod(self.bin_dir, 0o755)
        self.addCleanup(shutil.rmtree, self.bin_dir, True)
        self.exe = os.path.join(self.bin_dir, "tevla")
        shutil.copy2(tevla_e2e.tevla(), self.exe)
        self.version = current_version()
        self.scripts = tempfile.mkdtemp(prefix="tevla-update-scripts-")
        self.addCleanup(shutil.rmtree, self.scripts, True)

    def script(self, body, name="tevla-next"):
        """A small program that stands in for a newer release."""
        path = os.path.join(self.scripts, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        return path

    def publish(self, binary, version=NEXT, **options):
        release_host.publish(self.host.folder, binary, version, **options)

    def update(self, user=None, timeout=60):
        argv = [self.exe, "update"]
        env = self.env(self.host.proxy_env())
        proc = subprocess.run(argv, capture_output=True, env=env, timeout=timeout, user=user,
                              stdin=subprocess.DEVNULL)
        return tevla_e2e.Completed(proc.returncode, proc.stdout, proc.stderr)

    def assert_untouched(self):
        """The executable is the build's, and nothing else was left in its folder."""
        self.assertTrue(filecmp.cmp(self.exe, tevla_e2e.tevla(), shallow=False))
        self.assertEqual(os.listdir(self.bin_dir), ["tevla"])


class UpdateTest(SelfUpdateCase):
    def test_up_to_date_after_verifying_warns_of_a_stale_pointer(self):
        published = datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
        self.publish(self.exe, self.version, updated_at=published.strftime("%Y-%m-%dT%H:%M:%SZ"))
        before = (datetime.datetime.now(datetime.timezone.utc) - published).days
        result = self.update()
        after = (datetime.datetime.now(datetime.timezone.utc) - published).days
        self.assertEqual(result.status, 0, result)
        days = re.search(r"published (\d+) days ago", result.err)
        self.assertIsNotNone(days, result.err)
        self.assertIn(int(days.group(1)), (before, after))  # the run may cross a day boundary
        self.assertIn("  → tevla v%s\n  → Current version: v%s\n  → Checking for updates...\n"
                      "  ⚠ The release pointer was published %s days ago. You may not be seeing the latest "
                      "release.\n\n  ✓ Already up to date (v%s).\n" % (self.version, self.version, days.group(1),
                                                                        self.version), result.err)
        self.assertEqual(self.host.requests, ["/channels/stable.json", "/channels/stable.json.minisig",
                                              "/v%s/index.json" % self.version,
                                              "/v%s/index.json.minisig" % self.version])
        self.assert_untouched()

    def test_a_newer_release_signed_with_the_backup_key_is_installed(self):
        self.publish(self.script('echo "tevla %s"' % NEXT), key="backup")
        result = self.update()
        self.assertEqual(result.status, 0, result)
        self.assertIn("  → New version available: v%s\n  → Downloading v%s...\n"
                      "  ✓ Updated successfully: v%s → v%s\n" % (NEXT, NEXT, self.version, NEXT), result.err)
        self.assertNotIn("days ago", result.err)
        self.assertEqual(sorted(os.listdir(self.bin_dir)), [".tevla-old", "tevla"])
        self.assertTrue(filecmp.cmp(os.path.join(self.bin_dir, ".tevla-old"), tevla_e2e.tevla(), shallow=False))
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o755)
        after = subprocess.run([self.exe, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(after.stdout, "tevla %s\n" % NEXT)

    def test_refusals_leave_the_executable_as_it_was(self):
        base = self.host.base
        ok_script = 'echo "tevla %s"' % NEXT
        stranger = os.path.join(self.scripts, "stranger")
        subprocess.run(["minisign", "-G", "-W", "-p", stranger + ".pub", "-s", stranger + ".key"],
                       check=True, capture_output=True, timeout=30)

        def tamper_pointer():
            with open(self.host.path("/channels/stable.json"), "a") as f:
                f.write(" ")

        def swap_download():
            with open(self.host.path("/v%s/tevla-%s-linux-x64" % (NEXT, NEXT)), "a") as f:
                f.write("# changed after publishing\n")

        def oversized_pointer():
            self.host.overrides["/channels/stable.json"] = (200, b" " * 1048577)

        def missing(rel):
            return lambda: os.remove(self.host.path(rel))

        download = "/v%s/tevla-%s-linux-x64" % (NEXT, NEXT)
        cases = [
            ("bad signature", ok_script, {}, tamper_pointer, "signature does not verify"),
            ("untrusted key", ok_script, {"key": stranger + ".key"}, None,
             r"signature names key [0-9a-f]{16}, which is not a release key"),
            ("oversized document", ok_script, {}, oversized_pointer, "release document exceeded 1048576 bytes, refusing"),
            ("index missing", ok_script, {}, missing("/v%s/index.json" % NEXT),
             re.escape("%s/v%s/index.json returned 404 Not Found" % (base, NEXT))),
            ("download missing", ok_script, {}, missing(download), "Download failed with status: 404 Not Found"),
            ("no entry for this platform", ok_script, {"platform": "linux-arm64"}, None,
             re.escape("No download available for platform: linux-x64. Visit %s/download"
                       % release_host.build_setting("kWebBaseUrl"))),
            ("checksum mismatch", ok_script, {}, swap_download,
             r"Downloaded binary does not match the published checksum for v%s\. Nothing was installed\. "
             r"Expected [0-9a-f]{64}, got [0-9a-f]{64}\." % re.escape(NEXT)),
            ("self-test exits 1", "printf 'bad image\\n\\n' >&2; exit 1", {}, None,
             re.escape("The downloaded v%s does not run on this machine, so your current version was left in "
                       "place: bad image" % NEXT)),
            ("self-test reports another version", 'echo "tevla %s0"' % NEXT, {}, None,
             re.escape("The downloaded v%s does not run on this machine, so your current version was left in "
                       "place: it reported tevla %s0 instead of %s" % (NEXT, NEXT, NEXT))),
            # The new program removes itself while it answers: the rename into place fails and
            # the executable is renamed back.
            ("final rename fails", 'rm -f "$0"; echo "tevla %s"' % NEXT, {}, None, "No such file or directory"),
        ]
        for name, body, options, change, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.host.folder)
                os.mkdir(self.host.folder)
                self.host.overrides.clear()
                self.publish(self.script(body), **options)
                if change:
                    change()
                result = self.update()
                self.assertEqual(result.status, 1, result)
                self.assertRegex(result.err, r"  ✗ Update failed: %s\n" % message)
                self.assert_untouched()

    def test_documents_of_exactly_the_limit_are_read(self):
        self.publish(self.script('echo "tevla %s"' % NEXT))
        pointer = self.host.path("/channels/stable.json")
        with open(pointer, "rb") as f:
            text = f.read()
        with open(pointer, "wb") as f:
            f.write(text + b" " * (1048576 - len(text)))  # white space may follow the object
        release_host.sign(pointer)
        result = self.update()
        self.assertEqual(result.status, 0, result)
        self.assertIn("Updated successfully", result.err)

    def test_a_self_test_that_hangs_is_killed_after_ten_seconds(self):
        self.publish(self.script("exec sleep 60"))
        result = self.update(timeout=50)
        self.assertEqual(result.status, 1, result)
        self.assertIn("left in place: it did not answer within 10 seconds\n", result.err)
        self.assert_untouched()

    def test_a_folder_the_user_may_not_write_gets_the_permission_advice(self):
        self.publish(self.script('echo "tevla %s"' % NEXT))
        user = None
        if os.geteuid() == 0:
            user = 65534  # root may write anywhere: run as nobody in root's folder
        else:
            os.chmod(self.bin_dir, 0o555)
            self.addCleanup(os.chmod, self.bin_dir, 0o755)
        with open(self.host.path("/v%s/index.json" % NEXT)) as f:
            digest = re.search(r'"sha256":"([0-9a-f]{64})"', f.read()).group(1)
        result = self.update(user=user)
        self.assertEqual(result.status, 1, result)
        self.assertIn("  ✗ Update failed: Permission denied. Re-run from an Administrator terminal:\n"
                      "  tevla update\n\n"
                      "Or download it yourself and check it before replacing the binary:\n"
                      "  %s/v%s/tevla-%s-linux-x64\n"
                      "  expected sha256: %s\n" % (self.host.base, NEXT, NEXT, digest), result.err)
        self.assert_untouched()


class RequiredUpdatePromptTest(SelfUpdateCase):
    """The relay says this release must be updated; the user answers the prompt in a terminal."""

    def start_tunnel(self):
        relay = self.spawn([tevla_e2e.binary("fake-relay"), "--update-required", NEXT])
        server = relay.wait_for_line("stdout", r"^127\.0\.0\.1:\d+$").group(0)
        env = dict(self.host.proxy_env(), TEVLA_API_KEY="key")
        # A named project: an interactive run would otherwise list the projects first.
        return self.spawn_pty([self.exe, "http", "3000", "--no-inspect", "--project", "default", "--server", server],
                              env=env)

    def test_yes_installs_the_update_and_asks_to_re_run(self):
        self.publish(self.script('echo "tevla %s"' % NEXT))
        tunnel = self.start_tunnel()
        tunnel.expect(r"tevla %s is required to continue\.\r?\n  → Update now\? \[Y/n\] " % re.escape(NEXT))
        tunnel.send("\n")  # the default answer
        self.assertEqual(tunnel.wait(60), 0)
        out = tunnel.read_to_end()
        self.assertIn("Updated successfully: v%s → v%s" % (self.version, NEXT), out)
        self.assertIn("  ✓ Updated to v%s. Re-run your command." % NEXT, out)
        after = subprocess.run([self.exe, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(after.stdout, "tevla %s\n" % NEXT)

    def test_nothing_newer_on_the_release_host_is_no_success(self):
        self.publish(self.exe, self.version)
        tunnel = self.start_tunnel()
        tunnel.expect(r"Update now\? \[Y/n\] ")
        tunnel.send("yes\n")
        self.assertEqual(tunnel.wait(60), 1)
        out = tunnel.read_to_end()
        self.assertIn("Already up to date (v%s)." % self.version, out)
        self.assertIn("  ✗ Update failed: the release host offers nothing newer than v%s" % self.version, out)
        self.assertIn("  → Try `tevla update` manually.", out)
        self.assertNotIn("Updated to", out)
        self.assert_untouched()

    def test_a_failed_update_names_the_error_only(self):
        self.publish(self.script("exit 1"))
        tunnel = self.start_tunnel()
        tunnel.expect(r"Update now\? \[Y/n\] ")
        tunnel.send("y\n")
        self.assertEqual(tunnel.wait(60), 1)
        out = tunnel.read_to_end()
        self.assertIn("  ✗ Update failed: The downloaded v%s does not run on this machine, so your current "
                      "version was left in place: it exited with an error" % NEXT, out)
        self.assertIn("  → Try `tevla update` manually.", out)
        self.assert_untouched()

    def test_no_leaves_everything_and_ends_with_status_1(self):
        self.publish(self.script('echo "tevla %s"' % NEXT))
        tunnel = self.start_tunnel()
        tunnel.expect(r"Update now\? \[Y/n\] ")
        tunnel.send("n\n")
        self.assertEqual(tunnel.wait(60), 1)
        out = tunnel.read_to_end()
        self.assertIn("  → Not updating. Run `tevla update` when ready.", out)
        self.assertEqual(self.host.requests, [])
        self.assert_untouched()

    def test_an_answer_that_cannot_be_read_ends_with_status_1_and_no_further_line(self):
        tunnel = self.start_tunnel()
        tunnel.expect(r"Update now\? \[Y/n\] ")
        tunnel.send(b"\xe9\n")  # not UTF-8: no text to read
        self.assertEqual(tunnel.wait(60), 1)
        out = tunnel.read_to_end()
        self.assertNotIn("→", out)  # the terminal's echo of the answer, and nothing after it
        self.assertEqual(self.host.requests, [])
        self.assert_untouched()


if __name__ == "__main__":
    unittest.main()
