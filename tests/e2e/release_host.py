"""A local release host for the self-update tests (stdlib only).

The tevla binary fetches from the build's TEVLA_DOWNLOADS_BASE_URL. Rather than binding that fixed
address (other test runs on the machine may hold it), the host is an HTTP proxy on a free loopback
port: the binary reaches it through `http_proxy`, as libcurl reads the variable, and the host
serves the absolute URLs under the base address from a folder written by scripts/publish-release.
"""

import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading

import tevla_e2e


def build_setting(name):
    """A string constant of the build's generated settings header, e.g. kDownloadsBaseUrl."""
    path = os.path.join(tevla_e2e.build_dir(), "generated", "tevla", "build_settings.h")
    with open(path) as header:
        match = re.search(r"\b%s = \"([^\"]*)\"" % name, header.read())
    return match.group(1)


def keys_dir():
    return os.path.join(tevla_e2e.build_dir(), "keys")


def publish(out, binary, version, key="primary", **options):
    """Runs scripts/publish-release; `key` is "primary", "backup" or a secret key path."""
    key_path = key if os.path.isabs(key) else os.path.join(keys_dir(), "release-%s.key" % key)
    argv = [os.path.join(tevla_e2e.source_dir(), "scripts", "publish-release"), "--key", key_path,
            "--binary", binary, "--version", version, "--out", out]
    for name, value in options.items():
        argv += ["--" + name.replace("_", "-"), value]
    subprocess.run(argv, check=True, capture_output=True, timeout=30)


def sign(path, key="primary"):
    """Signs `path` again in place (after a test changed it), as the publish script does."""
    key_path = key if os.path.isabs(key) else os.path.join(keys_dir(), "release-%s.key" % key)
    if os.path.exists(path + ".minisig"):
        os.remove(path + ".minisig")
    subprocess.run(["minisign", "-S", "-l", "-q", "-s", key_path, "-m", path, "-t", "re-signed"],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=30)


class ReleaseHost:
    """Serves `folder` at the build's downloads base address, through the proxy port.

    `overrides` maps a path under the base ("/channels/stable.json") to (status, body bytes);
    `requests` lists every path asked for, in order.
    """

    def __init__(self):
        self.base = build_setting("kDownloadsBaseUrl")
        self.folder = tempfile.mkdtemp(prefix="tevla-release-host-")
        self.overrides = {}
        self.requests = []
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = self.path
                if not path.startswith(host.base + "/"):
                    return self._answer(502, b"not the release host")
                rel = path[len(host.base):]
                host.requests.append(rel)
                if rel in host.overrides:
                    return self._answer(*host.overrides[rel])
                file = os.path.normpath(os.path.join(host.folder, rel.lstrip("/")))
                if not file.startswith(host.folder + os.sep) or not os.path.isfile(file):
                    return self._answer(404, b"not found")
                with open(file, "rb") as f:
                    self._answer(200, f.read())

            def _answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def proxy_env(self):
        """The environment entries that route the binary's requests here."""
        proxy = "http://127.0.0.1:%d" % self.server.server_address[1]
        return {"http_proxy": proxy, "https_proxy": None, "HTTPS_PROXY": None, "all_proxy": None,
                "ALL_PROXY": None, "no_proxy": None, "NO_PROXY": None}

    def path(self, rel):
        return os.path.join(self.folder, rel.lstrip("/"))

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.folder, True)
