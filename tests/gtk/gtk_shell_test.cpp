// The window shell in-process, on the display of scripts/with-xvfb.sh: the
// setup hook gates the page, page requests reach the bridge and come back,
// events from a worker thread reach page listeners, and a closed window
// refuses events.

#include "shell/bridge.hpp"
#include "shell/gtk/bridge_scripts.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/process_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

// The toolkit's libraries keep process-lifetime caches (fonts, the JS engine)
// that LeakSanitizer reports at exit; our own allocations stay checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libdbus\n";
}

namespace halvorix::shell::gtk {
namespace {

using namespace std::chrono_literals;

// The web processes these tests start are configured as the program's are,
// and this process keeps its allocator's pages as the program does; set
// before main, while this process has one thread.
[[maybe_unused]] const bool web_process_configured = (configure_web_process(), true);
const bool allocator_pages_kept = keep_allocator_pages();

// The switch is a private export of WebKit's library: a WebKit update that
// drops it would quietly bring back the idle cost it saves.
TEST(AllocatorPages, ThisWebKitHasTheSwitch) {
    EXPECT_TRUE(allocator_pages_kept);
}

// Runs the main loop until `done()` or the time limit.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct JsResult {
    bool done = false;
    std::string json;   // the awaited value as JSON
    std::string error;  // the rejection / exception text
};

// Runs `body` as an async function in the page world (or the named script
// world) and waits for it.
JsResult run_js(WebKitWebView* view, const char* body, const char* world = nullptr) {
    JsResult r;
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, world, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* out = static_cast<JsResult*>(data);
            GError* e = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
            if (v) {
                gchar* text = jsc_value_to_json(v, 0);
                out->json = text ? text : "undefined";
                g_free(text);
                g_object_unref(v);
            } else {
                out->error = e ? e->message : "?";
                if (e) g_error_free(e);
            }
            out->done = true;
        },
        &r);
    spin_until([&] { return r.done; });
    return r;
}

class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() / ("halvorix-gtk-test-" + std::to_string(::getpid()));
        ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
        shell_ = std::make_unique<GtkShell>(app_config::host_config());
        ctx_ = std::make_shared<AppContext>();
        ctx_->backend = shell_.get();
        resolve_folders(*ctx_);
        bridge_ = std::make_shared<Bridge>(
            AppHandle(ctx_), "app://localhost", [this](const AppHandle& app, const InvokeRequest& req, InvokeReply reply) {
                seen_origin_ = req.origin;
                if (req.command == "greet") {
                    ++greets_;
                    greeted_after_setup_ = setup_done_;
                    reply.resolve_json(nlohmann::json("Hello from Halvorix"));
                    return true;
                }
                if (req.command == "emit_from_worker") {
                    // Answer and emit from another thread, as backend tasks do.
                    std::thread([app, reply, this] {
                        worker_emit_ = app.emit_raw("worker:event", R"({"from":"worker"})").ok();
                        reply.resolve("true");
                    }).detach();
                    return true;
                }
                if (req.command == "emit_many") {
                    // Four threads at once, as the market stream's tasks emit.
                    std::thread([app, reply] {
                        std::vector<std::thread> workers;
                        for (int t = 0; t < 4; ++t)
                            workers.emplace_back([app, t] {
                                for (int i = 0; i < 500; ++i)
                                    (void)app.emit_raw("many", "[" + std::to_string(t) + "," + std::to_string(i) + "]");
                            });
                        for (auto& w : workers) w.join();
                        reply.resolve("true");
                    }).detach();
                    return true;
                }
                if (req.command == "emit_then_answer") {
                    // On the main thread: the answer is given at once.
                    (void)app.emit_raw("before-answer", "1");
                    reply.resolve("true");
                    return true;
                }
                if (req.command == "emit_then_answer_from_worker") {
                    std::thread([app, reply] {
                        (void)app.emit_raw("before-answer", "2");
                        reply.resolve("true");
                    }).detach();
                    return true;
                }
                if (req.command == "never_answered") return true;  // drops its reply
                return false;
            });
        shell_->attach(AppHandle(ctx_), bridge_);
    }
    void TearDown() override {
        shell_.reset();
        spin_until([] { return false; }, 50ms);  // let pending idles run against the gone shell
        std::filesystem::remove_all(home_);
    }

    bool start_and_load() {
        int argc = 1;
        char arg0[] = "gtk_tests";
        char* args[] = {arg0, nullptr};
        char** argv = args;
        auto st = shell_->start(&argc, &argv, [this] {
            setup_done_ = true;
            return Status{};
        });
        EXPECT_TRUE(st) << st.error();
        return st && spin_until([&] {
                   auto* v = shell_->web_view();
                   return v && !webkit_web_view_is_loading(v) && webkit_web_view_get_uri(v) &&
                          std::string_view(webkit_web_view_get_uri(v)).starts_with("app://localhost/");
               });
    }

    std::filesystem::path home_;
    std::unique_ptr<GtkShell> shell_;
    std::shared_ptr<AppContext> ctx_;
    std::shared_ptr<Bridge> bridge_;
    bool setup_done_ = false;
    std::optional<bool> greeted_after_setup_;
    std::string seen_origin_;
    int greets_ = 0;  // requests named "greet" the handler saw
    std::atomic<bool> worker_emit_{false};
};

