#!/usr/bin/python3
"""The web page in a real browser: headless Chromium driven by Selenium against the real
RyxServer --headless in a temporary program folder. Log in, see only the permitted projects,
start a build and see its lines come while it runs, see its history row, cancel a running build,
a wrong password refused, a request without the session's token refused, a build printing markup
shown as text. Exit code 77 (skipped) when Chromium, its driver or Selenium is missing.

Usage: test_webpage.py PATH/TO/RyxServer
With RYX_WEB_SCREENSHOTS=<folder> the dashboard and a live log are saved there as PNG files.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SKIP = 77
WAIT = 20


def missing_tool():
    for tool in ("chromium", "chromedriver"):
        if shutil.which(tool) is None:
            return tool
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=WAIT):
    """Polls `check` until it gives a true value, at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Server:
    """The real RyxServer copied into a temporary folder, with its settings."""

    def __init__(self, program):
        self.folder = tempfile.mkdtemp(prefix="ryx-web-")
        shutil.copy2(program, os.path.join(self.folder, "RyxServer"))
        self.port = free_port()
        self.release = os.path.join(self.folder, "release")
        slow = os.path.join(self.folder, "slow.sh")
        with open(slow, "w") as f:
            f.write("echo first line\n"
                    "for n in 1 2 3; do echo \"cc -c module$n.c -o module$n.o\"; done\n"
                    "while [ ! -e %s ]; do sleep 0.05; done\n"
                    "rm -f %s\n"
                    "echo last line\n" % (self.release, self.release))
        markup = os.path.join(self.folder, "markup.sh")
        with open(markup, "w") as f:
            f.write("echo \"<script>window.ryxRan = 1; document.title = 'ran'</script>\"\n"
                    "echo '<img src=x onerror=\"window.ryxRan = 2\"><b>bold</b>'\n")
        work = os.path.join(self.folder, "work")
        os.mkdir(work)
        projects = [("Slow", "sh " + slow), ("Markup", "sh " + markup), ("Forbidden", "true")]
        lines = ["[Server]", "Port=%d" % free_port(), "HttpPort=%d" % self.port, "[Projects]"]
        for n, (name, command) in enumerate(projects, 1):
            lines += ["Id %d=%d" % (n, n), "Name %d=%s" % (n, name), "CompileCmd %d=%s" % (n, command),
                      "OutPath %d=%s" % (n, work)]
        lines += ["[Users]",
                  "Id 1=100", "Login 1=anna", "Password 1=annapw", "Name 1=Anna Example", "Enabled 1=1",
                  "Id 2=101", "Login 2=bob", "Password 2=bobpw", "Name 2=Bob", "Enabled 2=1",
                  "[Rights]", "100-1=1", "100-2=1", "101-3=1"]
        with open(os.path.join(self.folder, "RyxServer.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.output_path = os.path.join(self.folder, "output.txt")
        self.output = open(self.output_path, "wb")
        self.process = subprocess.Popen([os.path.join(self.folder, "RyxServer"), "--headless"], cwd=self.folder,
                                        stdout=self.output, stderr=subprocess.STDOUT)
        wait_until("the web page to listen",
                   lambda: self.process.poll() is not None or
                   ("Web page on http://127.0.0.1:%d/" % self.port) in self.text())
        if self.process.poll() is not None:
            raise AssertionError("RyxServer ended: " + self.text())

    def text(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path, login=None):
        request = urllib.request.Request(self.url(path))
        if login:
            request.add_header("Authorization",
                               "Basic " + base64.b64encode(login.encode()).decode())
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return answer.read().decode("utf-8")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class TestWebPage(unittest.TestCase):
    program = None

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        cls.server = Server(cls.program)
        cls.profile = tempfile.mkdtemp(prefix="ryx-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for argument in ("--headless=new", "--disable-gpu", "--window-size=1280,640", "--no-first-run",
                         "--user-data-dir=" + cls.profile, "--disable-dev-shm-usage"):
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        try:
            cls.browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        except Exception:
            cls.server.stop()
            raise
        cls.browser.set_script_timeout(WAIT)
        cls.shots = os.environ.get("RYX_WEB_SCREENSHOTS")

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.server.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    # Helpers.
    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.browser.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        from selenium.webdriver.common.by import By
        return self.browser.find_elements(By.CSS_SELECTOR, css)

    def visible(self, element_id):
        return wait_until(element_id + " shown",
                          lambda: self.find("#" + element_id).is_displayed() and self.find("#" + element_id))

    def log_in(self, login, password):
        self.browser.get(self.server.url("/"))
        self.visible("login-view")
        self.find("#login-name").clear()
        self.find("#login-name").send_keys(login)
        self.find("#login-password").send_keys(password)
        self.find("#login-submit").click()

    def log_out_if_in(self):
        self.browser.get(self.server.url("/"))
        wait_until("the page to know its user",
                   lambda: self.find("#login-view").is_displayed() or self.find("#user").is_displayed())
        if self.find("#user").is_displayed():
            self.find("#logout").click()
            self.visible("login-view")

    def project_rows(self):
        self.browser.get(self.server.url("/#/"))
        self.visible("projects-view")
        return wait_until("the projects", lambda: self.find_all("#projects tbody tr"))

    def click_build(self, project):
        for row in self.project_rows():
            if row.get_attribute("data-project") == project:
                row.find_element("css selector", "button.build").click()
                return
        self.fail("no row for " + project)

    def log_text(self):
        return self.find("#log-text").text

    def history(self, project):
        return json.loads(self.server.get("/api/history?project=" + project, "anna:annapw"))

    def fetch(self, path, body, token_header):
        """A POST from the page's own origin, with its session cookie; the answer's status."""
        return self.browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const headers = {'Content-Type': 'application/json'};"
            "if (arguments[2]) headers['X-Ryx-Token'] = arguments[2];"
            "fetch(arguments[0], {method: 'POST', credentials: 'same-origin', headers: headers,"
            " body: JSON.stringify(arguments[1])}).then(r => done(r.status), e => done(String(e)));",
            path, body, token_header)

    def shot(self, name):
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            self.browser.save_screenshot(os.path.join(self.shots, name))

    # The cases, in order: later ones count on the builds of earlier ones.
    def test_1_wrong_password_is_refused(self):
        self.log_out_if_in()
        self.log_in("anna", "wrong")
        error = wait_until("the refusal", lambda: self.find("#login-error").text)
        self.assertIn("Login refused", error)
        self.assertTrue(self.find("#login-view").is_displayed())
        self.assertFalse(self.find("#projects-view").is_displayed())
        self.assertIsNone(self.browser.get_cookie("ryx_session"))
        self.assertIn("Bad login/password from 127.0.0.1 (web page)", self.server.text())

    def test_2_a_user_sees_only_permitted_projects(self):
        self.log_out_if_in()
        self.log_in("bob", "bobpw")
        self.visible("projects-view")
        rows = wait_until("bob's projects", lambda: self.find_all("#projects tbody tr"))
        self.assertEqual([r.get_attribute("data-project") for r in rows], ["Forbidden"])
        self.log_out_if_in()
        self.log_in("anna", "annapw")
        self.visible("projects-view")
        self.assertEqual(self.find("#user-name").text, "Anna Example (anna)")
        rows = wait_until("anna's projects", lambda: self.find_all("#projects tbody tr"))
        self.assertEqual([r.get_attribute("data-project") for r in rows], ["Slow", "Markup"])
        cookie = self.browser.get_cookie("ryx_session")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        # The page's script cannot read the session cookie.
        self.assertNotIn("ryx_session", self.browser.execute_script("return document.cookie"))

    def test_3_a_build_is_followed_live_then_in_the_history(self):
        self.click_build("Slow")
        self.visible("log-view")
        wait_until("the first lines", lambda: "module3.o" in self.log_text())
        self.assertEqual(self.find("#log-state").text, "Building…")
        self.assertTrue(self.find("#log-cancel").is_displayed())
        # Set on this page: still there after the next lines only if nothing reloaded it.
        self.browser.execute_script("window.ryxSamePage = 42")
        self.shot("web-log.png")
        open(self.server.release, "w").close()
        wait_until("the last line", lambda: "last line" in self.log_text())
        wait_until("the result", lambda: self.find("#log-state").text == "Result: built")
        self.assertEqual(self.browser.execute_script("return window.ryxSamePage"), 42)
        self.assertFalse(self.find("#log-cancel").is_displayed())
        number = self.find("#log-build").text
        self.browser.get(self.server.url("/#/history/Slow"))
        self.visible("history-view")
        row = wait_until("the history row", lambda: self.find_all("#history tbody tr[data-build='%s']" % number))
        cells = [c.text for c in row[0].find_elements("css selector", "td")]
        self.assertEqual(cells[0], number)
        self.assertEqual(cells[1], "anna")
        self.assertEqual(cells[5], "built")

    def test_4_a_running_build_is_cancelled(self):
        self.click_build("Slow")
        self.visible("log-view")
        wait_until("the first line", lambda: "first line" in self.log_text())
        number = int(self.find("#log-build").text)
        # The dashboard while it runs.
        self.browser.get(self.server.url("/#/"))
        self.visible("projects-view")
        wait_until("the running build", lambda: "building #%d by anna" % number in self.find("#projects").text)
        self.shot("web-dashboard.png")
        self.browser.get(self.server.url("/#/log/Slow/%d" % number))
        self.visible("log-view")
        wait_until("the first line again", lambda: "first line" in self.log_text())
        self.find("#log-cancel").click()
        wait_until("the cancel", lambda: self.find("#log-state").text == "Result: cancelled")
        record = self.history("Slow")[0]
        self.assertEqual((record["build"], record["result"], record["cancelledBy"]), (number, "cancelled", "anna"))

    def test_5_a_request_without_the_token_is_refused(self):
        self.project_rows()
        before = len(self.history("Markup"))
        self.assertEqual(self.fetch("/api/build", {"project": "Markup"}, None), 403)
        self.assertEqual(self.fetch("/api/build", {"project": "Markup"}, "not-the-token"), 403)
        self.assertEqual(self.fetch("/api/logout", {}, None), 403)
        self.assertEqual(len(self.history("Markup")), before)
        # Still logged in: the refused logout changed nothing.
        self.assertTrue(self.project_rows())

    def test_6_markup_in_the_output_is_shown_as_text(self):
        self.click_build("Markup")
        self.visible("log-view")
        wait_until("the result", lambda: self.find("#log-state").text == "Result: built")
        text = self.log_text()
        self.assertIn("<script>window.ryxRan = 1; document.title = 'ran'</script>", text)
        self.assertIn('<img src=x onerror="window.ryxRan = 2"><b>bold</b>', text)
        self.assertEqual(self.find_all("#log-text *"), [])
        self.assertIsNone(self.browser.execute_script("return window.ryxRan === undefined ? null : window.ryxRan"))
        self.assertEqual(self.browser.title, "Ryx builds")
        self.project_rows()
        wait_until("Markup's last result",
                   lambda: [r for r in self.find_all("#projects tbody tr")
                            if r.get_attribute("data-project") == "Markup" and "built" in r.text])

    def test_7_metrics_count_the_builds(self):
        from prometheus_client.parser import text_string_to_metric_families
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.server.get("/metrics")
        self.assertEqual(refused.exception.code, 401)
        samples = {}
        for family in text_string_to_metric_families(self.server.get("/metrics", "anna:annapw")):
            for sample in family.samples:
                samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
        built = ("ryx_builds_total", (("project", "Slow"), ("result", "built")))
        cancelled = ("ryx_builds_total", (("project", "Slow"), ("result", "cancelled")))
        markup = ("ryx_builds_total", (("project", "Markup"), ("result", "built")))
        self.assertEqual((samples[built], samples[cancelled], samples[markup]), (1, 1, 1))
        self.assertEqual(samples[("ryx_builds_running", ())], 0)
        self.assertEqual(samples[("ryx_build_duration_seconds_count", ())], 3)
        # The wrong password of the first case.
        self.assertEqual(samples[("ryx_login_failures_total", ())], 1)

    def test_8_logout_ends_the_session(self):
        self.project_rows()
        self.find("#logout").click()
        self.visible("login-view")
        status = self.browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/projects', {credentials: 'same-origin'}).then(r => done(r.status));")
        self.assertEqual(status, 401)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    tool = missing_tool()
    if tool:
        print("SKIP: missing tool: " + tool)
        return SKIP
    TestWebPage.program = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(TestWebPage)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
