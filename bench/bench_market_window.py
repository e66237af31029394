#!/usr/bin/env python3
"""The real window under the market stream: frame interval, the order book's
push-to-paint time and the web process's memory.

    unshare -n sh -c 'ip link set lo up && exec scripts/with-xvfb.sh \\
        python3 bench/bench_market_window.py build/test/halvorix build/test/tests/fake_exchange_server [options]'

(The network namespace gives the run its own loopback, so the venue's fixed
port 127.0.0.1:18443 collides with nobody; as root, no port lock is needed.)

Needs a program built with HALVORIX_AUTOMATION (the test preset; the release
program cannot be driven). The venue runs in its load mode
(`fake_exchange_server --load 30`): every pair ticks 10 times a second, and to
the channels the program subscribes it pushes a best bid/ask, a trade, the
running candle and a depth increment that rewrites a book 100 levels deep a
side. Before the start the program's HOME is given 30 favourites and a
selected pair (BTCUSDT, the first favourite) and 100 book rows a side, as a
restart would find them; the interface then subscribes the selected pair's
depth, candles and trades and a best bid/ask for the first 27 favourites (its
30-channel budget). The backend hands the page at most 4 "ws:depth" a second
for the pair (its own limit); the other events come as pushed.

Measured in the page, after a warm-up:
  * frame interval: the gaps between requestAnimationFrame callbacks, p50/p99/
    max per minute and over the run;
  * push to paint (order book): from a "ws:depth" event's arrival at the page
    (a capturing listener on window sees the bridge's DOM event before the
    page's own listener) to the DOM holding its best ask and best bid (price and
    quantity) in the book's rows (a MutationObserver), and on to the next
    animation frame (the frame that paints them) and the first task after it;
    events superseded by a later one before being drawn (the book draws at most
    once per frame) and events that change neither touch are counted apart;
  * events reaching the page per second, by name;
  * memory: WebKit gives the page no heap figure (no performance.memory), so
    the WebKitWebProcess's resident set (VmRSS) and proportional set (Pss from
    smaps_rollup) are read from /proc every 10 s: the figure is the whole web
    process (JavaScriptCore heap, DOM, layers, caches), not the JS heap alone.
    The page's JS heap itself is measured in Chromium by bench/bench_page_heap.mjs.

Options:
  --minutes M      measured duration (default 10; 1 or 2 to try things)
  --warmup S       seconds of load before measuring (default 20)
  --favourites N   favourites to preset (default 30)
  --calm           the venue's default market instead of the load (baseline)
  --nice N         run the window's processes (program, web and network
                   processes, this display's Xvfb) and the venue at niceness N
                   (e.g. -10, as root): on a machine busy with other work this
                   measures what the window needs rather than what it is left
  --rt P           run the same processes in the round-robin real-time class
                   at priority P (e.g. 10, as root): other work on the machine
                   then only gets what the window leaves
  --hide CSS,...    diagnosis: takes the matching elements out of the page
                   (display: none) before measuring, to see what a view costs
  --css TEXT       diagnosis: a style sheet added to the page before measuring
                   (e.g. '.ob-row { animation: none !important; }')
  --js SCRIPT      diagnosis: a script run in the page before measuring (a
                   function body; what it returns is printed)
  --no-probes      none of the page probes below (frames, book push to
                   paint, events and listener times): only the processes' CPU
                   and memory, read from /proc, as the program costs without
                   a bench in its page
  --out FILE       the figures as JSON
  --shots DIR      keep the venue's output and a screenshot at the end

Diagnosis aids: the per-minute lines also give the CPU of the web process and
of the program (from /proc), the milliseconds per second the page spends in
its event listeners (by event) and the number of elements in the page (a DOM
that keeps growing would show there). WebKit's own variables can be set for
the run, e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1 (no GL compositing: under Xvfb
the default path composites through Mesa's llvmpipe on the CPU).

Runs so far (test build of main at 26147ba, ASan backend, 8-core machine
shared with other builds, load average 30-50):
  * default rendering, niceness 0, 10 min: frame interval p50 828 ms, p99
    1821 ms; book push -> next frame p50 1082 ms, p99 2187 ms (push -> DOM p50
    419, p99 1160); web process RSS 526 -> 906 MiB, +41 MiB/min over the second
    half, still growing; web process at ~100 % of a core, of which a perf
    profile puts ~60 % in llvmpipe's threads.
  * WEBKIT_DISABLE_COMPOSITING_MODE=1, niceness -10, 5 min: p50 302 ms, p99
    1265 ms; book push -> next frame p50 415 ms, p99 1591 ms; RSS 399 -> 549 MiB
    (+41 MiB/min) with the element count flat at 1635.
  * the page's listeners take 60-90 ms per second of the main thread (best
    bid/ask ~35-60, depth ~5-15, trades ~6-19, candles ~4-9); hiding the order
    book panel (--hide '[data-testid=orderbook-panel]') brought a 30 s run from
    p50 276 / p99 898 ms to p50 79 / p99 368 ms; the calm venue (--calm
    --favourites 6) alone gave p50 84 / p99 461 ms.
  * the book's 300 ms flashes switched off (--css '.ob-row { animation: none
    !important; }', same conditions as the second line, 1 min each, back to
    back): p50 277 -> 211 ms, p99 965 -> 1376 ms (noise): not the main cost.
The goal (p99 under 50 ms, a web process that stops growing) was not met.

Figures after events were batched (the shell delivers the queued events in one
script per main-loop round, at most one round per 16 ms, instead of one script
per event; a19de94):
  * the same test build before and after, 10 min each, run side by side
    (niceness -10, load average 18 at the start, 76-78 at the end: other
    engineers' windows and builds): before p50 603 / p99 2683 ms, book push ->
    frame p50 765 ms, RSS 529 -> 835 MiB (+23 MiB/min over the second half);
    after p50 611 / p99 2555 ms, push -> frame p50 824 ms, RSS 518 -> 803 MiB
    (+23 MiB/min). No difference that this machine can show: the frame
    interval is set by the web process's main thread, saturated by rendering.
  * an almost idle machine (load 5-9, main before batching, 10 min): p50 106 /
    p99 185 ms, push -> frame p50 167 ms, RSS 531 -> 890 MiB at 7 min, then
    a collection brought it to 678 MiB and it rose again (+48 MiB/min): a
    sawtooth, not a leak of our own; the element count stayed at 1636.
  * where the main thread goes (perf, WebKit's libraries without symbols):
    ~38 % libwebkit2gtk (style, layout, paint, layer updates), ~29 % JS
    (JavaScriptCore + JIT code: the page's listeners, React, the chart), ~10 %
    memset of zeroed buffers WebKit allocates in a recursive walk of its layer
    tree on every update (with the page faults they cost, most of the ~20 %
    kernel time), ~6 % spinning on JavaScriptCore's allocator lock; the
    listeners themselves take 40 ms a second. The other 3-4 cores the process
    uses are llvmpipe (Mesa's software GL) compositing.
  * a bare WebKit view (no page code) receiving 270 small events a second:
    one script per event 15 % of a core and +60 MiB/min of garbage until a
    collection; batched every 16 ms 12 % and +30 MiB/min. Delivery was never
    the main cost; repainting was: the same view changing one text per event
    used 90-100 % of a core under llvmpipe.
  * four 1-min runs side by side after batching (niceness -10, load 34-60):
    as built p50 1629 / p99 4146 ms; the favourites bar hidden 1596 / 4389;
    the chart hidden 1896 / 6018; WEBKIT_DISABLE_COMPOSITING_MODE=1 331 / 867
    ms (push -> frame p50 459 against 2061 ms). The GL compositing path on
    llvmpipe is the largest single cost here, one a real GPU does not have.

"Maximum update depth exceeded" (React #185): on main before 4c496f1 a run
could log it from the market store's set inside the hub's ws:book_ticker
handler (the favourite cards set state in effects on every price, so store
commits left render work behind them until React counted fifty in a row).
After the cards (and the crossing clocks, 8e5049e) derive their state while
rendering, three 1.5-min runs (HALVORIX_KEEP_E2E_HOME=1, niceness 0) logged
no #185 in HOME/driver.out, where the page's console goes: p50 397 / p99 1064
ms (load 22, 270 best bid/ask a second); with the web process starved to 30 %
of a core (load 34-37, 76-206 best bid/ask a second reaching the page) p50
3222 / p99 9391 ms; and p50 389 / p99 2986 ms (load 28-34) with a stalled
minute followed by a catch-up of 707 best bid/ask a second.

Figures after the rendering work (--rt 10, so the other work on the machine
does not set them; the main-thread figures show where a frame's time goes):
  * one minute each, one change after another: main before 110 / 201 ms
    (p50 / p99; main thread 72 ms a frame, web process 5 cores); canvases
    drawn on the CPU 39-42 / 123-139; book rows out of view neither flash
    nor fade, flash held 22 / 67; book rows out of view not in the page
    24 / 65 (948 elements instead of 1636); live candle at most every 100 ms
    24 / 53; favourites cards' flash held 17 / 35 ms (main thread 6 ms a
    frame, web process 3 cores).
  * not kept: UseDamagingInformationForCompositing (a WebKit feature still
    in testing) 17 / 49 against 22 / 55 in the same conditions;
    AcceleratedDrawing off 23 / 62 against 24 / 65; compositing off 95 / 254
    at idle (main thread saturated).
  * 10 min, test build of 4b376eb, load 4-8: p50 17 ms, p99 42 ms (per
    minute 38-48), max 157 ms, 109 of 30230 gaps over 50 ms; book push ->
    next frame p50 42 / p99 74 ms; web process RSS 502 MiB at the start,
    810 at 9 min, 687 after a collection at 10 min (a sawtooth of
    JavaScriptCore garbage: bench_page_heap.mjs measures the page's own JS
    heap flat at 9.2-9.8 MiB).
  * AcceleratedDrawing off does not stop WebKit's GPU tile painters
    ("SkiaGPUWorker" threads kept working); no GPU painting threads at all
    (tiles painted on the CPU, compositing on GL), one minute each, builds
    run alternately: 16 / 29 and 16 / 31 ms, 0 gaps over 50 ms, web process
    2.4 cores and 451 MiB, against 17 / 37 and 17 / 39 ms, 6 and 7 gaps,
    3.1 cores and 559 MiB.
  * 10 min with tiles painted on the CPU (test build of 56012d7, load 2-6):
    p50 16 ms, p99 37 ms (per minute 31-40), max 111 ms, 59 of 34397 gaps
    over 50 ms; book push -> next frame p50 41 / p99 75 ms; web process RSS
    409 MiB at the start, 615 at 5 min, 514 after a collection at 6 min,
    610 at 10 min (second half -1.1 MiB/min).

Where the web process's cores go (release bench build of c716dc1, --rt 10,
1 min each, two runs at a time side by side, load 15-28; the per-minute line
now splits the process's CPU by thread: main, llvmpipe, tile painters, other):
  * as built: 250 / 251 / 263 % (llvmpipe 1.63-1.69 cores, main thread
    0.45-0.52, Skia tile painters 0.15, the rest 0.23).
  * the order book panel hidden: 127 % (llvmpipe 0.52): the book is most
    of the compositing. The favourites bar hidden: 226 % (llvmpipe 1.44).
  * the book's two sides not scrollable (--css '.ob-side { overflow-y:
    hidden !important; }', diagnosis only: the sides must scroll): 190 %
    (llvmpipe 1.04). Each side is a composited scrolling layer in WebKit
    (async overflow scrolling); those two layers cost some 0.6 core of
    llvmpipe. CSS has no way to keep the scrolling and drop the layer.
    One side at a time (side by side, load 25-30): the bids side not
    scrollable 216 % (llvmpipe 1.17), the asks side not scrollable 271 %
    (1.74): nearly all of it is the bids side. Neither its direction
    (column-reverse, 274 %) nor the spacer under its rows (removed, 270 %)
    changes it: the next place to look is that layer itself (WebKit's
    layer borders, or the shell turning async overflow scrolling off).
  * not the cost: the book rows' flashes off 245 %, every card and row flash
    off 238 % (control 251 %); the sides' scrollbars hidden 253 %; no
    containment on the sides and rows 255 %.
  * the venue's load mode moves every pair in the same 100 ms step, so the
    stream already reaches the page bunched: ten changed frames a second
    come from the ticks whatever the page does. Drawing the price displays,
    the book and the chart's live candle on one shared 100 ms beat
    (fewer changed frames): 236 % against 250 % (llvmpipe 1.42 / 1.64) but
    frame p99 61 against 49 ms and book push -> frame p50 61 against 40 ms;
    the displays and the book without the chart: 240 % against 263 %, p99
    67 against 54 ms, push -> frame p50 99 against 45 ms. The book is not
    kept on the beat (the frames that carry everything at once are longer,
    and the book is late).
  * 10 min, the beat on the price displays only (cards, explorer rows, the
    book's middle line, the order form's live price) against main, run at
    the same time (load 19 at the start, 24-37 during): web process 301 %
    (294-308 per minute; llvmpipe 1.81 cores, main thread 0.57) against
    272 % (252-292; llvmpipe 1.62, main 0.55); program 18 % both; frames
    p50 21 / p99 81 ms against 20 / 82 ms; RSS 424 -> peak 662 MiB against
    436 -> peak 704 MiB. Worse: with the venue's bunched ticks the cards
    already change in the ticks' frames, together with the chart's live
    candle; the beat moved them into frames of their own. Not kept. On a
    stream that is not bunched (a real exchange) the beat may pay; this
    bench cannot show it.

Figures after the shell stopped giving scrolling panels layers of their own
(WebKit's AsyncOverflowScrolling off: the book's bid side was a composited
scrolling layer, composited again on every change in it) and the page work
(market pushes applied once per delivery batch, the chart's last candle in a
series of its own, card faces drawn apart from their drag-and-drop hooks,
texts cached per language); bench preset (release code with automation),
--rt 10, both builds run at the same time, load 7.7 at the start and 28 at
the end (a fresh-clone test run started after 5 min):
  * 2 min, the shell switch alone against main (load 18): web process
    154-158 % against 270-287 %, frames p50 17 / p99 54 against 17 / 57 ms.
  * 10 min, main at c716dc1 against b61b10e: web process 285 % on average
    (258-300 per minute; llvmpipe 1.71-1.81 cores, main thread 0.46-0.61)
    against 167 % (142-180; llvmpipe 0.54-0.56, main thread 0.45-0.54):
    0.58 of main; program 20-26 % against 19-24 %; frames p50 18 / p99 80 /
    max 723 ms (833 gaps over 50 ms of 27367) against 17 / 65 / 1564 ms (492
    of 28765); book push -> next frame p50 53 / p99 261 against 53 / 276 ms;
    RSS 415 -> peak 723 MiB against 428 -> peak 652 MiB (bench_bare_feed.py:
    a bare view fed the same events peaks at 313 MiB). The main thread's
    share did not move: what is left is the page's JS and WebKit's style,
    layout and paint of the changed cards, rows and canvases.

The bench's own leak, mended: it made a MessageChannel for every book paint
it timed (about 3 a second) and closed none. WebKit keeps message ports in
its network process, and the work for them grew with their number: after 10
minutes the network process took 0.3 of a core and the web process's IPC
thread 0.25 (its "other" share rose from 0.15 to 0.45 in both builds), an
additive cost that pulled every build's figure towards the others'. One
channel now serves the whole run; the network process stays near 0.01.

After the order form stopped measuring its height on every render (a forced
layout per price of the pair), with the mended bench, --rt 10, both builds
at the same time, load 1-7.6:
  * 10 min, main at c716dc1 against 9e653cf: web process 242 % on average
    (226-254 per minute; llvmpipe 1.66-1.82 cores, main thread 0.37-0.44)
    against 118 % (107-130; llvmpipe 0.49-0.55, main 0.34-0.40): 0.49 of
    main; frames p50 16 / p99 37 / max 263 ms (88 gaps over 50 ms of 33927)
    against 16 / 34 / 390 ms (83 of 34100); book push -> next frame p50 36 /
    p99 74 against 34 / 80 ms; RSS 408 -> peak 711 MiB against 395 -> peak
    674 MiB.
  * the same pair with the leaking bench (load 3-24, someone else's work in
    the middle): 242 % against 132 % on average, 0.55.
  * where the rest goes (2 min each, one build, panels hidden with --hide):
    as built 138-141 %; the chart's canvas hidden 105-109 % (it redraws its
    pane, price and time axes whole ten times a second with the live
    candle); the book and trades hidden 111-115 %; the favourites 126 %.
  * tried, not kept: WebKit's UseDamagingInformationForCompositing (only
    the damaged part composited): llvmpipe 0.54 -> 0.47 cores, about 5 %
    of the web process, for a switch WebKit itself ships off and which, if
    it missed a region, would leave a stale figure on screen. Hardware
    acceleration policy NEVER (no GL compositing): web process 74-86 %, but
    its main thread paints everything (63-70 %) and frames p99 60 against
    29 ms. Mesa's LP_NUM_THREADS 2 or 4: llvmpipe 0.40-0.45 against 0.48,
    frames worse.

After the favourite cards' figures left React (a store subscription writes
them) and the order form drew only on its pair's price (101556d), --rt 10,
both builds at the same time, load 1.5-8:
  * 10 min, main at c716dc1 against 101556d: web process 264 % on average
    (253-271 per minute; main thread 0.41-0.48) against 130 % (121-134; main
    thread 0.38-0.43): 0.49 of main, as before the change; frames p50 17 /
    p99 41 / max 327 ms (149 gaps over 50 ms of 32364) against 17 / 39 / 240
    ms (135 of 32717); book push -> next frame p50 43 / p99 101 against 40 /
    90 ms; RSS 406 -> peak 704 MiB against 401 -> peak 632 MiB (0.90 of
    main's peak). The page's listeners of ws:book_ticker took 15-23 ms a
    second against 4-5: the cards' React work is gone, but in WebKit the
    main thread's time is mostly style, layout and paint of what changed,
    which stays.
  * 10 min, main at c716dc1 against 1c9397b (the price and change texts
    written without decimals where the rounding is certain, too), load
    1.0-6.1: web process 248 % (242-256; main thread 0.38-0.43) against
    119 % (116-124; main thread 0.34-0.39): 0.48 of main; frames p50 16 /
    p99 36 / max 193 ms (87 gaps over 50 ms of 33839) against 16 / 35 / 292
    ms (103 of 34021); book push -> next frame p99 71 against 76 ms; RSS
    407 -> peak 681 MiB against 392 -> peak 641 MiB.

After the order book's rows left React and the volume's last bar got a
series of its own (the page's garbage under the stream 3.8 -> 2.0 MiB/s in
bench_page_heap.mjs), --rt 10, load 1-4:
  * 10 min, a3b5717 against bb63e39 at the same time: web process 122 %
    (114-133; main thread 37.9 %) against 122 % (114-132; 37.3 %); frames
    p99 34 against 32 ms; book push -> DOM p50 23 / p99 51 against 20 / 44
    ms; RSS peak 631 against 595 MiB. Halving the script's garbage does not
    show in the window's CPU, which is compositing (llvmpipe ~0.5 core,
    tiles ~0.2) and the main thread's style, layout and paint.
  * 6 min, 8cb4980, three windows at once: as built RSS 451 -> 607 MiB,
    then a collection (469), 118-127 %, main thread 36-39 %; the chart's
    canvas hidden 460 -> 589 (464), 90-97 %, 32-35 %; the order book hidden
    418 -> 564 (481), 90-98 %, 23-26 %. The resident set grows some 30
    MiB/min until JavaScriptCore collects whichever of the two is hidden:
    neither the chart nor the book makes that growth.

What the resident set grows with (bench preset, --rt 10, three windows at a
time, load 1-8):
  * the web process's glibc heap (malloc_stats, called through gdb at 4 min):
    75 MiB taken from the system, 60 in use: not where it grows. At 2 min
    its resident set is some 210 MiB of libraries (LLVM for llvmpipe,
    WebKit, JSC; the bare view's are ~190) and 200-240 MiB of anonymous
    memory (the bare view's: 74), which is what grows.
  * JSC_logGC=1: a young collection every ~20 s (32 MiB allocated), each
    leaving some 4 MiB more heap (34 -> 38 -> 42 ... 58 MiB): what is alive
    at a young collection is kept as old and dies a moment later. Only a
    whole-heap collection (at about twice the heap after the last one) takes
    it back, with the page memory those objects hold; pauses 8-30 ms.
  * tried, not kept: WebKit's memory-pressure settings on the web context
    (limit 300 MB, poll 3 s): 401 MiB at 2 min, then 639 at 5 min with the
    web process at 165 % (it released memory on every poll); glibc
    arena_max=2: no change; with a fixed 128 KiB mmap threshold frames p99
    81-94 ms; JSC's smallHeapGrowthFactor 1.3: no change; a smaller young
    collection size on top of the change below (largeHeapSize 16 or 8 MiB):
    peak 461 / 454 against 458 MiB.
  * whole-heap collections only (JSC_useGenerationalGC=false, which the shell
    now sets for its web process), 10 min, main at d266c36 at the same time:
    RSS 397 -> peak 473 MiB, ending at 428, against 393 -> peak 658 MiB;
    web process 130 % against 128 % on average (per minute 123-140 against
    120-136), main thread 39.8 against 39.1 %; frames p50 16 / p99 38 / max
    243 ms (202 gaps over 50 ms) against 16 / 38 / 407 ms (161); a
    collection every ~20 s, 85 -> 21 MiB, pauses 11-32 ms. A 6-minute run:
    peak 458 MiB. The bare view peaks at 313 MiB: 1.5x, from 2.1x.
  * why 85 MiB: on a machine with 16 GB of memory or more (this one has 23)
    JSC lets a heap grow to (heapGrowthMaxIncrease * e^-(heap/RAM) + 1) times
    what was alive after the last collection, and the option's 3 makes that
    about 4x; under 16 GB the factor is 2 (smallHeapGrowthFactor).
    JSC_heapGrowthMaxIncrease=1 (about 2x) and 0.5 (about 1.5x) against main
    at 1ed74d6, the three at the same time (load 3-11.5), 10 min: RSS 359 ->
    peak 392 MiB and 366 -> peak 383, against 431 -> peak 468; web process
    131.5 / 130.6 % against 131.9 % on average (per minute 125-140 / 122-140
    against 126-141); frames p99 39 / 38 against 43 ms, max 174 / 124 against
    297 ms, gaps over 50 ms 110 / 92 against 217. A 6-minute run the same way:
    peaks 394 / 379 against 462 MiB, CPU and frames alike. The shell sets 1:
    the growth JSC itself gives a machine under 16 GB.
  * that setting built in (26ac6f8) against main at 1ed74d6, 10 min, at the
    same time as each other and as bench_bare_feed.py (load 0.2-5.3): RSS
    363 -> peak 396 MiB against 381 -> peak 470; web process 126 % against
    127 % on average (per minute 119-135 against 120-134); frames p50 16 /
    p99 35 / max 184 ms (64 gaps over 50 ms) against 16 / 39 / 250 ms
    (137); book push -> next frame p99 70 against 90 ms. The bare view
    beside them peaked at 272 MiB (it measured 313 on another day): 1.46x,
    against 1.73x for main.
  * the collector's marking threads on top of that (JSC_numberOfGCMarkers;
    JSC's default here is 8, one per core), 26ac6f8, 6 min, the three at the
    same time (load 0.4-9.3): 8 / 4 / 2 markers: RSS peak 394 / 392 / 392 MiB;
    web process 132.6 / 132.4 / 133.3 % on average; frames p99 43 / 40 / 42
    ms, max 209 / 145 / 169 ms, gaps over 50 ms 113 / 79 / 95. No cost under
    the stream; offline they are most of the web process's CPU
    (bench_idle.py), so the shell caps them at 4.
  * the young-collection timer (JSC_logGC=1, offline): with every collection
    whole-heap it still fired, and each time marked the whole heap, some 15
    MiB, for 2-120 KiB allocated since the last: four times a minute
    (bench_idle.py). Slowed until it no longer fires on its own
    (JSC_percentCPUPerMBForEdenTimer=0.00001, from the environment) against
    2ec32ad and against young collections back on
    (JSC_useGenerationalGC left alone), 10 min, the three at the same time as
    bench_bare_feed.py (load 0.6-8.6): RSS 363 -> peak 395 MiB against 367 ->
    392 and 374 -> 428; web process 127.2 % against 127.6 and 126.3 % on
    average; frames p50 16 / p99 37 ms all three, max 125 / 170 / 138 ms,
    gaps over 50 ms 92 / 101 / 109. The bare view peaked at 263 MiB: 1.50x,
    1.49x and 1.63x. Under the stream the heap's growth starts the
    collections, so slowing the timer changes nothing there; young
    collections back on would cost the resident set what they saved offline.
  * without JavaScriptCore's top compiler tier (JSC_useFTLJIT=false), on top
    of the slowed timer, 3 min, three at the same time (load 1-8): RSS 358 ->
    peak 377 MiB against 366 -> 392; web process 132-139 % against 135-137 %
    per minute; frames p99 36 against 37 ms. One painting thread
    (WEBKIT_SKIA_CPU_PAINTING_THREADS=1) beside them: peak 387 MiB, frames
    p99 42 ms, 47 gaps over 50 ms against 27: not kept. 10 min, the two side
    by side with bench_bare_feed.py (load 1-3.4): RSS 370 -> peak 382 MiB
    (end 371) against 371 -> 397 (397); web process 124.9 % against 126.0 %
    on average (per minute 117-134 against 119-134); frames p50 16 / p99 32
    / max 118 ms (45 gaps over 50 ms) against 16 / 33 / 121 ms (41); book
    push -> next frame p99 62 against 68 ms. The bare view peaked at 252 MiB:
    1.52x against 1.58x. The shell now sets it.
  * tried, not kept: WebKit's cache model for document viewers on the web
    context (smaller memory caches, no back-forward cache), 3 min, side by
    side with aae03b2 (load 3-4.5): RSS 358 -> peak 375 MiB against 359 ->
    peak 377, web process 119-126 % against 118-124 %, frames p99 30 ms
    both. The page's resources are all in use, so no cache holds more.
  * where the rest is (b3edd1c, 2 min in, beside bench_bare_feed.py, load
    1.5-3.5; /proc/PID/smaps by mapping, glibc's malloc_info through gdb):
    the window's web process 369 MiB against the bare view's 265. Libraries
    187 against 175 MiB (LLVM 56 and Mesa 10 in both: llvmpipe composites
    the page); shared memory for the frames 10 in both. glibc's heap 74
    against 72 MiB (in the window 47 in arenas, of which 11 free, and 27 in
    mapped chunks); malloc_trim(0) through gdb gave back 7-11 MiB, taken
    again within 30 s. The difference is the rest of the anonymous memory,
    JavaScriptCore's and WebKit's own allocator's: 95 MiB against 8.
    JSC_logGC=1: a whole-heap collection every ~10 s, 43-46 MiB before and
    19-22 MiB after it, of which 7 MiB of objects visited and the rest
    memory reported by the page's wrappers (the chart's 7 canvases alone
    hold some 5 MiB); WebKit's own allocator's free memory, released through
    gdb, 3 MiB. What remains is the page's code, structures and document,
    which the bare view does not have.
  * without GL compositing (WEBKIT_DISABLE_COMPOSITING_MODE=1: the page is
    painted on the web process's main thread into shared memory and the
    program draws it), 3 min beside the default and bench_bare_feed.py (load
    1.3-3.5): RSS 267 -> peak 286 MiB against 353 -> peak 373 (the bare view
    peaked at 267: 1.07x against 1.40x), web process 77-79 % against
    122-124 %, but the program 34 % against 17 %, the main thread 71 %
    against 37 % (18-20 ms a frame), frames p50 20-22 / p99 61-65 ms against
    16 / 29-31, book push -> next frame p99 90 against 61 ms. perf on its
    main thread: 18 % filling backgrounds over the painted area, 29 % in the
    kernel (fresh shared memory for each update). Not kept: the frames are
    worse.
  * the heap's growth between collections halved again
    (JSC_heapGrowthMaxIncrease 0.5 and 0.25 in trial builds of b3edd1c),
    10 min, the three at the same time as bench_bare_feed.py (load 1.6-7.8):
    RSS 351 -> peak 361 MiB and 351 -> peak 362 against 355 -> peak 378; web
    process 112.7 / 114.0 % against 115.6 % on average (per minute 108-121 /
    110-122 against 111-124), main thread 33-35 % all three; frames p50 16 /
    p99 30 ms all three, max 95 / 91 against 104 ms, gaps over 50 ms 27 / 29
    against 50. The bare view peaked at 255 MiB: 1.42x / 1.42x against
    1.48x. A quarter frees no more than a half; the shell now sets 0.5.
    Again as committed (a7f7485) against b3edd1c, 10 min, side by side with
    bench_bare_feed.py (load 1.7-4.6): RSS 353 -> peak 367 MiB against 352
    -> peak 377; web process 115.4 % against 116.3 % on average (per minute
    107-122 against 108-124), main thread 31-36 % both; frames p50 16 / p99
    28 / max 69 ms (16 gaps over 50 ms) against 16 / 29 / 95 ms (35); book
    push -> next frame p99 52 against 55 ms. The bare view peaked at 271
    MiB: 1.35x against 1.39x. JSC_logGC=1 (2 min): a whole-heap collection
    about every 5 s, 35 -> 21-22 MiB, against every ~10 s, 43-46 -> 19-22.
  * llvmpipe's rasterizer threads again, for memory (LP_NUM_THREADS; Mesa's
    own is one per core), a7f7485, 3 min, the three at the same time (load
    5.5-8.7): 8 / 2 / 0 threads (0: the compositing thread rasterizes
    itself): RSS peak 363 / 363 / 362 MiB; web process 109-117 / 103-113 /
    99-107 %; frames p99 27 ms all three. No memory to be had there, and
    with none the compositing of a larger window would rest on one thread:
    not kept.
  * the accessibility bus out of the web process's reach (AT_SPI_BUS_ADDRESS
    pointing nowhere), eb3239d, 2 min beside the default (load 0.3-3.5):
    RSS 357 -> 360 MiB both, web process 139 against 137 %, main thread 42 %
    both. Not a cost here.
  * JavaScriptCore's mini mode (JSC_forceMiniVMMode=true: WebKit's allocator
    returns free pages at once and packs small objects tighter, code blocks
    not run lately are dropped, sweeping is synchronous), eb3239d, 3 min
    beside the default (load 0.6-5): RSS 347 -> 345 MiB against 358 -> 361,
    but the main thread 70-76 % against 40-44 % (15.6-19.2 ms a frame
    against 6.9-7.7), frames p50 19 / p99 70 against 16 / 36 ms, 473 gaps
    over 50 ms against 19. Its parts apart, each 2-3 min beside the
    default: its heap growth put back to half (JSC_miniVMHeapGrowthFactor
    1.5) the same cost (main thread 77-82 %); dropping code blocks alone
    (JSC_useUnlinkedCodeBlockJettisoning) RSS 359 -> 358 against 354 ->
    354 MiB, no cost; synchronous sweeping alone (JSC_sweepSynchronously)
    neither; the allocator's part alone (bmalloc::api::enableMiniMode(true)
    called from a library preloaded into the web process, for diagnosis
    only) peak 349 against 363 MiB with the main thread at 68-73 % (14.7-17.5
    ms a frame), frames p99 59 against 35 ms. The allocator's part carries
    the cost (most likely pages handed back and faulted in again with every
    burst of allocation on the main thread); the 13-14 MiB it saves would
    leave 1.36x of the bare view (its peak was 257 MiB in a run of
    bench_bare_feed.py beside the mini mode's). Not kept.
  * where the main thread's frame goes now (eb3239d, panels hidden or
    restyled with --hide / --css, 2 min each, two or three windows at a
    time, load 2.7-8.4; as built 6.1-7.6 ms a frame in the same batches):
    the order book hidden 4.3 ms a frame, and RSS peak 349 against 363 MiB
    (its rows' restyling, layout and painting are the largest single share);
    its bids side alone hidden 5.5-5.8; its flashes off (animation: none)
    5.7-6.0 against 6.1-6.6; its middle line hidden 6.9-7.3 against 7.2-7.6;
    its rows laid out as flex rows rather than grid rows 7.0-7.5 against
    7.2-7.6; its rows drawn even out of view (content-visibility: visible)
    6.5-7.0, and without containment too 6.3-6.9, against 6.8-7.2; its depth
    bars hidden 6.4-6.8; the order form hidden 6.5 against 6.8. No one rule of the book's style carries its cost: it is
    the book's 60-80 rows in view, most of them changed by each update.
  * the flashes held by a class rather than run as a stepped animation: a
    style sheet giving the flash classes the tint with no animation (--css,
    diagnosis; the class then stays until the next drawing), 3 min beside
    the default (load 2.7-4.3): the book's rows alone 5.3-5.8 against
    5.8-6.3 ms a frame; the book's rows and the favourite cards 4.9-6.0
    against 5.5-6.6 ms, web process 107-123 % against 115-132 %, RSS peak
    358 against 364 MiB. WebKit services a running animation on every
    frame, even a stepped one, and under the stream the book and the cards
    always have some running. Built (the rows' writer and the cards' writer
    hold the class and one timer takes it off when its 300 ms are up), 10
    min, eb3239d's page at the same time and bench_bare_feed.py beside them
    (load 2.1-3.5): main thread 30-33 % (4.8-5.4 ms a frame) against 32-36 %
    (5.3-6.0); web process 110.5 % against 112.8 % on average (per minute
    107-116 against 109-119); frames p50 16 / p99 26 / max 53 ms (1 gap over
    50 ms) against 16 / 27 / 59 ms (3); book push -> next frame p99 46
    against 49 ms; RSS 350 -> peak 359 MiB against 352 -> peak 365. The bare
    view peaked at 256 MiB: 1.40x against 1.43x.
  * the book's rows lighter: the depth bar drawn as the row's background
    image (sized by background-size) rather than an element of its own,
    which made every row a positioned box and every figure one too (to stay
    above the bar); and the rows without containment or content-visibility
    (only the rows in view and ten more are in the page, and WebKit checked
    each row's visibility on every frame). As style sheets first (--css, 3
    min, two or three windows at a time, load 3.0-6.0): figures unpositioned
    alone, main thread 31-33 % against 32-35 %; the bar as background
    (built) 27-30 % (4.4-4.9 ms a frame) against 29-33 % (4.7-5.3), web
    process 103-109 % against 109-115 %, tile painters 0.15 against 0.19
    of a core; without containment on top 28-29 % (4.5-4.8 ms) against
    29-32 % (4.8-5.3). Both built (e18ed9e), 10 min, 32cd1e4's page at the
    same time and bench_bare_feed.py beside them (load 2.6-3.4): main
    thread 27-29 % (4.4-4.7 ms a frame) against 30.5-33 % (5.0-5.5); web
    process 107.0 % against 115.2 % on average (per minute 104-111 against
    110-121); frames p50 16 / p99 26 / max 113 ms (1 gap over 50 ms)
    against 16 / 27 / 140 ms (1); book push -> next frame p99 44 against
    45 ms; RSS 349 -> peak 364 MiB against 350 -> peak 360 (the same,
    within the run's noise). The bare view peaked at 270 MiB: 1.35x against
    1.33x. Where the difference from the bare view sits then (smaps, both
    windows at 6 min): anonymous memory 146-150 MiB against 77, the glibc
    heap 10 against 3.5, WebKit's library 54 against 47 MiB; one glibc
    arena (a thread's, 64 MiB-aligned) holds 28 MiB in both windows against
    11 in the bare view. With WebKit's compositing debug visuals the page
    is one layer of six 512-pixel tiles: no layer of the page's own holds
    that memory.
  * where the main thread's frame goes after that (e18ed9e, 2 min, four
    windows at a time, --hide, load 3-6): as built 4.6 ms a frame (web
    process 107 %, compositing 0.54 of a core, tile painters 0.15, RSS 358
    MiB); the favourites strip hidden 4.2 ms (97 %, RSS 353); the chart's
    stage hidden 3.9 ms (74 %, compositing 0.36, tile painters 0.07, RSS
    347); the book's body hidden 3.7 ms (89 %, RSS 350). The book is still
    the largest share of the main thread, the chart of the compositing and
    the memory. Then, 3 min, four windows at a time (load 3-5), rows
    restyled (--css): grid tracks that ignore their content (minmax(0,
    1fr)) 4.4-4.5 against 4.4-4.6 ms a frame; figures unclipped 4.3-4.5;
    rows as relayout boundaries (contain: strict) 4.5-4.6. No rule of the
    rows is left to change: what remains is the figures' own layout and
    painting.
  * whose that 28 MiB arena is, and what it holds (e18ed9e's page, a 4-min
    run, bench_bare_feed.py right after it, load 1-3.5): malloc called
    through gdb in each of the web process's threads lands in it for the
    compositing thread ("ThreadedCompositor") alone. Its chunks walked from
    /proc/PID/mem: 18.1 MiB in use, 6.5 free; most of it blocks of 208 and
    112 bytes (15,200 and 18,100 of them) that point into Mesa's software
    rasterizer (swrast_dri.so): the GL driver's shader state for what the
    compositor draws. The bare view holds the same kind of blocks (27,000,
    4.8 MiB) in its GPU tile painter's arena ("SkiaGPUWorker": its tiles are
    painted through GL, the window's on the CPU). Over all the glibc heaps,
    26.9 MiB in use in the window against 24.1 in the bare view: the window's
    extra memory is not in glibc's heaps.
  * the three streaming views hidden at once (the book's body, the chart's
    canvas and the favourites strip), 2 min beside the window as built
    (load 1.4-2.5): RSS 351 -> 352 MiB against 355 -> 355, main thread 2.6
    against 4.1-4.2 ms a frame, web process 44-45 % against 103-105 %
    (compositing 0.20 of a core against 0.55). A hidden element keeps its
    memory (a hidden canvas keeps its pixels), so this bounds what drawing
    the stream costs, not what the views hold; drawing it is 4 MiB of the
    peak. What the window holds above the bare view is the page itself: its
    code, its document and WebKit's structures for them. The whole page
    hidden (#root), 2 min beside the default (load 1.5-1.9): RSS 339-340
    against 350-351 MiB (1.28x of this day's bare view with nothing drawn
    at all), main thread 2.0 against 4.5-4.6 ms a frame, web process 16
    against 110-112 %. perf on that main thread (15 s): WebKit's library
    32 %, JavaScriptCore 26 %, compiled script 16 %, the kernel 16 %: the
    page's script, and WebKit's share of receiving the events, spread over
    many functions.
  * perf on the main thread under the stream (15 s): 58 % WebKit's library,
    13.5 % JavaScriptCore, 7.7 % JIT code, 9.4 % the kernel, 5.7 % libc, 2 %
    HarfBuzz. WebKit's share cannot be split further here: Debian's debug
    archive is out of this machine's reach.
  * tried, no change (3 min, three windows at a time, load 2-6.4):
    WebKit's AcceleratedDrawing off as well (4.1-4.5 ms a frame and RSS 347
    -> 355 MiB, against 4.1-4.4 and 349 -> 355); no font features on the
    page (the body asks for two that the bundled fonts' latin files do not
    carry, so they draw nothing; without them 4.3-4.8 ms a frame against
    4.3-4.9), nor on the book alone (4.3-4.8); the figures of the book, the
    cards and the chart's header on WebKit's fast text path (no font
    features, text-rendering: optimizeSpeed; the same on the whole page, a
    diagnosis only, since it drops the sans font's kerning): 4.9-5.0 ms a
    frame, all three windows alike (load 3.1-4.8); layout and paint containment
    on the favourites strip and its cards (4.6-4.8 against 4.5-4.7); size
    containment on the chart's and the book's columns and the book's body
    (4.5-4.6). Tailwind's fallback that sets some forty variables on every
    element does not apply in this WebKit (it supports margin-trim).
  * e18ed9e's page against 32cd1e4's again on another day, 10 min, at the
    same time and beside bench_bare_feed.py (load 2.8-4.9): web process
    109.9 % against 118.9 % on average (per minute 102-118 against
    111-130), main thread 4.4-5.2 against 5.1-6.0 ms a frame, program 18 %
    both; frames p50 16 / p99 27 / max 54 ms (2 gaps over 50 ms) against 16
    / 27 / 53 (1); book push -> next frame p99 46 against 47 ms; RSS 348 ->
    peak 361 MiB against 354 -> peak 360. The bare view peaked at 265 MiB:
    1.36x both.
  * a fresh machine (8 cores, up 45 minutes), the same page, 10 min at the
    same time as bench_bare_feed.py (load 1.2-2.5): web process 108.2 % on
    average (98-115 per minute), main thread 3.9-4.6 ms a frame, program
    16-19 %; frames p50 16 / p99 26 / max 99 ms (3 gaps over 50 ms); book
    push -> next frame p99 46 ms; RSS 349 -> peak 362 MiB. The bare view
    peaked at 267 MiB: 1.36x, as on the days before.
  * whose memory it is (/proc/PID/smaps of both web processes in the third
    minute, beside each other, load 1-2): the window 353 MiB, the bare view
    264. Mapped files 199 against 186 MiB (WebKit's code 7 MiB more, ICU's
    data 2.5 MiB: code the page's features run). WebKit's own allocator
    (its no-reserve mappings) 111 against 35 MiB; glibc's heaps and the
    compositor's buffers 28 against 38 MiB; JavaScriptCore's compiled code
    5 MiB against nothing. JSC_logGC=1 on the window: whole-heap collections
    (the shell's choice) about every 5 s, 35-36 MiB before and 20-22 MiB
    after, pauses of 6-12 ms; the bare view's heap stays at 1-4 MiB. So of
    the 76 MiB in WebKit's allocator, up to some 32 MiB is the page's
    script heap and the rest the page's document, styles, layout and
    WebKit's caches for them. Composited layers are not part of it: with
    WEBKIT_SHOW_COMPOSITING_DEBUG_VISUALS=1 the page shows one tiled layer
    (six 512-pixel tiles at 1440x900) and no other. This WebKit has no
    requestIdleCallback (--js), so the page cannot ask for collections in
    idle time.
  * the same page on a third day (the same machine, up two hours), 10 min
    at the same time as bench_bare_feed.py (load 0.8-2.2): web process
    108.2 % on average (104-114 per minute), main thread 4.0-4.7 ms a frame,
    program 17-19 %; frames p50 16 / p99 26 / max 49 ms (no gap over 50
    ms); book push -> next frame p99 44 ms; RSS 354 -> peak 361 MiB. The
    bare view peaked at 268 MiB: 1.35x. In shorter runs the same day the
    bare view peaked anywhere from 252 to 275 MiB: only runs side by side
    compare.
  * tried that day, not kept (2-5 min each, side by side with the default
    and bench_bare_feed.py, --rt 10, load 1-6):
    - glibc's allocator instead of WebKit's own (Malloc=1): RSS 366 -> peak
      385 MiB against 354 -> 358.
    - without JavaScriptCore's optimizing tier as well (JSC_useDFGJIT=false;
      the top tier is off already): peak 346 against 361 MiB over 4 min
      (the bare view 270: 1.28x against 1.34x), 344 against 355 over 5 min:
      12-15 MiB of compiled code and what it keeps. But the main thread 5.0-
      5.6 ms a frame against 4.6-5.2, gaps over 50 ms 9 and 26 against 4
      and 11, and switching the selected pair eight times (--js, the longest
      frame of each switch) 225 ms for the first against 43, then 47-83
      against 46-92 ms. Round trips under the stream (bench_bridge_window.py,
      two rounds of 2,000 calls) p99 7 / 6 against 6 / 7 ms. The memory
      costs frames a trader would feel.
    - that tier entered ten times later (JSC_thresholdForOptimizeAfterWarmUp,
      ...AfterLongWarmUp and ...Soon at 10000): 342 MiB at the start against
      355, but peak 354 against 359: the stream's hot code is compiled
      within minutes all the same.
    - one compiler thread (JSC_numberOfWorklistThreads=1): peak 356 against
      355 MiB.
    - less for that tier to compile, three windows at once (load 6-9): no
      inlining (JSC_maximumInliningDepth=1) peak 358 MiB, only functions up
      to a tenth of the default size (JSC_maximumOptimizationCandidate-
      BytecodeCost=10000) 360, against 360 MiB; the main thread the same in
      all three. What the tier keeps is spread over many small functions.
    - the accessibility bus out of reach through WebKit's own variable
      (WEBKIT_A11Y_BUS_ADDRESS): peak 349 against 356 MiB over 2 min, CPU
      the same. A measure only: a screen reader needs that bus.
  * the floor under which JavaScriptCore never collects for growth
    (largeHeapSize, 32 MiB for a page): with the page's 21 MiB alive that
    floor, not the growth of half, set when collections came (every ~5 s, 35
    -> 21 MiB), which is why a growth of a quarter had freed no more. Trials
    from the environment, 5 min, three windows at once beside
    bench_bare_feed.py (load 1-7): the floor at 16 MiB and a growth of a
    quarter, peak 353 MiB; the floor at 8 MiB and 15 %, 351 (still rising at
    the end); as built 359; web process 108-116 % all three, frames p99 28-32
    ms. With 8 MiB and 15 % (JSC_logGC=1): a collection about every 1.2 s,
    26-27 -> 20-21 MiB, pauses 7-9 ms (the longest 15). Built, 10 min beside
    7533e53's program and bench_bare_feed.py (load 1.0-5.4): RSS 341 -> peak
    353 MiB against 354 -> peak 365; web process 112.2 % against 111.6 % on
    average (per minute 102-122 against 101-121, both rising with the
    machine's load), main thread 4.0-5.3 against 3.9-5.3 ms a frame; frames
    p50 16 / p99 29 / max 61 ms (8 gaps over 50 ms) against 16 / 29 / 76 ms
    (7); book push -> next frame p99 56 against 52 ms. The bare view peaked at
    268 MiB: 1.32x against 1.36x.
  * under 16 GB of memory JavaScriptCore takes a heap's growth from other
    settings (smallHeapGrowthFactor, twice the live heap while the process
    uses under a quarter of the memory; mediumHeapGrowthFactor, 1.5, under
    half), not from heapGrowthMaxIncrease, which the shell set alone until
    then. With the engine told it had 8 GB (JSC_forceRAMSize=8589934592,
    JSC_logGC=1), 3 min, three windows at once (load 0.7-6.5): 7533e53's
    program and the new floor alike collected at 44-45 MiB (27 and 29
    collections) and peaked at 366 and 370 MiB; with both factors at 1.15 too,
    169 collections at 26-27.5 MiB and a peak of 350 MiB. The shell sets both.
  * a growth smaller still, with the floor at 8 MiB, 5 min, three windows at
    once beside bench_bare_feed.py (load 0.0-8.5): 15 % (as built) peak 346
    MiB, 10 % 354, 5 % 351; web process 110-125 % per minute and frames p99 31
    ms in all three. The bare view peaked at 272 MiB (1.27x for the build).
    Nothing more to be had there.
  * the script bundle written in ASCII only (Rolldown's output.charset
    'ascii': 117 dashes, ellipses and arrows in the texts make the page's
    engine hold the whole 918 KB script as a two-byte string), 3 min beside
    the default (load 0.2-2.6): RSS 347 -> peak 360 against 350 -> 358 MiB.
    The MiB or so it saves does not show through the run's noise: not kept.
  * what this bench's own probes cost (--no-probes: no frame recorder, no
    listener on every event, no observer on the book), 03921cc, 10 min, the
    same program with and without them at the same time as
    bench_bare_feed.py, two runs (load 0.1-5.6): RSS 342 -> peak 354 MiB
    with them against 341 -> peak 353 without, then 342 -> 354 against 341
    -> 351; web process 104.7 / 102.2 % against 99.5 / 98.0 % on average,
    main thread 25-28 % against 22-25 %. The bare view peaked at 278 MiB in
    the first run (before its first collection, 1.8 min in) and at 268 in
    the second: 1.27x both ways, then 1.32x with the probes and 1.31x
    without. The probes cost a MiB or two and a few percent of the main
    thread; the ratio moves with the bare view's own peak.
  * the web process's side loaded (8fc9c4e: it holds the allocator's
    scavenger only while the stream is down, so here it holds nothing)
    against the same build without its web-process folder, 10 min at the
    same time beside bench_bare_feed.py (load 1.0-4.2): RSS 343 -> peak 354
    MiB against 342 -> 353; frames p99 29 / 28 ms, max 72 / 68 ms; web
    process 105-117 % against 105-116 % per minute. The bare view peaked at
    268 MiB: 1.32x both.
  * whose WebKit's allocator memory is, by the allocator's own status
    report (its pas_status_reporter_dump_* functions called through gdb into
    a file, b645635, at 1 and 8.5 min of a 10-min run, load 0.5-2.2): its
    common heap held 54-59 MiB of live objects in 67-74 MiB committed, of
    which 8-9.5 MiB free between live objects in partly used pages and 8-9
    MiB held by the threads' local allocators; WebKit's typed heaps
    (elements, render objects, text) 3.5 MiB live; compiled code 5 MiB.
    Between the two reports the common heap grew 7 MiB, 4.5 of it a few
    large blocks alive at that moment (2.3-4.1 MiB in 4-5 blocks across six
    reports 8 s apart); the blocks of the script's heap (17 MiB) did not
    grow. Handing every free page back (pas_scavenger_decommit_free_memory)
    and emptying the threads' caches (pas_scavenger_clear_all_caches) from
    gdb: 5 MiB less committed in the allocator's books, the resident set the
    same (353 -> 354 MiB): what it counts as free was not resident. No
    allocator switch has memory to give back here; what the window holds
    above the bare view is live.
  * the resident set every second (/proc/PID/smaps, 200 s, no probes): a
    saw of 4-6 MiB with a period of 40-60 s over a slow rise (341 -> 350 MiB
    over 10 min), all of it in WebKit's allocator's regions; the libraries
    (190 MiB), shared memory and glibc's main heap stay flat.
  * by kind of mapping (/proc/PID/smaps, 1 min in, the window and then the
    bare view alone): no-reserve anonymous memory (WebKit's allocator and the
    script engine's regions) 102.7 against 35.4 MiB; compiled code 5.2
    against 0.1; the rest of the anonymous memory (glibc's heaps, the
    compositor's buffers) 36.2 against 42.3; mapped files 199.4 against
    185.8 MiB.
  * b645635 on another day, 10 min beside bench_bare_feed.py (load 1.7):
    RSS 342 -> peak 353.5 MiB; web process 99-115 % per minute (main thread
    25-29 %); frames p50 16 / p99 26 / max 87 ms (2 gaps over 50 ms); book
    push -> next frame p99 44 ms. The bare view peaked at 251 MiB, its lowest
    yet: 1.41x. The window's own peak stays at 351-354 MiB from day to day;
    the ratio moves with the bare view's.
  * the script engine's cache of top-level code (JSC_useCodeCache): it keys
    every script it runs by its whole text and keeps the text and its
    compiled form until a prune, which comes at most every 10 s and keeps
    what the last period added; every round of events the shell delivers is
    such a script (its events' texts as literals) that never runs again, so
    10-20 s of rounds stayed alive. Off, 1.5 min beside the default
    (JSC_logGC=1, load 1-3): the script heap after each whole-heap collection
    19.3-19.6 MiB against 20.8-22.5, before it 25.0-25.7 against 26.8-28.6.
    Built (the shell sets it), 10 min beside b645635's program and
    bench_bare_feed.py (load 2.9-3.1): RSS 338 -> peak 347.7 MiB against 342
    -> peak 353.5; web process 104.0 % against 104.2 % on average (per
    minute 91-114 against 90-115), main thread 23-29 % both; frames p50 16 /
    p99 26 ms both, max 143 against 109 ms (17 and 16 gaps over 50 ms); book
    push -> next frame p99 49 against 48 ms. The bare view peaked at 273 MiB:
    1.27x against 1.29x. The same build beside two bare views at once
    (load 1.6-4.4): peak 345.9 MiB against bare peaks of 265 and 272 MiB,
    1.31x and 1.27x: two reference views run at the same moment differ by
    7 MiB.
  * the script bundle in ASCII again (Rolldown's output.charset 'ascii'):
    WebKit runs an all-ASCII script from the bytes it loaded and otherwise
    decodes a two-byte copy (1.8 MB here), but it drops that copy a while
    after use and decodes again when a function is first compiled. 10 min
    beside 1eaf7ca's page and bench_bare_feed.py (load 0.8-4.1): RSS 336 ->
    peak 345.2 MiB against 339 -> peak 344.9, mean 341.1 against 341.6;
    web process 115.2 % against 116.2 %; frames p99 28 against 29 ms. Only
    the start is lower: not kept. (The bare view peaked at 283 MiB that
    run: 1.22x.)
  * what the script heap holds, by the engine's class names (e0c1d3e, 90 s
    into a 3-min run, 1440x900): a heap snapshot through WebKit's remote
    inspector (WEBKIT_INSPECTOR_HTTP_SERVER in the window's environment,
    then Heap.gc and Heap.snapshot sent to the page's target over the
    inspector's socket; later in a run this WebKit often sent no answer to
    the snapshot, so it is a diagnosis, not a bench). 17.5 MiB in 88,000
    cells: compiled code 9.3 MiB (1,890 function code blocks 6.1 MiB, the
    largest 102 KiB; 2,458 unlinked code blocks 1.3; executables 1.0;
    structures 0.8); the chart's eight canvases 4.8 MiB (the pane's two
    layers 2.15 MiB each); the page's own objects, arrays, strings and
    closures about 3 MiB; the document's wrappers under 0.1 MiB. The same
    page in Chromium (bench_page_heap.mjs --snapshots): 14.5 MiB, of which
    code 5, native 5.8, objects 1 and strings 1.1. In both engines the
    page's data is small; its code and the chart's pixels are most of it.
  * by mapping again, beside the bare view at 1.2 min: 341 against 262 MiB.
    Anonymous memory +58.9 MiB, WebKit's library +6.9, glibc's main heap
    +5.9, ICU +3.5 (its data and i18n library: the page's Intl formats and
    collators), JavaScriptCore's library +1.1, the DejaVu fonts +0.8 (a
    fallback face).
  * code blocks dropped sooner, 4 min, three windows at once beside
    bench_bare_feed.py (load 0.6-7.4): as built peak 340.0 MiB (web process
    104-111 %, frames p99 27 ms); unlinked code blocks jettisoned
    (JSC_useUnlinkedCodeBlockJettisoning=true) 341.5 (107-112 %, 28 ms);
    every code block dropped at its old age (JSC_forceCodeBlockToJettison-
    DueToOldAge=true) 339.4 (109-114 %, 29 ms). The code the stream runs is
    the code that stays. The bare view peaked at 252 MiB: 1.35x.
  * e0c1d3e's program on a fresh machine (up 38 min), 10 min at the same
    time as bench_bare_feed.py (load 1.3-2.5): RSS 339 -> peak 346.1 MiB,
    342 at the end (second half -0.55 MiB/min); web process 101-109 % per
    minute (main thread 24-28 %, 3.9-4.5 ms a frame), program 16-19 %;
    frames p50 16 / p99 26 / max 46 ms, no gap over 50 ms; book push -> next
    frame p99 44 ms; 889 elements in the page. The bare view peaked at 265
    MiB: 1.31x.
  * tried on another day (7a5915e's program, 4-5 min, three or four windows
    at once beside bench_bare_feed.py, --rt 10, load 0.1-10); two windows as
    built, in successive batches, peaked 4 MiB apart (339.2 and 343.6 MiB),
    and none of these moved the peak by more than that:
    - no kerning, ligatures or font features anywhere (--css, a diagnosis:
      WebKit keeps a cache of short words' widths per font, only for text
      drawn with kerning or ligatures, which the stream's ever new figures
      could have filled): peak 344.7 MiB against 339.2.
    - the baseline tier entered ten times later (JSC_thresholdForJITAfter-
      WarmUp=5000, JSC_thresholdForJITSoon=1000): 341.7.
    - the optimizing tier entered ten times later (its three thresholds at
      10000): 338.6, with the main thread at 4.9-5.0 ms a frame against
      4.6-4.7; three times later (3000): 340.7 against 343.6.
    - code blocks never dropped (JSC_forceCodeBlockLiveness=true): 347.5
      against 343.6.
  * what the optimizing tier compiles (JSC_reportCompileTimes and
    JSC_reportDFGCompileTimes, the program's output counted every 30 s, 5
    min): 1,000-1,100 compilations in the first 35 s (start-up and warm-up),
    then a steady 2 a second: some 30 small functions (of the chart library,
    React and the page) compiled again every 17-20 s, about the engine's
    lifetime for optimized code (20 s) that a collection does not find in
    use, with a whole-heap collection every ~1.2 s. Over the first 2.3
    minutes: baseline machine code 3.7 MiB in 1,185 compilations, optimized
    1.9 MiB in 1,217. A few milliseconds a second of a compiler thread, and
    no memory (code blocks never dropped, above, hold no less).
  * 7a5915e's program, 10 min, at the same time as two runs of
    bench_bare_feed.py started together (load 0.9-1.7): RSS 338 -> peak
    351.3 MiB, a single sample (6.2 min in) 7 MiB above its neighbours, the
    other 60 at 338-345 MiB; second half +0.19 MiB/min; web process 95-105 %
    per minute (main thread 24-27 %, 3.8-4.4 ms a frame), program 15-17 %;
    frames p50 16 / p99 25 / max 49 ms, no gap over 50 ms; book push -> next
    frame p99 43 ms. The two bare views peaked at 270 and 283 MiB (each
    before its first collection, 2.5 min in) and then held 250-254 and
    265-269 MiB: 1.30x and 1.24x. Another window sampled every 0.5 s for 7
    minutes, with the page's commands logged (--js, a listener of the
    bridge's requests): no sample above 346 MiB, nothing at the catalogue's
    refresh (6 min in) or at any other request; the 351 MiB sample was not
    the page's periodic work.
  * without the middle tier again (JSC_useDFGJIT=false; the top tier was
    off already), 4 min, four windows at once beside bench_bare_feed.py
    (load 1-9): peak 327.6 against 344.0 MiB as built (the bare view 272:
    1.20x against 1.26x), main thread 5.1-5.5 against 4.7-5.1 ms a frame, web
    process 107-114 against 106-112 % per minute, frames p99 31 against 30
    ms. That tier kept to small functions instead
    (JSC_bytecodeRangeToDFGCompile 1:300 and 1:1000) was worse on both
    counts: peaks 363.7 and 351.6 MiB, main thread 7.2-8.0 and 5.5-6.1 ms a
    frame. 10 min, the two side by side with bench_bare_feed.py (load
    2.6-4.8): RSS 323 -> peak 328.0 MiB against 339 -> peak 345.4; web
    process 112-130 against 112-127 % per minute (120 against 118 on
    average), main thread 5.2-6.0 against 4.8-5.6 ms a frame; frames p50 16
    / p99 30 / max 59 ms (4 gaps over 50 ms) against 16 / 29 / 148 ms (3);
    book push -> next frame p99 59 against 50 ms. The bare view peaked at
    269 MiB: 1.22x against 1.28x.
  * switching the selected pair (--js: a click on a favourite card every 12
    s, the longest frame in the 1.5 s after each; three batches of two or
    four windows at once, 27 and 30 switches): without the middle tier
    41-119 ms, median 82; with it 33-276 ms (the 276 a first switch), median
    61. The first switch is no slower without it: the 225 against 43 ms
    above was one run's first switch.
  * command round trips with the shell setting it (bench_bridge_window.py,
    two rounds of 2,000 calls each, against 7a5915e's program, load
    1.8-4.7): at idle p99 4 / 5 against 4 / 5 ms, under the stream 5 / 5
    against 5 / 5 ms (23 and 20 calls over 5 ms against 17 and 10).
  The shell now sets it: 17 MiB of the peak for some 0.4 ms of the main
  thread a frame.
  * 86d62f9's program (the shell setting it), 10 min at the same time as two
    runs of bench_bare_feed.py started together, a fresh-clone test run on
    two other cores (load 2.6-3.9): RSS 323 -> peak 329.5 MiB, 325 at the
    end (second half -0.42 MiB/min); web process 99-115 % per minute (main
    thread 26-32 %, 4.2-5.2 ms a frame), program 15-18 %; frames p50 16 /
    p99 27 / max 255 ms (1 gap over 50 ms); book push -> next frame p99 45
    ms. The two bare views peaked at 267 and 251 MiB: 1.23x and 1.31x.
  * f88a75b's program on another day, 5 min, four windows at a time beside
    bench_bare_feed.py (load 1-11): as built, in three batches, peaks 322.7,
    325.9, 326.6, 326.6 and 327.1 MiB; the bare views peaked at 255, 256 and
    266 MiB: 1.23-1.28x. Tried beside them, no change: stop-the-world
    collections (JSC_useConcurrentGC=false) 327.1; compiling on the main
    thread (JSC_useConcurrentJIT=false) 327.7. The page's number, date and
    collation formats replaced by rough script versions (a diagnosis, not
    exact figures: Intl and toLocaleString left unused): 324.6 and 321.8
    against 326.6 and 322.7, some 1.5 MiB, within two identical windows'
    spread; exact versions of ICU's formats for both languages are not worth
    that.
  * by mapping, 1.6 min in, beside the bare view (f88a75b, load 1.3): 324.3
    against 265.7 MiB. WebKit's allocator's regions (no-reserve anonymous
    memory: the script heap, the document, styles and layout) 86.2 against
    37.3; glibc's main heap 9.6 against 3.5; compiled code 3.7 against 0.1;
    other anonymous memory (the compositor's and its GL driver's) 28.2
    against 39.3; mapped files 196.3 against 185.3 (WebKit's code +6.8, ICU
    +4.0). Both map the same 56 MiB of LLVM (the GL rasterizer's compiler)
    and 11 MiB of speech synthesis voices: memory both hold alike would only
    raise the ratio if cut.
  * the script heap today (JSC_logGC=1, 3 min, load 1-4): a whole-heap
    collection about every 1.2 s, 22.4-22.7 MiB before and 16.9-17.2 after
    (6.6 MiB of cells marked; the rest is memory the cells report, the
    chart's canvases among it), pauses 5-9 ms of a 14-21 ms cycle. A third
    of that growth (heapGrowthMaxIncrease 0.05, the small and medium heaps'
    factors 1.05, in a trial build), 5 min, two windows beside one as built
    and bench_bare_feed.py (load 1-9): peaks 328.2 and 328.2 against 327.7
    MiB, web process 116-125 against 115-123 % per minute, frames p99 31-36
    against 30-35 ms. The script heap's saw is not what sets the peak: the
    allocator reuses what a collection frees. (The bare view peaked at 277
    MiB that run: 1.18x.)
  * 10 min, beside two runs of bench_bare_feed.py started together, a
    fresh-clone test run on two other cores (load 1.1-4.7): RSS 324 -> peak
    329.6 MiB, 326 at the end; web process 111-124 % per minute (main thread
    30-34 %, 4.9-5.5 ms a frame), program 19-24 %; frames p50 16 / p99 30 /
    max 54 ms (8 gaps over 50 ms); book push -> next frame p99 56 ms. The
    bare views peaked at 270 and 251 MiB: 1.22x and 1.31x, as the day
    before.
  * the same program on the venue's default market (--calm: 24 book
    tickers, 2 book updates, 4 trades and 4 candles a second), 3 min, a
    fresh-clone test run on two other cores: RSS 327.5 -> 328.7 MiB, web
    process 60-62 %. The full stream's 10 pushes a second per stream add
    nothing to the resident set: what the window holds above the bare view
    is the interface itself (its code, document, chart and fonts), not the
    stream's.
  * without the baseline compiler as well (JSC_useBaselineJIT=false: every
    function of the page runs in the interpreter), f88a75b's program from
    the environment, 4-5 min, three or four windows at once beside
    bench_bare_feed.py (load 1-16): peaks 311.9 against 326.2 MiB as built,
    then 327.5 against 337.7 (that batch switched the selected pair ten
    times, --js); web process 130 / 128 against 127 / 130 % in the last
    minute, main thread the same; frames p99 32-33 ms all. Baseline code only
    for the hottest functions (JSC_thresholdForJITAfterWarmUp=50000,
    JSC_thresholdForJITSoon=10000, a hundred times later): 329.2 MiB, little
    above the interpreter alone. Tile painters (WEBKIT_SKIA_CPU_PAINTING_-
    THREADS) 2: 327.2 against 326.5 / 329.2 MiB; 0: 402.2 (the tiles then go
    to GL). The chart's canvas hidden: 327.1 against 326.2 (a hidden canvas
    keeps its pixels).
  * the interpreter alone, 10 min, f88a75b's program and the same with
    JSC_useBaselineJIT=false at the same time, each switching the selected
    pair ten times from 25 s on (--js), beside two runs of bench_bare_feed.py
    (load 1.4-5.1): RSS 318 -> peak 335.3 MiB against 312 -> peak 323.9; web
    process 119.2 against 120.4 % on average (per minute 107-142 against
    109-142), main thread 4.9-5.7 against 5.2-5.9 ms a frame; frames p50 16
    / p99 29 / max 249 ms (19 gaps over 50 ms) against 16 / 30 / 128 ms (16);
    book push -> next frame p99 56 against 58 ms; the longest frame of each
    switch 45-247 ms (median 71) against 61-120 ms (median 74). The bare
    views peaked at 268 and 254 MiB: 1.25x / 1.32x against 1.21x / 1.28x.
    Start-up (the program started to the page ready, then to its book and
    30 cards filled, five of each alternating): median 2.68 / 2.84 s against
    2.63 / 2.75 s.
  * built (the shell sets it), 10 min, three programs at the same time:
    c716dc1 (the issue's main), f88a75b and this one, beside two runs of
    bench_bare_feed.py (load 2.3-12.4):
    - web process 262.4 / 121.0 / 122.6 % on average (per minute 254-269 /
      112-126 / 114-127): 0.46x and 0.47x of c716dc1; main thread 8.0-10.6 /
      5.7-7.0 / 6.0-7.4 ms a frame; program 17-19 % all three;
    - frames p50 17 ms all three, p99 50 / 38 / 38 ms, max 188 / 103 / 84
      ms, gaps over 50 ms 281 / 32 / 33; book push -> next frame p99 92 /
      71 / 73 ms;
    - RSS 414 -> peak 703.4 MiB (547 at the end) / 323 -> peak 329.4 / 312
      -> peak 317.4 MiB. The bare views peaked at 256 and 272 MiB: 2.75x /
      1.29x / 1.24x of the first, 2.59x / 1.21x / 1.17x of the second.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2e_support import App, Failure, Venue, check, make_home, remove_home  # noqa: E402

APP_ID = "com.halvorix.app"
PAIR = "BTCUSDT"
REAL_PAIRS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT", "AVAXUSDT", "LINKUSDT"]

INSTALL = r"""
if (window.__bench) return 'already';
const b = window.__bench = {
  gaps: [], lastFrame: 0, events: {}, handling: {}, depth: 0, arrival: 0, name: '',
  paint: [], superseded: 0, unchanged: 0, pending: [], started: performance.now(),
};
const frame = (t) => {
  if (b.lastFrame) b.gaps.push(t - b.lastFrame);
  b.lastFrame = t;
  if (!b.stop) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);