TEST_F(GtkShellTest, FailingSetupLoadsNoPage) {
    int argc = 1;
    char arg0[] = "gtk_tests";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    auto st = shell_->start(&argc, &argv, [] { return Status(err("sin carpeta")); });
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("sin carpeta"), std::string::npos);
    ASSERT_NE(shell_->web_view(), nullptr);
    EXPECT_EQ(webkit_web_view_get_uri(shell_->web_view()), nullptr);
}

TEST_F(GtkShellTest, WindowCarriesTheApplicationIcon) {
    ASSERT_TRUE(start_and_load());
    auto sizes = [](GList* icons) {
        std::vector<int> out;
        for (GList* i = icons; i; i = i->next) out.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
        g_list_free(icons);
        return out;
    };
    const std::vector<int> expected{32, 128, 256};
    EXPECT_EQ(sizes(gtk_window_get_icon_list(GTK_WINDOW(shell_->main_window()))), expected);
    EXPECT_EQ(sizes(gtk_window_get_default_icon_list()), expected);
}

// The WebKit web processes this process started.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        // pid (comm) state ppid ...
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(WebKitWebProces)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

TEST_F(GtkShellTest, APageWhoseWebProcessDiedIsLoadedAgainOnce) {
    ASSERT_TRUE(start_and_load());
    auto greets = [this] {
        return run_js(shell_->web_view(), "return await window.__HALVORIX__.invoke('greet');").json ==
               R"("Hello from Halvorix")";
    };
    ASSERT_TRUE(greets());

    auto kill_web_processes = [] {
        const auto pids = web_processes();
        for (pid_t p : pids) ::kill(p, SIGKILL);
        return !pids.empty();
    };
    ASSERT_TRUE(kill_web_processes()) << "no web process of this view found";
    EXPECT_TRUE(spin_until(greets, 30s)) << "the page did not come back";

    // Dying again at once: left as it is, no new web process.
    ASSERT_TRUE(kill_web_processes());
    spin_until([] { return false; }, 2s);
    EXPECT_TRUE(web_processes().empty());
}

// While the market stream is down the web process holds its allocator's
// scavenger, also in a web process started anew, and lets it go when the
// stream is back.
TEST_F(GtkShellTest, TheWebProcessHoldsItsScavengerOnlyWhileTheStreamIsDown) {
    ASSERT_TRUE(start_and_load());
    auto held = [this](bool want) {
        return spin_until([&] { return shell_->web_process_holds_scavenger() == want; }, 10s);
    };
    shell_->stream_live(true);
    spin_until([] { return false; }, 200ms);
    EXPECT_EQ(shell_->web_process_holds_scavenger(), std::nullopt) << "told although nothing changed";

    shell_->stream_live(false);
    ASSERT_TRUE(held(true)) << "the web process did not hold its scavenger";

    for (pid_t p : web_processes()) ::kill(p, SIGKILL);
    EXPECT_TRUE(spin_until([this] { return !shell_->web_process_holds_scavenger(); }, 10s));
    EXPECT_TRUE(held(true)) << "the new web process was not told";

    shell_->stream_live(true);
    EXPECT_TRUE(held(false));
}

TEST_F(GtkShellTest, CanvasesAndScrollingPanelsSkipTheCostlyGlPaths) {
    ASSERT_TRUE(start_and_load());
    WebKitSettings* settings = webkit_web_view_get_settings(shell_->web_view());
    WebKitFeatureList* all = webkit_settings_get_all_features();
    std::map<std::string, bool> enabled;
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        const std::string id = webkit_feature_get_identifier(f);
        if (id == "CanvasUsesAcceleratedDrawing" || id == "AsyncOverflowScrolling") {
            enabled[id] = webkit_settings_get_feature_enabled(settings, f);
        }
    }
    webkit_feature_list_unref(all);
    for (const char* id : {"CanvasUsesAcceleratedDrawing", "AsyncOverflowScrolling"}) {
        ASSERT_TRUE(enabled.contains(id)) << "this WebKit has no switch " << id;
        EXPECT_FALSE(enabled[id]) << id;
    }
}

