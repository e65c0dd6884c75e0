"""Shared helpers for the end-to-end tests of the tevla binaries (stdlib only).

Paths come from TEVLA_BUILD_DIR / TEVLA_SOURCE_DIR (set by ctest). Every test gets a fresh
temporary HOME through `E2ETestCase`; processes are bounded by timeouts and killed on teardown.
"""

import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

DEFAULT_TIMEOUT = 30.0


def build_dir():
    path = os.environ.get("TEVLA_BUILD_DIR")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build")
    return os.path.abspath(path)


def sanitized():
    """Whether the build under test is the ASan+UBSan tree."""
    try:
        with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
            return "TEVLA_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def source_dir():
    path = os.environ.get("TEVLA_SOURCE_DIR")
    if not path:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    return os.path.abspath(path)


def binary(name):
    """Path of a built program: "tevla", "tevla-relay", or a test tool under build/tests/."""
    top = os.path.join(build_dir(), name)
    if os.path.exists(top):
        return top
    return os.path.join(build_dir(), "tests", name)


def tevla():
    return binary("tevla")


def tevla_relay():
    return binary("tevla-relay")


def base_env(home, extra=None):
    """A minimal, predictable environment: HOME set, colour and the log filter cleared."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TEVLA_") and k not in ("NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "COLUMNS")}
    env["HOME"] = home
    env["NO_COLOR"] = "1"
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class Completed:
    """Outcome of a finished process: exit status and both streams (text and raw bytes)."""

    def __init__(self, status, out, err):
        self.status = status
        self.out_bytes = out
        self.err_bytes = err
        self.out = out.decode("utf-8", "replace")
        self.err = err.decode("utf-8", "replace")

    def __repr__(self):
        return "Completed(status=%r, out=%r, err=%r)" % (self.status, self.out, self.err)


def run(argv, env=None, stdin=None, timeout=DEFAULT_TIMEOUT, cwd=None, stdout_closed=False):
    """Runs argv to completion (killed after `timeout`); stdin is bytes/str or None (empty).
    With `stdout_closed` the program starts with descriptor 1 closed (its `out` is then empty)."""
    if isinstance(stdin, str):
        stdin = stdin.encode()
    proc = subprocess.run([os.fsencode(a) if isinstance(a, bytes) else a for a in argv],
                          input=stdin or b"", stdout=None if stdout_closed else subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, timeout=timeout, cwd=cwd,
                          preexec_fn=(lambda: os.close(1)) if stdout_closed else None)
    return Completed(proc.returncode, proc.stdout or b"", proc.stderr)


def free_tcp_port():
    """A TCP port on 127.0.0.1 that was free a moment ago (prefer binding port 0 yourself)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class QuietUdpPeer:
    """A UDP socket on loopback that never answers: point --server at it to see whether tevla sends anything."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setblocking(False)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]

    def received_anything(self):
        try:
            self.sock.recv(65536)
            return True
        except BlockingIOError:
            return False

    def close(self):
        self.sock.close()


class _LineCollector:
    """Reads a pipe on a thread and keeps its lines for wait_for_line()."""

    def __init__(self, pipe):
        self.lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self._thread.start()

    def _pump(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def wait_for_line(self, pattern, timeout, start=0):
        return self.wait_for_indexed_line(pattern, timeout, start)[1]

    def wait_for_indexed_line(self, pattern, timeout, start=0):
        """(index, match) of the first line from `start` on that matches `pattern`."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = start
        with self._cond:
            while True:
                while index < len(self.lines):
                    match = regex.search(self.lines[index])
                    if match:
                        return index, match
                    index += 1
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    raise AssertionError("no line matching %r within %.1fs; lines: %r"
                                         % (pattern, timeout, self.lines[-20:]))
                self._cond.wait(remaining)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)

    def join(self, timeout):
        self._thread.join(timeout)
        return not self._thread.is_alive()


def descriptor_listing(pid):
    """What each open descriptor of `pid` is, and the states of its TCP sockets: for the message of
    a descriptor count that is off."""
    lines = []
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            lines.append("%s -> %s" % (fd, os.readlink("/proc/%d/fd/%s" % (pid, fd))))
        except OSError:
            pass
    sockets = subprocess.run(["ss", "-tanpe"], capture_output=True, text=True).stdout
    lines += [l for l in sockets.splitlines() if "pid=%d," % pid in l]
    return "\n".join(lines)