// The best ask and bid the book shows: [price, qty] each, or null.
const shown = () => {
  let ask = null, bid = null;
  for (const row of document.querySelectorAll('[data-testid=orderbook-body] .ob-row')) {
    const p = Number(row.dataset.price);
    const q = row.querySelector('.ob-qty');
    if (!q || !Number.isFinite(p)) continue;
    if (row.dataset.side === 'ask') { if (!ask || p < ask[0]) ask = [p, q]; }
    else if (row.dataset.side === 'bid') { if (!bid || p > bid[0]) bid = [p, q]; }
  }
  const num = (el) => Number(el.textContent.replace(/,/g, ''));
  return ask && bid ? [ask[0], num(ask[1]), bid[0], num(bid[1])] : null;
};
const same = (a, b) => !!a && !!b && a.every((v, i) => Math.abs(v - b[i]) <= 1e-9 * Math.max(1, Math.abs(v)));
const FIRST = /"(bids|asks)":\[\["([^"]+)","([^"]+)"\]/g;

window.addEventListener('halvorix:event', (ev) => {
  const t0 = performance.now();
  const d = String(ev.detail);
  const m = /^\{"event":"([^"]+)"/.exec(d);
  if (!m) return;
  b.events[m[1]] = (b.events[m[1]] || 0) + 1;
  b.arrival = t0;
  b.name = m[1];
  if (m[1] !== 'ws:depth' || d.indexOf('"symbol":"' + b.pair + '"') < 0) return;
  b.depth++;
  const top = {};
  for (const x of d.matchAll(FIRST)) if (!top[x[1]]) top[x[1]] = [Number(x[2]), Number(x[3])];
  if (!top.asks || !top.bids) return;
  const want = [top.asks[0], top.asks[1], top.bids[0], top.bids[1]];
  if (same(shown(), want)) { b.unchanged++; return; }
  b.pending.push({ t0, want });
}, true);

