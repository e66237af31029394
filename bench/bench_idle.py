#!/usr/bin/env python3
"""Idle CPU of the program and its WebKit processes against a bare WebKit view.

    unshare -n sh -c 'ip link set lo up && exec scripts/with-xvfb.sh \\
        python3 bench/bench_idle.py --fake build/bench/tests/fake_exchange_server \\
            build/bench/halvorix [other-halvorix ...] [--after 20] [--seconds 60] [--rounds 2]'

Each program is started with a fresh HOME, as a first start, in two cases:
  * connected: the fake exchange runs with a market that stands still
    (`--still 1`: after its first tick nothing moves and nothing is pushed),
    so the window is connected and has nothing to show;
  * reconnecting: no exchange (an offline laptop): the status says
    "Reconectando" and the program keeps trying.
The bare view (bench/bare_webview.c, built here) shows a static page. Each
run measures the CPU time (user + system, from /proc) of the process and
every descendant (WebKit's web and network processes) from `--after`
seconds after the start for `--seconds` seconds, then stops the tree. Builds
and cases alternate within a round, the bare view first; the table gives
each run and the median per build and case, as CPU seconds and as a ratio
to the bare view's median.

Needs no automation build: any program pointed at 127.0.0.1:18443 (the
bench, test or demo preset). Run it in its own network namespace (above) so
the fake exchange's fixed port collides with nobody.

Runs so far (bench preset, main at c716dc1 against b61b10e, 2 rounds each):
  * machine quiet (load 0.0-0.2): bare view 0.13 CPU-s a minute; main
    connected 0.21 (1.6x), reconnecting 0.36 (2.8x); b61b10e connected 0.22
    (1.7x), reconnecting 0.35 (2.7x).
  * machine busy (load 1-13, the same day): every figure about doubles in its
    busiest round and the ratios move by +-0.5: read them on a quiet machine.
  * what reconnecting adds: per attempt (every 2, 4, 8, 16, then 30 s) the
    program connects, logs two lines, and the page appends them to its log and saves its log cache;
    nothing in the page changes on screen. (That count wrapped only the
    timers set after it began, so it missed the clocks set at start-up;
    see below.)
  * main at c716dc1 against 9e653cf (load 0.1-0.9): bare view 0.15 / 0.13;
    main connected 0.21 / 0.17, reconnecting 0.32 / 0.31; 9e653cf connected
    0.22 / 0.34 (the second a lone outlier), reconnecting 0.31 / 0.30.
    Per thread, a connected minute: the web process's main thread 0.11-0.12
    CPU-s, and WebKit's memory monitor in the program (PressureMonitor)
    0.07-0.10 against 0.02 in the bare view's runs (it polls more often the
    fuller the machine's memory, so this share moves with the machine).
    Memory-pressure settings on the web context did not stop it.
  * what the connected minute cost: three clocks set at start-up drew their
    panels again with nothing changed: the order form and the positions
    list every 10 s (each only to decide whether the balance is stale), the
    title bar's status every 60 s. Each now changes its state only when
    what it shows would change (93a35c5). A count in the page since then
    (MutationObserver over the document, the bridge's events and calls) sees
    nothing at all in a connected minute; reconnecting, per attempt, two
    "log:entry", one "ws:status" and the log cache's save 0.5 s later.
  * 93a35c5 against the main before it, two runs of 2 rounds (load
    0.0-0.3); the first against c544ed5, the second against c716dc1 (the
    two idle alike: 0.21 / 0.24 connected in one run that day). Bare view
    0.19 / 0.12, then 0.13 / 0.12; 93a35c5 connected 0.12 / 0.14, then
    0.18 / 0.18 (0.84x and 1.44x); the old build connected 0.25 / 0.26,
    then 0.19 / 0.24 (1.65x and 1.72x); reconnecting 0.30 / 0.38 and
    0.35 / 0.36 against 0.41 / 0.34 and 0.35 / 0.34 (2.2-2.8x both). Over
    the four rounds the medians are: bare view 0.125, 93a35c5 connected
    0.16 (1.3x), the old build connected 0.245 (2.0x).
    What reconnecting still adds, by perf, is the web
    process's own work after each attempt's few events: JavaScriptCore's
    collector and JIT threads, and its allocator returning pages (madvise,
    with TLB flushes across cores), about 0.03-0.05 CPU-s per attempt.
  * 101556d (the cards' figures out of React, the order form drawn on its
    pair's price only), 3 rounds, load 0.0-0.8: bare view 0.14 / 0.12 /
    0.13; connected 0.11 / 0.18 / 0.13 (median 1.00x); reconnecting 0.30 /
    0.33 / 0.34 (2.54x). Per process, a reconnecting minute, counting the
    threads that ended within it (a process's own figure) and those alive
    at both ends apart: the web process 0.22-0.26 CPU-s, of which 0.10 in
    threads that came and went, mostly JavaScriptCore's collector helpers
    (they end when idle and start again at the next collection). With
    JSC_numberOfGCMarkers=1 in the web process's environment (a trial, not
    kept: see the next point) those threads took 0.02-0.04 and the web
    process 0.14-0.18.
  * that setting measured as a build would ship it (the shell setting the
    variable before WebKit starts, as it does for the tile painters), against
    main at 1c43020: reconnecting, one probe each (load ~0.1), the tree 0.20
    CPU-s a minute against 0.29 (the web process 0.12 against 0.22; the
    program 0.07 in both, its PressureMonitor thread 0.03), about 1.5x the
    bare view's 0.13 in the runs above, against 2.2x. Under the market stream (bench_market_window.py,
    10 min, --rt 10, the two builds at the same time, two runs, load 0.2-16)
    the web process's CPU was the same (140 / 115 % against 138 / 114 % on
    average) but the collections of old objects, now marked by one thread,
    came later and held the main thread longer: RSS peak 686 / 682 MiB
    against 633 / 651, frames p99 45 / 30 against 42 / 29 ms, max 775 / 260
    against 536 / 205 ms, gaps over 50 ms 264 / 73 against 208 / 51. A
    trader who keeps a stream open all day would pay that for a tenth of a
    CPU-second a minute saved while offline: not kept. (Two markers,
    offline: 0.26 against 0.29, within one probe's noise.)
  * what an attempt's few events start in the web process (its new threads
    polled every 50 ms, offline): three JIT workers at each attempt, and
    now and then a garbage collection (seven marking helpers and the
    collector thread) 5-25 s after one. Whether a collection falls inside a
    60 s window decides most of a run's figure: the same build gave 0.25 and
    0.33 CPU-s, with none and with two. A diagnosis build that neither
    rendered the closed log panel nor saved the log cache (not shippable:
    the cache is saved 500 ms after each line) had no collection in most
    minutes and took 0.18-0.24 CPU-s in one-minute probes, 0.19-0.20 a
    minute over five, about 1.5x the bare view: the floor of what trimming
    the page's work per attempt can reach.
  * the log panel mounted only while open and the log cache saved without
    copying its 200 entries, against 13980e5: five minutes offline, the
    builds side by side (eight at once, load ~3), 1.11 / 1.27 / 1.16 /
    1.29 CPU-s against 1.22 / 1.25 / 1.37 / 1.39 (8 % less; the collections
    still come). The one-minute bench (3 rounds, load 0.0-0.2) could not
    tell them apart: reconnecting 0.27 / 0.35 / 0.31 against 0.29 / 0.26 /
    0.32 (medians 2.58x and 2.42x), connected 0.11 / 0.10 / 0.15 against
    0.14 / 0.13 / 0.16, bare view 0.14 / 0.11 / 0.12.
  * per process, offline, that build against the bare view (two probes,
    side by side, dead threads counted): the web process 0.19 / 0.21 CPU-s
    against 0.08 / 0.09, the program 0.06 / 0.09 against the bare view's
    own 0.02 / 0.06. The web process's main thread took 0.08-0.09 against
    0.03-0.04: besides the attempts' script, WebKit's memory monitor reads
    /proc/self/smaps every 30 s on that thread (9-17 ms a read here, as
    perf shows), and the process has more to list: 40 s after the start,
    1,758 mappings (775 anonymous) against the bare view's 1,291 (313); one
    read of its smaps from outside took 24 ms against 17 ms.
  * whole-heap collections only (JSC_useGenerationalGC=false: the web
    process's resident set under the stream, bench_market_window.py), against
    d266c36, 3 rounds, load 0.0-0.2: bare view 0.11 / 0.12 / 0.15; connected
    0.11 / 0.14 / 0.11 against 0.12 / 0.12 / 0.12 (0.92x and 1.00x);
    reconnecting 0.41 / 0.37 / 0.31 against 0.24 / 0.34 / 0.34 (medians
    3.08x and 2.83x): each collection after an attempt now marks the whole
    heap, within this bench's spread from round to round.
  * collections once the heap has about doubled (JSC_heapGrowthMaxIncrease=1,
    26ac6f8) against main at 1ed74d6, 3 rounds, load 0.0-0.3: bare view
    0.11 / 0.13 / 0.12; connected 0.15 / 0.12 / 0.12 against 0.12 / 0.12 /
    0.12 (1.00x both); reconnecting 0.40 / 0.43 / 0.42 against 0.46 / 0.45 /
    0.39 (3.50x and 3.75x).
  * per process and thread, offline, one minute from 20 s after the start
    (a probe that reads every thread's CPU at both ends; a process's own
    figure counts its threads that ended): 26ac6f8's web process 0.31 /
    0.35 CPU-s, of which 0.16 / 0.19 in threads that came and went (the
    collector's marking helpers, one per core: 8 here), its main thread
    0.14; the program 0.09 (WebKit's PressureMonitor 0.04). With
    JSC_numberOfGCMarkers=2 the web process took 0.20 / 0.20, with 4 0.23 /
    0.21 (ended threads 0.05-0.09); under the stream neither changed
    anything (bench_market_window.py).
  * the shell capping the markers at 4 (on top of 26ac6f8) against main at
    1ed74d6, 3 rounds, load 0.0-0.5: bare view 0.13 / 0.18 / 0.11;
    connected 0.12 / 0.12 / 0.13 against 0.11 / 0.14 / 0.12 (0.92x both);
    reconnecting 0.34 / 0.39 / 0.36 against 0.40 / 0.38 / 0.41 (2.77x and
    3.08x). The per-thread probe of that build: web process 0.22 CPU-s
    (ended threads 0.09), program 0.08.
  * what starts those collections (JSC_logGC=1 and a debugger on the web
    process, offline): WebKit's young-collection timer, which fires a few
    seconds after the page allocates anything. With every collection
    whole-heap, each marked some 15 MiB for 2-120 KiB allocated since the
    last: four a minute. One-minute probes (the tree's CPU, collections in
    the minute): 2ec32ad 0.28 / 0.31 CPU-s, 4 / 4; the timer slowed
    (JSC_percentCPUPerMBForEdenTimer=0.00001) 0.23 / 0.25, 0 / 1; young
    collections back on (no JSC_useGenerationalGC) 0.19 / 0.23, 0 / 2;
    WebKit's opportunistic collections off (its
    OpportunisticSweepingAndGarbageCollection feature) 0.34, 4: not them.
    Per thread, what a collection brings: the marking helpers, the
    collector's thread, and the allocator's scavenger returning the freed
    pages (madvise), a fifth of the minute's CPU on its own.
  * the shell slowing that timer (on top of 2ec32ad) against 2ec32ad and
    against young collections back on, 3 rounds, load 0.0-0.2: bare view
    0.09 / 0.15 / 0.14; connected 0.15 / 0.16 / 0.15 against 0.09 / 0.11 /
    0.15 and 0.13 / 0.11 / 0.12 (1.07x, 0.79x, 0.86x); reconnecting 0.23 /
    0.24 / 0.27 against 0.32 / 0.35 / 0.30 and 0.24 / 0.26 / 0.29 (1.71x,
    2.29x, 1.86x). Young collections back on cost 36 MiB of peak resident
    set under the stream (bench_market_window.py); the slowed timer costs
    nothing there.
  * again, that build against 2ec32ad alone, 3 rounds, load 0.0-0.8: bare
    view 0.14 / 0.15 / 0.15; connected 0.17 / 0.11 / 0.16 against 0.12 /
    0.15 / 0.13 (1.07x and 0.87x); reconnecting 0.24 / 0.27 / 0.30 against
    0.39 / 0.31 / 0.35 (1.80x and 2.33x). Connected, one-minute probes with
    JSC_logGC=1 side by side: no collection in the minute in either build,
    0.14 against 0.16 CPU-s: the connected medians differ by the rounds'
    spread.
  * what is left offline, by perf at 5 kHz over the minute (no memory-map
    read in it, see below): the allocator's scavenger in the web process,
    some 40 ms, nearly all of it in the kernel flushing other cores' TLBs
    after each madvise; it runs at each attempt and again 10 s later. The
    web process's main thread some 10 ms an attempt (the attempt's events
    and the log cache's save), JIT workers 5 ms. WebKit's memory monitor in
    the program (PressureMonitor) 20-40 ms: every 5 s it reads
    /proc/meminfo and /proc/self/cgroup one byte per read, some 1,100
    reads. In the program, 10 s after each attempt, WebKit tore down the
    script context it had built for the page's messages (a collection and
    the scavenger again) and built it anew at the next message.
  * what the web process does every 30 s: WebKit's check of its footprint
    against its memory limit reads its whole /proc/self/smaps (1,800
    mappings, 10-20 ms of its main thread). Its limit is the machine's
    memory up to 3 GB, and it releases memory from a third of that on.
    Against main at 638b6fd, 3 rounds each run, load 0.0-0.3:
      - the check every 120 s (WebKit's memory-pressure settings on the web
        context): connected 0.07 / 0.08 / 0.09 against 0.14 / 0.11 / 0.13
        (0.62x against 1.00x), reconnecting 0.23 / 0.22 / 0.20 against
        0.27 / 0.31 / 0.25 (1.69x against 2.08x); bare view 0.13 / 0.13 /
        0.14.
      - WebKit's memory monitors off altogether
        (WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1, which also stops the web
        process's check): connected 0.07 / 0.06 / 0.06 (0.46x),
        reconnecting 0.19 / 0.18 / 0.20 (1.46x). Not kept: with it WebKit
        no longer frees memory when the machine runs short of it, for 0.03
        CPU-s a minute.
      - second run, bare view 0.14 / 0.14 / 0.13; main connected 0.09 /
        0.11 / 0.13, reconnecting 0.26 / 0.23 / 0.31 (0.79x and 1.86x); the
        check every 120 s 0.08 / 0.09 / 0.11 and 0.20 / 0.30 / 0.20 (0.64x
        and 1.43x); that and the message context held for the window's life
        (as built) 0.06 / 0.06 / 0.10 and 0.23 / 0.24 / 0.21 (0.43x and
        1.64x). Whether a collection falls inside the minute still moves a
        reconnecting round by 0.05-0.10.
      - third run, 1a58180 (both) against 638b6fd alone, load 0.0-0.3: bare
        view 0.14 / 0.14 / 0.13; connected 0.08 / 0.08 / 0.08 against 0.11 /
        0.14 / 0.13 (0.57x and 0.93x); reconnecting 0.21 / 0.20 / 0.27
        against 0.22 / 0.30 / 0.24 (1.50x and 1.71x).
  * what the program itself does at each attempt (perf at 5 kHz, offline):
    its main thread some 12 ms, of which page faults and zeroing as WebKit's
    allocator takes back the pages it had returned, and a new allocator
    thread some 6 ms that returns them again (madvise, TLB flushes across
    cores) and ends. The program keeping those pages (WebKit's switch for
    its allocator's scavenger, called before WebKit starts) against 5887ba4,
    two runs of 3 rounds, load 0.0-0.4:
      - bare view 0.16 / 0.16 / 0.12; 5887ba4 connected 0.09 / 0.09 / 0.08,
        reconnecting 0.23 / 0.26 / 0.22 (0.56x and 1.44x); the pages kept
        0.07 / 0.08 / 0.10 and 0.20 / 0.19 / 0.23 (0.50x and 1.25x).
      - as committed (5b68ac3): bare view 0.16 / 0.14 / 0.13; 5887ba4
        connected 0.09 / 0.09 / 0.09, reconnecting 0.22 / 0.23 / 0.19 (0.64x
        and 1.57x); 5b68ac3 0.07 / 0.09 / 0.06 and 0.18 / 0.18 / 0.24 (0.50x
        and 1.29x).
    perf over one offline minute: the program's threads other than WebKit's
    memory monitor 160 samples against 212. Under the stream
    (bench_market_window.py, 3 min, the two side by side) the program's
    resident set was 176 -> 178 MiB against 175 -> 176, the web process
    the same (115-117 % against 110-117 %, frames p99 28 ms both).
    What is left offline is the web process's own: its allocator's
    scavenger (some 40 ms a minute, the same madvise and TLB flushes, which
    the program cannot switch off there), its main thread at each attempt,
    and a collection when one falls in the minute.
  * the page's heap collected once it has grown by half rather than doubled
    (JSC_heapGrowthMaxIncrease=0.5, for the resident set under the stream)
    in a trial build against b3edd1c, 2 rounds, load 0.0-0.6: bare view
    0.11 / 0.15; b3edd1c connected 0.07 / 0.07, reconnecting 0.21 / 0.18
    (0.54x and 1.50x); the half 0.08 / 0.09 and 0.19 / 0.18 (0.65x and
    1.42x). Within the spread from round to round.
  * the book's rows' and the cards' flashes held by a class that a timer
    takes off, instead of a stepped CSS animation (1ed6d32's page against
    eb3239d's), 1 round, load 0.1-0.6: bare view 0.15; both builds 0.09
    connected and 0.20 reconnecting (0.60x and 1.33x). No change idle.
  * the page's heap collected once grown by 15 % with the engine's floor at
    8 MiB (see bench_market_window.py) against 7533e53, two runs of 2 rounds,
    load 0.0-0.4: bare view 0.12 / 0.14 and 0.13 / 0.16; 7533e53 connected
    0.11 / 0.09 and 0.10 / 0.09, reconnecting 0.21 / 0.18 and 0.18 / 0.24;
    the new setting connected 0.08 / 0.06 and 0.08 / 0.08, reconnecting
    0.20 / 0.20 and 0.18 / 0.22. Medians of all four rounds (bare view
    0.135): 0.095 and 0.195 (0.70x and 1.44x) against 0.08 and 0.20 (0.59x
    and 1.48x). The same, within the spread from round to round.
  * that program again (03921cc in both slots), 2 rounds, load 0.0-0.2:
    bare view 0.13 / 0.12; connected 0.12 / 0.14 / 0.10 / 0.11, reconnecting
    0.20 / 0.17 / 0.19 / 0.21. Medians 0.115 and 0.195 against the bare
    view's 0.125: 0.92x and 1.56x. The program's figures are those of the
    runs above; the bare view's was lower that day.
  * the web process holding its allocator's scavenger while the stream is
    down (shell/gtk/web_process/stream_hint_extension.cpp), against the same
    build without its web-process folder (what a291b7c runs), 3 rounds each,
    load 0.0-0.4:
      - held for good: bare view 0.13 / 0.16 / 0.12; without connected
        0.10 / 0.06 / 0.07, reconnecting 0.17 / 0.21 / 0.19 (0.54x and
        1.46x); held 0.10 / 0.08 / 0.14 and 0.16 / 0.16 / 0.14 (0.77x and
        1.23x), but the web process kept 301-304 MiB against 278: what the
        start-up freed never went back.
      - held, with one scavenge a minute (as committed): bare view 0.12 /
        0.12 / 0.17; without connected 0.12 / 0.07 / 0.14, reconnecting
        0.19 / 0.23 / 0.21 (1.00x and 1.75x); the minute's scavenge 0.11 /
        0.09 / 0.15 and 0.18 / 0.15 / 0.16 (0.92x and 1.33x), web process
        283 MiB.
      - five minutes offline from 80 s after the start, the three side by
        side (load 0.0): without 0.174 CPU-s a minute, 278 MiB; the
        minute's scavenge 0.152 (-13 %), 282-288 MiB; held for good 0.146,
        301 MiB.
  * without the script engine's middle compiler tier (the shell sets
    JSC_useDFGJIT=false), against 7a5915e's program, 2 rounds, load
    0.0-0.7: bare view 0.15 / 0.10; 7a5915e connected 0.12 / 0.09,
    reconnecting 0.21 / 0.18 (0.84x and 1.56x); without the tier connected
    0.13 / 0.07, reconnecting 0.16 / 0.16 (0.80x and 1.28x). Offline the
    page's script runs a few times a minute, too little for that tier; the
    difference is the runs' own noise (the same program measured 1.23-1.33x
    reconnecting on other days).
  * the page's script interpreted (the shell sets JSC_useBaselineJIT=false
    as well), against f88a75b's program, 2 rounds, load 0.0-1.8: bare view
    0.13 / 0.13; f88a75b connected 0.16 / 0.11, reconnecting 0.17 / 0.17
    (1.04x and 1.31x); interpreted connected 0.08 / 0.15, reconnecting 0.11
    / 0.13 (0.88x and 0.92x). Web process RSS 266-267 against 271 MiB
    connected, 274 against 278-279 reconnecting.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from e2e_support import Venue, app_env, make_home, remove_home  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def children():
    """ppid -> [pid] over every process now."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        out.setdefault(ppid, []).append(int(d))
    return out


