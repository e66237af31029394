#!/usr/bin/env python3
"""Command and event round trips in the real WebKitGTK window.

    scripts/with-xvfb.sh python3 bench/bench_window.py <path-to-halvorix> [calls] [events]

Needs a program built with HALVORIX_AUTOMATION (the test preset). Drives the
window through WebDriver, as tests/smoke/test_window.py does, and measures
from page script:

  1. the round trip of a command that runs at once (api_get_ws_status):
     invoke -> bridge -> dispatcher -> answer -> promise resolved, `calls`
     calls one after the other (default 2000), p50/p99/max in ms;
  2. events the size of a "ws:depth" payload (100 levels a side, ~4.5 KB)
     emitted by a runtime task of the backend and received by a page
     listener: the rate a burst reaches the page, and the delay from the
     emit (backend wall clock) to the listener (page wall clock), p50/p99,
     for a burst as fast as possible and for paced streams.

The paced streams are paced by the backend's test hook. With its old pacing
(a fixed sleep after each emit) a busy machine stretched every step: "250/s"
was emitted at 192/s (the backend's own timestamps, first to last) and
received at 191/s, every event arriving; the hook now paces on deadlines. The
exact count of a long stream is bench/bench_bridge_window.py's.
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "smoke"))
from test_window import Failure, check, start_driver  # noqa: E402

ROUND_TRIPS = """
const [cmd, n, done] = arguments;
(async () => {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await window.__HALVORIX__.invoke(cmd, {});
    times.push(performance.now() - t0);
  }
  done(times);
})().catch((e) => done({ error: String(e) }));
"""

EVENTS = """
const [count, intervalUs, done] = arguments;
const delays = [];
let first = 0, last = 0, sentFirst = 0, sentLast = 0;
const off = window.__HALVORIX__.listen('bench:depth', (p) => {
  const now = performance.timeOrigin + performance.now();
  if (delays.length === 0) { first = now; sentFirst = p.sentMs; }
  last = now;
  sentLast = p.sentMs;
  delays.push(now - p.sentMs);
  if (delays.length === count) { off(); done({ delays, first, last, sentFirst, sentLast }); }
});
window.__HALVORIX__.invoke('plugin:test|emit_burst', { event: 'bench:depth', count, intervalUs, levels: 100 })
  .catch((e) => { off(); done({ error: String(e) }); });
setTimeout(() => { off(); done({ delays, first, last, sentFirst, sentLast, timedOut: true }); }, 110000);
"""


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def main():
    exe = os.path.abspath(sys.argv[1])
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    events = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    home = tempfile.mkdtemp(prefix="halvorix-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"))
    proc, d = start_driver(env)
    try:
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": exe, "args": []},
            "timeouts": {"script": 120000, "pageLoad": 10000},
        }}}
        d.session = d.call("POST", "/session", caps, timeout=60)["sessionId"]
        d.wait_for("return document.body && document.body.dataset.ready === '1'", "data-ready")
        d.execute_async(ROUND_TRIPS, "api_get_ws_status", 50)  # warm-up
        times = d.execute_async(ROUND_TRIPS, "api_get_ws_status", calls)
        check(isinstance(times, list), f"round trips failed: {times}")
        print(f"at-once command round trip (api_get_ws_status), {len(times)} calls: "
              f"p50 {pct(times, 50):.3f} ms, p99 {pct(times, 99):.3f} ms, max {max(times):.3f} ms")
        for label, interval_us in (("burst", 0), ("paced 1000/s", 1000), ("paced 250/s", 4000)):
            got = d.execute_async(EVENTS, events, interval_us)
            check("error" not in got, f"events failed: {got}")
            delays = got["delays"]
            span = (got["last"] - got["first"]) / 1000.0
            rate = (len(delays) - 1) / span if span > 0 else float("inf")
            # The rate the backend emitted them at (its own clock, first to
            # last): a listener can only see what the emitter produced.
            sent_span = (got["sentLast"] - got["sentFirst"]) / 1000.0
            sent_rate = (len(delays) - 1) / sent_span if sent_span > 0 else float("inf")
            print(f"ws:depth-sized events ({label}), {len(delays)}/{events} received: {rate:,.0f} events/s reached "
                  f"the listener, emitted at {sent_rate:,.0f} events/s; delay p50 {pct(delays, 50):.2f} ms, p99 {pct(delays, 99):.2f} ms, "
                  f"max {max(delays):.2f} ms" + (" (timed out)" if got.get("timedOut") else ""))
    finally:
        if d.session:
            try:
                d.s("DELETE", "", timeout=10)
            except Exception:
                pass
        proc.terminate()
        try:
            proc.wait(5)
        except Exception:
            proc.kill()
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
