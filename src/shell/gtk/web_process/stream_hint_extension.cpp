// Loaded by WebKit into the window's web process (the folder beside the
// executable, see gtk_shell.cpp). It follows one message from the program:
// whether the market stream is connected.
//
// While the stream is down (an offline laptop, "Reconectando") nothing new
// reaches the page but a log line per attempt. Each attempt still woke the
// engine's allocator scavenger, which handed freed pages back to the system
// at once and again seconds later: a madvise per range, each flushing the
// TLBs of every core, about 40 ms of CPU a minute while nothing changed on
// screen. Here the scavenger is held while the stream is down and let go as
// it comes back, when the page's garbage returns with it. While held, one
// scavenge a minute still hands back what was freed (held for good, the pages
// a start-up frees stayed: some 25 MiB for a window started offline). The
// engine's own release under memory pressure runs a scavenge itself, held or
// not.
//
// Holding it waits for the scavenger's current pass to end (14-50 ms seen
// just after the page loaded), so it is done on a thread of its own, never on
// the page's main thread; the answer goes back from the main thread.
//
// Built without the sanitizers: it runs inside WebKit's process, which has
// none.

#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kMessage = "halvorix:stream-live";

using Switch = void (*)();

constexpr std::chrono::seconds kHeldScavengePeriod{60};

class ScavengerHold {
public:
    // The engine's allocator's own switches, exported by its library and
    // balanced (each suspend counts until its resume). Looked up, so an
    // engine without them only loses the saving.
    ScavengerHold()
        : suspend_(reinterpret_cast<Switch>(dlsym(RTLD_DEFAULT, "pas_scavenger_suspend"))),
          resume_(reinterpret_cast<Switch>(dlsym(RTLD_DEFAULT, "pas_scavenger_resume"))),
          scavenge_(reinterpret_cast<Switch>(dlsym(RTLD_DEFAULT, "pas_scavenger_run_synchronously_now"))) {}

    // Asks for the hold (stream down) or its end, and takes the message to
    // answer once that is done. Main thread.
    void want(bool hold, WebKitUserMessage* message) {
        {
            std::lock_guard lock(mu_);
            want_hold_ = hold;
            waiting_.push_back(WEBKIT_USER_MESSAGE(g_object_ref(message)));
            if (!worker_started_) {
                worker_started_ = true;
                // Lives as long as the process, asleep between changes.
                std::thread([this] { run(); }).detach();
            }
        }
        cv_.notify_one();
    }

private:
    struct Answer {
        std::vector<WebKitUserMessage*> messages;
        bool held;
    };

    void run() {
        for (;;) {
            std::vector<WebKitUserMessage*> round;
            bool hold;
            {
                std::unique_lock lock(mu_);
                // While held, the free pages still go back once a minute, so
                // what a start or a collection freed is not kept for good.
                const auto asked = [this] { return !waiting_.empty(); };
                if (!held_) cv_.wait(lock, asked);
                else if (!cv_.wait_for(lock, kHeldScavengePeriod, asked)) {
                    lock.unlock();
                    if (scavenge_) scavenge_();
                    continue;
                }
                round.swap(waiting_);
                hold = want_hold_;
            }
            if (suspend_ && resume_ && hold != held_) {
                if (hold) suspend_();
                else resume_();
                held_ = hold;
            }
            auto* answer = new Answer{std::move(round), held_};
            g_main_context_invoke(
                nullptr,
                +[](gpointer d) -> gboolean {
                    std::unique_ptr<Answer> a(static_cast<Answer*>(d));
                    for (WebKitUserMessage* m : a->messages) {
                        webkit_user_message_send_reply(
                            m, webkit_user_message_new(kMessage.data(), g_variant_new_boolean(a->held)));
                        g_object_unref(m);
                    }
                    return G_SOURCE_REMOVE;
                },
                answer);
        }
    }

    const Switch suspend_;
    const Switch resume_;
    const Switch scavenge_;
    bool held_ = false;  // worker thread only

    std::mutex mu_;
    std::condition_variable cv_;
    bool want_hold_ = false;
    bool worker_started_ = false;
    std::vector<WebKitUserMessage*> waiting_;
};

ScavengerHold& hold() {
    static auto* h = new ScavengerHold;  // never destroyed: its thread outlives main()
    return *h;
}

gboolean on_user_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (kMessage != webkit_user_message_get_name(message)) return FALSE;
    GVariant* live = webkit_user_message_get_parameters(message);
    if (!live || !g_variant_is_of_type(live, G_VARIANT_TYPE_BOOLEAN)) return FALSE;
    hold().want(!g_variant_get_boolean(live), message);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
