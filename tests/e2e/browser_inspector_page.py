"""The inspector page in a real browser: headless Chromium driven by chromium-driver through
Debian's python3-selenium, against `tevla http` through tevla-relay with a real local service.
Screenshots of both colour schemes are kept under the build folder (inspector-screenshots/)."""

import http.client
import http.server
import json
import os
import shutil
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from inspector_e2e import hold_ports, wait_for_list
from relay_e2e import RelayTestCase
from tevla_e2e import build_dir

WAIT = 20.0  # seconds; every wait polls for its condition
ONE_LINE_JSON = (b'{"name":"tevla","big":12345678901234567890,"list":[1,{"deep":true},[]],"empty":{},'
                 b'"s":"a \\"[q]\\" {x}, y:z"}')
MARKUP_HEADER = "<img src=x onerror=\"window.pwned=1\"> & 'quoted'"


class PageService(http.server.BaseHTTPRequestHandler):
    """/json: a JSON document on one line; /status/N: status N; /drop: no answer at all; any
    other path: 200 with the path."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/drop":
            self.close_connection = True
            return
        status, body, kind = 200, ("path=%s" % self.path).encode(), "text/plain"
        if self.path == "/json":
            body, kind = ONE_LINE_JSON, "application/json"
        elif self.path.startswith("/status/"):
            status = int(self.path[len("/status/"):])
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def chromium(user_data_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + user_data_dir, "--window-size=1280,800"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class InspectorPageTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.page_service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageService)
        self.page_service.daemon_threads = True
        threading.Thread(target=self.page_service.serve_forever, daemon=True).start()
        self.addCleanup(self.page_service.server_close)
        self.addCleanup(self.page_service.shutdown)
        self.inspect_port, _ = hold_ports(0)
        profile = tempfile.mkdtemp(prefix="tevla-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        self.driver = chromium(profile)
        self.addCleanup(self.driver.quit)

    # -- helpers -----------------------------------------------------------------------------

    def start_tunnel(self):
        tunnel = self.tevla_http(port=self.page_service.server_address[1], inspect_port=self.inspect_port)
        self.url = tunnel.online()
        tunnel.wait_for(r"^  Inspect: +http://127\.0\.0\.1:%d$" % self.inspect_port)
        return tunnel

    def visit(self, path, headers=None):
        closing, host = self.visitor(self.url)
        with closing as conn:
            conn.request("GET", path, headers=dict(headers or {}, Host=host))
            try:
                response = conn.getresponse()
            except http.client.HTTPException:  # /drop: the answer may be no answer at all
                return None
            response.read()
            return response.status

    def until(self, condition, message):
        def attempt(driver):
            try:
                return condition()
            except StaleElementReferenceException:  # redrawn under our feet: look again
                return False
        return WebDriverWait(self.driver, WAIT, poll_frequency=0.05).until(lambda d: attempt(d), message)

    def rows(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#list .row")

    def row_texts(self):
        """(method, path, status) of each row, top to bottom."""
        return [tuple(row.find_element(By.CSS_SELECTOR, c).text for c in (".method", ".path", ".status"))
                for row in self.rows()]

    def list_note(self):
        notes = self.driver.find_elements(By.CSS_SELECTOR, "#list .note")
        return notes[0].text if notes else None

    def detail_note(self):
        notes = self.driver.find_elements(By.CSS_SELECTOR, "#detail .note")
        return notes[0].text if notes else None

    def click_row(self, path):
        for row in self.rows():
            if row.find_element(By.CSS_SELECTOR, ".path").text == path:
                row.click()
                return
        raise AssertionError("no row for %s in %r" % (path, self.row_texts()))

    def set_filter(self, text):
        field = self.driver.find_element(By.ID, "filter")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        if text:
            field.send_keys(text)

    def body_block(self, index):
        return self.driver.find_elements(By.CSS_SELECTOR, "#detail pre.body")[index].text

    def screenshot(self, name):
        folder = os.path.join(build_dir(), "inspector-screenshots")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        self.assertTrue(self.driver.save_screenshot(path))
        return path

    def open_page(self):
        self.driver.get("http://127.0.0.1:%d/" % self.inspect_port)
        self.assertEqual(self.driver.title, "tevla inspector")

    # -- tests -------------------------------------------------------------------------------

    def test_list_filter_detail_replay_and_escaping(self):
        self.start_tunnel()
        self.open_page()
        # The list is drawn again once the first poll answers: read the notes when they settle.
        empty = "No requests yet — send one to your tunnel URL."
        self.until(lambda: self.list_note() == empty, "the empty list's note")
        unselected = "Select a request to see its detail."
        self.until(lambda: self.detail_note() == unselected, "the detail's note before a selection")
        self.assertEqual(self.driver.find_element(By.ID, "filter").get_attribute("placeholder"),
                         "Filter by method, path, or status…")

        # A record is kept when its exchange ends, after the visitor has its answer: wait for each
        # before the next, so the order of visits is the order of records.
        visits = [(p, None) for p in ("/status/500", "/status/503", "/page50", "/drop", "/json")]
        for count, (path, headers) in enumerate(visits + [("/markup", {"X-Note": MARKUP_HEADER})], 1):
            self.visit(path, headers)
            wait_for_list(self.inspect_port, lambda l, n=count: len(l["requests"]) == n)
        self.until(lambda: len(self.rows()) == 6, "six rows")
        self.assertEqual(self.row_texts()[0], ("GET", "/markup", "200"))  # newest first
        self.assertIn(("GET", "/drop", "—"), self.row_texts())
        status_class = {r.find_element(By.CSS_SELECTOR, ".path").text:
                        r.find_element(By.CSS_SELECTOR, ".status").get_attribute("class") for r in self.rows()}
        self.assertIn("ok", status_class["/json"])
        self.assertIn("bad", status_class["/status/500"])
        meta = self.rows()[0].find_element(By.CSS_SELECTOR, ".row-meta").text
        self.assertRegex(meta, r"^\d+ ms \(local\)\s*completed$")

        # The filter: method, path or status; a null status matches only by method or path.
        self.set_filter("50")
        self.assertEqual(sorted(p for _, p, _ in self.row_texts()), ["/page50", "/status/500", "/status/503"])
        self.set_filter("zzz")
        self.until(lambda: self.list_note() == "No requests match this filter.", "the no-match note")
        self.set_filter("")
        self.assertEqual(len(self.rows()), 6)  # at once, not at the next poll
        self.set_filter("DROP")
        self.assertEqual(self.row_texts(), [("GET", "/drop", "—")])
        self.set_filter("")

        # Markup from a header value is text: no element made, no script run.
        self.click_row("/markup")
        self.until(lambda: MARKUP_HEADER in self.driver.find_element(By.ID, "detail").text, "header shown")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#detail img"), [])
        self.assertIsNone(self.driver.execute_script("return window.pwned"))

        # The detail of a JSON answer, re-indented with every token kept.
        self.click_row("/json")
        self.until(lambda: "selected" in self.rows()[self._index("/json")].get_attribute("class"), "row selected")
        self.until(lambda: self.body_block(1).startswith("{\n"), "indented body")
        self.assertEqual(self.body_block(1),
                         '{\n  "name": "tevla",\n  "big": 12345678901234567890,\n  "list": [\n    1,\n'
                         '    {\n      "deep": true\n    },\n    []\n  ],\n  "empty": {},\n'
                         '  "s": "a \\"[q]\\" {x}, y:z"\n}')
        self.assertEqual(self.body_block(0), "(no body)")
        headings = [h.text for h in self.driver.find_elements(By.CSS_SELECTOR, "#detail h2")]
        self.assertEqual(headings, ["REQUEST HEADERS", "REQUEST BODY", "RESPONSE HEADERS", "RESPONSE BODY"])
        button = self.driver.find_element(By.CSS_SELECTOR, "#detail .replay")
        self.assertTrue(button.is_enabled())
        self.screenshot("light.png")
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        background = self.driver.execute_script("return getComputedStyle(document.body).backgroundColor")
        self.assertEqual(background, "rgb(22, 24, 29)")  # --bg of the dark set
        self.screenshot("dark.png")
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

        # Replay: the new record lands on top at the next poll; the selection stays.
        button.click()
        self.until(lambda: len(self.rows()) == 7, "the replay's row")
        self.assertEqual(self.row_texts()[0], ("GET", "/json", "200"))
        self.assertNotIn("selected", self.rows()[0].get_attribute("class"))
        self.assertIn("selected", self.rows()[self._index("/json", skip=1)].get_attribute("class"))

        # A record that cannot be replayed keeps its button disabled, with the reason as tooltip.
        self.click_row("/drop")
        self.until(lambda: "/drop" in self.driver.find_element(By.CSS_SELECTOR, "#detail .path").text, "drop shown")
        button = self.driver.find_element(By.CSS_SELECTOR, "#detail .replay")
        self.assertFalse(button.is_enabled())
        self.assertEqual(button.get_attribute("title"), "no complete copy of this request was kept")

        # With the local service gone, a failed replay puts the error in the tooltip.
        self.click_row("/page50")
        self.until(lambda: "/page50" in self.driver.find_element(By.CSS_SELECTOR, "#detail .path").text, "shown")
        self.page_service.shutdown()
        self.page_service.server_close()
        self.driver.find_element(By.CSS_SELECTOR, "#detail .replay").click()
        expected = "could not reach localhost:%d: Connection refused" % self.page_service.server_address[1]
        self.until(lambda: self.driver.find_element(By.CSS_SELECTOR, "#detail .replay").get_attribute("title")
                   == expected, "the replay error as tooltip")

    def _index(self, path, skip=0):
        paths = [p for _, p, _ in self.row_texts()]
        return [i for i, p in enumerate(paths) if p == path][skip]

    def test_evicted_record_and_recovery_after_the_inspector_was_away(self):
        tunnel = self.start_tunnel()
        self.open_page()
        self.visit("/first")
        self.until(lambda: [p for _, p, _ in self.row_texts()] == ["/first"], "first row")
        # The page's own calls, watched: failed ones are counted, and while `holdList` is set the
        # list's polls fail as if the inspector were away (the other routes still answer).
        self.driver.execute_script("""
            window.failedPolls = 0;
            window.holdList = false;
            const original = window.fetch;
            window.fetch = (url, ...rest) => {
              const answer = window.holdList && url === "/api/requests"
                ? Promise.reject(new TypeError("held by the test")) : original(url, ...rest);
              return answer.catch((e) => { window.failedPolls++; throw e; });
            };""")
        hold = lambda on: self.driver.execute_script("window.holdList = %s;" % ("true" if on else "false"))

        # 50 newer exchanges push /first out of the store while the page still lists it.
        hold(True)
        for i in range(50):
            self.visit("/later/%d" % i)
        wait_for_list(self.inspect_port, lambda l: l["version"] == 51)  # the last one recorded too
        self.click_row("/first")
        self.until(lambda: self.detail_note() == "no such request", "no such request")
        self.assertEqual([p for _, p, _ in self.row_texts()], ["/first"])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#list .row.selected"), [])
        hold(False)
        self.until(lambda: len(self.rows()) == 50, "the list back")

        # The inspector goes away with its tunnel; the page keeps its list and keeps polling.
        failed = self.driver.execute_script("return window.failedPolls")
        self.assertEqual(tunnel.interrupt(), 0)
        self.until(lambda: self.driver.execute_script("return window.failedPolls") >= failed + 2, "failed polls")
        self.assertEqual(len(self.rows()), 50)

        # A new run on the same port starts its store afresh. Out of the page's sight it reaches
        # the version the page saw last; its list must still replace the stale one.
        self.start_tunnel()
        hold(True)
        for i in range(51):
            self.visit("/second/%d" % i)
        wait_for_list(self.inspect_port, lambda l: l["version"] == 51)
        hold(False)
        self.until(lambda: self.row_texts()[:1] == [("GET", "/second/50", "200")], "the new run's list")
        self.assertEqual(len(self.rows()), 50)

if __name__ == "__main__":
    unittest.main()
