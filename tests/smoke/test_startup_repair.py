#!/usr/bin/env python3
"""Black-box start-up checks of the real program under Xvfb.

1. A prepared application-data folder (a state.json with a byte-order mark, a
   damaged settings.json with a good .bak) is repaired at start, and the
   repair's lines reach standard output and the log file.
2. A first start on an empty folder: the repair logs nothing, nothing is
   logged as an error, the private stream stays stopped for want of
   credentials, and the clock-offset measurement (no exchange reachable)
   warns exactly once.

Usage: test_startup_repair.py <halvorix executable>   (run under with-xvfb.sh)
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

EXE = sys.argv[1]
APP_ID = "com.halvorix.app"


def run_app(home, seconds=30, until=None):
    """Runs the program until `until(lines)` holds or `seconds` pass, then
    ends it; answers every line it wrote."""
    import threading
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    proc = subprocess.Popen([EXE], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    lines = []

    def pump():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        if until and until(list(lines)):
            time.sleep(0.5)  # let the lines of the same moment arrive
            break
        time.sleep(0.05)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    reader.join(timeout=5)
    return lines


def fail(msg, lines=()):
    print("FAIL:", msg)
    for l in lines:
        print("   |", l)
    sys.exit(1)


def offset_warned(lines):
    return any("no se pudo medir el desfase del reloj con Quon" in l for l in lines)


def check_repair():
    home = tempfile.mkdtemp(prefix="hx-repair-")
    data = os.path.join(home, "data", APP_ID)
    os.makedirs(data)
    state = {"paper_state": {"x": 1}}
    with open(os.path.join(data, "state.json"), "wb") as f:
        f.write(b"\xef\xbb\xbf" + json.dumps(state).encode())
    good = {"preferences": {"language": "es"}}
    with open(os.path.join(data, "settings.json"), "w") as f:
        f.write('{"preferences": ')  # damaged
    with open(os.path.join(data, "settings.json.bak"), "w") as f:
        json.dump(good, f)

    lines = run_app(home, seconds=40, until=offset_warned)

    with open(os.path.join(data, "state.json"), "rb") as f:
        raw = f.read()
    if raw.startswith(b"\xef\xbb\xbf") or json.loads(raw) != state:
        fail("state.json was not rewritten without its BOM", lines)
    with open(os.path.join(data, "settings.json")) as f:
        if json.load(f) != good:
            fail("settings.json was not restored from its .bak", lines)

    expected = ["state.json tenía BOM", "settings.json estaba corrupto: restaurado desde la copia de seguridad"]
    for text in expected:
        if not any(text in l for l in lines):
            fail(f"stdout lacks {text!r}", lines)
    with open(os.path.join(data, "logs", "Halvorix.log")) as f:
        logged = f.read()
    for text in expected:
        if text not in logged:
            fail(f"the log file lacks {text!r}", logged.splitlines())
    # Every line carries the facade's prefix: [date][time][target][LEVEL].
    import re
    pat = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[halvorix[^\]]*\]\[(ERROR|WARN|INFO)\] ")
    for l in logged.splitlines():
        if not pat.match(l):
            fail(f"log line without the facade's prefix: {l!r}")
    print("ok: damaged files repaired, lines on stdout and in the log file")


def check_first_start():
    home = tempfile.mkdtemp(prefix="hx-first-")
    lines = run_app(home, seconds=40, until=offset_warned)
    ours = [l for l in lines if l.startswith("[") and "][halvorix" in l]
    repair = [l for l in ours if "][halvorix][" in l and ("BOM" in l or "corrupto" in l or "copia" in l)]
    if repair:
        fail("the repair logged on an empty folder", repair)
    warnings = [l for l in ours if "no se pudo medir el desfase del reloj con Quon" in l]
    if len(warnings) != 1:
        fail(f"expected one clock-offset warning, got {len(warnings)}", ours)
    # Without stored credentials the private stream does not start.
    if not any("WS privado: no se arranca, no hay credenciales configuradas" in l for l in ours):
        fail("the private stream did not say it stays stopped without credentials", ours)
    errors = [l for l in ours if "][ERROR] " in l]
    if errors:
        fail("a first start logged errors", errors)
    print("ok: first start on an empty folder")


if __name__ == "__main__":
    check_repair()
    check_first_start()
    print("2 passed, 0 failed")
