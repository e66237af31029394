/*
 * Shows desktop notifications, with the bus and libnotify calls confined to one worker thread that
 * runs jobs in the order posted. show_notification() posts a job and waits a bounded time for its
 * result; post_notification() and post_page_notification() go through enqueue(), which limits how
 * many may wait and reports through a callback. The page's "notify" command takes the waiting
 * route, on a short-lived thread of its own. The job queue and the counters with the test sink are
 * the shared state, each behind its own mutex.
 */
#include "shell/plugins/notify.hpp"

#include "shell/plugins/plugins.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace halvorix::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
// Limits each of the two calls in service_available(), which may thus take about two seconds. The
// other bus steps have no limit here; a waiting caller is protected by the timeout in
// show_notification().
constexpr int kBusCallMs = 1000;

// The one thread that talks to the bus for notifications. libnotify is not
// thread-safe, and a bus that never answers blocks only this thread. Never
// destroyed: a stuck call may still be running when the process exits.
class Worker {
public:
    void post(std::function<void()> job) {
        std::lock_guard lk(mu_);
        // The thread starts with the first job, so a process that posts none has none. The new
        // thread blocks on mu_ until this call has queued the job.
        if (!started_) {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        }
        jobs_.push_back(std::move(job));
        cv_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            // Declared inside the loop so that a finished job and what it captured are destroyed
            // before the next wait.
            std::function<void()> job;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so a slow job does not hold up post() and a job may post
            // another. A job must not let an exception out: leaving the thread's function that way
            // ends the process.
            job();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool started_ = false;
};

Worker& worker() {
    static Worker* w = new Worker();
    return *w;
}

// Takes ownership: e is freed here and must not be used afterwards. A null error gives a general
// text.
std::string take_message(GError* e) {
    std::string m = e && e->message ? e->message : "error desconocido";
    if (e) g_error_free(e);
    return m;
}

// Whether the service runs now or the bus can start it.
Result<bool> service_available(GDBusConnection* bus) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, &e);
    if (!r) return err(take_message(e));
    // Must be a gboolean: g_variant_get() writes a value of that type, which is wider than a C++
    // bool.
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    if (owned) return true;

    // A service that is not running may still be started on demand, so a missing owner alone does
    // not mean failure.
    r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                    kBusCallMs, nullptr, &e);
    if (!r) return err(take_message(e));
    bool found = false;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(as)", &it);
    const gchar* name = nullptr;
    // "&s" borrows the string from the reply: name is not freed, and is valid no longer than r.
    while (g_variant_iter_loop(it, "&s", &name))
        if (std::string_view(name) == kService) found = true;
    g_variant_iter_free(it);
    g_variant_unref(r);
    return found;
}

// Whether the running service reads the body as markup ("body-markup").
bool server_reads_markup() {
    bool markup = false;
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c; c = c->next)
        if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    // The caller owns the list and its strings, so both are freed, after the last comparison.
    g_list_free_full(caps, g_free);
    return markup;
}

// Runs on the worker thread only. `plain` texts are escaped when the
// service would read them as markup.
Status show_now(const std::string& title, const std::string& body, bool plain = false) {
    // Serves two calls in turn; it is still null at the second one, as GLib requires, because a
    // successful g_bus_get_sync() leaves it unset.
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) return err("no hay bus de sesión para las notificaciones: " + take_message(e));
    auto available = service_available(bus);
    g_object_unref(bus);
    if (!available) return err("no se pudo consultar el servicio de notificaciones: " + available.error());
    if (!*available) return err("no hay servicio de notificaciones en el escritorio");

    // Initialised once, at the first notification that finds a service. The check needs no lock
    // because a single thread comes here.
    if (!notify_is_initted() && !notify_init("Halvorix")) return err("no se pudo iniciar libnotify");
    // The capabilities are asked for plain texts alone, and after notify_init(), which libnotify
    // needs first. Texts that are not plain go out unchanged.
    const auto shown_texts = plain ? notification_texts_for_service(title, body, server_reads_markup())
                                   : ShownNotification{title, body};
    NotifyNotification* n = notify_notification_new(shown_texts.title.c_str(), shown_texts.body.c_str(), nullptr);
    const bool shown = notify_notification_show(n, &e);
    g_object_unref(n);
    if (!shown) return err("no se pudo mostrar la notificación: " + take_message(e));
    return {};
}

struct PostedState {
    std::mutex mu;
    // Both counters cover a job from its acceptance until its attempt to show has ended, so the
    // one being shown still takes a place.
    std::size_t pending = 0;       // the engines' queue
    std::size_t page_pending = 0;  // the page's queue
    NotificationSink sink;
};

PostedState& posted() {
    static PostedState* s = new PostedState();
    return *s;
}

