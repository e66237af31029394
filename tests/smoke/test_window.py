#!/usr/bin/env python3
"""Black-box run of the real program through WebDriver.

    scripts/with-xvfb.sh python3 tests/smoke/test_window.py <path-to-halvorix>

Needs a program built with HALVORIX_AUTOMATION (the "test" plugin and the
WebDriver hooks). Starts WebKitWebDriver on a free port, lets it launch the
program with a throwaway HOME/XDG_DATA_HOME, and checks: the page's first
command answers, a backend event reaches the page, foreign frames and origins
cannot reach the bridge, an unknown command is refused with the bridge's
text, the page's modules come from the app:// scheme, a deep link serves the
page, the policy blocks outside fetches, plug-in commands outside the
permission list and store keys outside the interface's are refused, an http
link goes to the desktop's browser, the program's commands answer (at once and as tasks) with their exact
rejection texts, a screenshot can be taken, and the web process paints the page's tiles on the CPU. Exits non-zero on the first failure.
"""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

APP_ORIGIN = "app://localhost"


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise Failure(f"WebDriver {method} {path} answered {e.code}: {detail}") from None

    def s(self, method, path, body=None, timeout=30):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def wait_for(self, script, what, timeout=20.0):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.execute(script)
            if last:
                return last
            time.sleep(0.05)
        raise Failure(f"timed out waiting for {what} (last answer: {last!r})")


def start_driver(env, output=None):
    """Starts WebKitWebDriver; the program it starts inherits its output, so
    `output` (a file path, appended to) keeps what both print, e.g. a crash."""
    port = free_port()
    sink = open(output, "ab") if output else subprocess.DEVNULL
    try:
        proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=sink, stderr=sink)
    finally:
        if output:
            sink.close()
    driver = Driver(port)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f"WebKitWebDriver exited with {proc.returncode}")
        try:
            if driver.call("GET", "/status", timeout=2).get("ready"):
                return proc, driver
        except (OSError, Failure):
            pass
        time.sleep(0.05)
    proc.kill()
    raise Failure("WebKitWebDriver did not become ready")


# The async scripts receive WebDriver's callback as their last argument.
ASYNC_INVOKE = """
const [cmd, args, done] = arguments;
window.__HALVORIX__.invoke(cmd, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error: String(error) }));
"""

ASYNC_EMIT_AND_LISTEN = """
const [payload, done] = arguments;
const off = window.__HALVORIX__.listen('test:event', (p) => { off(); done({ ok: true, payload: p }); });
window.__HALVORIX__.invoke('plugin:test|emit', { event: 'test:event', payload }).catch(
  (error) => { off(); done({ ok: false, error: String(error) }); });
"""


def check_greet(d):
    d.wait_for("return document.body && document.body.dataset.ready === '1'", "data-ready")
    got = d.execute_async(ASYNC_INVOKE, "greet", {})
    check(got == {"ok": True, "value": "Hello from Halvorix"}, f"greet gave {got}")
    title = d.execute("return (document.querySelector('[data-testid=titlebar]') || {}).textContent || ''")
    check("Halvorix" in title, f"the title bar shows {title!r}")
    url = d.s("GET", "/url")
    check(url.startswith(APP_ORIGIN + "/"), f"the page is at {url!r}")


def check_events(d):
    # Text that breaks naive splicing into JavaScript or HTML.
    payload = {"n": 42, "text": "quote\" back\\slash </script> \u2028 line\nend", "list": [1.5, None, True]}
    got = d.execute_async(ASYNC_EMIT_AND_LISTEN, payload)
    check(got.get("ok"), f"emitting failed: {got}")
    check(got["payload"] == payload, f"the listener got {got['payload']!r}, expected {payload!r}")


def probe_frame(d, frame_id):
    """Runs inside the frame: what of the bridge can it see and reach?"""
    el = d.execute(f"return document.getElementById('{frame_id}')")
    d.s("POST", "/frame", {"id": el})
    try:
        return d.execute_async("""
const done = arguments[arguments.length - 1];
const handlers = window.webkit && window.webkit.messageHandlers;
const seen = { api: typeof window.__HALVORIX__, handler: !!(handlers && handlers.halvorix), href: location.href };
if (!seen.handler) { done(seen); return; }
try {
  handlers.halvorix.postMessage(JSON.stringify({ cmd: 'greet', args: {} })).then(
    (v) => done({ ...seen, posted: 'answered ' + v }), (e) => done({ ...seen, posted: 'refused ' + e }));
} catch (e) { done({ ...seen, posted: 'threw ' + e }); }
""")
    finally:
        d.s("POST", "/frame", {"id": None})


