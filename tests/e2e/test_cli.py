"""The tevla command line end to end: exit status, the stream written to and the exact text."""

import os
import re
import unittest

import tevla_e2e as e2e

MORE = "\n\nFor more information, try '--help'.\n"
HTTP_USAGE = "\n\nUsage: tevla http [OPTIONS] [PORT]"


def invalid(value, arg, reason):
    return "error: invalid value '%s' for '%s': %s%s" % (value, arg, reason, MORE)


def usage_error(message, usage=HTTP_USAGE, tip=None):
    return "error: " + message + ("\n\n  tip: " + tip if tip else "") + usage + MORE


class UsageErrors(e2e.E2ETestCase):
    """Command lines that never reach a command: status 2, the message on stderr, nothing on stdout."""

    CASES = [
        (["http", "65536"], invalid("65536", "[PORT]", "65536 is not in 0..=65535")),
        (["http", "abc"], invalid("abc", "[PORT]", "invalid digit found in string")),
        (["http", ""], invalid("", "[PORT]", "cannot parse integer from empty string")),
        (["http", "99999999999999999999"],
         invalid("99999999999999999999", "[PORT]", "number too large to fit in target type")),
        (["http", "--inspect-port", "0"], invalid("0", "--inspect-port <INSPECT_PORT>", "0 is not in 1..=65535")),
        (["ai", "--inspect-port=-5"], invalid("-5", "--inspect-port <INSPECT_PORT>", "-5 is not in 1..=65535")),
        (["http", "--no-inspect", "--inspect-port", "5000"],
         usage_error("the argument '--no-inspect' cannot be used with '--inspect-port <INSPECT_PORT>'")),
        (["http", "--inspect-port", "5000", "--no-inspect"],
         usage_error("the argument '--inspect-port <INSPECT_PORT>' cannot be used with '--no-inspect'")),
        (["http", "--qr", "--qr"], usage_error("the argument '--qr' cannot be used multiple times")),
        (["http", "--server", "a", "--server", "b"],
         usage_error("the argument '--server <SERVER>' cannot be used multiple times")),
        (["http", "-s", "a", "--server=b"],
         usage_error("the argument '--server <SERVER>' cannot be used multiple times")),
        (["project", "--server", "a", "-s", "b"],
         usage_error("the argument '--server <SERVER>' cannot be used multiple times",
                     "\n\nUsage: tevla project [OPTIONS] [SLUG]")),
        (["http", "3000", "4000"], usage_error("unexpected argument '4000' found")),
        (["http", "--bogus"], usage_error("unexpected argument '--bogus' found")),
        (["http", "--no-inspec"], usage_error("unexpected argument '--no-inspec' found",
                                              tip="a similar argument exists: '--no-inspect'")),
        (["http", "-1"], usage_error("unexpected argument '-1' found", tip="to pass '-1' as a value, use '-- -1'")),
        (["htp"], usage_error("unrecognized subcommand 'htp'", "\n\nUsage: tevla [OPTIONS] <COMMAND>",
                              tip="a similar subcommand exists: 'http'")),
        (["http", "--version"], usage_error("unexpected argument '--version' found")),
        (["http", "--qr=yes"], usage_error("unexpected value 'yes' for '--qr' found; no more were expected")),
        (["http", "--server"], usage_error("a value is required for '--server <SERVER>' but none was supplied")),
        (["http", "--subdomain", "--qr"],
         usage_error("a value is required for '--subdomain <SUBDOMAIN>' but none was supplied")),
        (["bogus"], usage_error("unrecognized subcommand 'bogus'", "\n\nUsage: tevla [OPTIONS] <COMMAND>")),
        (["-v"], usage_error("'tevla' requires a subcommand but one was not provided\n"
                             "  [subcommands: http, ai, config, update, login, project, help]",
                             "\n\nUsage: tevla [OPTIONS] <COMMAND>")),
        (["config", "add-authtoken"],
         usage_error("the following required arguments were not provided:\n  <TOKEN>",
                     "\n\nUsage: tevla config add-authtoken [OPTIONS] <TOKEN>")),
        (["http", "--subdomain", "Api"],
         invalid("Api", "--subdomain <SUBDOMAIN>",
                 "a tunnel name may contain only lowercase letters, digits and hyphens")),
        (["ai", "-d", "my-google"],
         invalid("my-google", "--subdomain <SUBDOMAIN>", "a tunnel name may not use the name of a well-known brand")),
        (["http", "--project", " ab "], invalid(" ab ", "--project <PROJECT>", "a project is 4 to 20 characters")),
        (["project", "my--team"],
         invalid("my--team", "[SLUG]", 'a project may not start or end with a hyphen or contain "--"')),
        (["http", "--allow-ip", "1.2.3.4,"], invalid("", "--allow-ip <ALLOW_IP>", "the entry is empty")),
        (["http", "--allow-ip", "1.2.3.4,localhost"],
         invalid("localhost", "--allow-ip <ALLOW_IP>",
                 "expected an IP address like 1.2.3.4 or a range like 10.0.0.0/24")),
        (["http", "--allow-ip", "::1/129"],
         invalid("::1/129", "--allow-ip <ALLOW_IP>", "the prefix length must be at most 128")),
        (["http", "--basic-auth", "demo"],
         invalid("demo", "--basic-auth <USER:PASS>", "expected USER:PASS — no ':' found")),
        (["http", "--basic-auth=demo:"],
         invalid("demo:", "--basic-auth <USER:PASS>", "the password must be 6-100 characters")),
        (["http", "--verbose=1"], usage_error("unexpected value '1' for '--verbose' found; no more were expected")),
        (["http", "--help=all"], usage_error("unexpected value 'all' for '--help' found; no more were expected")),
        (["--version="], usage_error("unexpected value '' for '--version' found; no more were expected",
                                     "\n\nUsage: tevla [OPTIONS] <COMMAND>")),
        (["help", "help", "http"], usage_error("unrecognized subcommand 'http'",
                                               "\n\nUsage: tevla help [OPTIONS] [COMMAND]...")),
    ]

    def test_usage_errors(self):
        for args, expected in self.CASES:
            with self.subTest(args=args):
                result = self.run_tevla(args)
                self.assertEqual((result.status, result.out, result.err), (2, "", expected))

    def test_invalid_utf8_argument(self):
        result = e2e.run([e2e.tevla().encode(), b"http", b"--api-key", b"\xff\xfe"], env=self.env())
        self.assertEqual(result.status, 2)
        self.assertEqual(result.err, "error: invalid UTF-8 was detected in one or more arguments" + MORE)

    def test_no_arguments_prints_short_help_on_stderr(self):
        for args, first_line in ([], "tevla: Expose your local server to the internet"),\
                                (["config"], "Configure tevla settings"),\
                                (["-v", "config"], "Configure tevla settings"):
            with self.subTest(args=args):
                result = self.run_tevla(args)
                self.assertEqual(result.status, 2)
                self.assertEqual(result.out, "")
                self.assertEqual(result.err.splitlines()[0], first_line)
                self.assertIn("Print help", result.err)
                self.assertNotIn("error:", result.err)


