"""End to end: the access rules a tunnel asks for, enforced by tevla-relay on every visitor request.

A real tevla-relay on loopback, a tunnel client (relay-probe) forwarding to a small local HTTP
server, and visitors through curl and raw keep-alive connections from two loopback addresses.
"""

import base64
import http.client
import http.server
import json
import socketserver
import subprocess
import threading
import unittest

import tevla_e2e

API_KEY = "tvl_access_test_key_0123456789"


class LocalService:
    """An HTTP/1.1 server on 127.0.0.1 that records what reaches it and answers with a few headers."""

    def __init__(self):
        self.seen = []  # (method, path, Authorization or None)
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                service.seen.append((self.command, self.path, self.headers.get("Authorization")))
                body = ("hello %s" % self.path).encode()
                self.send_response(200)
                self.send_header("X-Frame-Options", "SAMEORIGIN")
                self.send_header("X-Local", "kept")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                request = json.loads(self.rfile.read(length) or b"{}")
                service.seen.append((self.command, self.path, self.headers.get("Authorization")))
                body = json.dumps({
                    "id": "chatcmpl-1", "object": "chat.completion", "model": request.get("model"),
                    "choices": [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant", "content": "pong"}}],
                }).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value), in order
        self.body = body

    def values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


def parse_curl_output(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if ":" in line]
    return Answer(status, headers, body)


class RelayCase(tevla_e2e.E2ETestCase):
    """A relay with one account and a local service; visitors through curl."""

    def setUp(self):
        super().setUp()
        self.local = LocalService()
        self.addCleanup(self.local.stop)
        self.relay = tevla_e2e.RelayProcess(self, self.home, {"alice": ([("alpha", "Alpha")], [API_KEY])},
                                            env=self.env({"TEVLA_LOG": "tevla_relay=debug"}))
        self.relay.start()

    def curl(self, host, path="/", *args, source="127.0.0.1"):
        name, port = host.rsplit(":", 1)
        result = tevla_e2e.run(["curl", "-sS", "-i", "--max-time", "10", "--interface", source,
                                "--resolve", "%s:%s:127.0.0.1" % (name, port)] + list(args)
                               + ["http://%s%s" % (host, path)], timeout=20)
        self.assertEqual(result.status, 0, result.err)
        return parse_curl_output(result.out_bytes)