def check_foreign_frames(d):
    # Frames made by script: neither the page API nor the handler exists in them.
    d.execute("""
for (const [id, attr, value] of [['f-srcdoc', 'srcdoc', '<p>frame</p>'],
                                 ['f-data', 'src', 'data:text/html,<p>foreign</p>']]) {
  const f = document.createElement('iframe');
  f.id = id;
  f.setAttribute(attr, value);
  document.body.appendChild(f);
}
""")
    time.sleep(0.3)
    for frame_id in ("f-srcdoc", "f-data"):
        seen = probe_frame(d, frame_id)
        check(seen["api"] == "undefined", f"{frame_id}: window.__HALVORIX__ is visible ({seen})")
        check(not seen["handler"] or not str(seen.get("posted", "")).startswith("answered"),
              f"{frame_id}: reached the bridge ({seen})")
        check(not seen["href"].startswith("data:"), f"{frame_id}: a data: document was loaded ({seen})")
    d.execute("document.getElementById('f-srcdoc').remove(); document.getElementById('f-data').remove();")


def check_foreign_navigation(d):
    d.execute("location.href = 'https://example.invalid/'; return null;")
    time.sleep(0.5)
    url = d.s("GET", "/url")
    check(url.startswith(APP_ORIGIN + "/"), f"navigating away was not refused: now at {url!r}")
    # The page keeps working.
    got = d.execute_async(ASYNC_INVOKE, "greet", {})
    check(got == {"ok": True, "value": "Hello from Halvorix"}, f"greet after the refused navigation: {got}")


def check_csp(d):
    # The page's policy comes with the HTML answer: an inline script added
    # at run time must not run (WebDriver's own scripts are exempt).
    ran = d.execute_async("""
const done = arguments[arguments.length - 1];
window.__inlineRan = false;
document.addEventListener('securitypolicyviolation', () => done({ ran: window.__inlineRan, blocked: true }), { once: true });
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true;';
document.body.appendChild(s);
setTimeout(() => done({ ran: window.__inlineRan, blocked: false }), 500);
""")
    check(not ran["ran"] and ran["blocked"], f"an inline script was not blocked by the CSP: {ran}")


def check_unknown_command(d):
    got = d.execute_async(ASYNC_INVOKE, "Greet", {})
    check(got == {"ok": False, "error": "Command Greet not found"}, f"invoke('Greet') gave {got}")



def check_modules_from_scheme(d):
    # Every script file and style sheet of the page came from the custom
    # scheme, the scripts as modules, and the application rendered. (The
    # policy check above left an inline script element that never ran.)
    seen = d.execute("""
return {
  scripts: [...document.scripts].filter((s) => s.src).map((s) => ({ src: s.src, type: s.type })),
  styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.href),
  resources: performance.getEntriesByType('resource').map((r) => r.name),
  title: (document.querySelector('[data-testid=titlebar]') || {}).textContent || '',
};""")
    check(seen["scripts"], f"no scripts in the page: {seen}")
    for s in seen["scripts"]:
        check(s["src"].startswith(APP_ORIGIN + "/assets/") and s["type"] == "module", f"script {s}")
    for href in seen["styles"]:
        check(href.startswith(APP_ORIGIN + "/assets/"), f"style sheet {href}")
    outside = [r for r in seen["resources"] if not r.startswith(APP_ORIGIN + "/")]
    check(not outside, f"resources from outside the scheme: {outside}")
    check("Halvorix" in seen["title"], f"the title bar shows {seen['title']!r}")


def check_deep_link(d):
    d.s("POST", "/url", {"url": APP_ORIGIN + "/settings/deep?x=1"})
    d.wait_for("return document.body && document.body.dataset.ready === '1'", "the deep link's page")
    title = d.execute("return (document.querySelector('[data-testid=titlebar]') || {}).textContent || ''")
    check("Halvorix" in title, f"the deep link shows {title!r}")
    d.s("POST", "/url", {"url": APP_ORIGIN + "/"})
    d.wait_for("return document.body && document.body.dataset.ready === '1'", "the page again")


