#!/usr/bin/env python3
"""The bridge in the real window, builds side by side: command round trips at
idle and under the full market stream, and whether every event reaches the
page at a steady rate.

    unshare -n sh -c 'ip link set lo up && exec scripts/with-xvfb.sh \\
        python3 bench/bench_bridge_window.py --build NAME:HALVORIX:FAKE_EXCHANGE_SERVER [--build ...] [options]'

Needs programs built with HALVORIX_AUTOMATION (the `bench` preset: release
code WebDriver can drive). Each round starts every build in turn (so the
builds alternate and share the machine's state of the moment) and measures:

  * round trips at idle: `--calls` commands that answer at once
    (api_get_ws_status) one after the other, invoke -> bridge -> dispatcher ->
    answer -> promise resolved, timed in the page; no venue runs, so no
    stream reaches the window;
  * round trips under the stream: the same, with the venue in its load mode
    (`fake_exchange_server --load 30`) and the window set up as
    bench/bench_market_window.py sets it up (30 favourites, BTCUSDT selected,
    100-level book), after `--warmup` seconds of stream;
  * delivery (`--deliver-minutes`, 0: skipped): in the idle window the page
    asks the backend's test hook (plugin:test|emit_burst) for events at
    `--rate` a second, ws:depth-sized (100 levels a side); every 20 ms it asks
    for what the clock owes, so the rate holds whatever the timer's jitter.
    The backend's count is what the hook says it emitted (a build whose hook
    does not say: the events asked for); the page counts what its listener
    received and checks each burst's sequence. At the end the run waits up to
    60 s for the last events, then compares;
  * stalls (`--stalls S`, 0: skipped): under the stream, before the round
    trips, the page's main thread for S seconds: every wait over 5 ms of a
    message the page keeps sending itself, and how much of those waits the
    page's own script took (its frame callbacks, timers and event
    listeners); the rest is WebKit's own work. `--hide SELECTORS` and
    `--css SHEET` change the page under the stream, for diagnosis.

The machine's load average is printed with every figure. `--rt P` runs the
window's processes, the venue and this display's Xvfb in the round-robin
real-time class (as root): on a machine busy with other work the figures then
show what the window's own path costs rather than what the machine leaves it.

Reading the figures: the page's clock has a 1 ms grain (p50 0-2 ms is below
it; the mean is finer). Next to each backend round trip the page times a
page-local one (a MessageChannel message to itself): when both have the same
tail, the tail is the page's main thread (its listeners and rendering, or a
machine that gives it no CPU), which the answer queues behind in the web
process whatever the shell does.

Runs so far (bench preset = release code with automation; "base" = main at
c716dc1, "new" = the answer given at once on the main thread, ahead of other
work from a worker; 8-core machine shared with other helpers' builds and
benches; the 10-minute deliveries of both builds ran during the round trips):
  * idle, two alternating rounds of 1000 calls: base p50 4 / p99 453 / max 908
    ms (page-local p99 509 ms, load 28.9), then p50 1 / p99 4 / max 8 ms
    (page-local p99 3, load 16.5); new p50 2 / p99 13 / max 32 ms (page-local
    p99 9, load 20.1), then p50 1 / p99 5 / max 24 ms (page-local p99 5, load
    8.4). The idle tail follows the machine's load (the page-local round trip
    has it too), not the build; with the machine less busy both meet 5 ms.
  * under the full stream, same run: base p99 93 ms (page-local p99 136, load
    21.3), then p99 131 ms (page-local 56, load 9.5); new p99 1300 ms
    (page-local p99 2011, max 13.7 s, load 17.9), then p99 990 ms (page-local
    1247, load 11.7). In every stream run the page-local tail is as long as
    the command's: the answer waits behind the page's own work (its stream
    listeners and renders), which no part of the bridge can shorten; the new
    build's longer page stalls there are its page's, not the answer's (see the
    third run below).
  * a third run, new first, 400 calls, load 7.5-16.8: idle new p50 1 / p99 17
    / max 34 ms, base p50 1 / p99 18 / max 44 ms (page-local p99 13 both);
    stream new p50 1 / p99 298 / max 751 ms, mean 21.6 (page-local p99 417),
    base p50 43 / p99 338 / max 542 ms, mean 61.7 (page-local p99 189).
  * delivery at 300/s, ws:depth-sized, 10 min, both builds at once (load 13-37):
    base 180006 asked, 180006 received, in order; new 180010 emitted (the
    hook's count), 0 refused, 180010 received, in order. An earlier run whose
    pacer caught up in one burst (7651 events, 34 MB, more than the queue's
    32 MiB) had 749 refused by the new build's hook, counted and logged: the
    bound, not a loss in delivery; the pacer now catches up a second at a time.
  * --rt 10, one round each way, 1000 calls, main at c716dc1 against b61b10e
    (all of the performance work), a fresh-clone test run on the machine (load
    0.2-10.8): idle p99 6 / 7 ms (base), 6 / 7 ms (new); under the stream,
    the build run first in the round: base p50 1 / p99 26 ms (page-local p99
    23), new p50 1 / p99 15 ms (page-local 16). The build run second had p50
    27-33 / p99 101-103 ms whichever it was (page-local mean 5 ms): a state the
    run order leaves, not a build's; not yet explained.
  * --rt 10, two rounds, 1000 calls, main at c716dc1 against 9e653cf (the
    order form no longer forces a layout per render), load 2.6-4.9: idle p99
    5 / 1 ms (base), 4 / 1 ms (new), max 3-7 ms; under the stream base p99
    12 / 60 ms (mean 1.0 / 12.5), new p99 46 / 49 ms (mean 7.6 / 8.2),
    page-local p99 10-20 ms. WebKit carries a MessageChannel message through
    its network process, so the page-local figure is a cross-process round
    trip too, not the main thread's wait alone.
  * --rt 10, two rounds, 1000 calls, main at c716dc1 against 101556d (the
    favourite cards' figures out of React, the order form drawn on its
    pair's price only), load 0.2-4.6: idle p99 5 / 1 ms (base), 5 / 1 ms
    (new); under the stream base p50 1 / 12, p99 20 / 65 ms (mean 1.9 /
    20.0, page-local p99 15 / 22), new p50 1 / 1, p99 54 / 50 ms (mean 10.9
    / 9.2, page-local p99 22 / 13). The page's listeners of the stream took
    a quarter of their time before (bench_market_window.py), but the
    command's tail did not follow: it is longer than the page-local one, so
    part of the wait is outside the page's own tasks.
  * where that part is not: work in the program. Uprobes on the program's
    script-message handler and on WebKit's reply call (perf probe, a run of
    1c43020) put the program's share of a call, from its handler to its
    reply, at 16 us p50 / 0.17 ms p99 under the stream; its main thread,
    sampled every 0.5-1 ms over a minute of the stream (its schedstat), was
    busy 3.7 % of the time, never more than 2 ms at a stretch. (A main
    thread blocked without running, e.g. on the display server, would show
    in neither.)
  * the same build runs in one of two regimes, round to round (1c43020,
    --rt 10, 1000 calls a round, load 1.1-3.4, nine rounds in four runs):
    p99 7 / 12 / 12 ms (mean 0.8-1.1 ms, 16-32 calls over 5 ms), or p99
    48-56 ms (mean 9.3-13.3 ms, 267-354 over 5 ms); c716dc1 the same way
    (22, then 57-65 ms). Counting in the page the events that arrive while
    each call waits: in a fast round 29 calls of 1000 see events (fewer,
    larger rounds than the 16 ms tick would give); in two slow rounds 125
    and 127 do. Of the 280 and 267 slow calls, 116 and 112 waited behind
    events (the shell lets a round already due go before the answer, and
    the page handles those events first); the others saw none and waited
    elsewhere: in WebKit, in the page, or before the program's handler while
    its main thread was not running. The page-local round
    trip's p99 is 9-22 ms under the stream in both regimes, so a 5 ms p99
    for commands needs a page whose longest tasks under the stream are
    shorter than that, whatever the bridge does.
  * the two regimes explained: they are the display server's, not the
    program's. In one run of this bench every window shared the Xvfb that
    scripts/with-xvfb.sh starts, and the first window under the stream was
    always fast, every later one slow (d266c36 and 64b1b25 alike: p99 7-10
    ms, then 48-55 ms; without --rt the same). Xvfb's CPU under the stream
    went from ~8 % of a core in the first window to ~90 % in the second;
    perf on it shows the second window's frames spent in page faults under
    memmove and pixman and in sysmalloc (fresh memory allocated and faulted
    in for every frame), against memset and pixman compositing in the first.
    The program's main thread writes the page's frames to that server, so it
    answered the page late. Each window now gets an Xvfb of its own.
  * with a display server per window, --rt 10, two rounds, 1000 calls,
    d266c36 against 64b1b25 (whole-heap collections), load 0.9-1.8: idle p99
    5 / 5 ms (base), 5 / 5 ms (new), max 6-14 ms; under the stream base p50
    1 / 1, p99 7 / 8 ms, max 21 / 26 ms, mean 0.93 / 0.83 ms, 26 and 19 calls
    over 5 ms; new p50 1 / 0, p99 8 / 8 ms, max 15 / 22 ms, mean 0.81 / 0.76
    ms, 22 and 17 over 5 ms; the page-local round trip p99 5-8 ms. Windows
    alone in a run earlier the same day (fresh Xvfb each): under the stream
    p99 6 / 6 ms (base), 4 / 7 ms (new). About 2 % of commands still wait
    over 5 ms under the stream: behind the page's own tasks (its style,
    layout and paint of a frame, its listeners), which the page-local round
    trip waits behind too.
  * which panel makes that tail: none alone. 64b1b25, one window per run,
    --rt 10, 1000 calls under the stream, panels hidden (display: none) after
    the stream connected (a diagnosis copy of this bench): as built p99 6 ms
    (14 over 5 ms); the chart's canvas hidden 5 ms (12); the order book 6 ms
    (11); the favourites 7 ms (16); all three 5 ms (9), load 1-2. What is
    left with all three hidden is the stores' work and the path itself.
  * what the page's main thread does under the stream (--stalls 20, main at
    1ed74d6, one window per run, --rt 10, load 1.1-3.5): 316-438 waits over
    5 ms in 20 s, 2.7-4.0 s in all (13-20 % of the time), the longest 15-30
    ms. The page's frame callbacks, timers and listeners ran for 0.1-0.45 s
    of that; the rest is WebKit's work for the frames. perf on that thread
    (10 s of stream, no stall probe running): 34 % of a core, of which 64 %
    in WebKit's library (style, layout, painting what changed), 13 % in
    JavaScriptCore, 6 % in compiled script, 7 % in the kernel, 2 % shaping
    text. Panels hidden, one run each: the chart's column 2.9 s (327 waits),
    the book's 2.1 s (258), the favourites 2.4 s (296), the order form's and
    positions' column 3.4 s (395); all four columns 0.28 s (25), and then
    the round trip's p99 is 3 ms, no call over 5 ms. Each panel's drawing adds its share; none makes the tail alone.
  * tried on that (--css), not kept: containment on the columns (contain:
    layout paint style) 2.8 s; the favourite cards out of view not drawn
    (content-visibility: auto; 20 of the 30 are out of view at 1440x900)
    2.9 s, and over 3 min of bench_market_window.py 121 % of a core against
    124 %, the main thread the same; both together 4.1 / 4.4 s; each column
    a layer of its own (will-change: transform) 6.4 s. The same build moves
    between 2.7 and 4.0 s from run to run: only the layers are beyond that,
    and worse.
  * the page's heap collected once it has grown by half (a7f7485's setting,
    in a trial build) against b3edd1c, --rt 10, two rounds, 1000 calls, load
    0.1-2.7: idle p99 5 / 5 ms both, max 6 / 6 against 14 / 8 ms; under the
    stream p99 6 / 6 against 6 / 7 ms, max 17 / 12 against 20 / 18 ms, 17 /
    18 against 15 / 19 calls over 5 ms; the page-local round trip p99 7-8 ms
    in all four. Collections twice as often cost the round trip nothing
    that shows.
  * the book's rows' and the cards' flashes held by a class a timer takes
    off, instead of a stepped CSS animation (1ed6d32's page against
    eb3239d's), --rt 10, two runs of two rounds, 1000 calls, load 1.4-3.3:
    idle p99 5 ms in all eight; under the stream p99 4 / 6 / 6 / 7 ms
    against 9 / 7 / 9 / 6 ms, calls over 5 ms 9 / 15 / 14 / 18 against 17 /
    21 / 18 / 14 (56 against 70 of 4000), max 9-21 against 11-20 ms; the
    page-local round trip p99 6-8 against 6-9 ms. The main thread's frames
    are shorter (bench_market_window.py), and the tail moves with them, but
    not yet under 5 ms round after round.
  * the book's rows lighter (e18ed9e: the depth bar as the row's
    background image, no positioned figures, no containment or
    content-visibility on the rows) against 32cd1e4, --rt 10. A first run,
    two rounds of 1000 calls, the bar alone (load 2.5-4.3): under the
    stream p99 5 / 5 against 6 / 5 ms, 9 / 8 against 11 / 10 calls over 5
    ms. Then both changes, two runs of two rounds of 2000 calls, the builds
    alternating (load 1.0-3.8): idle p99 4 / 4 / 5 / 4 ms against 5 / 4 /
    5 / 5; under the stream p99 5 / 4 / 4 / 6 ms against 6 / 5 / 8 / 5, calls
    over 5 ms 13 / 4 / 12 / 23 against 26 / 21 / 29 / 19 (52 against 95 of
    8000: 0.65 % against 1.19 %), max 11-18 against 17-27 ms; the page-local
    round trip p99 4-7 against 6-7 ms. A third run the same way (load
    2.2-7.7): p99 4 / 4 against 6 / 5 ms, 8 / 7 against 23 / 19 calls over
    5 ms. In all, 67 against 137 of 12000 calls over 5 ms (0.56 % against
    1.14 %); the p99 is 5 ms or less in five rounds of six, 6 ms in one. --stalls 20 after it (load
    0.7-2.9): 352 waits over 5 ms in 20 s, 2.75 s in all, the longest 22
    ms, of which the page's frame callbacks 0.45 s, timers 21 ms, listeners
    16 ms: the rest is WebKit's style, layout and paint of the frames.
  * the same page again on another day (e18ed9e's, one build in both slots
    a and b, --rt 10, load 0.4-3.0), two runs of three rounds of 2000
    calls: idle p99 4-5 ms (4-19 calls over 5 ms a round); under the
    stream p99 5 / 6 / 5 / 6 / 5 / 7 ms (11 / 29 / 20 / 31 / 21 / 33 over
    5 ms) and 8 / 7 / 5 / 6 / 6 / 7 ms (49 / 35 / 9 / 30 / 23 / 29): 320 of
    24000, 1.3 %, against 0.56 % for the same page in the run above. The
    page-local round trip's p99 moved with it (5-8 ms): the page's main
    thread was slower on this day, not the bridge.
  * where the idle tail comes from: 20,000 calls instead of 2,000 (the
    calls start 2 s after the page is ready): idle p99 1 / 3 / 2 / 1 ms,
    9-35 calls over 5 ms of 20,000. The idle tail of a short run is the
    page's start (its first collections, 5-6.5 ms pauses with JSC_logGC=1)
    and a quiet machine's sleeping cores: with eight busy loops at the
    lowest priority beside the run (the window's real-time threads always
    take the core from them), 4-7 idle calls over 5 ms of 2000 against
    9-19 without. Under the stream, four rounds of 20,000 calls: p99 6 / 5
    / 5 / 6 ms, 249 / 168 / 147 / 272 over 5 ms (0.74-1.36 %), page-local
    p99 5 ms in all four: the steady tail under the stream is the page's
    frames.
  * a fresh machine (8 cores, up half an hour), the same page (one build in
    both slots, --rt 10, load 0.9-3.2): two rounds of 2000 calls, idle p99
    5 ms (9-12 calls over 5 ms a round), under the stream p99 5 / 5 / 6 / 5
    ms, 16 / 18 / 23 / 18 calls over 5 ms (75 of 8000: 0.94 %), page-local
    p99 4-6 ms. Two rounds of 20,000 calls right after: idle p99 3 / 2 / 2
    / 2 ms (26-45 over 5 ms, 0.13-0.23 %), under the stream p99 6 / 7 / 7 /
    6 ms, 278 / 383 / 397 / 226 over 5 ms (1.1-2.0 %), page-local p99 5-6
    ms. --stalls 20 (load 1.5-2.3): 304 waits over 5 ms in 20 s, 2.27 s in
    all, the longest 24 ms, of which the page's frame callbacks 191 ms,
    timers 29 ms, listeners 8 ms. The long runs hold the tail the short
    ones sometimes miss: over 5 ms the page's main thread is in WebKit's
    own work about 15 times a second, and a command waits behind it.
  * the same page on a third day, in the slot beside a trial (the same
    program with JavaScriptCore's optimizing tier off, not kept; see
    bench_market_window.py), two rounds of 2000 calls, --rt 10, load
    1.4-2.0: idle p99 5 / 5 ms (10 / 3 calls over 5 ms), under the stream
    p99 6 / 7 ms (23 / 35 over 5 ms), page-local p99 7 / 6 ms; the trial
    7 / 6 ms (36 / 23), page-local 5 / 6. The page's main thread again.
  * the page's heap collected once grown by 15 % with the engine's floor
    at 8 MiB (a collection about every second under the stream instead of
    every ~5 s; see bench_market_window.py) against 7533e53, --rt 10, two
    runs of two rounds of 2000 calls, the first from the environment of a
    trial build, the second as built (load 1.1-2.1): idle p99 5 / 4 / 5 / 5
    ms against 4 / 5 / 5 / 5 (7 / 10 / 14 / 13 calls over 5 ms against 2 /
    8 / 6 / 7); under the stream p99 5 / 5 / 5 / 6 ms against 6 / 5 / 6 / 6,
    17 / 19 / 16 / 22 calls over 5 ms against 21 / 17 / 22 / 23 (74 against
    83 of 8000: 0.93 % against 1.04 %); page-local p99 4-6 ms in all. Under
    the stream the collections' pauses (7-9 ms, five times as often) add no
    tail that shows. Idle, 44 against 23 calls of 8000 over 5 ms: the
    calls' own garbage (some 2 KiB each) now starts a collection or two a
    round, each a pause of 7-9 ms; the p99 stays at 4-5 ms.
  * what the stalls hold (--stalls 20, now split by what happened in each:
    a drawing of the book's rows, flashes taken off, a candle or best
    bid/asks arriving within a frame before), 03921cc, --rt 10, one build
    in both slots, two rounds (load 1.3-3.1): 287-385 stalls in 20 s
    (2.1-2.9 s in all); 119-197 of them held a candle and best bid/asks but
    no drawing of the book (of 200 candles: the venue's 100 ms tick, which
    moves every pair at once, makes a frame over 5 ms most of the time), 67-81
    the book drawn with them; only 1-3 held flashes taken off alone (their
    ends mostly fall in the next drawing). Panels hidden, one round each:
    the chart's canvas 189 stalls, the favourites strip 206, both 157
    (still 69 ticks over 5 ms), all but the book's column 91, all but the
    positions column 77, every column and the strip 46. Each panel's share
    of the tick's frame, none alone. Round trips under the stream the same
    day: p99 4 / 5 / 6 / 6 ms, 11 / 15 / 29 / 27 calls over 5 ms (82 of
    8000: 1.03 %); idle p99 5 ms, 7-12 over 5 ms.
  * tried: the book and the chart drawn a frame after the tick's other
    figures (every animation frame callback put off by one frame, --js,
    diagnosis), five alternating pairs of rounds (load 1.6-2.9): 128 of
    10000 calls over 5 ms against 150 (p99 5 / 6 / 5 / 5 / 7 against 7 /
    7 / 5 / 4 / 7 ms), stalls 11.2 s against 13.3 s in all. Within the
    day's noise, for a frame's delay on the book and the chart: not built.
  * 8fc9c4e against the same build without its web-process folder (that
    side does nothing while the stream is connected), two rounds, load
    0.8-1.8: idle p99 5 ms in all four, 5-10 calls over 5 ms; under the
    stream p99 5 ms in all four, 17 / 12 against 22 / 22 calls over 5 ms (73
    of 8000: 0.91 %), page-local p99 4-5 ms. One call of 135 ms, once.
  * whether the page's main thread waits on anything under the stream (its
    /proc/PID/task/TID/syscall read 27,000 times a second for 10 s,
    b645635, load 1.7-1.9): 77.6 % of samples in poll (idle in its main loop),
    22.4 % running, 0.01 % in a futex (18 waits, the longest 3 ms). It never
    waits on the compositing thread or a lock: the commands' tail is CPU
    work in the frames (style, layout and paint), as the stalls showed.
  * b645635 in both slots on another day, two rounds of 2000 calls, --rt 10,
    load 0.8-1.7: idle p99 5 / 5 / 5 / 4 ms (5-7 calls over 5 ms a round);
    under the stream p99 5 ms in all four, 17 / 13 / 18 / 17 calls over 5 ms
    (65 of 8000: 0.81 %), page-local p99 4-5 ms.
  * 1eaf7ca (no cache of the scripts the web process ran) against b645635's
    program, two rounds of 2000 calls, --rt 10, load 1.1-1.5: idle p99 4 / 5
    against 4 / 4 ms (0 / 8 against 2 / 6 calls over 5 ms); under the stream
    p99 4 / 4 against 4 / 5 ms, 14 / 7 against 14 / 18 calls over 5 ms (21 of
    4000: 0.53 %, against 0.80 %), page-local p99 4-5 ms both.
  * e0c1d3e's program on a fresh machine, two rounds of 2000 calls, --rt
    10, load 0.3-0.8: idle p99 4 / 4 ms (4 / 3 calls over 5 ms); under the
    stream p99 4 / 4 ms, 6 / 9 calls over 5 ms (15 of 4000: 0.38 %),
    page-local p99 3 / 4 ms.
  * f88a75b's program against the same with its page's script interpreted
    (JSC_useBaselineJIT=false, the change that followed), two rounds of 2000
    calls each, on a day its frames took 5-6 ms of the main thread:
    - without --rt (load 1.7-5.9): idle p99 7 / 7 against 6 / 6 ms; under the
      stream 6 / 7 against 8 / 7 ms (40 / 49 against 48 / 84 calls over 5 ms);
    - --rt 10 (load 0.4-2.9): idle p99 5 / 5 against 5 / 5 ms; under the
      stream 6 / 6 against 7 / 7 ms (24 / 27 against 42 / 37 calls over 5 ms),
      page-local p99 5 / 5 against 6 / 7;
    - --rt 10 again, with the baseline compiler kept for the hottest
      functions only as a third build (load 1.0-2.4), in that order: idle
      p99 5 / 6, 5 / 5 and 5 / 5 ms; under the stream 6 / 6, 6 / 6 and 8 / 7 ms (26 / 39, 26 / 25
      and 41 / 38 calls over 5 ms).
    - --rt 10 beside a fresh-clone test run on two other cores (load
      2.2-3.6): idle p99 6 / 6 against 6 / 5 ms; under the stream 7 / 6
      against 7 / 6 ms (36 / 35 against 37 / 27 calls over 5 ms);
    - --rt 10 on the quiet machine after it (load 0.5-1.8): idle p99 5 / 5
      against 5 / 5 ms; under the stream 5 / 7 against 8 / 6 ms (18 / 42
      against 39 / 34 calls over 5 ms).
    Under the stream a call waits behind the frame in progress; with frames
    of 5-6 ms its p99 was 5-7 ms before and 6-8 ms interpreted over the
    eight rounds with --rt (247 against 267 of 16,000 calls over 5 ms: 1.5
    against 1.7 %), against 4-5 ms on the days above, whose frames took
    4-4.5 ms.
  * what the frames of the venue's tick hold (a diagnosis script in the page
    of bench_market_window.py, 20 s of stream after 50 s: each frame split
    into its animation frame callbacks, style and layout up to the resize
    observers, and the rest up to a message posted from them; each task of
    events timed up to a message posted at its first event), 3e86fb4's
    program, --rt 10, load 0.3-2.4: about 16 frames a second over 3 ms, of
    3 ms callbacks, 0.3 ms style and layout and 2.6 ms the rest (painting)
    on average, and two tasks of events per tick (1-2 ms each). The
    chart's redraw is the callbacks: 4.2 ms a candle (836 ms for 198),
    interpreted; with its canvas calls counted, some 1.5 ms of that is the
    main pane's 530 canvas calls, 1 ms the price axis's 46 (its texts), 0.5
    ms the pane's top canvas, 0.65 ms the library's own work before it
    draws. f88a75b's program (baseline code): 3.25 ms a candle (643 for
    198), tasks of events 635 against 815 ms in 20 s, frames of 7 ms or
    more 32 against 80-111. Baseline code for the hottest functions only:
    3.4 ms once warm (675 for 199; 789-864 in runs whose 50 s had not
    warmed it), but over 10 minutes a resident-set peak 10 MiB higher than
    interpreted (326.9 against 317.2 MiB, the bare view 270 MiB: 1.21x
    against 1.17x; bench_market_window.py): not taken.
  * the chart drawn a frame after the tick's other figures, two ways, same
    diagnosis: only the library's redraw put off by a frame (its frame
    callback registered again from a frame callback), one run: frames of 7
    ms or more 49 against 111; the live candle given to the chart from a
    frame callback, or from a timer set by one, in a trial build: 68, then
    109 / 132 against 80 / 102 in alternating runs, the chart's redraw no
    shorter. Round trips the same day, three runs of two rounds of 2000
    calls, --rt 10 (load 0.1-2.2), calls over 5 ms under the stream:
    3e86fb4's program 33 / 16 (p99 6 / 5 ms) and 42 / 29 (7 / 6), f88a75b's
    34 / 23 (7 / 6) and 29 / 16 (6 / 5), baseline code for the hottest
    functions 27 / 23 (6 / 6) and 12 / 19 (5 / 5); with the redraw put off,
    3e86fb4's 12 / 18 (5 / 5), the hottest compiled 16 / 18 (5 / 5). Idle
    p99 4-5 ms in all. Within the day's noise: whichever frame it falls in,
    the chart's redraw alone is some 4 ms of the main thread, and a call
    that meets it waits most of that.
  * two trials on the chart alone, not kept: its candles drawn without
    their borders (the same colour as the bodies; two alternating pairs of
    runs of the diagnosis above, load 2.9-3.7): 880 / 847 against 926 / 882
    ms of redraws in 20 s, some 0.2 ms a candle, for pixels that differ
    where narrow bars overlap; the live candle at most every 200 ms instead
    of 100 (three rounds of 2000 calls each, --rt 10, beside a fresh-clone
    test run on two other cores, load 3.1-4.6): 23 / 32 / 24 against 31 /
    35 / 44 calls over 5 ms, p99 6 / 6 / 6 against 6 / 6 / 7 ms, for a
    chart that moves half as often. Giving the live candle and its update
    to the library costs another 0.8 ms a candle in the task of its event
    (measured when it was moved into a frame callback): the chart takes
    about half of the main thread's work of a tick.
  * how much of the tail the chart makes (386197d's program in both slots,
    the second with the chart's canvas taken out of the page under the
    stream, --js, --rt 10, five rounds of 2000 calls in two runs, load
    0.2-3.0): calls over 5 ms under the stream 33 / 16 / 17 / 20 / 31 as
    built (p99 6 / 5 / 5 / 5 / 7 ms) against 9 / 14 / 15 / 10 / 13 without
    the chart (p99 4 / 5 / 5 / 4 / 5 ms); idle p99 4-5 ms in all. A chart
    that costs nothing would halve the tail and hold the p99 at 5 ms; as
    built it holds it in three rounds of five.
  * the chart's redraw in a task of its own (the library's frame callback
    run from a timer, so the frame of the tick paints without it; --js, two
    rounds, load 0.2-1.3): 17 / 18 calls over 5 ms (p99 5 / 5 ms) against
    16 / 8 (5 / 4 ms) as built. A 4 ms task makes a call wait as a 7 ms
    frame does: the redraw must get shorter, not move.
"""