class RelayAccessTest(RelayCase):
    """Driven by relay-probe, which asks for exactly the rules given to it."""

    def spawn_probe(self, flags):
        probe = self.spawn([tevla_e2e.binary("relay-probe"), "--server", self.relay.server, "--api-key", API_KEY,
                            "--local-port", str(self.local.port)] + list(flags), stdin=subprocess.PIPE)
        self.addCleanup(self.disconnect, probe)
        return probe

    @staticmethod
    def disconnect(probe):
        # A graceful end, so that the relay has no connection left to wait for when it stops.
        if probe.proc.poll() is None:
            try:
                probe.proc.stdin.write(b"disconnect\n")
                probe.proc.stdin.flush()
                probe.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        # A probe that ended on its own meanwhile (a test that stopped the relay) leaves the line
        # unsent in the pipe's buffer, and closing would try to send it again.
        try:
            probe.proc.stdin.close()
        except OSError:
            pass

    def open_tunnel(self, *flags):
        """Starts a tunnel client with `flags`; returns (probe, public host with port)."""
        probe = self.spawn_probe(flags)
        match = probe.wait_for_line("stdout", r"^(online url=http://(\S+) .*|refused .*|error .*)$")
        if not match.group(1).startswith("online"):
            self.fail(match.group(1))
        return probe, match.group(2)

    def refusal(self, *flags):
        return self.spawn_probe(flags).wait_for_line("stdout", r"^(online|refused|error)( .*)?$").group(0)

    def expect_reports(self, probe, reports):
        for method, path, status in reports:
            probe.wait_for_line("stdout", r"^request %s %s %d$" % (method, path, status))

    def test_basic_credentials(self):
        probe, host = self.open_tunnel("--basic-auth", "demo:blanket58")
        cases = [
            ("/none", [], 401),
            ("/wrong", ["-u", "demo:blanket59"], 401),
            ("/user", ["-u", "demx:blanket58"], 401),
            ("/malformed", ["-H", "Authorization: Basic ZGVtbzpibGFua2V0NTg=!"], 401),
            ("/good", ["-u", "demo:blanket58"], 200),
        ]
        for path, args, status in cases:
            with self.subTest(path=path):
                answer = self.curl(host, path, *args)
                self.assertEqual(answer.status, status, answer.body)
                if status == 401:
                    self.assertEqual(len(answer.values("WWW-Authenticate")), 1)
                    self.assertTrue(answer.values("WWW-Authenticate")[0].startswith("Basic "))
                else:
                    self.assertEqual(answer.body, b"hello /good")
        self.expect_reports(probe, [("GET", path, status) for path, _, status in cases])
        # Refused requests never reached the local service.
        self.assertEqual([path for _, path, _ in self.local.seen], ["/good"])
        # The relay's diagnostic log holds neither the password nor its encoding.
        self.relay.stop()
        log = self.relay.process.stdout.text() + self.relay.process.stderr.text()
        self.assertIn("no matching credentials", log)
        for secret in ("blanket58", "ZGVtbzpibGFua2V0NTg"):
            self.assertNotIn(secret, log)

    def test_bearer_token_with_an_openai_style_request(self):
        token = "tvl_ai_0123456789abcdef0123"
        probe, host = self.open_tunnel("--ai-token", token)
        payload = json.dumps({"model": "llama3", "messages": [{"role": "user", "content": "ping"}]})
        post = ["-X", "POST", "-H", "Content-Type: application/json", "--data-binary", payload]

        refused = self.curl(host, "/v1/chat/completions", *post)
        self.assertEqual(refused.status, 401)
        self.assertEqual(refused.values("Content-Type"), ["application/json"])
        self.assertIn("message", json.loads(refused.body)["error"])

        wrong = self.curl(host, "/v1/chat/completions", *post, "-H", "Authorization: Bearer " + token + "x")
        self.assertEqual(wrong.status, 401)

        answer = self.curl(host, "/v1/chat/completions", *post, "-H", "Authorization: Bearer " + token)
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(json.loads(answer.body)["choices"][0]["message"]["content"], "pong")
        self.expect_reports(probe, [("POST", "/v1/chat/completions", 401), ("POST", "/v1/chat/completions", 401),
                                    ("POST", "/v1/chat/completions", 200)])
        self.assertEqual(self.local.seen, [("POST", "/v1/chat/completions", "Bearer " + token)])

    def test_allow_list_by_visitor_address(self):
        probe, host = self.open_tunnel("--allow-ip", "10.0.0.0/8", "--allow-ip", "127.0.0.1")
        allowed = self.curl(host, "/in", source="127.0.0.1")
        self.assertEqual(allowed.status, 200)
        refused = self.curl(host, "/out", source="127.0.0.2")
        self.assertEqual(refused.status, 403)
        self.expect_reports(probe, [("GET", "/in", 200), ("GET", "/out", 403)])
        self.assertEqual([path for _, path, _ in self.local.seen], ["/in"])

    def test_custom_headers_replace_and_add(self):
        _, host = self.open_tunnel("--header", "X-Frame-Options: DENY", "--header", "X-Tunnel: on")
        answer = self.curl(host, "/page")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.values("X-Frame-Options"), ["DENY"])
        self.assertEqual(answer.values("X-Tunnel"), ["on"])
        self.assertEqual(answer.values("X-Local"), ["kept"])
        self.assertEqual(answer.body, b"hello /page")

    def test_keep_alive_requests_are_each_checked(self):
        probe, host = self.open_tunnel("--basic-auth", "demo:blanket58")
        connection = http.client.HTTPConnection("127.0.0.1", self.relay.http_port, timeout=10)
        self.addCleanup(connection.close)
        good = {"Host": host, "Authorization": "Basic ZGVtbzpibGFua2V0NTg="}
        statuses = []
        for path, headers in (("/one", good), ("/two", good), ("/three", {"Host": host})):
            connection.request("GET", path, headers=headers)
            response = connection.getresponse()
            response.read()
            statuses.append(response.status)
        self.assertEqual(statuses, [200, 200, 401])
        self.assertEqual([path for _, path, _ in self.local.seen], ["/one", "/two"])
        self.expect_reports(probe, [("GET", "/one", 200), ("GET", "/two", 200), ("GET", "/three", 401)])

    def test_rules_that_cannot_be_applied_refuse_the_tunnel(self):
        cases = [
            (["--allow-ip", "10.0.0.0/33"],
             "invalid allow-list entry \"10.0.0.0/33\": the prefix length must be at most 32"),
            (["--header", "Set-Cookie: a=b"], "invalid custom header \"Set-Cookie\": set-cookie may not be set by a tunnel"),
            (["--header", "Content-Length: 1"],
             "invalid custom header \"Content-Length\": content-length may not be set by a tunnel"),
        ]
        for flags, reason in cases:
            with self.subTest(flags=flags):
                self.assertEqual(self.refusal(*flags), "refused retryable=false reason=" + reason)


