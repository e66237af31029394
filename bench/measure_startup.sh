#!/usr/bin/env bash
# Start-up time and idle memory of the application versus a bare WebKitGTK
# window, both on a virtual display (run under scripts/with-xvfb.sh, or this
# script re-runs itself there).
#
#   bench/measure_startup.sh <halvorix-exe> [runs=5]
#
# The application must be an automation build (HALVORIX_AUTOMATION): it is
# started through WebKitWebDriver, and "ready" is when the page marks
# data-ready (its first command, greet, answered), polled every 10 ms. The
# bare window (bench/bare_webview.c, compiled here) reports its first script
# message itself. RSS is VmRSS 5 s after ready, for the main process and for
# the whole process tree (WebKit's web and network processes included).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
if [[ -z "${DISPLAY:-}" ]]; then exec "$here/../scripts/with-xvfb.sh" "$0" "$@"; fi
exe="$(realpath "$1")"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cc -O2 "$here/bare_webview.c" -o "$work/bare_webview" $(pkg-config --cflags --libs webkit2gtk-4.1)

tree_rss_kb() {  # sum of VmRSS over a process and its descendants
  local pid=$1 total=0 kids
  total=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  for kid in $(pgrep -P "$pid" || true); do total=$((total + $(tree_rss_kb "$kid"))); done
  echo "$total"
}
self_rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
now_ms() { date +%s%3N; }

echo "run  kind      ready_ms  rss_main_MiB  rss_tree_MiB"
for i in $(seq 1 "$runs"); do
  # --- bare window ---
  t0=$(now_ms)
  "$work/bare_webview" >"$work/bare.out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 500); do grep -q '^ready' "$work/bare.out" && break; sleep 0.01; done
  ready=$(awk '/^ready/{print $2}' "$work/bare.out")
  sleep 5
  printf "%-4s %-9s %8s  %12.1f  %12.1f\n" "$i" bare "$((ready - t0))" \
    "$(echo "$(self_rss_kb $pid)/1024" | bc -l)" "$(echo "$(tree_rss_kb $pid)/1024" | bc -l)"
  kill "$pid"; wait "$pid" 2>/dev/null || true

  # --- the application, through WebDriver ---
  home="$work/home$i"; mkdir -p "$home"
  python3 - "$exe" "$home" "$i" <<'PY'
import json, os, socket, subprocess, sys, time, urllib.request
exe, home, run = sys.argv[1], sys.argv[2], sys.argv[3]
def call(base, method, path, body=None):
    req = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(),
                                 method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"{}").get("value")
def rss(pid, tree):
    def one(p):
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmRSS:"): return int(line.split()[1])
        except OSError: pass
        return 0
    total = one(pid)
    if tree:
        kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
        total += sum(rss(int(k), True) for k in kids)
    return total
with socket.socket() as s:
    s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data")
drv = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
base = f"http://127.0.0.1:{port}"
for _ in range(500):
    try:
        if call(base, "GET", "/status").get("ready"): break
    except OSError: time.sleep(0.01)
t0 = time.time()
sid = call(base, "POST", "/session", {"capabilities": {"alwaysMatch": {
    "webkitgtk:browserOptions": {"binary": exe, "args": []}}}})["sessionId"]
while not call(base, "POST", f"/session/{sid}/execute/sync",
               {"script": "return document.body && document.body.dataset.ready === '1'", "args": []}):
    time.sleep(0.01)
ready_ms = (time.time() - t0) * 1000
pid = int(subprocess.run(["pgrep", "-n", "-f", "^" + exe], capture_output=True, text=True).stdout.split()[0])
time.sleep(5)
print(f"{run:<4} {'halvorix':<9} {ready_ms:8.0f}  {rss(pid, False)/1024:12.1f}  {rss(pid, True)/1024:12.1f}")
call(base, "DELETE", f"/session/{sid}")
drv.terminate(); drv.wait()
PY
done
