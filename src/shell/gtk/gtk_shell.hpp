#pragma once
// The GTK 3 + WebKitGTK window of the application.
//
// Usage (main thread):
//
//   GtkShell shell(app_config::host_config());
//   auto ctx = std::make_shared<AppContext>();  ctx->backend = &shell; ...
//   auto bridge = std::make_shared<Bridge>(AppHandle(ctx), "app://localhost", handler);
//   shell.attach(AppHandle(ctx), bridge);     // adds the dialog plugin
//   bridge->allow(...);                         // the program grants commands
//   return shell.run(argc, argv, [&]() -> Status { /* setup */ return {}; });
//
// run() initialises GTK (X11 backend preferred), builds the "main" window
// (restoring ".window-state.json" from the application-data folder), runs the
// setup hook, and only then loads app://localhost/index.html, so no command
// reaches the bridge before the setup is done. A failing setup hook is fatal:
// run() logs it and answers 1 without showing the page. run() returns when
// the window is closed (0) or quit() is called.
//
// The page sees window.__HALVORIX__:
//   invoke(cmd, args?) → Promise of the command's JSON answer; rejects with
//                        the backend's one error text
//   listen(name, cb)   → unlisten function; cb(payload) for each event
// Requests reach Bridge::invoke with origin = the view's current origin and
// top_frame = true (the bridge scripts run in the top frame only).
//
// Plugins of the shell: "dialog" (message, open, save; see dialog_plugin.hpp)
// and "window" (the page's window; see window_plugin.hpp), added by attach()
// and granted by the program (dialog_commands(), window_commands()). Builds with
// HALVORIX_AUTOMATION add the "test" plugin (emit {event, payload}), grant it
// and let WebDriver drive the window; the release program has neither.
//
// emit_raw() and run_on_main() may be called from any thread; everything else
// on the main thread.

#include "app-config/host_config.hpp"
#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"

#include <functional>
#include <optional>
#include <memory>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace halvorix::shell::gtk {

// Has WebKit paint the page's tiles on the CPU; compositing stays on GL.
// WebKit's GPU tile painters are threads that each hold a GL context of
// their own, and with a software GL (Mesa's llvmpipe: machines without a
// GPU driver, virtual machines, remote desktops) the driver crashes under
// them now and then (segfaults in swrast_dri.so on a "SkiaGPUWorker"
// thread), which kills the web process and leaves a dead window. WebKit
// takes this choice only from the environment its web process inherits, so
// the program calls this first thing in main, before any other thread exists.
void paint_tiles_on_cpu();

// Has the page's script engine collect its whole heap at every collection
// instead of only the objects made since the last one. Under a live market
// stream, what is alive at a young collection (the stores' current book,
// trades and candles, the events in flight) is kept as old, dies a moment
// later, and stays, with the page memory it holds, until a collection of the
// whole heap, which the engine runs only once the heap has about doubled: the
// web process's resident set climbed some 30 MiB a minute and peaked at 1.7
// times its start. What is alive is small (about 21 MiB), so whole-heap
// collections cost the same CPU and pauses as young ones did, and the
// resident set stays within a fifth of its start. Like the painters' choice,
// WebKit takes this one only from the environment its web process inherits,
// so it is set first thing in main.
// The engine's timer for young collections is slowed to where it does not
// fire on its own: meant to sweep up the few objects made since the last
// collection, it would collect the whole heap, and WebKit fires it a few
// seconds after the page allocates anything. Offline, four times a minute
// for some kilobytes each: about a quarter of what the window cost doing
// nothing.
// The whole-heap timer and the heap's growth still start collections.
void collect_whole_heap();

// Has the page's script engine collect once its heap has grown by some 15 %
// since the last collection, rather than quadrupled. On a machine with 16 GB
// of memory or more the engine lets a small heap grow to some four times what
// was alive at the last collection (under 16 GB, twice). Under a live market
// stream the page makes about 2 MiB of short-lived objects a second over some
// 21 MiB alive, so the heap swung between 21 and 85 MiB, and the web
// process's resident set with it. Measured over 10 minutes of that stream:
// letting it double instead of quadruple kept the CPU, shortened the longest
// frames and lowered the resident-set peak by some 75 MiB; growing by half,
// some 17 MiB lower again (361 against 378 MiB).
// The engine also lets a page's heap reach a floor of 32 MiB before any
// collection, whatever the growth says: with 21 MiB alive that floor, not the
// growth, set the pace (a collection every ~5 s, the heap up to 35 MiB), and
// a growth of a quarter freed no more than a half. The floor is therefore
// lowered to 8 MiB, under what the page keeps alive, and the growth decides:
// a collection about every second under the stream, the heap between 20 and
// 27 MiB, pauses of 7-9 ms as before. Over 10 minutes of the stream beside
// the growth of half: the same CPU and frames, a resident-set peak 11 MiB
// lower (353 against 365 MiB), command round trips and idle CPU unchanged.
// A machine under 16 GB (most laptops) takes the growth from two other
// settings, which had been left at the engine's twice the live heap: there
// the heap still swung between 21 and 45 MiB. They are set to the same 15 %:
// with the engine told it had 8 GB, a peak of 350 against 366-370 MiB.
// Set from the environment like the other two.
void bound_heap_growth();

// Has the page's script engine mark with at most four threads of its own
// (its default: one per core, up to eight). Its heap is small (some 21 MiB
// alive) and, with the two settings above, collected whole and often. The
// marking threads start afresh for a collection and end after it: offline
// (the stream reconnecting, nothing else to do) such threads took about half
// of the web process's 0.31-0.35 CPU-seconds a minute with eight markers on
// an eight-core machine; with four the process took 0.21-0.23. Under a live
// market stream CPU, frames and the resident set stayed the same. A machine
// with four cores or fewer keeps the default.
void limit_marking_threads();

