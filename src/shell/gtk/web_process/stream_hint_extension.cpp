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
#include <memory>
#include <string_view>
#include <vector>

#include "shell/gtk/web_process/scavenger_hold.hpp"

namespace {

using halvorix::web_process::ScavengerHold;
using halvorix::web_process::ScavengerSwitches;
using halvorix::web_process::Switch;

constexpr std::string_view kMessage = "halvorix:stream-live";

constexpr std::chrono::seconds kHeldScavengePeriod{60};

struct Answer {
    std::vector<WebKitUserMessage*> messages;
    bool held;
};

// Each message is answered from the main thread with whether the scavenger
// is held.
void answer_on_main(std::vector<WebKitUserMessage*> messages, bool held) {
    g_main_context_invoke(
        nullptr,
        +[](gpointer d) -> gboolean {
            std::unique_ptr<Answer> a(static_cast<Answer*>(d));
            for (WebKitUserMessage* m : a->messages) {
                webkit_user_message_send_reply(m, webkit_user_message_new(kMessage.data(), g_variant_new_boolean(a->held)));
                g_object_unref(m);
            }
            return G_SOURCE_REMOVE;
        },
        new Answer{std::move(messages), held});
}

ScavengerHold<WebKitUserMessage*>& hold() {
    // Looked up, so an engine without them only loses the saving. Never
    // destroyed: its thread outlives main().
    static auto* h = new ScavengerHold<WebKitUserMessage*>(
        ScavengerSwitches{reinterpret_cast<Switch>(dlsym(RTLD_DEFAULT, "pas_scavenger_suspend")),
                          reinterpret_cast<Switch>(dlsym(RTLD_DEFAULT, "pas_scavenger_resume")),
                          reinterpret_cast<Switch>(dlsym(RTLD_DEFAULT, "pas_scavenger_run_synchronously_now"))},
        kHeldScavengePeriod, answer_on_main);
    return *h;
}

gboolean on_user_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (kMessage != webkit_user_message_get_name(message)) return FALSE;
    GVariant* live = webkit_user_message_get_parameters(message);
    if (!live || !g_variant_is_of_type(live, G_VARIANT_TYPE_BOOLEAN)) return FALSE;
    hold().want(!g_variant_get_boolean(live), WEBKIT_USER_MESSAGE(g_object_ref(message)));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
