// The window shell in-process, on the display of scripts/with-xvfb.sh: the
// setup hook gates the page, page requests reach the bridge and come back,
// events from a worker thread reach page listeners, and a closed window
// refuses events.

#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The web processes these tests start paint as the program's do; set before
// main, while this process has one thread.
[[maybe_unused]] const bool tiles_on_cpu = (paint_tiles_on_cpu(), true);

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

// Runs `body` as an async function in the page world and waits for it.
JsResult run_js(WebKitWebView* view, const char* body) {
    JsResult r;
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, nullptr, nullptr, nullptr,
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

TEST_F(GtkShellTest, CanvasesAreDrawnOnTheCpu) {
    ASSERT_TRUE(start_and_load());
    WebKitSettings* settings = webkit_web_view_get_settings(shell_->web_view());
    WebKitFeatureList* all = webkit_settings_get_all_features();
    std::optional<bool> accelerated;
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        if (std::string_view(webkit_feature_get_identifier(f)) == "CanvasUsesAcceleratedDrawing") {
            accelerated = webkit_settings_get_feature_enabled(settings, f);
        }
    }
    webkit_feature_list_unref(all);
    ASSERT_TRUE(accelerated.has_value()) << "this WebKit has no canvas acceleration switch";
    EXPECT_FALSE(*accelerated);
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

}  // namespace
}  // namespace halvorix::shell::gtk
