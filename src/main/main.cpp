// Halvorix: the program's entry. It assembles the shell (plugins in their
// order, the command dispatcher, the setup hook), builds the host
// configuration and hands the main thread to the window's event loop.

#include "app-config/host_config.hpp"
#include "app-config/permissions.hpp"
#include "commands/dispatch.hpp"
#include "log_bus/log_bus.hpp"
#include "main/setup_app.hpp"
#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/instance_lock.hpp"
#include "shell/log.hpp"
#include "shell/plugins/logging.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/store.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace halvorix;

[[noreturn]] void fatal(std::string_view what) {
    std::fprintf(stderr, "halvorix: error fatal: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

// The host configuration is built on a thread of its own with an 8 MiB stack,
// joined at once.
app_config::HostConfig build_host_config() {
    struct Job {
        std::optional<app_config::HostConfig> config;
        std::string error;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            j->config = app_config::host_config();
        } catch (const std::exception& e) {
            j->error = e.what();
        }
        return nullptr;
    };
    const int rc = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("no se pudo crear el hilo de la configuración");
    pthread_join(thread, nullptr);
    if (!job.config) fatal(job.error.empty() ? "no se pudo construir la configuración" : job.error);
    return std::move(*job.config);
}

}  // namespace

int main(int argc, char** argv) {
    shell::gtk::prepare_process();  // before any thread starts
    // The shell's application: folders, runtime, store files.
    auto ctx = std::make_shared<shell::AppContext>();
    shell::resolve_folders(*ctx);
    // One running copy per data folder, taken before any store file is read
    // or any task starts (shell/instance_lock.hpp). A second copy leaves at
    // once, having touched nothing. A lock that cannot even be tried (a
    // read-only folder, a file system without locks) does not keep the
    // program from starting: it starts as it would have without the lock.
    // Static: held past main's own objects, until the process ends.
    static std::optional<shell::InstanceLock> instance;
    std::string lock_failure;
    if (!ctx->data_dir.empty()) {
        instance = shell::InstanceLock::try_take(ctx->data_dir);
        if (instance->outcome() == shell::InstanceLock::Outcome::busy) {
            std::fprintf(stderr, "halvorix: ya hay otra copia del programa abierta con la carpeta de datos %s\n",
                         ctx->data_dir.c_str());
            shell::gtk::show_message_without_window(&argc, &argv, "Halvorix ya está abierto.");
            return 1;
        }
        if (instance->outcome() == shell::InstanceLock::Outcome::failed) {
            lock_failure = "no se pudo comprobar si hay otra copia abierta: " + instance->reason();
            // The log is not open yet: standard error says it now, the log file below.
            std::fprintf(stderr, "halvorix: %s\n", lock_failure.c_str());
        }
    }
    shell::Runtime runtime;
    shell::set_global_runtime(&runtime);
    ctx->runtime = &runtime;
    ctx->stores = std::make_shared<shell::StoreRegistry>(
        [weak = std::weak_ptr<shell::AppContext>(ctx)]() -> Result<std::filesystem::path> {
            if (auto c = weak.lock(); c && !c->data_dir.empty()) return c->data_dir;
            return err("no se encontró la carpeta de datos de la aplicación");
        });
    shell::AppHandle app(ctx);

    // Plugins, in order: logging, store files, window-state memory (part of
    // the window), notifications, dialogs (part of the window), links.
    shell::install_logging(ctx->log_dir, LogBus{});
    if (!lock_failure.empty()) log::warn("halvorix", "{}", lock_failure);
    auto bridge = std::make_shared<shell::Bridge>(
        app, "app://localhost",
        [](const shell::AppHandle& a, shell::InvokeRequest&& req, shell::InvokeReply reply) {
            return commands::dispatch_command(a, std::move(req), std::move(reply));
        });
    // The page reaches only its own store files and keys (app-config/permissions.hpp).
    shell::install_plugin(*bridge, app_config::make_page_store_plugin(), app_config::page_store_commands());
    // The page's word that it listens to an event (the log bus holds its
    // early "log:entry" lines until then).
    shell::install_plugin(*bridge, shell::make_event_plugin(), shell::event_commands());
    bridge->add_plugin(shell::make_notification_plugin());  // the backend's alone: nothing granted
    shell::install_plugin(*bridge, shell::make_opener_plugin(), {"open_url"});

    shell::gtk::GtkShell window(build_host_config());
    ctx->backend = &window;
    window.attach(app, bridge);
    app_config::grant(*bridge, "dialog", app_config::page_dialog_commands());
    app_config::grant(*bridge, "window", shell::gtk::GtkShell::window_commands());

    runtime.start();
    const int code = window.run(argc, argv, [app] { return setup_app(app); });
    // Tasks may still hold the handle; stop them before the shell goes away.
    runtime.stop();
    ctx->backend = nullptr;
    return code;
}