// Has the page's script engine run the page's functions in its interpreter
// only, without the three tiers that compile them. Those tiers compile into
// memory they keep (machine code and, per function, the data that code runs
// on) and pay off for long-running script; the page's script is short
// handlers and renders, a small part of its main thread's time, which goes to
// WebKit's style, layout and painting. Each tier left out, measured under a
// live market stream for 10 minutes beside the same program with it:
// - the top tier: a resident-set peak some 15 MiB lower (382 against 397
//   MiB), the same CPU (125 against 126 %) and frames (p99 32 against 33 ms);
// - the middle tier (it also compiled the same few dozen functions again
//   every 20 s or so for as long as the page ran): a peak 17 MiB lower (328
//   against 345 MiB); the main thread 5.2-6.0 against 4.8-5.6 ms a frame, the
//   web process 120 against 118 % on average; frames p99 30 against 29 ms;
//   switching the selected pair, the longest frame of each switch 41-119 ms
//   (median 82) against 33-276 ms (median 61);
// - the baseline compiler: a peak 11 MiB lower (324 against 335 MiB), the
//   main thread 5.2-5.9 against 4.9-5.7 ms a frame, the web process 120
//   against 119 % on average, frames p99 30 against 29 ms; switching the
//   selected pair 61-120 ms (median 74) against 45-247 ms (median 71); the
//   page ready as soon (2.6 against 2.7 s from the program's start, median
//   of five); command round trips at idle alike (p99 5 ms), under the stream
//   p99 6-8 against 5-7 ms in eight rounds (1.7 against 1.5 % of the calls
//   over 5 ms: a call waits behind the frame in progress). Baseline code for
//   the hottest functions only (entered a hundred times later) drew the
//   chart in 3.4 ms a candle once warm, against 4.2 ms interpreted and 3.25
//   ms with the baseline compiler whole, for a peak 10 MiB higher over 10
//   minutes (327 against 317 MiB).
// Set from the environment like the others.
void run_page_script_interpreted();

// Has the page's script engine keep no cache of the top-level scripts it has
// run. Its cache keys each script by its whole text and holds the text and
// its compiled form for some 10-20 s before pruning; every round of events
// the shell delivers is such a script, with its events' texts in it, and
// never runs again. The page's own script is loaded once. Under a live
// market stream for 4 minutes: the script heap after each collection 19.4
// against 21.9 MiB, the resident set some 4 MiB lower, the same CPU and
// frames. Set from the environment like the others.
void skip_script_cache();

// Every choice above for the web processes this process will start: tiles
// painted on the CPU (paint_tiles_on_cpu), the script engine collecting its
// whole heap (collect_whole_heap) once it has grown by some 15 %
// (bound_heap_growth), with at most four marking threads
// (limit_marking_threads), with its script interpreted
// (run_page_script_interpreted) and without a cache of the scripts it ran
// (skip_script_cache). Call it while this process has one thread.
void configure_web_process();

// Has WebKit's allocator in this process keep the pages it frees instead of
// handing them back to the system a moment after their last use. Here WebKit
// holds little: the messages between the page and the program. Offline, each
// reconnection attempt's few messages took those pages back (page faults and
// zeroing on the main thread), then a thread of the allocator's started and
// returned them (madvise, with TLB flushes on every core): some 10-16 ms of
// the program's CPU a minute, about a tenth of a bare WebKit view's whole
// idle minute. The kept pages serve the next messages; under a full market
// stream the program's resident set stayed the same (175-178 MiB), and an
// explicit release of free memory (WebKit's own call) still returns them.
// Returns whether this WebKit has the switch; without it nothing changes.
bool keep_allocator_pages();

// Readies the process for the window; the program calls it first thing in
// main, before any other thread exists. The web processes are configured
// (configure_web_process), this process keeps its allocator's free pages
// (keep_allocator_pages) and, in a build without automation, no remote
// inspector can be opened whatever the environment holds and the process's
// memory stays out of core files (close_inspector_access and
// keep_memory_out_of_dumps in shell/process_guard.hpp). A build with
// automation keeps both: WebDriver drives the window through the inspector.
void prepare_process();

// Shows `text` in a small modal message box, without the main window, and
// returns once the user closes it; does nothing when no display can be
// opened. For what the program has to say when it does not start.
void show_message_without_window(int* argc, char*** argv, const char* text);

class GtkShell final : public AppBackend {
public:
    using SetupHook = std::function<Status()>;

    explicit GtkShell(app_config::HostConfig config);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Connects the application and its bridge; call once, before run().
    void attach(AppHandle app, std::shared_ptr<Bridge> bridge);

    // The whole life of the window; answers the process exit code.
    int run(int argc, char** argv, SetupHook setup);

    // The first half of run(), for tests that drive the main loop themselves:
    // GTK initialised, window built and shown, setup run, page loading.
    Status start(int* argc, char*** argv, SetupHook setup);
    // Closes the window and leaves run()'s main loop. Any thread.
    void quit();

    Status emit_raw(std::string_view event, std::string payload_json) override;
    void run_on_main(std::function<void()> fn) override;
    WindowAccess* window(std::string_view label) override;
    void stream_live(bool live) override;

    // What the web process last answered about the market stream: true while
    // it holds its allocator's scavenger (the stream is down), false once let
    // go, nothing before its first answer. Main thread.
    std::optional<bool> web_process_holds_scavenger() const;

    // The main window and its view (main thread; nullptr once closed).
    GtkWidget* main_window() const;
    WebKitWebView* web_view() const;

    static const std::vector<std::string_view>& dialog_commands();
    static const std::vector<std::string_view>& window_commands();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvorix::shell::gtk