def check_outside_fetch_blocked(d):
    got = d.execute_async("""
const done = arguments[arguments.length - 1];
let violation = null;
document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; }, { once: true });
fetch('https://example.com/').then(
  () => done({ fetched: true, violation }),
  (e) => setTimeout(() => done({ fetched: false, violation, error: String(e) }), 100));
""")
    check(not got["fetched"], f"a fetch to an outside origin went through: {got}")
    check((got.get("violation") or "").startswith("connect-src"), f"no connect-src violation: {got}")


def check_plugin_acl(d):
    refused = {
        ("plugin:window|set_title", json.dumps({"title": "x"})): "Command plugin:window|set_title not allowed by ACL",
        ("plugin:dialog|open", "{}"): "Command plugin:dialog|open not allowed by ACL",
        ("plugin:notification|notify", json.dumps({"title": "t", "body": "b"})):
            "Command plugin:notification|notify not allowed by ACL",
        ("plugin:store|keys", json.dumps({"path": "settings.json"})): "Command plugin:store|keys not allowed by ACL",
        ("plugin:store|get", json.dumps({"path": "settings.json", "key": "quon_api_key"})):
            "clave de store no permitida: quon_api_key",
        ("plugin:store|get", json.dumps({"path": "state.json", "key": "scheduled_orders"})):
            "archivo de store no permitido: state.json",
        ("plugin:opener|open_url", json.dumps({"url": "file:///etc/passwd"})): None,
        ("plugin:opener|open_url", json.dumps({"url": "mailto:a@b.example"})): None,
    }
    for (cmd, args), text in refused.items():
        got = d.execute_async(ASYNC_INVOKE, cmd, json.loads(args))
        check(not got.get("ok"), f"{cmd} {args} was served: {got}")
        if text is not None:
            check(got.get("error") == text, f"{cmd} {args} refused with {got.get('error')!r}, expected {text!r}")
    # What the page does use is served, the page's word that it listens to
    # "log:entry" included (lines logged before the page loaded wait for it).
    for cmd, args in (("plugin:window|is_maximized", {}),
                      ("plugin:store|get", {"path": "settings.json", "key": "preferences"}),
                      ("plugin:event|listen", {"event": "log:entry"})):
        got = d.execute_async(ASYNC_INVOKE, cmd, args)
        check(got.get("ok"), f"{cmd} was refused: {got}")