class Spawned:
    """A background process with its stdout and stderr collected line by line."""

    def __init__(self, argv, env=None, cwd=None, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.stdout = _LineCollector(self.proc.stdout)
        self.stderr = _LineCollector(self.proc.stderr)

    def wait_for_line(self, stream, pattern, timeout=DEFAULT_TIMEOUT, start=0):
        """First line of "stdout" or "stderr" from line `start` on that matches `pattern` (a regex);
        the match object."""
        return getattr(self, stream).wait_for_line(pattern, timeout, start)

    def signal(self, signum):
        self.proc.send_signal(signum)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        status = self.proc.wait(timeout)
        # Pipes are closed once read to the end, so that no file is left open per process.
        for collector, pipe in ((self.stdout, self.proc.stdout), (self.stderr, self.proc.stderr)):
            if collector.join(5):
                pipe.close()
        return status

    def stop(self, timeout=10.0):
        """Ends the process (SIGTERM, then SIGKILL) if it still runs; returns its status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        return self.wait(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PtyProcess:
    """A process whose stdin, stdout and stderr are a pseudo-terminal, with send/expect."""

    def __init__(self, argv, env=None, cwd=None, columns=100, rows=40):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # child
            try:
                if cwd:
                    os.chdir(cwd)
                os.execve(argv[0], argv, env if env is not None else os.environ)
            finally:
                os._exit(127)
        self._set_size(rows, columns)
        self.buffer = b""
        self.status = None

    def _set_size(self, rows, columns):
        import fcntl
        import struct
        import termios
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def send(self, text):
        os.write(self.fd, text.encode() if isinstance(text, str) else text)

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # EIO: the child closed the terminal
            chunk = b""
        if not chunk:
            raise EOFError
        self.buffer += chunk
        return True

    def expect(self, pattern, timeout=DEFAULT_TIMEOUT):
        """Waits until the output so far matches `pattern` (regex on text); consumes up to the match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            text = self.buffer.decode("utf-8", "replace")
            match = regex.search(text)
            if match:
                self.buffer = text[match.end():].encode()
                return match
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no output matching %r within %.1fs; output: %r" % (pattern, timeout, text[-2000:]))
            try:
                self._read_some(remaining)
            except EOFError:
                raise AssertionError("process ended before output matched %r; output: %r" % (pattern, text[-2000:]))

    def read_to_end(self, timeout=DEFAULT_TIMEOUT):
        """Everything still to come until the child closes the terminal; returns the text."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if not self._read_some(deadline - time.monotonic()):
                    break
            except EOFError:
                break
        text = self.buffer.decode("utf-8", "replace")
        self.buffer = b""
        return text

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Exit status (a negative number for a signal), reading output meanwhile so it cannot block."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, raw = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(raw)
                break
            if time.monotonic() > deadline:
                raise AssertionError("process did not end within %.1fs" % timeout)
            try:
                self._read_some(0.05)
            except EOFError:
                time.sleep(0.02)
        return self.status

    def signal(self, signum):
        if self.status is None:
            os.kill(self.pid, signum)

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                self.wait(10)
            except AssertionError:
                pass
        try:
            os.close(self.fd)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class E2ETestCase(unittest.TestCase):
    """A test case with a fresh temporary HOME (`self.home`) removed afterwards."""

    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="tevla-e2e-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def env(self, extra=None):
        return base_env(self.home, extra)

    def run_tevla(self, args, env=None, stdin=None, timeout=DEFAULT_TIMEOUT):
        return run([tevla()] + list(args), env=self.env(env), stdin=stdin, timeout=timeout)

    def spawn(self, argv, env=None, **kwargs):
        process = Spawned(argv, env=self.env(env), **kwargs)
        self.addCleanup(process.stop)
        return process

    def spawn_pty(self, argv, env=None, **kwargs):
        process = PtyProcess(argv, env=self.env(env), **kwargs)
        self.addCleanup(process.close)
        return process

    def config_file(self):
        """The client's configuration file in this test's HOME."""
        return os.path.join(self.home, ".tevla", "config.yaml")

    def write_config(self, data):
        os.makedirs(os.path.dirname(self.config_file()), exist_ok=True)
        with open(self.config_file(), "wb") as f:
            f.write(data)

    def read_config(self):
        with open(self.config_file(), "rb") as f:
            return f.read()


def api_key_hash(key):
    """How tevla-relay stores an API key in its configuration."""
    import hashlib
    return "sha256:" + hashlib.sha256(key.encode()).hexdigest()


class RelayProcess:
    """A tevla-relay on loopback with a throwaway configuration in `folder`.

    `accounts` maps an account name to (list of (slug, name) projects, list of API keys); the first
    project is the default. Ports are chosen by the system (`quic_port`, `http_port` once started);
    restart() reuses them. `extra` is YAML appended to the configuration (e.g. "ephemeral_lifetime: 2s").
    """

    def __init__(self, test, folder, accounts, extra="", env=None):
        self.test = test
        self.path = os.path.join(folder, "relay.yaml")
        self.accounts = accounts
        self.extra = extra
        self.env = env
        self.quic_port = 0
        self.http_port = 0
        self.process = None

    def config_text(self):
        lines = ["quic_listen: 127.0.0.1:%d" % self.quic_port, "http_listen: 127.0.0.1:%d" % self.http_port,
                 "accounts:"]
        for name, (projects, keys) in self.accounts.items():
            lines.append("  - name: %s" % name)
            lines.append("    projects:")
            for slug, title in projects:
                lines.append("      - {slug: %s, name: %s}" % (slug, title))
            lines.append("    keys: [%s]" % ", ".join('"%s"' % api_key_hash(k) for k in keys))
        return "\n".join(lines) + "\n" + self.extra + "\n"

    def write_config(self):
        with open(self.path, "w") as f:
            f.write(self.config_text())

    def start(self):
        self.write_config()
        self.process = Spawned([tevla_relay(), "--config", self.path], env=self.env)
        self.test.addCleanup(self.process.stop)
        match = self.process.wait_for_line("stderr", r"QUIC on 127\.0\.0\.1:(\d+), HTTP on 127\.0\.0\.1:(\d+)")
        self.quic_port, self.http_port = int(match.group(1)), int(match.group(2))
        return self

    @property
    def server(self):
        return "127.0.0.1:%d" % self.quic_port

    def reload(self):
        """Rewrites the configuration from `accounts`/`extra` and sends SIGHUP; waits for the reload."""
        before = len(self.process.stderr.lines)
        self.write_config()
        self.process.signal(signal.SIGHUP)
        self.process.stderr.wait_for_line(r"^Reloaded ", DEFAULT_TIMEOUT, start=before)

    def stop(self):
        """SIGTERM; returns the exit status."""
        self.process.signal(signal.SIGTERM)
        return self.process.wait()

    def restart(self):
        self.stop()
        return self.start()


# A request line the client prints for each RequestLog: "  [HH:MM:SS] METHOD  PATH  STATUS LATENCYms".
REQUEST_LINE = re.compile(r"^  \[\d\d:\d\d:\d\d\] (\S+) +(\S+) +(\d{3}) \d+ms$")


class TevlaTunnel:
    """`tevla http|ai ARGS` against a relay, its standard error collected line by line.

    `online()` waits for a banner and returns the public URL (also in `url`, and `host` without
    the scheme); call it again after a reconnection for the next banner. `interrupt()` is Ctrl+C:
    the client disconnects gracefully. The inspector is off, so no fixed port is taken, unless
    `inspect_port` names the first port for it to try.
    """

    def __init__(self, test, args, server, api_key, env, inspect_port=None):
        inspect = ["--no-inspect"] if inspect_port is None else ["--inspect-port", str(inspect_port)]
        argv = [tevla()] + list(args) + ["--server", server] + inspect + ["--skip-update-check"]
        if api_key is not None:
            argv += ["--api-key", api_key]
        self.process = Spawned(argv, env=env)
        test.addCleanup(self.process.stop)
        self.url = None
        self.host = None
        self._next = 0  # the line after the last banner taken

    @property
    def lines(self):
        return self.process.stderr.lines

    def wait_for(self, pattern, timeout=DEFAULT_TIMEOUT, start=0):
        return self.process.wait_for_line("stderr", pattern, timeout, start)

    def online(self, timeout=DEFAULT_TIMEOUT):
        stderr = self.process.stderr
        index, match = stderr.wait_for_indexed_line(r"^  Forwarding: +(http://(\S+)) \u2192 ", timeout, self._next)
        self._next = stderr.wait_for_indexed_line(r"Press Ctrl\+C to stop the tunnel", timeout, index)[0] + 1
        self.url, self.host = match.group(1), match.group(2)
        return self.url

    def request_lines(self):
        """(method, path, status) of every request line printed so far."""
        return [(m.group(1), m.group(2), int(m.group(3))) for m in map(REQUEST_LINE.match, list(self.lines)) if m]

    def wait_for_requests(self, expected, timeout=10.0):
        """Waits until as many request lines as `expected` are printed; returns them."""
        deadline = time.monotonic() + timeout
        while len(self.request_lines()) < len(expected) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.request_lines()

    def interrupt(self, timeout=DEFAULT_TIMEOUT):
        """SIGINT; returns the exit status."""
        self.process.signal(signal.SIGINT)
        return self.process.wait(timeout)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        return self.process.wait(timeout)
