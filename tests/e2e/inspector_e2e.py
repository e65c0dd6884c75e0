"""Shared pieces of the inspector's end-to-end tests: a run of consecutive free loopback ports,
and small calls of the inspector's JSON API (stdlib only)."""

import http.client
import json
import random
import socket
import time


def hold_ports(count, reserve=10):
    """`reserve` consecutive ports on 127.0.0.1 that were all free; the first `count` stay bound
    (a list of sockets to close later), the others are released for the program under test.
    Returns (first port, held sockets)."""
    for _ in range(200):
        base = random.randrange(20000, 60000 - reserve)
        held = []
        try:
            for port in range(base, base + reserve):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                held.append(s)
                s.bind(("127.0.0.1", port))
                s.listen()
        except OSError:
            for s in held:
                s.close()
            continue
        for s in held[count:]:
            s.close()
        return base, held[:count]
    raise AssertionError("no run of %d free ports found" % reserve)


def api(port, method, path, headers=None, timeout=10):
    """(status, parsed JSON or text, headers) of one request to the inspector."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        response = conn.getresponse()
        body = response.read()
        kind = response.getheader("Content-Type", "")
        value = json.loads(body) if kind == "application/json" else body.decode("utf-8", "replace")
        return response.status, value, response
    finally:
        conn.close()


def wait_for_list(port, predicate, timeout=15.0):
    """Polls the list until `predicate(list)` holds; returns that list."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        status, last, _ = api(port, "GET", "/api/requests")
        if status == 200 and predicate(last):
            return last
        time.sleep(0.05)
    raise AssertionError("inspector list never matched; last: %r" % (last,))