class RealClientAccessTest(RelayCase):
    """The same rules asked for by the tevla program itself, each allowing and refusing."""

    def start_tevla(self, *args):
        tunnel = tevla_e2e.TevlaTunnel(self, list(args), self.relay.server, API_KEY, self.env())
        tunnel.online()
        return tunnel

    def keep_alive(self, host, requests):
        """Sends (method, path, headers, body) requests on one visitor connection; the answers.
        Every request but the last must leave the connection open (a refusal may close it)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.relay.http_port, timeout=10)
        self.addCleanup(connection.close)
        answers = []
        for index, (method, path, headers, body) in enumerate(requests):
            connection.request(method, path, body=body, headers=dict(headers, Host=host))
            response = connection.getresponse()
            answers.append(Answer(response.status, response.getheaders(), response.read()))
            if index + 1 < len(requests):
                self.assertFalse(response.will_close, (path, response.status))
        return answers

    def test_basic_auth(self):
        tunnel = self.start_tevla("http", str(self.local.port), "--basic-auth", "demo:blanket58")
        self.assertIn("  Basic auth:     enabled (user: demo)", tunnel.lines)
        cases = [
            ("/anonymous", [], 401),
            ("/wrong", ["-u", "demo:blanket5"], 401),
            ("/good", ["-u", "demo:blanket58"], 200),
        ]
        for path, args, status in cases:
            with self.subTest(path=path):
                answer = self.curl(tunnel.host, path, *args)
                self.assertEqual(answer.status, status, answer.body)
                if status == 401:
                    self.assertRegex(" ".join(answer.values("WWW-Authenticate")), r"^Basic ")
                else:
                    self.assertEqual(answer.body, b"hello /good")
        good = {"Authorization": "Basic ZGVtbzpibGFua2V0NTg="}
        answers = self.keep_alive(tunnel.host, [("GET", "/one", good, None), ("GET", "/two", good, None),
                                                ("GET", "/three", {}, None)])
        self.assertEqual([a.status for a in answers], [200, 200, 401])
        self.assertEqual(answers[1].body, b"hello /two")
        self.assertEqual([path for _, path, _ in self.local.seen], ["/good", "/one", "/two"])
        expected = [("GET", path, status) for path, _, status in cases] + \
            [("GET", "/one", 200), ("GET", "/two", 200), ("GET", "/three", 401)]
        self.assertCountEqual(tunnel.wait_for_requests(expected), expected)
        self.assertNotIn("blanket58", tunnel.process.stderr.text() + tunnel.process.stdout.text())

    def test_custom_headers(self):
        tunnel = self.start_tevla("http", str(self.local.port), "--header", "X-Frame-Options: DENY",
                                  "--header", "X-Tunnel: on")
        answers = [self.curl(tunnel.host, "/page")] + self.keep_alive(
            tunnel.host, [("GET", "/first", {}, None), ("GET", "/second", {}, None)])
        for answer, path in zip(answers, ["/page", "/first", "/second"]):
            with self.subTest(path=path):
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.values("X-Frame-Options"), ["DENY"])  # replaced
                self.assertEqual(answer.values("X-Tunnel"), ["on"])  # added
                self.assertEqual(answer.values("X-Local"), ["kept"])
                self.assertEqual(answer.body, ("hello " + path).encode())

    def test_allow_list_by_visitor_address(self):
        cases = [
            (["--allow-ip", "127.0.0.1"], {"127.0.0.1": 200, "127.0.0.2": 403}),
            (["--allow-ip", "10.0.0.0/8,127.0.0.0/31"], {"127.0.0.1": 200, "127.0.0.2": 403}),
            (["--allow-ip", "127.0.0.2", "--allow-ip", "10.1.2.3"], {"127.0.0.1": 403, "127.0.0.2": 200}),
        ]
        for flags, expected in cases:
            with self.subTest(flags=flags):
                tunnel = self.start_tevla("http", str(self.local.port), *flags)
                statuses = {source: self.curl(tunnel.host, "/from", source=source).status for source in expected}
                self.assertEqual(statuses, expected)
                self.assertEqual(tunnel.interrupt(), 0)
        self.assertEqual(len(self.local.seen), len(cases))

    def test_rules_together(self):
        tunnel = self.start_tevla("http", str(self.local.port), "--basic-auth", "demo:blanket58",
                                  "--allow-ip", "127.0.0.1")
        cases = [
            ("/anonymous", [], "127.0.0.1", 401),
            ("/elsewhere", ["-u", "demo:blanket58"], "127.0.0.2", 403),
            ("/inside", ["-u", "demo:blanket58"], "127.0.0.1", 200),
        ]
        for path, args, source, status in cases:
            with self.subTest(path=path):
                self.assertEqual(self.curl(tunnel.host, path, *args, source=source).status, status)
        self.assertEqual([path for _, path, _ in self.local.seen], ["/inside"])

    def test_ai_demands_its_token(self):
        payload = json.dumps({"model": "llama3", "messages": [{"role": "user", "content": "ping"}]})
        json_type = {"Content-Type": "application/json"}
        cases = [
            # (extra flags, the token to use: None for the one tevla generated and printed)
            ([], None),
            (["--token", "my-own-token-0123456789"], "my-own-token-0123456789"),
        ]
        for flags, given in cases:
            with self.subTest(flags=flags):
                self.local.seen.clear()
                tunnel = self.start_tevla("ai", str(self.local.port), *flags)
                token = tunnel.wait_for(r"^  Token: +(\S+)$").group(1)
                generated = [line for line in tunnel.lines if "generated for this session" in line]
                self.assertEqual(len(generated), 0 if given else 1)
                if given:
                    self.assertEqual(token, given)
                base = tunnel.wait_for(r"^  Base URL: +http://\S+?(/\S*)$").group(1)
                self.assertEqual(base, "/v1")
                path = base + "/chat/completions"
                bearer = dict(json_type, Authorization="Bearer " + token)
                answers = self.keep_alive(tunnel.host, [("POST", path, bearer, payload)] * 2
                                          + [("POST", path, json_type, payload)])
                basic = base64.b64encode(b"user:" + token.encode()).decode()
                for refusal in (["-H", "Authorization: Bearer " + token[:-1]], ["-H", "Authorization: Basic " + basic]):
                    answers.append(self.curl(tunnel.host, path, "-X", "POST", "-H", "Content-Type: application/json",
                                             "--data-binary", payload, *refusal))
                self.assertEqual([a.status for a in answers], [200, 200, 401, 401, 401])
                for answer in answers:
                    self.assertEqual(answer.values("Content-Type"), ["application/json"])
                    document = json.loads(answer.body)
                    if answer.status == 200:
                        self.assertEqual(document["choices"][0]["message"]["content"], "pong")
                        self.assertEqual(document["model"], "llama3")
                    else:
                        self.assertIn("message", document["error"])
                self.assertEqual(self.local.seen, [("POST", path, "Bearer " + token)] * 2)
                expected = [("POST", path, s) for s in (200, 200, 401, 401, 401)]
                self.assertCountEqual(tunnel.wait_for_requests(expected), expected)
                self.assertEqual(tunnel.interrupt(), 0)


if __name__ == "__main__":
    unittest.main()
