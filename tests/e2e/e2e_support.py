"""Shared pieces of the end-to-end runs: the fake venue on 127.0.0.1:18443,
the real program under WebKitWebDriver with a throwaway HOME, and DOM helpers
that click and type through WebDriver as a user would.

The WebDriver client (Driver, start_driver) is the smoke test's own.
"""

import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "smoke"))
from test_window import Driver, Failure, check, start_driver  # noqa: E402,F401

PORT = 18443
ORIGIN = f"https://127.0.0.1:{PORT}"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class Venue:
    """The fake exchange server as a child process, with its control paths."""

    def __init__(self, server, folder, extra_args=()):
        """`extra_args` go to fake_exchange_server as given (e.g. ["--load", "30"])."""
        self.ca_file = os.path.join(folder, "fake-exchange-ca.pem")
        self.out_path = os.path.join(folder, "fake.out")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([server, "--port", str(PORT), "--ca-file", self.ca_file, *extra_args],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise Failure(f"the fake exchange exited with {self.proc.returncode}: {open(self.out_path).read()}")
            if "ca-file " in open(self.out_path).read():
                break
            if time.monotonic() > deadline:
                raise Failure("the fake exchange did not start")
            time.sleep(0.05)
        self.tls = ssl.create_default_context(cafile=self.ca_file)

    def http(self, method, path, timeout=10):
        req = urllib.request.Request(ORIGIN + path, method=method, data=b"" if method == "POST" else None)
        try:
            with urllib.request.urlopen(req, timeout=timeout, context=self.tls) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise Failure(f"fake {method} {path} answered {e.code}: {e.read()!r}") from None

    def requests(self):
        """Exchange requests received so far: [{method, path, params, signed}]."""
        return self.http("GET", "/__fake/requests")

    def orders(self):
        return self.http("GET", "/__fake/orders")

    def set_mid(self, symbol, price):
        self.http("POST", f"/__fake/mid?symbol={symbol}&price={price}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


# Whether the element's centre shows the element itself (or something inside
# it), after scrolling it into view.
UNCOVERED = """
const el = document.querySelector(arguments[0]);
if (!el) return false;
el.scrollIntoView({block: 'nearest', inline: 'nearest'});
const r = el.getBoundingClientRect();
const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return !!top && (top === el || el.contains(top));
"""


def app_env(home, ca_file):
    return dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                SSL_CERT_FILE=ca_file,
                # A sanitizer build's report goes to a file next to the run's data.
                ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                    "log_path=" + os.path.join(home, "asan")])))


