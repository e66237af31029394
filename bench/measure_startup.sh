#!/usr/bin/env bash
# Start-up time and idle memory of the release program versus a bare
# WebKitGTK window, both on a virtual display (run under scripts/with-xvfb.sh,
# or this script re-runs itself there).
#
#   bench/measure_startup.sh <halvorix-exe> [runs=5]
#
# Give it the release program (cmake --preset release && cmake --build
# --preset release: build/release/halvorix). Both programs are timed the
# same way: from the instant just before each is started (one clock, taken
# by the same driver) to the page's first answer:
#   - bare window (bench/bare_webview.c): its page posts one script message;
#     the window prints "ready <unix-ms>" when it arrives;
#   - the program: its page's first command (the bridge's "listening" word or
#     "greet") answered; bench/first_answer_shim.c, preloaded, prints
#     "first-answer <unix-ms>" when the program hands WebKit that answer.
# Each program gets a fresh home folder. RSS is VmRSS 5 s after ready, for
# the main process and for the whole process tree (WebKit's web and network
# processes included). The median of the runs closes the table.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
if [[ -z "${DISPLAY:-}" ]]; then exec "$here/../scripts/with-xvfb.sh" "$0" "$@"; fi
exe="$(realpath "$1")"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cc -O2 "$here/bare_webview.c" -o "$work/bare_webview" $(pkg-config --cflags --libs webkit2gtk-4.1)
cc -O2 -shared -fPIC "$here/first_answer_shim.c" -o "$work/first_answer_shim.so" \
  $(pkg-config --cflags webkit2gtk-4.1) -ldl

python3 - "$exe" "$work" "$runs" <<'PY'
import os, re, statistics, subprocess, sys, time

exe, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

def rss_kb(pid, tree):
    def one(p):
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        except OSError:
            pass
        return 0
    total = one(pid)
    if tree:
        kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
        total += sum(rss_kb(int(k), True) for k in kids)
    return total

def start(kind, run):
    """Starts one program; answers (process, t0 in unix ms, file its mark goes to)."""
    home = os.path.join(work, f"home-{kind}-{run}")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    out = open(os.path.join(work, f"{kind}-{run}.out"), "w")
    if kind == "bare":
        argv, mark = [os.path.join(work, "bare_webview")], (out, None)
        t0 = time.time() * 1000
        proc = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.DEVNULL)
    else:
        env["LD_PRELOAD"] = os.path.join(work, "first_answer_shim.so")
        t0 = time.time() * 1000
        proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=out)
    return proc, t0, out.name

def wait_mark(path, pattern, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open(path) as f:
            m = re.search(pattern, f.read())
        if m:
            return int(m.group(1))
        time.sleep(0.005)
    raise SystemExit(f"no mark {pattern!r} in {path} after {timeout} s")

results = {"bare": [], "halvorix": []}
print("run  kind      ready_ms  rss_main_MiB  rss_tree_MiB")
for run in range(1, runs + 1):
    for kind, pattern in (("bare", r"^ready (\d+)"), ("halvorix", r"(?m)^first-answer (\d+)")):
        proc, t0, path = start(kind, run)
        try:
            ready = wait_mark(path, pattern) - t0
            time.sleep(5)
            main, tree = rss_kb(proc.pid, False) / 1024, rss_kb(proc.pid, True) / 1024
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        results[kind].append((ready, main, tree))
        print(f"{run:<4} {kind:<9} {ready:8.0f}  {main:12.1f}  {tree:12.1f}", flush=True)
for kind, rows in results.items():
    med = [statistics.median(col) for col in zip(*rows)]
    print(f"med  {kind:<9} {med[0]:8.0f}  {med[1]:12.1f}  {med[2]:12.1f}")
PY
