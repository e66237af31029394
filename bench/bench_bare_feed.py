#!/usr/bin/env python3
"""The bare WebKit view fed the market stream's events: the reference for the
real window's web process under the same stream (bench_market_window.py).

    scripts/with-xvfb.sh python3 bench/bench_bare_feed.py [--minutes 10]

Builds bench/bare_webview.c and runs it with --feed (about 294 events a
second of the program's shapes and sizes, delivered as the program's shell
delivers them). Every 10 s it reads the web process's resident set (VmRSS)
and proportional set (Pss) and, per minute, the CPU of the web process and of
the whole tree; at the end the peak resident set, and the events the page
counted against those sent.

Runs so far (8-core machine, WebKitGTK 2.50, 1440x900 under Xvfb):
  * 10 min, load 1-21: web process RSS 247 MiB after 10 s, peak 313 MiB;
    the web process 0.03-0.06 of a core, the tree 0.05-0.12; 146,875 events
    sent, the page's count keeping up (read every 10 s). For the same stream
    the program's web process peaked at 723 MiB (main at c716dc1) and 652 MiB
    (after the performance work) in bench_market_window.py's 10-minute runs:
    2.3x and 2.1x this view.
  * 10 min, a fresh machine (up an hour), alone (load 0-3): RSS 250 MiB
    at the start, peak 269 MiB; the same, run beside two windows of
    bench_market_window.py (load 0.2-5.3): peak 272 MiB, web process 0.03-0.04
    of a core. Neither grew towards the 313 MiB above: the reference moves
    from day to day by some 40 MiB, so compare with a run of this beside the
    window's.
  * two runs started together (10 min, load 0.9-1.7): 241 and 257 MiB after
    10 s, peaks 270 and 283 MiB (2.5 min in, before the first collection),
    then 250-254 and 265-269 MiB to the end. Two references on the same
    machine at the same moment differ by 13-15 MiB.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from bench_idle import build_bare_webview, cpu_seconds, status_mib, stop, tree, web_process  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="bench-bare-")
    bare = build_bare_webview(work)
    out = open(os.path.join(work, "out"), "w+")
    proc = subprocess.Popen([bare, "--feed"], stdout=out, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)
        web = web_process(tree(proc.pid))
        if web is None:
            raise RuntimeError("no web process")
        peak = 0
        start = time.monotonic()
        minute_cpu = (cpu_seconds([web]), cpu_seconds(tree(proc.pid)), start)
        while time.monotonic() - start < a.minutes * 60:
            time.sleep(10)
            rss = status_mib(f"/proc/{web}/status", "VmRSS") or 0
            pss = status_mib(f"/proc/{web}/smaps_rollup", "Pss")
            peak = max(peak, rss)
            now = time.monotonic()
            line = f"{(now - start) / 60:5.1f} min  web RSS {rss} MiB  Pss {pss} MiB"
            if now - minute_cpu[2] >= 59:
                w, t = cpu_seconds([web]), cpu_seconds(tree(proc.pid))
                span = now - minute_cpu[2]
                line += f"  web CPU {(w - minute_cpu[0]) / span:.2f} cores, tree {(t - minute_cpu[1]) / span:.2f}"
                minute_cpu = (w, t, now)
            print(line, f"load {os.getloadavg()[0]:.1f}", flush=True)
        out.seek(0)
        lines = out.read().split()
        sent = [int(v) for k, v in zip(lines[::2], lines[1::2]) if k == "sent"]
        got = [int(v) for k, v in zip(lines[::2], lines[1::2]) if k == "received"]
        print(f"peak web process RSS {peak} MiB; events sent {sent[-1] if sent else 0}, "
              f"counted by the page {got[-1] if got else 0} (read at different instants)")
    finally:
        stop(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