class App:
    """One run of the program in its window, driven through WebDriver."""

    def __init__(self, exe, home, ca_file):
        self.home = home
        self.proc, self.d = start_driver(app_env(home, ca_file), os.path.join(home, DRIVER_OUT))
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": exe, "args": []},
            "timeouts": {"script": 30000, "pageLoad": 30000, "implicit": 0},
        }}}
        try:
            self.d.session = self.d.call("POST", "/session", caps, timeout=90)["sessionId"]
        except Exception:
            self._stop_driver()
            raise
        # The program the driver started, so that close() can wait for it to
        # end: one copy runs per data folder, and a second one started on the
        # same HOME while the first is still exiting would refuse to start.
        self.program = program_child(self.proc.pid, exe)

    # --- reading the page -------------------------------------------------
    def js(self, script, *args):
        return self.d.execute(script, *args)

    def wait(self, script, what, timeout=30.0, *args):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.d.execute(script, *args)
            except Failure as e:
                # WebKitWebDriver answers "unknown error" while the page is busy
                # loading; only a lasting failure counts.
                last = e
            else:
                if last:
                    return last
            time.sleep(0.1)
        raise Failure(f"timed out after {timeout:.0f} s waiting for {what} (last answer: {last!r})")

    def wait_css(self, css, timeout=30.0):
        return self.wait("return !!document.querySelector(arguments[0])", f"'{css}'", timeout, css)

    def gone_css(self, css, timeout=30.0):
        return self.wait("return !document.querySelector(arguments[0])", f"'{css}' to go", timeout, css)

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

    def count(self, css):
        return self.js("return document.querySelectorAll(arguments[0]).length", css)

    def invoke(self, cmd, args=None):
        got = self.d.execute_async("""
const [cmd, args, done] = arguments;
window.__HALVORIX__.invoke(cmd, args).then((value) => done({ ok: true, value }),
                                           (error) => done({ ok: false, error: String(error) }));
""", cmd, args or {})
        if not got.get("ok"):
            raise Failure(f"{cmd} failed: {got.get('error')}")
        return got["value"]

    # --- acting as a user ---------------------------------------------------
    def element(self, css, timeout=30.0):
        self.wait_css(css, timeout)
        found = self.d.s("POST", "/element", {"using": "css selector", "value": css})
        return found[ELEMENT_KEY]

    def click(self, css, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            el = self.element(css, max(1.0, deadline - time.monotonic()))
            # A toast lying over the control would take the click: wait, as a
            # user would, until the control's centre shows the control itself.
            # Toasts hold still while the pointer rests on them, and the last
            # click may have left it there: move it off first, as a user
            # moves the mouse away to let them go.
            if not self.js(UNCOVERED, css):
                self.pointer_aside()
            try:
                self.wait(UNCOVERED, f"'{css}' to be uncovered", min(10.0, max(1.0, deadline - time.monotonic())), css)
            except Failure:
                pass
            try:
                self.d.s("POST", f"/element/{el}/click", {})
                return
            except Failure as e:
                # A re-render between finding and clicking, or a control not
                # enabled yet: try again until the deadline.
                if time.monotonic() > deadline:
                    raise Failure(f"clicking '{css}': {e}") from None
                time.sleep(0.2)

    def type(self, css, text, clear=True):
        el = self.element(css)
        if clear:
            self.d.s("POST", f"/element/{el}/clear", {})
        self.d.s("POST", f"/element/{el}/value", {"text": text})

    def replace_text(self, css, text, timeout=30.0):
        """Selects the field's text and types over it, as a user replaces a
        value: the field never stands empty between the old and the new text
        (a field the page refills while empty, like the order price, keeps
        only what was typed)."""
        keys = [{"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "a"},
                {"type": "keyUp", "value": "a"}, {"type": "keyUp", "value": "\ue009"}]
        for ch in text:
            keys += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        deadline = time.monotonic() + timeout
        while True:
            el = self.element(css, max(1.0, deadline - time.monotonic()))
            # A toast over the field takes the click, and the keys then go to
            # whatever had the focus: wait, as a user would, until the field
            # itself is what its centre shows.
            try:
                self.wait(UNCOVERED, f"'{css}' to be uncovered", min(15.0, max(1.0, deadline - time.monotonic())), css)
            except Failure:
                pass
            try:
                self.d.s("POST", f"/element/{el}/click", {})
                # A line appearing above the field (a balance loading, a
                # warning) can move it between finding and clicking: the keys
                # go only to the field itself, never to whatever kept the focus.
                if not self.js("return document.activeElement === document.querySelector(arguments[0])", css):
                    raise Failure(f"'{css}' did not take the focus")
                # Each key is a round trip through the web process: on a busy
                # machine a whole text takes longer than one call's usual limit.
                self.d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]},
                         timeout=120)
                self.d.s("DELETE", "/actions")
            except Failure:
                if time.monotonic() > deadline:
                    raise
            # A field mounted or re-rendered just then may have missed the
            # keys: look, and type again over whatever it holds.
            try:
                return self.wait("return document.querySelector(arguments[0])?.value === arguments[1]",
                                 f"'{css}' to read {text!r}", min(5.0, max(1.0, deadline - time.monotonic())), css, text)
            except Failure:
                if time.monotonic() > deadline:
                    raise

    def open_settings(self, section):
        """Opens the settings dialog (unless it is open) on one section."""
        if not self.count("[data-testid=settings-dialog]"):
            self.click("[data-testid=settings-button]")
        self.click(f"[data-testid=settings-nav-{section}]")
        self.wait_css(f"[data-testid=settings-section-{section}]")

    def quick_click(self, css, timeout=10.0):
        """Clicks as soon as the element exists, in two WebDriver calls (no
        script run first): for a control that shows only for a few seconds,
        like a confirmation bubble's button."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                el = self.d.s("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]
                self.d.s("POST", f"/element/{el}/click", {})
                return
            except Failure:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def click_twice(self, css, pause_ms=300):
        """Two clicks on the element, `pause_ms` apart, in one WebDriver call:
        a control that a first click arms and a second confirms, confirmed
        however slow the driver's calls are on a busy machine."""
        click = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.pointer({ELEMENT_KEY: self.element(css)}, 0, 0,
                     click + [{"type": "pause", "duration": pause_ms}] + click)
        self.d.s("DELETE", "/actions")

    def through_bubble(self, arm, confirm, done, what, timeout=90.0):
        """Arms a confirmation bubble (`arm()`), confirms it at once
        (`confirm()`, e.g. a quick_click on its button) and waits until
        `done()` holds. The bubble closes by itself after 4 s, so
        on a slow machine it can be gone before the confirming click lands: as
        the user would, start again. A control that vanished in between (the
        action took effect meanwhile) is no failure: `done()` decides."""
        deadline = time.monotonic() + timeout
        tries = 0
        while not done():
            check(time.monotonic() < deadline, f"{what}: not done after {tries} tries")
            if tries:
                print(f"note {what}: the bubble closed before it was confirmed; again", flush=True)
            tries += 1
            try:
                arm()
                confirm()
            except Failure:
                pass
            until = time.monotonic() + 15
            while not done() and time.monotonic() < until:
                time.sleep(0.2)

    def pointer(self, origin, x, y, then=()):
        """The mouse moved to (x, y) from `origin` (the viewport or an
        element), followed by the pointer actions in `then`, in one call."""
        self.d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                   "actions": [{"type": "pointerMove", "duration": 0, "x": x, "y": y,
                                                                "origin": origin}] + list(then)}]})

    def pointer_aside(self):
        """The pointer to the window's top-left corner, over nothing that
        reacts to it."""
        self.pointer("viewport", 1, 1)

    def hover(self, css):
        self.pointer({ELEMENT_KEY: self.element(css)}, 0, 0)

    def wait_enabled(self, css, timeout=30.0):
        return self.wait("const e = document.querySelector(arguments[0]); return !!e && !e.disabled",
                         f"'{css}' enabled", timeout, css)

    def screenshot(self, path):
        import base64
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.d.s("GET", "/screenshot")))

    # --- ending -------------------------------------------------------------
    def close(self):
        """Closes the window as the user would (the program saves and exits)."""
        if self.d.session:
            try:
                self.d.s("DELETE", "", timeout=30)
            finally:
                self.d.session = None
        self._stop_driver()
        if self.program:
            wait_process_end(self.program)
            self.program = None

    def _stop_driver(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


DRIVER_OUT = "driver.out"


def program_child(parent, exe):
    """The pid of the child of `parent` that runs `exe`, or None."""
    want = os.path.realpath(exe)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == parent and os.path.realpath(f"/proc/{pid}/exe") == want:
                return int(pid)
        except (OSError, ValueError, IndexError):
            pass
    return None


def process_ended(pid):
    """True once `pid` runs no more (gone, or a zombie: its files are closed)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return True


def wait_process_end(pid, timeout=30.0):
    """Waits for `pid` to end; kills it if it is still there after `timeout`."""
    deadline = time.monotonic() + timeout
    while not process_ended(pid):
        if time.monotonic() > deadline:
            print(f"note the program ({pid}) was still running {timeout:.0f} s after closing: killed",
                  file=sys.stderr, flush=True)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
            deadline = time.monotonic() + 10
            while not process_ended(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            return
        time.sleep(0.05)


def keep_evidence(app, home, folder, name):
    """After a failed step: a screenshot of the window (if it is still there),
    the program's log files, what the driver and the program printed and any
    sanitizer report, copied into `folder` under the step's name; the tail of
    the printed output and the reports also go to stderr, so a CI log shows
    why a window went away."""
    tag = "fail-" + "".join(c if c.isalnum() else "-" for c in name.lower()).strip("-")
    if app:
        try:
            app.screenshot(os.path.join(folder, tag + ".png"))
        except Exception as e:
            print(f"note no screenshot: {e}", file=sys.stderr)
    logs = os.path.join(home, "data", "com.halvorix.app", "logs")
    for f in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        shutil.copy(os.path.join(logs, f), os.path.join(folder, f"{tag}-{f}"))
    for f in sorted(os.listdir(home)):
        if f == DRIVER_OUT or f.startswith("asan"):
            path = os.path.join(home, f)
            shutil.copy(path, os.path.join(folder, f"{tag}-{f}"))
            with open(path, "rb") as fh:
                tail = fh.read()[-4000:].decode("utf-8", "replace")
            print(f"--- {f} (end)\n{tail}\n---", file=sys.stderr)


def make_home(prefix="halvorix-e2e-"):
    return tempfile.mkdtemp(prefix=prefix)


def remove_home(home):
    if os.environ.get("HALVORIX_KEEP_E2E_HOME") is None:
        shutil.rmtree(home, ignore_errors=True)


def run_held_pair_steps(name, pair, start, make_window, steps):
    """The command line of a window run on one pair whose market the venue
    holds at `start` until the run moves it: starts the venue and the window
    (`make_window(exe, venue)`), runs `steps` ((title, method) pairs) in
    order, keeps the evidence of a failed step, and cleans up. Answers the
    exit code."""
    import argparse

    ap = argparse.ArgumentParser()
    ap.add_argument("halvorix")
    ap.add_argument("fake_exchange_server")
    ap.add_argument("--shots", default=None, help="folder for the venue's output and a screenshot at a failure")
    args = ap.parse_args()
    try:
        check(os.environ.get("DISPLAY"), "no DISPLAY: run under scripts/with-xvfb.sh")
        exe = os.path.abspath(args.halvorix)
        check(os.access(exe, os.X_OK), f"{exe} is not an executable")
        folder = make_home(f"halvorix-e2e-{name}-venue-")
        shots = args.shots or folder
        os.makedirs(shots, exist_ok=True)
        venue = Venue(os.path.abspath(args.fake_exchange_server), folder)
        w = None
        t0 = time.monotonic()
        try:
            venue.http("POST", f"/__fake/hold?symbol={pair}&on=1")
            venue.set_mid(pair, start)
            w = make_window(exe, venue)
            print(f"ok   window up ({time.monotonic() - t0:.1f} s)", flush=True)
            for title, method in steps:
                ts = time.monotonic()
                try:
                    getattr(w, method)()
                except Exception:
                    keep_evidence(w.app, w.home, shots, f"{name}-{method}")
                    raise
                print(f"ok   {title} ({time.monotonic() - ts:.1f} s)", flush=True)
        finally:
            if w:
                try:
                    w.stop()
                except Exception as e:
                    print(f"note closing the window: {e}", file=sys.stderr)
                remove_home(w.home)
            venue.stop()
            if args.shots is None:
                remove_home(folder)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    print("PASS")
    return 0