def install_fake_browser(env, folder):
    """Makes a desktop entry the default http(s) handler of the run's XDG
    folders; it appends every address it is asked to open to a file."""
    opened = os.path.join(folder, "opened.txt")
    script = os.path.join(folder, "fake-browser.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                "x-scheme-handler/https=fake-browser.desktop\n")
    return opened


def check_link_goes_to_opener(d, opened):
    d.execute("""
const a = document.createElement('a');
a.id = 'outside-link';
a.href = 'http://example.invalid/docs?q=1';
a.textContent = 'docs';
a.style.cssText = 'position:fixed;left:300px;top:300px;z-index:9999;padding:8px;background:#fff';
document.body.appendChild(a);
return null;""")
    el = d.execute("return document.getElementById('outside-link')")
    d.s("POST", f"/element/{next(iter(el.values()))}/click", {})
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not os.path.exists(opened):
        time.sleep(0.05)
    check(os.path.exists(opened), "the link did not reach the desktop's browser")
    with open(opened) as f:
        check("http://example.invalid/docs?q=1" in f.read(), "the browser got another address")
    url = d.s("GET", "/url")
    check(url.startswith(APP_ORIGIN + "/"), f"the window left the page: {url!r}")
    d.execute("document.getElementById('outside-link').remove(); return null;")

def check_commands(d):
    # A command that runs at once, its answer's keys in their order as the
    # page sees them.
    keys = d.execute_async("""
const done = arguments[arguments.length - 1];
window.__HALVORIX__.invoke('api_get_ws_status', {}).then((v) => done(Object.keys(v)), (e) => done(String(e)));
""")
    check(keys == ["private", "public"], f"api_get_ws_status keys as the page sees them: {keys}")
    got = d.execute_async(ASYNC_INVOKE, "api_get_ws_status", {})
    check(got["value"]["private"] == "no_credentials", f"private stream status {got}")
    got = d.execute_async(ASYNC_INVOKE, "get_app_version", {})
    check(got.get("ok") and got["value"]["version"] == "0.1.1-202610180039"
          and isinstance(got["value"]["buildTime"], int), f"get_app_version gave {got}")
    # A command that runs as a task on the runtime, answered on the main loop.
    got = d.execute_async(ASYNC_INVOKE, "restart_private_ws", {})
    check(got == {"ok": True, "value": None}, f"restart_private_ws gave {got}")
    # Exact rejection texts: an unknown name, a refused argument.
    got = d.execute_async(ASYNC_INVOKE, "api_get_Symbols", {})
    check(got == {"ok": False, "error": "Command api_get_Symbols not found"}, f"api_get_Symbols gave {got}")
    got = d.execute_async(ASYNC_INVOKE, "api_get_klines", {"symbol": "BTCUSDT", "interval": "1m", "limit": "500"})
    want = 'invalid args `limit` for command `api_get_klines`: invalid type: string "500", expected u32'
    check(got == {"ok": False, "error": want}, f"api_get_klines with a text limit gave {got}")
    got = d.execute_async(ASYNC_INVOKE, "remove_alert", {"other": 1})
    want = "invalid args `id` for command `remove_alert`: command remove_alert missing required key id"
    check(got == {"ok": False, "error": want}, f"remove_alert without id gave {got}")


def web_processes(home):
    """The pids of the WebKit web processes started for this run (they
    inherit its HOME)."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    pids.append(pid)
        except OSError:
            pass
    return pids


def check_tiles_painted_on_cpu(d, home):
    # The page has been painted by now (the screenshot); its tiles were
    # painted by the CPU painters, and no GPU painter (a GL context of its
    # own per thread) was started.
    pids = web_processes(home)
    check(pids, "no web process of this run found")
    names = set()
    for pid in pids:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    names.add(f.read().strip())
            except OSError:
                pass
    check("SkiaCPUWorker" in names, f"no CPU tile painter in the web process: {sorted(names)}")
    check("SkiaGPUWorker" not in names, "the web process paints tiles on GL threads")


def check_screenshot(d, folder):
    png = base64.b64decode(d.s("GET", "/screenshot"))
    path = os.path.join(folder, "window.png")
    with open(path, "wb") as f:
        f.write(png)
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG")
    width, height = struct.unpack(">II", png[16:24])
    check(width >= 1000 and height >= 620, f"the screenshot is {width}x{height}")
    return path


def main():
    if len(sys.argv) != 2:
        print("usage: test_window.py <path-to-halvorix>", file=sys.stderr)
        return 2
    exe = os.path.abspath(sys.argv[1])
    check(os.access(exe, os.X_OK), f"{exe} is not an executable")
    check(os.environ.get("DISPLAY"), "no DISPLAY: run under scripts/with-xvfb.sh")

    home = tempfile.mkdtemp(prefix="halvorix-smoke-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"))
    opened = install_fake_browser(env, home)
    proc, d = start_driver(env)
    try:
        t0 = time.monotonic()
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": exe, "args": []},
            "timeouts": {"script": 10000, "pageLoad": 10000},
        }}}
        d.session = d.call("POST", "/session", caps, timeout=60)["sessionId"]
        steps = [("greet", check_greet), ("events", check_events), ("foreign frames", check_foreign_frames),
                 ("foreign navigation", check_foreign_navigation), ("unknown command", check_unknown_command),
                 ("content security policy", check_csp), ("modules from the app scheme", check_modules_from_scheme),
                 ("deep link", check_deep_link), ("outside fetch blocked", check_outside_fetch_blocked),
                 ("plug-in permission list", check_plugin_acl),
                 ("http link to the opener", lambda drv: check_link_goes_to_opener(drv, opened)),
                 ("commands", check_commands)]
        for name, step in steps:
            step(d)
            print(f"ok   {name} ({time.monotonic() - t0:.2f} s)")
        print(f"ok   screenshot {check_screenshot(d, home)}")
        check_tiles_painted_on_cpu(d, home)
        print("ok   tiles painted on the CPU")
        state = os.path.join(home, "data", "com.halvorix.app", ".window-state.json")
        d.s("DELETE", "")
        d.session = None
        # Closing the window saves its state.
        deadline = time.monotonic() + 5
        while not os.path.exists(state) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(os.path.exists(state), "no .window-state.json after closing")
        saved = json.load(open(state)).get("main", {})
        check(saved.get("width", 0) >= 1000 and saved.get("height", 0) >= 620, f"window state {saved}")
        print("ok   window state saved")
    finally:
        if d.session:
            try:
                d.s("DELETE", "", timeout=10)
            except Exception:
                pass
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
        if os.environ.get("HALVORIX_KEEP_SMOKE_HOME") is None:
            shutil.rmtree(home, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