class HelpAndVersion(e2e.E2ETestCase):
    """Help and version: status 0, stdout only."""

    def ok(self, args, env=None):
        result = self.run_tevla(args, env=env)
        self.assertEqual((result.status, result.err), (0, ""), args)
        return result.out

    def test_version(self):
        for args in (["--version"], ["-V"], ["-v", "-V"]):
            self.assertEqual(self.ok(args), "tevla 0.30.4\n")

    def test_program_help_short_and_long(self):
        short = self.ok(["-h"])
        long = self.ok(["--help"])
        self.assertEqual(self.ok(["help"]), long)
        self.assertTrue(short.startswith("tevla: Expose your local server to the internet\n\nUsage: tevla [OPTIONS] <COMMAND>\n"))
        self.assertIn("Create secure tunnels to expose your localhost services", long)
        self.assertNotIn("Create secure tunnels", short)
        self.assertIn("Print help (see more with '--help')", short)
        self.assertIn("Print help (see a summary with '-h')", long)
        commands = re.findall(r"^  (\S+) +\S", long.split("Commands:\n")[1].split("\n\n")[0], re.M)
        self.assertEqual(commands, ["http", "ai", "config", "update", "login", "project", "help"])

    def test_http_help(self):
        text = self.ok(["http", "--help"])
        self.assertEqual(self.ok(["help", "http"]), text)
        self.assertTrue(text.startswith("Start an HTTP tunnel\n\nExample: tevla http 3000\n\nUsage: tevla http [OPTIONS] [PORT]\n"))
        options = re.findall(r"^  (?:-\w, |    )(--[\w-]+)", text, re.M)
        self.assertEqual(options, ["--subdomain", "--project", "--server", "--api-key", "--no-log", "--header",
                                   "--allow-ip", "--basic-auth", "--qr", "--skip-update-check", "--no-inspect",
                                   "--inspect-port", "--log-json", "--log-file", "--verbose", "--help"])
        flat = re.sub(r"\s+", " ", text)
        self.assertIn("Server address (default: 127.0.0.1:4433) [default: 127.0.0.1:4433]", flat)
        self.assertIn("e.g. `api` for api--<project>.localhost (PRO plan only)", flat)
        # Every help text starts in one column.
        columns = {m.end() - m.start() for m in re.finditer(r"^  (?:-\w, |    )--[\w-]+(?: <[^>]*>)? +", text, re.M)}
        self.assertEqual(len(columns), 1, columns)

    def test_help_wraps_to_terminal_width(self):
        for width in (60, 80, 100):
            with self.subTest(width=width):
                text = self.ok(["ai", "--help"], env={"COLUMNS": str(width)})
                self.assertLessEqual(max(len(line) for line in text.splitlines()), width)
                self.assertIn("Auth token clients must send as `Authorization: Bearer <token>`",
                              re.sub(r"\s+", " ", text))

    def test_subcommand_help_texts(self):
        self.assertIn("Print help\n", self.ok(["update", "-h"]))
        self.assertIn("Example: tevla config add-authtoken YOUR_API_KEY", self.ok(["config", "help", "add-authtoken"]))
        self.assertIn("--no-browser  Print the URL and code without opening a browser", self.ok(["login", "--help"]))
        self.assertIn("Example: tevla project brevora", self.ok(["help", "project"]))
        # Help stops parsing: what follows is not checked.
        self.assertIn("Usage: tevla http", self.ok(["http", "-h", "--bogus"]))

    def test_help_of_the_help_subcommand(self):
        for args, path in ((["help", "help"], "tevla help"), (["config", "help", "help"], "tevla config help"),
                           (["help", "config", "help"], "tevla config help")):
            with self.subTest(args=args):
                text = self.ok(args)
                self.assertTrue(text.startswith("Print this message or the help of the given subcommand(s)\n\n"
                                                "Usage: %s [OPTIONS] [COMMAND]...\n" % path), text)
                self.assertRegex(text, r"\n  \[COMMAND\]\.\.\. +Print help for the subcommand\(s\)\n")
                # Every word after `help` is a command name, so it offers no -h/--help of its own.
                self.assertNotIn("--help", text)