import argparse
import contextlib
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from e2e_support import App, Failure, Venue, check, make_home, remove_home  # noqa: E402
from bench_market_window import REAL_PAIRS, change_page, descendants, display_server, preset_home, set_round_robin  # noqa: E402

# Each backend round trip is followed by a page-local one (a message the
# page posts to itself through a MessageChannel, no backend): that one only
# waits for the page's main thread, so when both have the same tail, the tail
# is the page's own work (listeners, rendering) the answer queues behind.
ROUND_TRIPS = """
const [cmd, n, done] = arguments;
(async () => {
  const times = [], local = [];
  const ch = new MessageChannel();
  let wake = null;
  ch.port1.onmessage = () => wake();
  for (let i = 0; i < n; i++) {
    let t0 = performance.now();
    await window.__HALVORIX__.invoke(cmd, {});
    times.push(performance.now() - t0);
    t0 = performance.now();
    await new Promise((r) => { wake = r; ch.port2.postMessage(0); });
    local.push(performance.now() - t0);
  }
  done({ times, local });
})().catch((e) => done({ error: String(e) }));
"""

# The paced emitter and the counting listener, kept in window.__deliver.
DELIVER_START = """
const [rate, levels] = arguments;
const s = { asked: 0, emitted: 0, refused: 0, reported: true, received: 0, outOfOrder: 0, errors: [],
            inFlight: false, stopped: false, next: 0, t0: performance.now() };
window.__deliver = s;
s.off = window.__HALVORIX__.listen('bench:deliver', (p) => {
  s.received++;
  if (p.seq !== 0 && p.seq !== s.next) s.outOfOrder++;
  s.next = p.seq + 1;
});
const tick = () => {
  if (s.stopped || s.inFlight) return;
  // At most a second's worth at once: a page held up by a loaded machine
  // catches up over several ticks, as a stream would arrive, rather than in
  // one burst the size of the shell's whole queue.
  const owed = Math.min(rate, Math.floor((performance.now() - s.t0) / 1000 * rate) - s.asked);
  if (owed <= 0) return;
  s.asked += owed;
  s.inFlight = true;
  window.__HALVORIX__.invoke('plugin:test|emit_burst', { event: 'bench:deliver', count: owed, intervalUs: 0, levels })
    .then((v) => {
      if (v && typeof v === 'object' && typeof v.emitted === 'number') { s.emitted += v.emitted; s.refused += v.refused; }
      else { s.emitted += owed; s.reported = false; }
    }, (e) => { if (s.errors.length < 5) s.errors.push(String(e)); })
    .finally(() => { s.inFlight = false; });
};
s.timer = setInterval(tick, 20);
return 'started';
"""