// The bridge's own listener sits on document and was added first, so this one
// runs right after it: the time the page took to handle the event.
document.addEventListener('halvorix:event', () => {
  if (b.name) b.handling[b.name] = (b.handling[b.name] || 0) + (performance.now() - b.arrival);
  b.name = '';
});

const settle = () => {
  if (!b.pending.length) return;
  const now = shown();
  for (let i = b.pending.length - 1; i >= 0; i--) {
    if (!same(now, b.pending[i].want)) continue;
    const { t0 } = b.pending[i];
    b.superseded += i;
    b.pending.splice(0, i + 1);
    const tDom = performance.now();
    requestAnimationFrame((tf) => {
      const tFrame = performance.now();
      b.afterFrame.push(() => b.paint.push([tDom - t0, tFrame - t0, performance.now() - t0, tf]));
      b.channel.port2.postMessage(0);
    });
    return;
  }
};
// One channel for the whole run: "the task after the frame" is its message.
// (A channel per measure, never closed, left WebKit's network process, which
// keeps every port, doing work that grew with their number: 0.25 of a core
// in the web process and as much in the network process after 10 minutes.)
b.afterFrame = [];
b.channel = new MessageChannel();
b.channel.port1.onmessage = () => { const f = b.afterFrame.shift(); if (f) f(); };
b.observer = new MutationObserver(settle);
b.observer.observe(document.querySelector('[data-testid=orderbook-body]'),
                   { subtree: true, childList: true, characterData: true, attributes: true });