class Dispatch(e2e.E2ETestCase):
    """Valid command lines reach their command."""

    def test_update_reports_failure_with_status_1(self):
        # The release host is reached through a proxy on a port where nothing listens.
        closed = e2e.free_tcp_port()
        env = {"http_proxy": "http://127.0.0.1:%d" % closed, "no_proxy": None, "NO_PROXY": None}
        result = self.run_tevla(["update"], env=env)
        self.assertEqual(result.status, 1)
        self.assertRegex(result.err, r"^  → tevla v0\.30\.4\n  → Current version: v0\.30\.4\n  → Checking for updates\.\.\.\n"
                                     r"  ✗ Update failed: [^\n]+\n$")

    def test_valid_lines_are_accepted(self):
        # Every value before a trailing --help is checked, so a valid line prints the help (status 0)
        # without running the command.
        for args in (["http"], ["http", "0"], ["-v", "http", "3000", "-v"], ["http", "--allow-ip", "1.2.3.4, 10.0.0.0/24"],
                     ["http", "--api-key", ""], ["http", "--project", " Team-A "], ["http", "-d", "a-b"],
                     ["ai", "--token", "", "--log-file", "/tmp/x.log"], ["project", " Beta "], ["login", "--no-browser"]):
            with self.subTest(args=args):
                result = self.run_tevla(args + ["--help"])
                self.assertEqual((result.status, result.err), (0, ""))
                self.assertIn("Usage: tevla " + args[1 if args[0] == "-v" else 0], result.out)


class DiagnosticLog(e2e.E2ETestCase):
    """The log filter variable and --verbose, seen on stdout."""

    def debug_lines(self, args, log_filter):
        env = {"TEVLA_LOG": log_filter} if log_filter is not None else None
        result = self.run_tevla(args, env=env)
        return [line for line in result.out.splitlines() if " DEBUG " in line]

    def test_filter_and_verbose(self):
        cases = [
            (["update"], None, False),
            (["-v", "update"], None, True),
            (["update", "--verbose"], "   ", True),       # blank: ignored, --verbose decides
            (["update"], "   ", False),
            (["-v", "update"], "tevla=bogus", False),     # does not parse: off even with --verbose
            (["-v", "update"], "tevla=debug,[x", False),
            (["update"], "tevla=debug", True),
            (["update"], "debug", True),
            (["-v", "update"], "tevla::tunnel=debug", False),  # a sub-target does not cover its parent
            (["-v", "update"], "tevla_common=debug", False),
            (["-v", "update"], "off", False),
        ]
        for args, log_filter, expect_lines in cases:
            with self.subTest(args=args, log_filter=log_filter):
                lines = self.debug_lines(args, log_filter)
                self.assertEqual(bool(lines), expect_lines, lines)
                for line in lines:
                    self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG tevla(::\w+)*: ")

    def test_colour_unless_no_color(self):
        coloured = self.run_tevla(["-v", "update"], env={"NO_COLOR": None})
        plain = self.run_tevla(["-v", "update"], env={"NO_COLOR": "1"})
        self.assertIn("\x1b[", coloured.out)
        self.assertNotIn("\x1b[", plain.out)
        self.assertIn("DEBUG", plain.out)


if __name__ == "__main__":
    unittest.main()
