#!/usr/bin/env python3
"""Black-box start-up checks of the real program under Xvfb.

1. A prepared application-data folder (a state.json with a byte-order mark, a
   damaged settings.json with a good .bak) is repaired at start, and the
   repair's lines reach standard output and the log file.
2. A first start on an empty folder: the repair logs nothing, nothing is
   logged as an error, the private stream stays stopped for want of
   credentials, and the clock-offset measurement (no exchange reachable)
   warns exactly once.
3. A hostile folder: a settings.json nested 200,000 deep is set aside (the
   program starts instead of crashing), a FIFO at state.json does not block
   the start, temporary files of interrupted saves are removed; the log file
   and the folders the program makes are readable by the user alone.
4. A second copy on the same data folder exits at once with a non-zero
   status and a line on standard error; once the first has ended, the next
   copy starts.
5. No data folder at all (no HOME): the program starts, writes no log file
   into the current folder and says so on standard error.

Usage: test_startup_repair.py <halvorix executable>   (run under with-xvfb.sh)
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

EXE = os.path.abspath(sys.argv[1])
APP_ID = "com.halvorix.app"


def app_env(home):
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    return env


def start_app(home, seconds=30, until=None):
    """Starts the program and reads what it writes until `until(lines)` holds
    or `seconds` pass; answers the process, the list its lines keep going
    into, and the reading thread."""
    import threading
    proc = subprocess.Popen([EXE], env=app_env(home), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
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
    return proc, lines, reader


def run_app(home, seconds=30, until=None):
    """Runs the program until `until(lines)` holds or `seconds` pass, then
    ends it; answers every line it wrote."""
    proc, lines, reader = start_app(home, seconds, until)
    end_app(proc, reader)
    return lines


def end_app(proc, reader):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    reader.join(timeout=5)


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


def check_hostile_folder():
    home = tempfile.mkdtemp(prefix="hx-hostile-")
    data = os.path.join(home, "data", APP_ID)
    os.makedirs(data)
    deep = b'{"preferences":' + b"[" * 200000 + b"]" * 200000 + b"}"
    with open(os.path.join(data, "settings.json"), "wb") as f:
        f.write(deep)
    os.mkfifo(os.path.join(data, "state.json"))
    gone = subprocess.Popen(["true"])
    gone.wait()  # its pid names a process that no longer runs
    leftovers = [f"state.json.tmp-{gone.pid}-0", f"settings.json.tmp-{gone.pid}-3"]
    for name in leftovers:
        with open(os.path.join(data, name), "w") as f:
            f.write('{"half":')

    lines = run_app(home, seconds=60, until=offset_warned)
    if not offset_warned(lines):
        fail("the program did not complete its start", lines)
    crashed = [l for l in lines if "AddressSanitizer" in l or "stack-overflow" in l]
    if crashed:
        fail("the program crashed", lines)
    aside = os.path.join(data, "settings.json.corrupto")
    if not os.path.exists(aside) or os.path.getsize(aside) != len(deep):
        fail("the deep settings.json was not set aside", lines)
    if not any("settings.json estaba corrupto y no había copia válida" in l for l in lines):
        fail("no error line for the deep settings.json", lines)
    if not any("no se pudo leer state.json: no es un archivo regular" in l for l in lines):
        fail("no warning for the FIFO at state.json", lines)
    for name in leftovers:
        if os.path.exists(os.path.join(data, name)):
            fail(f"{name} was not removed", lines)
    logs = os.path.join(data, "logs")
    for path, mode in ((logs, 0o700), (os.path.join(logs, "Halvorix.log"), 0o600)):
        got = os.stat(path).st_mode & 0o777
        if got != mode:
            fail(f"{path} has mode {got:o}, expected {mode:o}")
    print("ok: deep file set aside, FIFO skipped, leftovers removed, private log")


def logged(lines):
    return any(l.startswith("[") and "][halvorix" in l for l in lines)


def check_second_copy():
    """A second copy on the same data folder leaves at once, touching nothing;
    once the first has ended, the next one starts."""
    home = tempfile.mkdtemp(prefix="hx-second-")
    first, first_lines, reader = start_app(home, seconds=40, until=logged)
    try:
        if not logged(first_lines):
            fail("the first copy did not start", first_lines)
        # Without a display the refusal shows no message box: it only prints.
        env = {k: v for k, v in app_env(home).items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        try:
            second = subprocess.run([EXE], env=env, capture_output=True, text=True, errors="replace", timeout=30)
        except subprocess.TimeoutExpired:
            fail("the second copy kept running beside the first")
        if second.returncode == 0:
            fail("the second copy exited with status 0", second.stderr.splitlines())
        if "ya hay otra copia del programa abierta" not in second.stderr:
            fail("the second copy did not say why it stopped", second.stderr.splitlines())
        if second.stdout:
            fail("the second copy logged as if it had started", second.stdout.splitlines())
        if first.poll() is not None:
            fail("the first copy ended", first_lines)
    finally:
        end_app(first, reader)
    again = run_app(home, seconds=40, until=logged)
    if not logged(again) or any("ya hay otra copia" in l for l in again):
        fail("after the first copy ended the next one did not start", again)
    print("ok: one copy per data folder, the next starts once the first has ended")


def check_no_data_folder():
    cwd = tempfile.mkdtemp(prefix="hx-nohome-")
    env = {k: v for k, v in os.environ.items() if k not in ("HOME", "XDG_DATA_HOME")}
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    proc = subprocess.Popen([EXE], env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            errors="replace")
    time.sleep(8)
    proc.send_signal(signal.SIGTERM)
    try:
        _, err = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    if "no se encontró la carpeta de registros: no se escribe el archivo de registro" not in err:
        fail("standard error does not say that no log file is written", err.splitlines())
    if os.listdir(cwd):
        fail(f"the program wrote into the current folder: {os.listdir(cwd)}")
    print("ok: without a data folder no log file is written")


if __name__ == "__main__":
    check_repair()
    check_first_start()
    check_hostile_folder()
    check_second_copy()
    check_no_data_folder()
    print("5 passed, 0 failed")
