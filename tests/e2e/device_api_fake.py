"""A fake of the service's device sign-in API on loopback (stdlib only), for `tevla login` tests.

`start` is the answer to POST /api/cli/device and `polls` the answers to POST /api/cli/token in
order (the last one repeats); each answer is (status, body) or (status, body, content_type), a
body given as dict/list is sent as JSON. Every request is kept in `requests` with the time it
arrived. With `tls=(certfile, keyfile)` the server speaks HTTPS. Requests in absolute form
(through a proxy) are answered too; `requests[i]["target"]` shows what was asked.
"""

import http.server
import json
import ssl
import threading
import time
import urllib.parse

DEFAULT_START = {
    "device_code": "dc_secret_0001",
    "user_code": "WXYZ-1234",
    "verification_uri": "https://approve.example/device",
    "verification_uri_complete": "https://approve.example/device?code=WXYZ-1234",
    "expires_in": 600,
    "interval": 0,
}


def device_start(**changes):
    """The default start answer with some keys changed (a value of None removes the key)."""
    body = dict(DEFAULT_START)
    for key, value in changes.items():
        if value is None:
            body.pop(key, None)
        else:
            body[key] = value
    return body


class FakeDeviceApi:

    def __init__(self, start=None, polls=None, tls=None):
        self.start_answer = start if start is not None else (200, device_start())
        self.poll_answers = list(polls or [(200, {"status": "pending"})])
        self.requests = []
        self._lock = threading.Lock()
        self._polls_served = 0
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                path = urllib.parse.urlsplit(self.path).path
                with fake._lock:
                    fake.requests.append({"target": self.path, "path": path, "headers": dict(self.headers.items()),
                                          "body": body, "time": time.monotonic()})
                    if path == "/api/cli/device":
                        answer = fake.start_answer
                    elif path == "/api/cli/token":
                        answer = fake.poll_answers[min(fake._polls_served, len(fake.poll_answers) - 1)]
                        fake._polls_served += 1
                    else:
                        answer = (404, "not here")
                self._answer(*answer)

            def _answer(self, status, body, content_type=None):
                if isinstance(body, (dict, list)):
                    data = json.dumps(body).encode()
                    content_type = content_type or "application/json"
                else:
                    data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def polls(self):
        with self._lock:
            return [r for r in self.requests if r["path"] == "/api/cli/token"]

    def starts(self):
        with self._lock:
            return [r for r in self.requests if r["path"] == "/api/cli/device"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(10)