// Queues one notification on the notification thread, counted in `counter`
// (at most `cap` waiting); `done` gets the outcome.
void enqueue(std::size_t PostedState::*counter, std::size_t cap, std::string title, std::string body,
             std::function<void(Status)> done) {
    auto& st = posted();
    NotificationSink sink;
    {
        std::lock_guard lk(st.mu);
        // Tested and raised under one lock, so that concurrent callers cannot pass the cap
        // together: with a cap of 32, the call that finds 31 is accepted and the one that finds 32
        // is refused.
        if (st.*counter >= cap) {
            if (done) done(err("demasiadas notificaciones pendientes"));
            return;
        }
        ++(st.*counter);
        // The job keeps the sink that was set when it was posted; changing the sink later does not
        // affect it.
        sink = st.sink;
    }
    worker().post([counter, title = std::move(title), body = std::move(body), done = std::move(done),
                   sink = std::move(sink)] {
        // An empty title fails before the sink or the desktop is tried, so tests see the same
        // rule. A sink replaces show_now() entirely.
        Status shown = title.empty() ? Status(err("la notificación necesita un título"))
                       : sink        ? sink(title, body)
                                     : show_now(title, body, true);
        {
            auto& s = posted();
            std::lock_guard lk(s.mu);
            // Released before done runs, so that a callback which posts again finds this place
            // free.
            --(s.*counter);
        }
        if (done) done(std::move(shown));
    });
}

}  // namespace

std::string escape_notification_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reads the input once and never its own output, so a written "&" is not escaped again: "a<b &
    // c" becomes "a&lt;b &amp; c". Bytes of multi-byte UTF-8 characters match no case and pass
    // through.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

ShownNotification notification_texts_for_service(std::string title, std::string body, bool body_markup) {
    if (body_markup) body = escape_notification_markup(body);
    return {std::move(title), std::move(body)};
}

void post_notification(std::string title, std::string body, std::function<void(std::string)> on_error) {
    enqueue(&PostedState::pending, kMaxPendingNotifications, std::move(title), std::move(body),
            [on_error = std::move(on_error)](Status shown) {
                // Success is silent here; the page's variant passes on both outcomes.
                if (!shown && on_error) on_error(shown.error());
            });
}

void post_page_notification(std::string title, std::string body, std::function<void(Status)> done) {
    enqueue(&PostedState::page_pending, kMaxPendingPageNotifications, std::move(title), std::move(body),
            std::move(done));
}

void set_notification_sink_for_testing(NotificationSink show) {
    // Read before the move below, after which the state of show is unspecified.
    const bool clearing = !show;
    {
        auto& st = posted();
        std::lock_guard lk(st.mu);
        st.sink = std::move(show);
    }
    if (!clearing) return;
    // Jobs posted earlier hold a copy of the old sink, which may point into a
    // test that is about to end: let the notification thread run past them.
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    // Jobs run in order, so this one finishes after those posted earlier. The promise is shared
    // because the job may run after the wait has given up. Calling this from the notification
    // thread would wait for itself.
    worker().post([drained] { drained->set_value(); });
    done.wait_for(std::chrono::seconds(30));
}

Status show_notification(std::string_view title, std::string_view body, std::chrono::milliseconds wait) {
    if (title.empty()) return err("la notificación necesita un título");
    auto done = std::make_shared<std::promise<Status>>();
    auto result = done->get_future();
    // The job owns copies of the texts and a share of the promise, since it may outlive this call
    // and the views passed to it.
    worker().post([done, t = std::string(title), b = std::string(body)] { done->set_value(show_now(t, b)); });
    // A timeout does not cancel the job, so the notification may still appear afterwards. The wait
    // includes the time spent behind jobs queued earlier.
    if (result.wait_for(wait) != std::future_status::ready)
        return err("el servicio de notificaciones no respondió a tiempo");
    return result.get();
}

namespace {

class NotificationPlugin final : public Plugin {
public:
    std::string_view name() const override { return "notification"; }

    bool invoke(const AppHandle&, std::string_view command, const nlohmann::json& args, InvokeReply reply) override {
        // Both permission commands get a fixed answer without asking the desktop; a missing
        // service shows up as a failed notify.
        if (command == "is_permission_granted") {
            reply.resolve_json(nlohmann::json(true));
            return true;
        }
        if (command == "request_permission") {
            reply.resolve_json(nlohmann::json("granted"));
            return true;
        }
        if (command != "notify") return false;
        // A missing or non-string value becomes an empty text: without a title the request is then
        // rejected by show_notification(), while an empty body is accepted.
        const auto text = [&](const char* key) -> std::string {
            if (!args.is_object()) return {};
            auto it = args.find(key);
            return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string title = text("title");
        std::string body = text("body");
        // The wait is bounded but still too long for the caller's thread (the
        // window's main loop): a short-lived thread waits and answers.
        std::thread([reply = std::move(reply), title = std::move(title), body = std::move(body)] {
            if (auto st = show_notification(title, body); !st)
                reply.reject(st.error());
            else
                reply.resolve_null();
        }).detach();
        // Means that the command was taken, not that it succeeded: the outcome reaches reply
        // later, from the thread.
        return true;
    }
};

}  // namespace

std::shared_ptr<Plugin> make_notification_plugin() { return std::make_shared<NotificationPlugin>(); }

const std::vector<std::string_view>& notification_commands() {
    // Must name the same commands that invoke() accepts.
    static const std::vector<std::string_view> list = {"notify", "is_permission_granted", "request_permission"};
    return list;
}

}  // namespace halvorix::shell