return 'installed';
"""

# Takes what was measured since the last call and starts afresh.
TAKE = r"""
const b = window.__bench;
const out = { gaps: b.gaps, events: b.events, handling: b.handling, depth: b.depth, paint: b.paint, superseded: b.superseded,
              unchanged: b.unchanged, pendingLeft: b.pending.length, span: performance.now() - b.started,
              nodes: document.getElementsByTagName('*').length };
b.gaps = []; b.events = {}; b.handling = {}; b.depth = 0; b.paint = []; b.superseded = 0; b.unchanged = 0;
b.started = performance.now();
return out;
"""


# What a minute reads without the page's probes (--no-probes).
NO_PROBES = {"gaps": [], "events": {}, "handling": {}, "depth": 0, "paint": [], "superseded": 0, "unchanged": 0,
             "nodes": -1}


def pct(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name is in parentheses and may hold spaces: the ppid follows it.
        rest = stat[stat.rfind(")") + 2:].split()
        if int(rest[1]) == pid:
            out.append(int(entry))
    return out


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children(p):
            found.append(c)
            todo.append(c)
    return found


def proc_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def memory_kib(pid):
    """(VmRSS, Pss) in KiB, or None when the process is gone."""
    try:
        rss = pss = None
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
        return rss, pss
    except OSError:
        return None


def cpu_seconds(pid, thread=None):
    """User + system CPU time of a process (or of one of its threads), in
    seconds, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/task/{thread}/stat" if thread else f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    rest = stat[stat.rfind(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def thread_groups(pid):
    """CPU seconds of a process's threads by kind: the main thread, Mesa's
    llvmpipe (GL compositing on the CPU), WebKit's tile painters (Skia
    workers) and the rest; empty when it is gone."""
    out = {"main": 0.0, "llvmpipe": 0.0, "tiles": 0.0, "other": 0.0}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return {}
    for tid in tids:
        v = cpu_seconds(pid, tid)
        if v is None:
            continue
        name = proc_name(f"{pid}/task/{tid}")
        kind = ("main" if tid == str(pid) else "llvmpipe" if name.startswith("llvmpipe")
                else "tiles" if name.startswith("Skia") else "other")
        out[kind] += v
    return out


