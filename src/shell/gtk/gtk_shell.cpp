#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_window_access.hpp"

#include "shell/asset_server.hpp"
#include "shell/gtk/app_icons.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk/bridge_scripts.hpp"
#include "shell/gtk/dialog_plugin.hpp"
#include "shell/gtk/event_batcher.hpp"
#include "shell/gtk/window_plugin.hpp"
#include "shell/gtk/window_state.hpp"
#include "log_throttle/log_throttle.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/process_guard.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/store.hpp"
#include "window_guard/window_guard.hpp"

#if __has_include("shell/plugins/opener.hpp")
#include "shell/plugins/opener.hpp"
#define HALVORIX_HAVE_OPENER 1
#endif

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's `Status` macro would hide halvorix::Status.
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace halvorix::shell::gtk {
namespace {

constexpr std::string_view kTarget = "halvorix::shell::gtk";
constexpr std::string_view kAppOrigin = "app://localhost";
constexpr const char* kStartUri = "app://localhost/index.html";
// The least time between two restarts of a page whose web process died.
constexpr std::chrono::seconds kRestartSpacing{60};
constexpr guint kStateSaveDelayMs = 400;
// The message telling the web process whether the market stream is connected
// (a boolean); its answer, of the same name, says whether the web process now
// holds its allocator's scavenger.
constexpr const char* kStreamMessage = "halvorix:stream-live";

#ifdef HALVORIX_AUTOMATION
constexpr bool kAutomation = true;
#else
constexpr bool kAutomation = false;
#endif

// Runs `fn` on the main loop's thread at its next turn. Whatever `fn`
// captured is released there too.
void post_to_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` on the main loop's thread after `delay` (rounded up to whole
// milliseconds; zero: at its next turn). Any thread.
void post_to_main_after(SteadyClock::duration delay, std::function<void()> fn) {
    if (delay <= SteadyClock::duration::zero()) {
        post_to_main(std::move(fn));
        return;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    auto* heap = new std::function<void()>(std::move(fn));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::min<std::int64_t>(ms, 1000)),
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool is_allowed_navigation(std::string_view uri) {
    if (app_config::url_origin(uri) == kAppOrigin) return true;
    for (std::string_view blank : {"about:blank", "about:srcdoc"}) {
        if (uri.starts_with(blank) && (uri.size() == blank.size() || uri[blank.size()] == '#' || uri[blank.size()] == '?'))
            return true;
    }
    return false;
}

bool is_web_url(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

void open_in_browser(std::string_view uri) {
#ifdef HALVORIX_HAVE_OPENER
    if (auto st = open_url(uri); !st) log::warn(kTarget, "no se pudo abrir {} en el navegador: {}", uri, st.error());
#else
    log::warn(kTarget, "no hay abridor de enlaces: {} no se abre", uri);
#endif
}

}  // namespace

void paint_tiles_on_cpu() {
    // Zero GPU painting threads: tiles go to the CPU painters.
    g_setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", TRUE);
}

void collect_whole_heap() {
    g_setenv("JSC_useGenerationalGC", "false", TRUE);
    // The young-collection timer's pace, as CPU share per megabyte allocated;
    // the engine's own is 0.0025, eight times its whole-heap timer's.
    g_setenv("JSC_percentCPUPerMBForEdenTimer", "0.00001", TRUE);
}

void bound_heap_growth() {
    // The growth allowed beyond the live heap: e^-(heap/RAM) times this, plus
    // one; 0.15 gives about 1.15 times the live heap.
    g_setenv("JSC_heapGrowthMaxIncrease", "0.15", TRUE);
    // The same growth on a machine under 16 GB, where the engine takes it
    // from these instead (its own: twice the live heap while the process
    // uses under a quarter of the memory, one and a half under half).
    g_setenv("JSC_smallHeapGrowthFactor", "1.15", TRUE);
    g_setenv("JSC_mediumHeapGrowthFactor", "1.15", TRUE);
    // The heap size below which the engine never collects for growth (its
    // own: 32 MiB for a page), under the page's live heap.
    g_setenv("JSC_largeHeapSize", "8388608", TRUE);
}

void limit_marking_threads() {
    if (std::thread::hardware_concurrency() > 4) g_setenv("JSC_numberOfGCMarkers", "4", TRUE);
}

void run_page_script_interpreted() {
    g_setenv("JSC_useBaselineJIT", "false", TRUE);
    g_setenv("JSC_useDFGJIT", "false", TRUE);
    g_setenv("JSC_useFTLJIT", "false", TRUE);
}

void skip_script_cache() {
    g_setenv("JSC_useCodeCache", "false", TRUE);
}

void configure_web_process() {
    paint_tiles_on_cpu();
    collect_whole_heap();
    bound_heap_growth();
    limit_marking_threads();
    run_page_script_interpreted();
    skip_script_cache();
}

bool keep_allocator_pages() {
    // A private export of WebKit's own library (its script shell calls it);
    // looked up rather than linked, so a WebKit without it changes nothing.
    using Switch = void (*)();
    auto suspend = reinterpret_cast<Switch>(dlsym(RTLD_DEFAULT, "_ZN3WTF20fastDisableScavengerEv"));
    if (!suspend) return false;
    suspend();
    return true;
}

namespace {

// Global window positions (the remembered place) need X11.
void prefer_x11() {
    static std::once_flag backends_once;  // GDK keeps (and leaks) each call's copy
    std::call_once(backends_once, [] { gdk_set_allowed_backends("x11,*"); });
}

}  // namespace

void show_message_without_window(int* argc, char*** argv, const char* text) {
    prefer_x11();
    if (!gtk_init_check(argc, argv)) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dialog), "Halvorix");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void prepare_process() {
    configure_web_process();
    keep_allocator_pages();
    if constexpr (!kAutomation) {
        close_inspector_access();
        // The log is not open yet: standard error says it.
        if (!keep_memory_out_of_dumps())
            std::fprintf(stderr, "halvorix: no se pudo impedir el volcado de memoria del proceso\n");
    }
}

namespace {

// Two WebKit switches for machines whose GL is slow or a software
// rasterizer (a virtual machine, a remote desktop, no GPU driver), measured
// under a full market stream (bench/bench_market_window.py):
// - The chart's canvases are drawn on the CPU. They are small 2D drawings,
//   redrawn whole on every live candle; drawn through GL, each redraw costs a
//   texture round trip, and that round trip set the frame rate (median frame
//   110 ms with GL canvases, 42 ms without). Page compositing stays on GL.
// - Scrolling panels (the order book's sides, lists) are painted into the
//   page's own layers instead of layers of their own that scroll off the main
//   thread. A scrolling layer is composited again on every change inside it,
//   and the book changes several times a second: the web process took 2.7-2.9
//   cores with them and 1.5-1.6 without, frames unchanged. Scrolling looks the
//   same; it is done by the page's main thread.
// A WebKit without these switches is left as it is.
void disable_costly_gl_paths(WebKitSettings* settings) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        const std::string_view id = webkit_feature_get_identifier(f);
        if (id == "CanvasUsesAcceleratedDrawing" || id == "AsyncOverflowScrolling") {
            webkit_settings_set_feature_enabled(settings, f, FALSE);
        }
    }
    webkit_feature_list_unref(all);
}

// The folder WebKit loads the window's web-process side from: "web-process"
// beside the executable (the build puts it there). Without it the page works
// the same, only without that side's savings.
std::optional<std::string> web_process_folder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto dir = exe.parent_path() / "web-process";
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir.string();
}

// A web context for the window's view, over the given data manager (null:
// WebKit's own). WebKit's web process checks its footprint against its
// memory limit by reading its whole memory map (/proc/self/smaps: some 1,800
// mappings here, 10-20 ms of the page's main thread each time), by default
// every 30 s. The limit is the machine's memory up to 3 GB, and WebKit starts
// releasing memory at a third of it: on any machine of 2 GB or more, above
// what this page uses (about 400 MiB at most under a full stream). Every 2
// minutes is enough.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, 120.0);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    if (auto folder = web_process_folder()) webkit_web_context_set_web_extensions_directory(context, folder->c_str());
    else log::warn(kTarget, "falta la carpeta web-process junto al programa: el proceso web no sigue el flujo");
    return context;
}

// The answer path of one page request: a reference on WebKit's reply object,
// answered and released on the main thread only.
struct PageReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    bool answered = false;

    void resolve(const std::string& json) {
        if (answered) return;
        answered = true;
        JSCValue* v = jsc_value_new_string(js, json.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
    void reject(const std::string& text) {
        if (answered) return;
        answered = true;
        webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
    ~PageReply() {
        if (!answered) webkit_script_message_reply_return_error_message(reply, "el comando terminó sin respuesta");
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
};

// The length of a page message's text, in UTF-16 units, read without copying
// the text (the copy, to UTF-8, is what the size cap spares). Anything but a
// text counts 0: it is refused as not valid without being copied.
std::size_t page_message_length(JSCValue* value) {
    if (!jsc_value_is_string(value)) return 0;
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double n = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1.0;
    if (length) g_object_unref(length);
    // A length that cannot be read is not trusted to be small.
    if (!(n >= 0.0) || n > static_cast<double>(kMaxPageMessageSize)) return kMaxPageMessageSize + 1;
    return static_cast<std::size_t>(n);
}

}  // namespace

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
    app_config::HostConfig config;
    AssetServer assets;
    AppHandle app;
    std::shared_ptr<Bridge> bridge;
    // Size and count caps on the page's requests, checked before a message is
    // copied or read.
    PageRequestGate page_gate;
    std::thread::id main_thread = std::this_thread::get_id();
    std::atomic<bool> window_alive{false};
    // Events waiting for the page; delivered in batches (event_batcher.hpp).
    EventBatcher events;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // owned by the window
    std::unique_ptr<GtkWindowAccess> window_access;  // made with the window
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    // WebKit's script context for the page's messages, held for the window's
    // life. Left to itself WebKit drops it 10 s after its last value is
    // released and builds it again at the next message: a script engine's
    // start-up and teardown, with a collection, each time the page goes
    // quiet (offline, after every reconnection attempt).
    JSCContext* message_js = nullptr;
    bool controlled_by_automation = false;
    // When the page was last started again after its web process died.
    std::optional<SteadyTime> last_restart;
    // Whether the market stream is connected, as last told by the program
    // (a web process starts as if it were), and whether the web process last
    // answered that it holds its allocator's scavenger
    // (web_process/stream_hint_extension.cpp).
    bool stream_live = true;
    std::optional<bool> scavenger_held;

    // Window state as last seen.
    WindowState state;
    bool restored_position = false;
    guint save_timer = 0;
    // Last size and maximised state told to the page ("window:resized").
    int told_width = 0;
    int told_height = 0;
    bool told_maximized = false;

    explicit Impl(app_config::HostConfig c)
        : config(std::move(c)), assets(&find_embedded_asset, config.content_security_policy()) {}

    ~Impl() {
        if (save_timer) g_source_remove(save_timer);
#ifdef HALVORIX_DEV_SERVER_URL
        if (dev_session) {
            soup_session_abort(dev_session);
            g_object_unref(dev_session);
        }
#endif
        if (message_js) g_object_unref(message_js);
        if (content) g_object_unref(content);
        if (web_context) g_object_unref(web_context);
    }

    bool on_main() const { return std::this_thread::get_id() == main_thread; }

    // Tells the page the window's size or maximised state changed; the
    // page's own title bar reads the state again.
    void tell_resized() {
        if (!window || !view) return;
        const int w = gtk_widget_get_allocated_width(window);
        const int h = gtk_widget_get_allocated_height(window);
        const bool maximized = gtk_window_is_maximized(GTK_WINDOW(window));
        if (w == told_width && h == told_height && maximized == told_maximized) return;
        told_width = w;
        told_height = h;
        told_maximized = maximized;
        auto detail = event_detail_literal(
            "window:resized", "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}");
        if (detail) (void)queue_event(shared_from_this(), std::move(*detail));
    }

    // Tells the web process whether the market stream is connected, when
    // that changed or a new page (a new web process) may not know it.
    void follow_stream(bool live) {
        if (stream_live == live) return;
        stream_live = live;
        tell_stream();
    }

    void tell_stream() {
        if (!view) return;
        auto* self = new std::weak_ptr<Impl>(weak_from_this());
        webkit_web_view_send_message_to_page(
            view, webkit_user_message_new(kStreamMessage, g_variant_new_boolean(stream_live)), nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer d) {
                std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(d));
                GError* e = nullptr;
                WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(src), res, &e);
                auto impl = weak->lock();
                if (reply) {
                    GVariant* held = webkit_user_message_get_parameters(reply);
                    if (impl && held && g_variant_is_of_type(held, G_VARIANT_TYPE_BOOLEAN))
                        impl->scavenger_held = g_variant_get_boolean(held);
                    g_object_unref(reply);
                } else {
                    // A page being replaced drops its messages; the new one is
                    // told again once committed.
                    if (e && !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                        log::warn(kTarget, "el proceso web no recibió el estado del flujo: {}", e->message);
                }
                if (e) g_error_free(e);
            },
            self);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer d) {
        auto* self = static_cast<Impl*>(d);
        if (event == WEBKIT_LOAD_COMMITTED && !self->stream_live) self->tell_stream();
    }

    // Queues one event detail for the page and, when the queue asks for it,
    // schedules the round that delivers it. Any thread.
    static Status queue_event(const std::shared_ptr<Impl>& impl, std::string detail) {
        auto queued = impl->events.push(std::move(detail), shell::clock().now());
        if (!queued) {
            // Each caller reports its own event; the first refusal of a run
            // is also reported here, whoever the caller.
            if (impl->events.refused() == 1)
                log::error(kTarget, "la página no recoge los eventos: cola llena, se descartan los nuevos");
            return err(queued.error());
        }
        if (queued->schedule) post_to_main_after(queued->delay, [impl] { impl->deliver_events(); });
        return {};
    }

    // Gives a page request its answer on the main thread: at once when
    // already there (a command that answers at once costs no further turn of
    // the main loop), else at the loop's next turn, ahead of work of lower
    // priority. A round of events already due goes first, so the answer
    // overtakes no event whose round was due when it was given.
    void answer_page(std::function<void()> fn) {
        if (on_main()) {
            if (events.round_due(shell::clock().now())) deliver_events();
            fn();
            return;
        }
        auto* heap = new std::function<void()>(
            [self = shared_from_this(), fn = std::move(fn)] { self->answer_page(fn); });
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    // One round: every waiting event, in as few scripts as the limits allow.
    // Once the view is gone they are dropped with it.
    void deliver_events() {
        for (const auto& script : events.take(shell::clock().now())) {
            if (!view) continue;
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    }

    // --- the app:// scheme -------------------------------------------------
    static void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (app_config::url_origin(uri ? uri : "") != kAppOrigin) {
            GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "origen desconocido");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
#ifdef HALVORIX_DEV_SERVER_URL
        self->serve_from_dev_server(request);
#else
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetResponse r = self->assets.serve(path ? path : "/");
        const gsize size = r.body.size();
        GBytes* bytes = g_bytes_new(r.body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
        webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
#endif
    }

#ifdef HALVORIX_DEV_SERVER_URL
    // Development build: every app:// request is answered by the interface's
    // development server, streamed through, with the development policy on
    // HTML answers. The page keeps the app:// origin, so the bridge, the
    // permission list and the navigation rules stay those of the release
    // program; only the files come from elsewhere.
    SoupSession* dev_session = nullptr;

    struct DevRequest {
        WebKitURISchemeRequest* request;  // one reference
        SoupMessage* message;             // one reference
        std::string csp;
    };

    static void finish_dev_error(WebKitURISchemeRequest* request, const std::string& what) {
        log::warn(kTarget, "servidor de desarrollo: {}", what);
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", what.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
    }

    void serve_from_dev_server(WebKitURISchemeRequest* request) {
        if (!dev_session) {
            // The server hands out hundreds of modules at start: more than
            // the default two connections.
            dev_session = soup_session_new_with_options("max-conns", 32, "max-conns-per-host", 16, nullptr);
        }
        // Same path and query on the server ("app://localhost" is checked).
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const std::string target = std::string(app_config::dev_server_url) + uri.substr(kAppOrigin.size());
        SoupMessage* message = soup_message_new("GET", target.c_str());
        if (!message) {
            finish_dev_error(request, "dirección no válida: " + target);
            return;
        }
        auto* job = new DevRequest{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), message,
                                   config.content_security_policy()};
        soup_session_send_async(dev_session, message, G_PRIORITY_DEFAULT, nullptr, &Impl::on_dev_answer, job);
    }

    static void on_dev_answer(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DevRequest> job(static_cast<DevRequest*>(data));
        GError* error = nullptr;
        GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        if (!body) {
            finish_dev_error(job->request, std::string("sin respuesta (") + (error ? error->message : "?") +
                                               "); ¿está en marcha `npm run dev` en ui/?");
            if (error) g_error_free(error);
        } else {
            SoupMessageHeaders* in = soup_message_get_response_headers(job->message);
            const char* mime = soup_message_headers_get_content_type(in, nullptr);
            WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, -1);
            webkit_uri_scheme_response_set_status(resp, soup_message_get_status(job->message), nullptr);
            webkit_uri_scheme_response_set_content_type(resp, mime ? mime : "application/octet-stream");
            SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(out, "Cache-Control", "no-store");
            if (mime && std::string_view(mime) == "text/html")
                soup_message_headers_append(out, "Content-Security-Policy", job->csp.c_str());
            webkit_uri_scheme_response_set_http_headers(resp, out);  // takes the headers
            webkit_uri_scheme_request_finish_with_response(job->request, resp);
            g_object_unref(resp);
            g_object_unref(body);
        }
        g_object_unref(job->message);
        g_object_unref(job->request);
    }
#endif

    // --- page → backend ----------------------------------------------------
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* self = static_cast<Impl*>(data);
        JSCContext* js = jsc_value_get_context(value);
        if (js != self->message_js) {
            if (self->message_js) g_object_unref(self->message_js);
            self->message_js = JSC_CONTEXT(g_object_ref(js));
        }
        auto holder = std::shared_ptr<PageReply>(
            new PageReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))},
            // The last owner may be a worker thread: release on the main thread.
            [](PageReply* p) { post_to_main([p] { delete p; }); });

        // Size and count first: a message refused here is never copied.
        auto impl = self->shared_from_this();
        auto admitted = self->page_gate.admit(
            page_message_length(value),
            InvokeReply(
                [holder, impl](std::string json) {
                    impl->answer_page([holder, json = std::move(json)] { holder->resolve(json); });
                },
                [holder, impl](std::string text) {
                    impl->answer_page([holder, text = std::move(text)] { holder->reject(text); });
                }));
        if (!admitted) {
            warn_throttled("mensaje de la página rechazado", admitted.error());
            holder->reject(admitted.error());
            return TRUE;
        }

        InvokeRequest req;
        req.top_frame = true;  // the relay script is injected into the top frame only
        const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
        req.origin = app_config::url_origin(uri ? uri : "");
        {
            gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
            // The page is outside input: the capped strict reader, as for
            // every other (a message nested too deep is refused here, before
            // anything copies or walks it).
            Status read = read_page_message(text ? std::string_view(text) : std::string_view(), req);
            g_free(text);
            if (!read) {
                holder->reject(read.error());
                return TRUE;
            }
        }
        if (!self->bridge) {
            holder->reject("el backend no está listo");
            return TRUE;
        }
        self->bridge->invoke(std::move(req), std::move(*admitted));
        return TRUE;
    }

    // --- navigation --------------------------------------------------------
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view uri = raw ? raw : "";
        const bool user_gesture = webkit_navigation_action_is_user_gesture(action);

        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_allowed_navigation(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Refused. A link the user clicked to the web opens in the browser.
        const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (user_gesture && is_web_url(uri) && (clicked || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
            open_in_browser(uri);
        } else {
            log::warn(kTarget, "navegación rechazada: {}", uri);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // --- window state --------------------------------------------------------
    std::optional<std::filesystem::path> state_path() const {
        if (!app.valid()) return std::nullopt;
        auto dir = app.app_data_dir();
        if (!dir) return std::nullopt;
        return *dir / kWindowStateFile;
    }

    // Only a regular file is read (a FIFO at the path must not block).
    static std::string read_text(const std::filesystem::path& p) {
        auto text = read_regular_file(p);
        return text ? std::move(*text) : std::string();
    }

    void capture_state() {
        if (!window) return;
        GdkWindow* gdk = gtk_widget_get_window(window);
        const GdkWindowState ws = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        state.maximized = ws & GDK_WINDOW_STATE_MAXIMIZED;
        state.fullscreen = ws & GDK_WINDOW_STATE_FULLSCREEN;
        state.visible = gtk_widget_get_visible(window);
        // Size and place are those of the normal window, so a maximized
        // window comes back maximized over its old normal size.
        GdkDisplay* display = gtk_widget_get_display(window);
        if (!state.maximized && !state.fullscreen) {
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(window), &w, &h);
            if (w > 0 && h > 0) {
                state.width = w;
                state.height = h;
            }
            if (GDK_IS_X11_DISPLAY(display)) {
                int x = 0, y = 0;
                gtk_window_get_position(GTK_WINDOW(window), &x, &y);
                state.x = x;
                state.y = y;
            }
        } else if (GDK_IS_X11_DISPLAY(display) && state.width && state.height) {
            // A window maximized (or fullscreen) on another monitor than its
            // normal frame must come back there: the normal position follows
            // it onto that monitor.
            if (auto now_on = monitor_of_window(GTK_WINDOW(window))) {
                std::optional<WindowPoint> normal;
                if (state.x && state.y) normal = WindowPoint{*state.x, *state.y};
                const WindowPoint p =
                    normal_position_on(normal, window_size(*state.width, *state.height), display_monitors(display), *now_on);
                state.x = p.x;
                state.y = p.y;
            }
        }
    }

    static WindowSize window_size(int width, int height) {
        return {static_cast<std::uint32_t>(std::max(1, width)), static_cast<std::uint32_t>(std::max(1, height))};
    }

    void save_state() {
        if (save_timer) {
            g_source_remove(save_timer);
            save_timer = 0;
        }
        auto path = state_path();
        if (!path) return;
        capture_state();
        const std::string text = render_window_state(read_text(*path), config.window.label, state);
        if (auto st = write_file_atomic(*path, text); !st)
            log::warn(kTarget, "no se pudo guardar el estado de la ventana: {}", st.error());
    }

    void schedule_save() {
        if (save_timer) g_source_remove(save_timer);
        save_timer = g_timeout_add(
            kStateSaveDelayMs,
            [](gpointer d) -> gboolean {
                auto* self = static_cast<Impl*>(d);
                self->save_timer = 0;
                self->save_state();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    std::optional<WindowState> read_saved_state() const {
        auto path = state_path();
        if (!path) return std::nullopt;
        const std::string text = read_text(*path);
        if (text.empty()) return std::nullopt;
        return parse_window_state(text, config.window.label, SizeLimits{config.window.min_width, config.window.min_height});
    }

    void restore_state() {
        const auto& w = config.window;
        state.width = w.width;
        state.height = w.height;
        GdkDisplay* display = gdk_display_get_default();
        std::optional<WindowPoint> position;
        if (auto saved = read_saved_state()) {
            if (saved->width) {
                state.width = saved->width;
                state.height = saved->height;
            }
            if (saved->x && GDK_IS_X11_DISPLAY(display)) position = WindowPoint{*saved->x, *saved->y};
            state.maximized = saved->maximized;
            state.fullscreen = saved->fullscreen;
            // A window remembered as hidden still opens shown: an application
            // that starts invisible could not be reached again.
            state.visible = true;
        }
        // The monitors may have changed since: the frame is fitted to today's.
        const auto placed = place_restored_window(position, window_size(*state.width, *state.height),
                                                  display_monitors(display), window_size(w.min_width, w.min_height));
        state.width = static_cast<int>(placed.size.width);
        state.height = static_cast<int>(placed.size.height);
        if (placed.position) {
            state.x = placed.position->x;
            state.y = placed.position->y;
            restored_position = true;
        }
    }

    // --- the window ----------------------------------------------------------
    void build_window() {
        const auto& w = config.window;
        restore_state();

        WebKitWebsiteDataManager* data = nullptr;
        if (auto dir = app.valid() ? app.app_data_dir() : Result<std::filesystem::path>(err("")); dir) {
            const auto base = (*dir / "webview").string();
            const auto cache = (*dir / "webview-cache").string();
            data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        }
        web_context = new_web_context(data);
        if (data) g_object_unref(data);

        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
        webkit_web_context_register_uri_scheme(web_context, "app", &Impl::serve_app_scheme, this, nullptr);

        content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-with-reply-received::halvorix", G_CALLBACK(&Impl::on_script_message),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
        WebKitUserScript* isolated = webkit_user_script_new_for_world(
            std::string(isolated_world_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
        WebKitUserScript* page =
            webkit_user_script_new(std::string(page_world_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, isolated);
        webkit_user_content_manager_add_script(content, page);
        webkit_user_script_unref(isolated);
        webkit_user_script_unref(page);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, kAutomation);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, kAutomation);
        disable_costly_gl_paths(settings);

#ifdef HALVORIX_AUTOMATION
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
#endif
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            controlled_by_automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                             auto* self = static_cast<Impl*>(d);
                             if (self->window) gtk_widget_destroy(self->window);
                         }),
                         this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(window);
        gtk_window_set_title(win, w.title.c_str());
        set_window_icons(win);
        gtk_window_set_decorated(win, w.decorations);
        gtk_window_set_resizable(win, w.resizable);
        GdkGeometry geometry{};
        geometry.min_width = w.min_width;
        geometry.min_height = w.min_height;
        gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_window_set_default_size(win, state.width.value_or(w.width), state.height.value_or(w.height));
        if (restored_position) gtk_window_move(win, *state.x, *state.y);
        else gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

        g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                             static_cast<Impl*>(d)->schedule_save();
                             return FALSE;
                         }),
                         this);
        g_signal_connect(window, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer d) {
                             static_cast<Impl*>(d)->tell_resized();
                         }),
                         this);
        g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                             static_cast<Impl*>(d)->schedule_save();
                             return FALSE;
                         }),
                         this);
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                             static_cast<Impl*>(d)->save_state();
                             return FALSE;
                         }),
                         this);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                             auto* self = static_cast<Impl*>(d);
                             self->window_alive.store(false);
                             if (self->save_timer) {
                                 g_source_remove(self->save_timer);
                                 self->save_timer = 0;
                             }
                             self->window = nullptr;
                             self->view = nullptr;
                             if (gtk_main_level() > 0) gtk_main_quit();
                         }),
                         this);

        const bool maximized = state.maximized, fullscreen = state.fullscreen;
        gtk_widget_show_all(window);
        if (maximized) gtk_window_maximize(win);
        if (fullscreen) gtk_window_fullscreen(win);
        window_alive.store(true);
    }

    // The built-in icon at every size it comes in, for this window and as the
    // default of any window GTK makes later (dialogs).
    static void set_window_icons(GtkWindow* win) {
        GList* icons = nullptr;
        for (auto png : app_icon_pngs()) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
            if (!loader) break;
            GError* e = nullptr;
            if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), &e) && gdk_pixbuf_loader_close(loader, &e)) {
                if (GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pix));
            } else {
                log::warn(kTarget, "icono de la ventana no válido: {}", e ? e->message : "?");
                gdk_pixbuf_loader_close(loader, nullptr);
            }
            if (e) g_error_free(e);
            g_object_unref(loader);
        }
        if (!icons) return;
        gtk_window_set_icon_list(win, icons);
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
    }

    // A web process that crashed (or ran out of memory) leaves a dead window.
    // The page is loaded again: it starts from the backend's state, as at a
    // start of the program. A page that dies again within a minute is left
    // as it is, so a page that crashes at once does not loop.
    static void on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer d) {
        auto* self = static_cast<Impl*>(d);
        log::error(kTarget, "el proceso web terminó (motivo {})", static_cast<int>(reason));
        self->scavenger_held.reset();  // a new web process starts without it
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const SteadyTime now = shell::clock().now();
        if (self->last_restart && now - *self->last_restart < kRestartSpacing) {
            log::error(kTarget, "la página ya se recargó hace menos de un minuto: no se recarga otra vez");
            return;
        }
        self->last_restart.emplace(now);
        log::warn(kTarget, "se recarga la página");
        webkit_web_view_load_uri(v, kStartUri);
    }

#ifdef HALVORIX_AUTOMATION
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->config.product_name.c_str());
        unsigned v[3] = {0, 0, 0};
        std::string_view text = self->config.version;
        for (int i = 0; i < 3 && !text.empty(); ++i) {
            auto r = std::from_chars(text.data(), text.data() + text.size(), v[i]);
            text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
            if (!text.starts_with('.')) break;
            text.remove_prefix(1);
        }
        webkit_application_info_set_version(info, v[0], v[1], v[2]);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Impl*>(d)->view;
                         }),
                         data);
    }
#endif
};

#ifdef HALVORIX_AUTOMATION
namespace {
// Test builds only: lets a driver make the backend emit an event to the page.
class TestPlugin final : public Plugin {
public:
    std::string_view name() const override { return "test"; }
    bool invoke(const AppHandle& app, std::string_view command, const nlohmann::json& args,
                InvokeReply reply) override {
        if (command == "emit_burst") return emit_burst(app, args, std::move(reply));
        if (command != "emit") return false;
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            reply.reject("falta el nombre del evento");
            return true;
        }
        const auto payload = args.contains("payload") ? args["payload"] : nlohmann::json(nullptr);
        if (auto st = app.emit_raw(args["event"].get<std::string>(), payload.dump()); !st) reply.reject(st.error());
        else reply.resolve_null();
        return true;
    }

private:
    static boost::asio::awaitable<void> burst(AppHandle app, std::string event, std::int64_t count,
                                              std::int64_t interval_us, std::string tail, InvokeReply reply) {
        std::int64_t emitted = 0;
        // Paced on deadlines from the start, so the rate holds however long
        // each emit and wake-up takes.
        const SteadyTime start = shell::clock().now();
        for (std::int64_t i = 0; i < count; ++i) {
            if (interval_us > 0 && i > 0) co_await shell::clock().sleep_until(start + std::chrono::microseconds(interval_us * i));
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            const double sent_ms = std::chrono::duration<double, std::milli>(now).count();
            if (app.emit_raw(event, "{\"seq\":" + std::to_string(i) + ",\"sentMs\":" + nlohmann::json(sent_ms).dump() +
                                        tail))
                ++emitted;
        }
        reply.resolve_json(nlohmann::json{{"emitted", emitted}, {"refused", count - emitted}});
    }

    // For the window benchmark: `count` events named `event` from a runtime
    // task, `intervalUs` apart, each carrying {seq, sentMs (wall clock, ms
    // with a fraction), bids, asks} with `levels` price levels a side, the
    // size of a "ws:depth" payload. Answers when the last one was emitted,
    // with {emitted, refused}: the events the shell took and refused.
    static bool emit_burst(const AppHandle& app, const nlohmann::json& args, InvokeReply reply) {
        const auto num = [&](const char* key, std::int64_t fallback) {
            return args.is_object() && args.contains(key) && args[key].is_number_integer() ? args[key].get<std::int64_t>()
                                                                                             : fallback;
        };
        const std::string event = args.is_object() && args.contains("event") && args["event"].is_string()
                                      ? args["event"].get<std::string>()
                                      : std::string("bench:depth");
        const auto count = std::clamp<std::int64_t>(num("count", 1000), 1, 100000);
        const auto interval_us = std::clamp<std::int64_t>(num("intervalUs", 0), 0, 1000000);
        const auto levels = std::clamp<std::int64_t>(num("levels", 100), 0, 1000);
        nlohmann::json side = nlohmann::json::array();
        for (std::int64_t i = 0; i < levels; ++i)
            side.push_back({std::to_string(64000 + i) + ".12", "0." + std::to_string(100000 + i)});
        const std::string tail = ",\"symbol\":\"BTCUSDT\",\"bids\":" + side.dump() + ",\"asks\":" + side.dump() +
                                 ",\"version\":1,\"cts\":0}";
        app.runtime().spawn("test:emit_burst", burst(app, event, count, interval_us, tail, std::move(reply)));
        return true;
    }
};
}  // namespace
#endif

GtkShell::GtkShell(app_config::HostConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

GtkShell::~GtkShell() {
    if (impl_->window) gtk_widget_destroy(impl_->window);
}

void GtkShell::attach(AppHandle app, std::shared_ptr<Bridge> bridge) {
    impl_->app = std::move(app);
    impl_->bridge = std::move(bridge);
    if (!impl_->bridge) return;
    Impl* self = impl_.get();
    impl_->bridge->add_plugin(make_dialog_plugin([self]() -> GtkWindow* {
        return self->window ? GTK_WINDOW(self->window) : nullptr;
    }));
    impl_->bridge->add_plugin(make_window_plugin([self]() -> GtkWindow* {
        return self->window ? GTK_WINDOW(self->window) : nullptr;
    }));
#ifdef HALVORIX_AUTOMATION
    impl_->bridge->add_plugin(std::make_shared<TestPlugin>());
    impl_->bridge->allow("test:emit");
    impl_->bridge->allow("test:emit_burst");
#endif
}

Status GtkShell::start(int* argc, char*** argv, SetupHook setup) {
    impl_->main_thread = std::this_thread::get_id();
    prefer_x11();
    if (!gtk_init_check(argc, argv)) return err("no se pudo iniciar GTK (¿hay pantalla?)");
#ifdef HALVORIX_AUTOMATION
    // WebKitWebDriver starts the program with WEBKIT_INSPECTOR_SERVER set (the
    // address it drives the engine through) and then asks for our view, which
    // must have been created as controlled by automation. Without a driver the
    // view stays an ordinary one.
    if (const char* server = g_getenv("WEBKIT_INSPECTOR_SERVER"); server && *server)
        impl_->controlled_by_automation = true;
    for (int i = 1; argv && *argv && i < *argc; ++i)
        if (std::string_view((*argv)[i]) == "--automation") impl_->controlled_by_automation = true;
#endif
    impl_->build_window();
    if (setup) {
        Status st = Status{};
        try {
            st = setup();
        } catch (const std::exception& e) {
            st = err(e.what());
        }
        if (!st) return err("la preparación falló: " + st.error());
    }
    webkit_web_view_load_uri(impl_->view, kStartUri);
    return {};
}

int GtkShell::run(int argc, char** argv, SetupHook setup) {
    if (auto st = start(&argc, &argv, std::move(setup)); !st) {
        log::error(kTarget, "{}", st.error());
        if (impl_->window) gtk_widget_destroy(impl_->window);
        return 1;
    }
    if (impl_->window) gtk_main();
    return 0;
}

void GtkShell::quit() {
    run_on_main([impl = impl_] {
        if (impl->window) {
            impl->save_state();
            gtk_widget_destroy(impl->window);
        } else if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
    });
}

Status GtkShell::emit_raw(std::string_view event, std::string payload_json) {
    if (!impl_->window_alive.load()) return err("la ventana ya no existe");
    // Every payload reaching here was serialised by the program itself.
    auto detail = event_detail_literal_of_own_json(event, payload_json);
    if (!detail) return err(detail.error());
    return Impl::queue_event(impl_, std::move(*detail));
}

void GtkShell::stream_live(bool live) {
    run_on_main([impl = impl_, live] { impl->follow_stream(live); });
}

std::optional<bool> GtkShell::web_process_holds_scavenger() const { return impl_->scavenger_held; }

void GtkShell::run_on_main(std::function<void()> fn) {
    if (impl_->on_main()) fn();
    else post_to_main(std::move(fn));
}

WindowAccess* GtkShell::window(std::string_view label) {
    if (label != impl_->config.window.label || !impl_->window) return nullptr;
    if (!impl_->window_access) impl_->window_access = std::make_unique<GtkWindowAccess>(GTK_WINDOW(impl_->window));
    return impl_->window_access.get();
}

GtkWidget* GtkShell::main_window() const { return impl_->window; }
WebKitWebView* GtkShell::web_view() const { return impl_->view; }

const std::vector<std::string_view>& GtkShell::dialog_commands() { return dialog_plugin_commands(); }
const std::vector<std::string_view>& GtkShell::window_commands() { return window_plugin_commands(); }

}  // namespace halvorix::shell::gtk