# The page's main thread under the stream, without a command in flight: a
# MessageChannel message to itself, sent again as soon as it arrives, notes
# every wait over 5 ms (a task of the page's that long ran in between); the
# page's animation-frame callbacks, timers and event listeners are timed
# meanwhile, so the stalls' share spent in the page's own script shows. The
# wrappers go on only for the measurement and come off after it.
STALLS = """
const [secs, done] = arguments;
const rec = { raf: [], ev: [], tm: [], gaps: [] };
const timed = (list, fn) => (...a) => { const t0 = performance.now(); try { return fn(...a); } finally { list.push([t0, performance.now()]); } };
const raf = window.requestAnimationFrame, st = window.setTimeout;
window.requestAnimationFrame = (cb) => raf.call(window, timed(rec.raf, cb));
window.setTimeout = (cb, ms, ...rest) => st.call(window, typeof cb === 'function' ? timed(rec.tm, cb) : cb, ms, ...rest);
// The bridge dispatches each event on the document: a capturing listener on
// the window runs before the page's, one added to the document now after.
let evStart = null;
const first = () => { if (evStart === null) evStart = performance.now(); };
const last = () => { rec.ev.push([evStart, performance.now()]); evStart = null; };
window.addEventListener('halvorix:event', first, true);
document.addEventListener('halvorix:event', last);
// What each stall held: a drawing of the book's rows (texts or rows
// changed), only flashes taken off the rows (attributes alone), and which of
// the stream's events arrived within a frame before it or during it.
const marks = { draw: [], flashOff: [], kline: [], ticker: [] };
const mo = new MutationObserver((recs) => {
  (recs.some((r) => r.type !== 'attributes') ? marks.draw : marks.flashOff).push(performance.now());
});
for (const side of ['asks', 'bids']) {
  const area = document.querySelector(`[data-testid=orderbook-${side}]`);
  if (area) mo.observe(area, { subtree: true, childList: true, characterData: true, attributes: true });
}
const arrive = (ev) => {
  const m = /^\{"event":"ws:(kline|book_ticker)"/.exec(String(ev.detail));
  if (m) marks[m[1] === 'kline' ? 'kline' : 'ticker'].push(performance.now());
};
window.addEventListener('halvorix:event', arrive, true);
const ch = new MessageChannel();
let prev = performance.now();
const end = prev + secs * 1000;
ch.port1.onmessage = () => {
  const now = performance.now();
  if (now - prev > 5) rec.gaps.push([prev, now]);
  prev = now;
  if (now < end) { ch.port2.postMessage(0); return; }
  window.requestAnimationFrame = raf; window.setTimeout = st;
  window.removeEventListener('halvorix:event', first, true);
  document.removeEventListener('halvorix:event', last);
  ch.port1.close();
  mo.disconnect();
  window.removeEventListener('halvorix:event', arrive, true);
  // Stalls by what they held, e.g. "B-KT": the book drawn, a candle and best
  // bid/asks arrived; [count, ms].
  const hit = (list, g, before) => list.some((t) => t >= g[0] - before && t <= g[1]);
  const kinds = {};
  for (const g of rec.gaps) {
    const k = (hit(marks.draw, g, 0) ? 'B' : '-') + (hit(marks.flashOff, g, 0) ? 'F' : '-') +
              (hit(marks.kline, g, 17) ? 'K' : '-') + (hit(marks.ticker, g, 17) ? 'T' : '-');
    const v = kinds[k] || (kinds[k] = [0, 0]);
    v[0]++; v[1] = Math.round(v[1] + g[1] - g[0]);
  }
  const within = (list, g) => list.reduce((s, [a, b]) => s + Math.max(0, Math.min(b, g[1]) - Math.max(a, g[0])), 0);
  const sum = (f) => rec.gaps.reduce((s, g) => s + f(g), 0);
  done({ stalls: rec.gaps.length, ms: sum((g) => g[1] - g[0]), raf: sum((g) => within(rec.raf, g)),
         listeners: sum((g) => within(rec.ev, g)), timers: sum((g) => within(rec.tm, g)),
         longest: rec.gaps.reduce((m, g) => Math.max(m, g[1] - g[0]), 0), kinds,
         draws: marks.draw.length, klines: marks.kline.length });
};
ch.port2.postMessage(0);
"""