def for_each_thread(pids, change):
    """Calls `change(tid)` for every thread of `pids` (scheduling is per
    thread on Linux); answers how many threads took it."""
    done = 0
    for pid in pids:
        try:
            tids = [int(t) for t in os.listdir(f"/proc/{pid}/task")]
        except OSError:
            continue
        for tid in tids:
            try:
                change(tid)
                done += 1
            except OSError:
                pass
    return done


def renice_all(pids, niceness):
    """Sets every thread of `pids` to `niceness`."""
    return for_each_thread(pids, lambda tid: os.setpriority(os.PRIO_PROCESS, tid, niceness))


def set_round_robin(pids, priority):
    """Puts every thread of `pids` in the round-robin real-time class; threads
    they start later inherit it. Ordinary tasks then run only on what the
    window leaves, so a run on a machine busy with builds measures the
    window's own cost (the kernel still keeps 5 % of each core for others)."""
    return for_each_thread(pids, lambda tid: os.sched_setscheduler(tid, os.SCHED_RR, os.sched_param(priority)))


def display_server():
    """The Xvfb serving this run's DISPLAY, or None."""
    display = os.environ.get("DISPLAY", "")
    for entry in os.listdir("/proc"):
        if entry.isdigit() and proc_name(int(entry)) == "Xvfb":
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if display.encode() in args:
                return int(entry)
    return None