TEST_F(GtkShellTest, PageRequestsAndEventsRoundTrip) {
    ASSERT_TRUE(start_and_load());

    auto greet = run_js(shell_->web_view(), "return await window.__HALVORIX__.invoke('greet');");
    EXPECT_EQ(greet.json, R"("Hello from Halvorix")") << greet.error;
    EXPECT_EQ(seen_origin_, "app://localhost");
    EXPECT_EQ(greeted_after_setup_, true);

    auto unknown = run_js(shell_->web_view(), R"(
        try { await window.__HALVORIX__.invoke('nope', {a: 1}); return 'resolved'; }
        catch (e) { return typeof e + ':' + e; })");
    EXPECT_EQ(unknown.json, R"("string:Command nope not found")") << unknown.error;

    // A reply dropped by the backend still settles the page's promise.
    auto dropped = run_js(shell_->web_view(), R"(
        try { await window.__HALVORIX__.invoke('never_answered'); return 'resolved'; }
        catch (e) { return String(e); })");
    EXPECT_EQ(dropped.json, R"("el comando terminó sin respuesta")") << dropped.error;

    auto event = run_js(shell_->web_view(), R"(
        const got = new Promise((resolve) => {
          const off = window.__HALVORIX__.listen('worker:event', (p) => { off(); resolve(p); });
        });
        await window.__HALVORIX__.invoke('emit_from_worker');
        return await got;)");
    EXPECT_EQ(event.json, R"({"from":"worker"})") << event.error;
    EXPECT_TRUE(worker_emit_.load());

    // run_on_main from a worker runs on the main thread.
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    std::thread([&] { shell_->run_on_main([&] { ran_on = std::this_thread::get_id(); ran = true; }); }).join();
    ASSERT_TRUE(spin_until([&] { return ran.load(); }));
    EXPECT_EQ(ran_on, main_id);

    // Once the window is gone, events fail with a text.
    shell_->quit();
    ASSERT_TRUE(spin_until([&] { return shell_->main_window() == nullptr; }));
    auto st = shell_->emit_raw("late", "null");
    EXPECT_FALSE(st);
    EXPECT_FALSE(st.error().empty());
    EXPECT_TRUE(std::filesystem::exists(home_ / "com.halvorix.app" / ".window-state.json"));
}

// A loopback port nothing listens on now (0 when none could be had).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Runs in a child process of its own (the variables must be in place before
// WebKit starts): starts the window with both inspector variables pointing
// at free loopback ports, with or without close_inspector_access() first,
// and exits 0 when the page loaded with neither variable left and neither
// port opened, 1 when the page loaded and a port opened, 2 otherwise.
[[noreturn]] void window_under_inspector_variables(bool close_access) {
    const int server = free_port(), http_server = free_port();
    ::setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(server)).c_str(), 1);
    ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(http_server)).c_str(), 1);
    if (close_access) close_inspector_access();
    const bool variables_gone = !g_getenv("WEBKIT_INSPECTOR_SERVER") && !g_getenv("WEBKIT_INSPECTOR_HTTP_SERVER");

    const auto home = std::filesystem::temp_directory_path() / ("halvorix-gtk-inspector-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    GtkShell shell(app_config::host_config());
    auto ctx = std::make_shared<AppContext>();
    ctx->backend = &shell;
    resolve_folders(*ctx);
    auto none = [](const AppHandle&, const InvokeRequest&, InvokeReply) { return false; };
    shell.attach(AppHandle(ctx), std::make_shared<Bridge>(AppHandle(ctx), "app://localhost", none));
    int argc = 1;
    char arg0[] = "gtk_tests";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    if (!shell.start(&argc, &argv, [] { return Status{}; })) std::_Exit(3);
    const auto either_open = [&] { return accepts_connections(server) || accepts_connections(http_server); };
    const bool loaded = spin_until([&] {
        auto* v = shell.web_view();
        return v && !webkit_web_view_is_loading(v) && webkit_web_view_get_uri(v);
    });
    // Left open, a server soon listens; closed, nothing opens while the page
    // loads or for a while after.
    const bool opened = spin_until(either_open, close_access ? 3s : 20s);
    std::filesystem::remove_all(home);
    if (!loaded) std::_Exit(2);
    if (close_access) std::_Exit(variables_gone && !opened ? 0 : 2);
    std::_Exit(opened ? 1 : 2);
}