DELIVER_READ = """
const s = window.__deliver;
return { asked: s.asked, emitted: s.emitted, refused: s.refused, reported: s.reported, received: s.received,
         outOfOrder: s.outOfOrder, errors: s.errors, inFlight: s.inFlight, seconds: (performance.now() - s.t0) / 1000 };
"""

DELIVER_STOP = "const s = window.__deliver; s.stopped = true; clearInterval(s.timer); return true;"


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def load():
    return "load %.1f %.1f %.1f" % os.getloadavg()


def js(app, script, *args):
    """A script in the page, waiting up to 5 min for its answer (a loaded
    machine can keep the page busy longer than the driver's default)."""
    return app.d.s("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout=300)


def round_trips(app, calls):
    def run(n):
        return app.d.s("POST", "/execute/async", {"script": ROUND_TRIPS, "args": ["api_get_ws_status", n]}, timeout=600)
    run(50)  # warm-up
    got = run(calls)
    check("times" in got, f"round trips failed: {got}")
    times, local = got["times"], got["local"]
    # The page's clock has a 1 ms grain: the mean shows below it.
    return (f"p50 {pct(times, 50):.0f} ms, p99 {pct(times, 99):.0f} ms, max {max(times):.0f} ms, "
            f"mean {sum(times) / len(times):.3f} ms, {sum(1 for t in times if t > 5)} over 5 ms ({len(times)} calls); "
            f"page-local round trip p99 {pct(local, 99):.0f} ms, max {max(local):.0f} ms, "
            f"mean {sum(local) / len(local):.3f} ms")


@contextlib.contextmanager
def own_display():
    """A display server for one window, gone with it. Xvfb keeps state from
    one client to the next: after a window has run the stream and quit, the
    next window's frames make it allocate and fault in fresh memory for every
    frame (perf: page faults under memmove and pixman, sysmalloc), it takes
    ten times the CPU, and the program's main thread, which writes those
    frames to it, answers the page late. That made the second window of every
    run slow, whichever build it was."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    try:
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            check(bool(chunk), "Xvfb did not start")
            number += chunk
    finally:
        os.close(r)
    before = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    try:
        yield proc.pid
    finally:
        if before is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = before
        proc.terminate()
        proc.wait()


def start_app(exe, home, ca_file, opts, venue=None, display=None):
    app = App(exe, home, ca_file)
    app.d.s("POST", "/timeouts", {"script": 600000})
    deadline = time.monotonic() + 300
    while True:
        try:
            if js(app, "return document.body && document.body.dataset.ready === '1'"):
                break
        except (Failure, OSError):  # busy loading, or slow on a loaded machine
            pass
        check(time.monotonic() < deadline, "the page did not get ready")
        time.sleep(0.2)
    if opts.rt is not None:
        xvfb = display or display_server()
        targets = descendants(app.proc.pid) + ([venue.proc.pid] if venue else []) + ([xvfb] if xvfb else [])
        set_round_robin(targets, opts.rt)
    return app


def idle_run(name, exe, opts, display):
    home = make_home("halvorix-bench-")
    app = None
    try:
        # No venue: the CA file is never read.
        app = start_app(exe, home, os.path.join(home, "no-ca.pem"), opts, display=display)
        time.sleep(2)
        print(f"[{name}] idle round trips: {round_trips(app, opts.calls)}; {load()}", flush=True)
        if opts.deliver_minutes > 0:
            deliver(name, app, opts)
    finally:
        if app:
            app.close()
        remove_home(home)


def deliver(name, app, opts):
    check(js(app, DELIVER_START, opts.rate, 100) == "started", "emitter not started")
    end = time.monotonic() + opts.deliver_minutes * 60
    while time.monotonic() < end:
        time.sleep(min(60.0, max(0.0, end - time.monotonic())))
        s = js(app, DELIVER_READ)
        print(f"[{name}]   {s['seconds']:.0f} s: asked {s['asked']}, emitted {s['emitted']}, received {s['received']}, "
              f"out of order {s['outOfOrder']}; {load()}", flush=True)
    js(app, DELIVER_STOP)
    deadline = time.monotonic() + 60
    while True:
        s = js(app, DELIVER_READ)
        if (not s["inFlight"] and s["received"] >= s["emitted"]) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    how = "emitted (the hook's count)" if s["reported"] else "asked (this build's hook does not count)"
    verdict = "ALL RECEIVED" if s["received"] == s["emitted"] and s["refused"] == 0 else "MISSING"
    print(f"[{name}] delivery at {opts.rate}/s for {opts.deliver_minutes:g} min: {s['emitted']} {how}, "
          f"{s['refused']} refused, {s['received']} received by the page listener, {s['outOfOrder']} out of order, "
          f"errors {s['errors']}: {verdict}; {load()}", flush=True)


def stream_run(name, exe, server, opts, display):
    folder = make_home("halvorix-bench-venue-")
    home = make_home("halvorix-bench-")
    venue = Venue(os.path.abspath(server), folder, ["--load", "30"])
    pairs = REAL_PAIRS + [f"LOAD{i:02d}USDT" for i in range(1, 31)]
    preset_home(home, pairs[:30])
    app = None
    try:
        app = start_app(exe, home, venue.ca_file, opts, venue, display)
        deadline = time.monotonic() + 120
        while not js(app, "const e = document.querySelector('[data-testid=ws-status]'); "
                          "return e && e.dataset.status === 'connected'"):
            check(time.monotonic() < deadline, "the public stream did not connect")
            time.sleep(0.2)
        change_page(lambda script, *args: js(app, script, *args), opts.hide, opts.css, f"[{name}] ")
        time.sleep(opts.warmup)
        if opts.stalls > 0:
            s = app.d.s("POST", "/execute/async", {"script": STALLS, "args": [opts.stalls]}, timeout=600)
            print(f"[{name}] page stalls over 5 ms in {opts.stalls:g} s of stream: {s['stalls']}, "
                  f"{s['ms']:.0f} ms in all, longest {s['longest']:.0f} ms; within them the page's frame "
                  f"callbacks {s['raf']:.0f} ms, timers {s['timers']:.0f} ms, event listeners "
                  f"{s['listeners']:.0f} ms; {load()}", flush=True)
            print(f"[{name}]   by what they held (B: the book's rows drawn, F: only flashes taken off, "
                  f"K: a candle, T: best bid/asks; count and ms): {s['kinds']}; {s['draws']} book drawings, "
                  f"{s['klines']} candles", flush=True)
        print(f"[{name}] stream round trips: {round_trips(app, opts.calls)}; {load()}", flush=True)
    finally:
        if app:
            app.close()
        venue.stop()
        remove_home(home)
        remove_home(folder)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", required=True, help="NAME:HALVORIX:FAKE_EXCHANGE_SERVER")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--warmup", type=float, default=20.0)
    ap.add_argument("--no-stream", action="store_true")
    ap.add_argument("--deliver-minutes", type=float, default=0.0)
    ap.add_argument("--rate", type=int, default=300)
    ap.add_argument("--stalls", type=float, default=0.0,
                    help="under the stream, first record the page's main-thread stalls for this many seconds")
    ap.add_argument("--hide", help="diagnosis: CSS selectors, comma separated, taken out of the page (display: none) "
                                   "under the stream")
    ap.add_argument("--css", help="diagnosis: a style sheet added to the page under the stream")
    ap.add_argument("--rt", type=int, help="run the window's processes (and the venue, Xvfb) round-robin real-time "
                                           "at this priority (as root), as bench_market_window.py --rt")
    opts = ap.parse_args()
    builds = []
    for b in opts.build:
        name, exe, server = b.split(":")
        builds.append((name, os.path.abspath(exe), os.path.abspath(server)))
    for r in range(opts.rounds):
        for name, exe, server in builds:
            print(f"--- round {r + 1}, {name} ({exe}); {load()}", flush=True)
            with own_display() as display:
                idle_run(name, exe, opts, display)
            if not opts.no_stream:
                with own_display() as display:
                    stream_run(name, exe, server, opts, display)
        opts.deliver_minutes = 0.0  # delivery once per build
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