def tree(pid):
    kids = children()
    seen, todo = [], [pid]
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(kids.get(p, []))
    return seen


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def web_process(pids):
    """The WebKit web process among `pids`, or None."""
    for p in pids:
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                if b"WebKitWebProcess" in f.read():
                    return p
        except OSError:
            pass
    return None


def status_mib(path, name):
    """A "Name: N kB" figure of a /proc file, in MiB, or None."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return None


def web_rss(pids):
    """VmRSS of the tree's WebKit web process, in MiB (0 if none)."""
    web = web_process(pids)
    return (status_mib(f"/proc/{web}/status", "VmRSS") or 0) if web else 0


def build_bare_webview(folder):
    """bench/bare_webview.c compiled into `folder`; its path."""
    bare = os.path.join(folder, "bare_webview")
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], text=True).split()
    subprocess.check_call(["cc", "-O2", os.path.join(here, "bare_webview.c"), "-o", bare, *flags])
    return bare


def stop(proc):
    pids = tree(proc.pid)
    for p in reversed(pids):
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()


def measure(cmd, env, after, seconds):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(after)
        if proc.poll() is not None:
            raise RuntimeError(f"{cmd[0]} exited with {proc.returncode}")
        pids = tree(proc.pid)
        t0 = cpu_seconds(pids)
        time.sleep(seconds)
        pids = sorted(set(pids) | set(tree(proc.pid)))
        return cpu_seconds(pids) - t0, len(pids), web_rss(pids)
    finally:
        stop(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--fake", required=True)
    ap.add_argument("--after", type=float, default=20)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="bench-idle-")
    bare = build_bare_webview(work)

    results = {}
    try:
        for r in range(a.rounds):
            home = make_home("bench-idle-")
            try:
                cpu, n, rss = measure([bare], app_env(home, "/dev/null"), a.after, a.seconds)
            finally:
                remove_home(home)
            results.setdefault(("bare view", "static page"), []).append(cpu)
            print(f"round {r + 1} bare view: {cpu:.2f} CPU-s ({n} processes, web RSS {rss} MiB) "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
            for exe in a.programs:
                for case in ("connected", "reconnecting"):
                    home = make_home("bench-idle-")
                    venue = None
                    try:
                        ca = "/dev/null"
                        if case == "connected":
                            venue = Venue(a.fake, home, ["--still", "1"])
                            ca = venue.ca_file
                        cpu, n, rss = measure([exe], app_env(home, ca), a.after, a.seconds)
                    finally:
                        if venue:
                            venue.stop()
                        remove_home(home)
                    results.setdefault((exe, case), []).append(cpu)
                    print(f"round {r + 1} {exe} {case}: {cpu:.2f} CPU-s ({n} processes, web RSS {rss} MiB) "
                          f"load {os.getloadavg()[0]:.1f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    base = statistics.median(results[("bare view", "static page")])
    print(f"\nmedian CPU over {a.seconds:.0f} s from {a.after:.0f} s after the start "
          f"(share of one core; ratio to the bare view):")
    for (who, case), v in results.items():
        m = statistics.median(v)
        print(f"  {who} {case}: {m:.2f} CPU-s ({100 * m / a.seconds:.1f} %), {m / base if base else float('inf'):.2f}x")


if __name__ == "__main__":
    main()