def preset_home(home, favourites):
    data = os.path.join(home, "data", APP_ID)
    os.makedirs(data, exist_ok=True)
    settings = {
        "favorites_state": {"favorites": favourites, "selectedSymbol": PAIR},
        "preferences": {"orderbookLevels": 100, "language": "es"},
    }
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump(settings, f)


def change_page(run, hide, css, prefix="", js=None):
    """Diagnosis: takes the elements matching `hide` (CSS selectors, comma
    separated) out of the page, adds the style sheet `css` and runs the
    script `js`, through `run(script, *args)`, a script in the page."""
    if hide:
        hidden = run("let n = 0; for (const css of arguments[0]) for (const e of document.querySelectorAll(css)) "
                     "{ e.style.display = 'none'; n++; } return n", hide.split(","))
        print(f"{prefix}hidden: {hide} ({hidden} elements)", flush=True)
    if css:
        run("const s = document.createElement('style'); s.textContent = arguments[0]; document.head.append(s)", css)
        print(f"{prefix}style added: {css}", flush=True)
    if js:
        answer = run(js)
        print(f"{prefix}script run: {js} -> {answer!r}", flush=True)


def summary(gaps, paint):
    g = {"frames": len(gaps), "p50": pct(gaps, 50), "p99": pct(gaps, 99), "max": max(gaps) if gaps else float("nan"),
         "over50": sum(1 for x in gaps if x > 50)}
    p = {"painted": len(paint)}
    for i, name in enumerate(("dom", "frame", "after")):
        col = [x[i] for x in paint]
        p[name] = {"p50": pct(col, 50), "p99": pct(col, 99), "max": max(col) if col else float("nan")}
    return g, p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("server")
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--warmup", type=float, default=20.0)
    ap.add_argument("--favourites", type=int, default=30)
    ap.add_argument("--calm", action="store_true")
    ap.add_argument("--nice", type=int)
    ap.add_argument("--rt", type=int)
    ap.add_argument("--hide")
    ap.add_argument("--css")
    ap.add_argument("--js")
    ap.add_argument("--out")
    ap.add_argument("--shots")
    ap.add_argument("--no-probes", action="store_true")
    opts = ap.parse_args()

    exe = os.path.abspath(opts.exe)
    folder = opts.shots or make_home("halvorix-bench-venue-")
    os.makedirs(folder, exist_ok=True)
    pairs = REAL_PAIRS + [f"LOAD{i:02d}USDT" for i in range(1, 31)]
    favourites = pairs[:opts.favourites]
    venue = Venue(os.path.abspath(opts.server), folder, [] if opts.calm else ["--load", "30"])
    home = make_home("halvorix-bench-")
    preset_home(home, favourites)
    app = None
    result = {"build": exe, "calm": opts.calm, "nice": opts.nice, "rt": opts.rt, "hide": opts.hide, "css": opts.css, "js": opts.js, "favourites": len(favourites), "minutes": opts.minutes, "no_probes": opts.no_probes,
              "load_before": os.getloadavg()}
    try:
        app = App(exe, home, venue.ca_file)
        app.wait("return document.body && document.body.dataset.ready === '1'", "the page to be ready", 300)
        # The book puts in the page only the rows its areas show (and a few
        # more); the levels behind them still make up each side's scroll extent.
        app.wait("const h = (s) => { const a = document.querySelector(`[data-testid=orderbook-${s}]`); "
                 "const r = a && a.querySelector('.ob-row'); return r ? a.scrollHeight / r.getBoundingClientRect().height : 0; }; "
                 "return h('asks') >= 95 && h('bids') >= 95",
                 "the book's levels", 300)
        app.wait("const e = document.querySelector('[data-testid=ws-status]'); return e && e.dataset.status === 'connected'",
                 "the public stream", 60)
        web = [p for p in descendants(app.proc.pid) if proc_name(p).startswith("WebKitWebProces")]
        check(len(web) == 1, f"expected one WebKitWebProcess under the driver, found {web}")
        web = web[0]
        # The kernel keeps the first 15 bytes of the executable's name.
        program = [p for p in children(app.proc.pid) if proc_name(p) == os.path.basename(exe)[:15]]
        program = program[0] if program else None
        print(f"web process {web}, program {program}", flush=True)
        if opts.nice is not None or opts.rt is not None:
            xvfb = display_server()
            targets = descendants(app.proc.pid) + [venue.proc.pid] + ([xvfb] if xvfb else [])
            if opts.rt is not None:
                threads = set_round_robin(targets, opts.rt)
                how = f"round-robin real-time priority {opts.rt}"
            else:
                threads = renice_all(targets, opts.nice)
                how = f"niceness {opts.nice}"
            print(f"{how} for {threads} threads of {len(targets)} processes"
                  f"{'' if xvfb else ' (Xvfb not found)'}", flush=True)
        change_page(app.js, opts.hide, opts.css, js=opts.js)
        if not opts.no_probes:
            check(app.js(INSTALL) in ("installed", "already"), "measuring script not installed")
            app.js("window.__bench.pair = arguments[0]", PAIR)
        time.sleep(opts.warmup)
        if not opts.no_probes:
            app.js(TAKE)
        subscribed = app.invoke("api_get_ws_status")
        print(f"venue {'calm' if opts.calm else 'load (--load 30)'}, {len(favourites)} favourites, selected {PAIR}, "
              f"stream {subscribed}; load average {os.getloadavg()[0]:.1f}", flush=True)

        all_gaps, all_paint, minutes, memory = [], [], [], []
        totals = {"superseded": 0, "unchanged": 0, "depth": 0}
        t_start = time.monotonic()
        next_take = t_start + 60
        cpu_mark = (time.monotonic(), cpu_seconds(web), cpu_seconds(program) if program else None, cpu_seconds(web, web))
        groups_mark = thread_groups(web)
        end = t_start + opts.minutes * 60
        while True:
            now = time.monotonic()
            mem = memory_kib(web)
            check(mem is not None, "the web process is gone")
            memory.append([round(now - t_start, 1), mem[0], mem[1]])
            if now >= next_take or now >= end:
                got = app.js(TAKE) if not opts.no_probes else NO_PROBES
                cpu_now = (time.monotonic(), cpu_seconds(web), cpu_seconds(program) if program else None, cpu_seconds(web, web))
                wall = cpu_now[0] - cpu_mark[0]
                web_cpu = 100.0 * (cpu_now[1] - cpu_mark[1]) / wall
                # The web process's main thread (its id is the process's) runs
                # the page's script, style, layout and painting: its CPU per
                # frame is what a frame costs, whatever else the machine runs.
                main_ms = 1000.0 * (cpu_now[3] - cpu_mark[3])
                app_cpu = 100.0 * (cpu_now[2] - cpu_mark[2]) / wall if program and cpu_now[2] is not None else float("nan")
                cpu_mark = cpu_now
                groups_now = thread_groups(web)
                # Cores by kind of thread (dead threads' time is lost: a lower bound).
                by_kind = {k: round((groups_now[k] - groups_mark.get(k, 0.0)) / wall, 2) for k in groups_now}
                groups_mark = groups_now
                g, p = summary(got["gaps"], got["paint"])
                main_per_frame = main_ms / g["frames"] if g["frames"] else float("nan")  # no frames counted without the probes
                main_pct = 100.0 * main_ms / 1000.0 / wall
                span_s = got["span"] / 1000.0 if not opts.no_probes else wall
                rates = {k: round(v / span_s, 1) for k, v in sorted(got["events"].items())}
                # Milliseconds per second spent in the page's event listeners, by event.
                handling = {k: round(v / span_s, 1) for k, v in sorted(got["handling"].items())}
                minute = {"t": round(now - t_start), "gaps": g, "paint": p, "rates": rates, "handling_ms_per_s": handling,
                          "superseded": got["superseded"], "unchanged": got["unchanged"], "depth": got["depth"],
                          "dom_elements": got["nodes"], "rss_mib": round(mem[0] / 1024, 1), "pss_mib": round(mem[1] / 1024, 1),
                          "load": os.getloadavg()[0], "web_cpu_pct": round(web_cpu, 1), "app_cpu_pct": round(app_cpu, 1),
                          "main_thread_pct": round(main_pct, 1), "web_cores_by_thread": by_kind, "main_thread_ms_per_frame": round(main_per_frame, 1)}
                minutes.append(minute)
                all_gaps += got["gaps"]
                all_paint += got["paint"]
                for k in totals:
                    totals[k] += got[k]
                print(f"[{minute['t']:4d} s] frames p50 {g['p50']:.1f} p99 {g['p99']:.1f} max {g['max']:.0f} ms "
                      f"({g['over50']} over 50 ms of {g['frames']}); book push->frame p50 {p['frame']['p50']:.1f} "
                      f"p99 {p['frame']['p99']:.1f} ms ({p['painted']} painted, {got['superseded']} superseded, "
                      f"{got['unchanged']} unchanged); {got['nodes']} elements; web process RSS {minute['rss_mib']} MiB, Pss {minute['pss_mib']} MiB; "
                      f"CPU web process {web_cpu:.0f} % (main thread {main_pct:.0f} %, {main_per_frame:.1f} ms a frame; cores by thread {by_kind}), program {app_cpu:.0f} %; load {minute['load']:.1f}; events/s {rates}; ms/s in their listeners {handling}", flush=True)
                next_take += 60
                if now >= end:
                    break
            time.sleep(max(0.0, min(10.0, next_take - time.monotonic(), end - time.monotonic())))

        g, p = summary(all_gaps, all_paint)
        result.update({"gaps": g, "paint": p, "minutes_detail": minutes, "memory_kib": memory, **totals,
                       "load_after": os.getloadavg()})
        # Growth of the web process over the second half of the run.
        half = [m for m in memory if m[0] >= memory[-1][0] / 2]
        if len(half) >= 2:
            dt_min = (half[-1][0] - half[0][0]) / 60.0
            result["rss_growth_mib_per_min_2nd_half"] = (half[-1][1] - half[0][1]) / 1024.0 / dt_min if dt_min else 0.0
        print(f"\nover {opts.minutes:g} min ({g['frames']} frames): frame interval p50 {g['p50']:.1f} ms, "
              f"p99 {g['p99']:.1f} ms, max {g['max']:.0f} ms, {g['over50']} gaps over 50 ms")
        print(f"book push to DOM p50 {p['dom']['p50']:.1f} / p99 {p['dom']['p99']:.1f} ms; to the next frame "
              f"p50 {p['frame']['p50']:.1f} / p99 {p['frame']['p99']:.1f} ms; to the task after it "
              f"p50 {p['after']['p50']:.1f} / p99 {p['after']['p99']:.1f} ms ({p['painted']} painted, "
              f"{totals['superseded']} superseded, {totals['unchanged']} unchanged of {totals['depth']} ws:depth)")
        print(f"web process RSS {memory[0][1] / 1024:.0f} MiB at the start, {memory[-1][1] / 1024:.0f} MiB at the end "
              f"(Pss {memory[0][2] / 1024:.0f} -> {memory[-1][2] / 1024:.0f} MiB); growth over the second half "
              f"{result.get('rss_growth_mib_per_min_2nd_half', float('nan')):.2f} MiB/min")
        print(f"load average {result['load_before'][0]:.1f} before, {result['load_after'][0]:.1f} after")
        if opts.shots:
            app.screenshot(os.path.join(opts.shots, "bench-end.png"))
    finally:
        if app:
            try:
                app.close()
            except Exception as e:  # the figures matter more than a clean close
                print(f"closing the window: {e}", file=sys.stderr)
        venue.stop()
        remove_home(home)
        if not opts.shots:
            remove_home(folder)
        if opts.out:
            with open(opts.out, "w") as f:
                json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