// Whatever the user's session holds, the release program opens no remote
// inspector (through one, any local process could run the bridge's commands).
// The same window without the call does open one, so the check can see it:
// with both variables set, this WebKit listens on the HTTP server's port (the
// other address is for a driver's connection and is not seen to listen by
// itself); both variables must be gone from the environment either way.
TEST(ReleaseProcess, NoInspectorWhateverTheEnvironmentHolds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(window_under_inspector_variables(true), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(window_under_inspector_variables(false), testing::ExitedWithCode(1), "");
}

// A message nested 20,000 deep reaches the message handler (posted straight
// from the bridge's own world) and is refused there, before the program's
// handler sees it; the window goes on answering. (The loaded page sends
// requests of its own meanwhile, so the handler's greetings are counted.)
TEST_F(GtkShellTest, ADeeplyNestedPageMessageIsRefused) {
    ASSERT_TRUE(start_and_load());
    auto deep = run_js(shell_->web_view(), R"(
        const n = 20000;
        const text = '{"cmd":"greet","args":{"a":' + '['.repeat(n) + ']'.repeat(n) + '}}';
        const handler = window.webkit.messageHandlers.halvorix;
        try { return 'resolved:' + await handler.postMessage(text); } catch (e) { return 'rejected:' + e.message; })",
                       kBridgeWorld);
    EXPECT_EQ(deep.json, R"("rejected:petición no válida")") << deep.error;
    EXPECT_EQ(greets_, 0);

    auto plain = run_js(shell_->web_view(), R"(
        return await window.webkit.messageHandlers.halvorix.postMessage('{"cmd":"greet","args":{"a":[[1]]}}');)",
                        kBridgeWorld);
    EXPECT_EQ(plain.json, R"("\"Hello from Halvorix\"")") << plain.error;
    EXPECT_EQ(greets_, 1);
}

// Events are delivered to the page in batches: a burst from several threads
// arrives whole, each thread's events in their order, and an event emitted
// alone still arrives.
TEST_F(GtkShellTest, BurstsOfEventsArriveWholeAndInOrder) {
    ASSERT_TRUE(start_and_load());
    auto burst = run_js(shell_->web_view(), R"(
        const next = [0, 0, 0, 0];
        let count = 0, wrong = 0;
        const all = new Promise((resolve) => {
          const off = window.__HALVORIX__.listen('many', ([t, i]) => {
            if (i !== next[t]) wrong++;
            next[t] = i + 1;
            if (++count === 2000) { off(); resolve(); }
          });
        });
        await window.__HALVORIX__.invoke('emit_many');
        await all;
        const one = new Promise((resolve) => {
          const off = window.__HALVORIX__.listen('worker:event', (p) => { off(); resolve(p); });
        });
        await window.__HALVORIX__.invoke('emit_from_worker');
        return { count, wrong, next, one: await one };)");
    ASSERT_TRUE(burst.error.empty()) << burst.error;
    EXPECT_EQ(nlohmann::json::parse(burst.json),
              nlohmann::json::parse(R"({"count":2000,"wrong":0,"next":[500,500,500,500],"one":{"from":"worker"}})"));
}

// An answer is given at once on the main thread (or at the loop's next turn,
// ahead of other work, from a worker), but never ahead of an event whose
// round was already due: emitted with the page's queue idle, then answered,
// the event reaches the page first, from either thread.
TEST_F(GtkShellTest, AnAnswerDoesNotOvertakeAnEventDueBeforeIt) {
    ASSERT_TRUE(start_and_load());
    auto order = run_js(shell_->web_view(), R"(
        const seen = [];
        const off = window.__HALVORIX__.listen('before-answer', (p) => seen.push('event ' + p));
        for (const cmd of ['emit_then_answer', 'emit_then_answer_from_worker']) {
          for (let i = 0; i < 3; i++) {
            // Longer than the delivery tick: the next event's round is due at once.
            await new Promise((r) => setTimeout(r, 40));
            await window.__HALVORIX__.invoke(cmd);
            seen.push('answer');
          }
        }
        off();
        return seen;)");
    ASSERT_TRUE(order.error.empty()) << order.error;
    EXPECT_EQ(nlohmann::json::parse(order.json),
              nlohmann::json::parse(R"(["event 1","answer","event 1","answer","event 1","answer",
                                       "event 2","answer","event 2","answer","event 2","answer"])"));
}

}  // namespace
}  // namespace halvorix::shell::gtk
