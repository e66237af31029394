#include "main/setup_app.hpp"

#include "alerts/alerts.hpp"
#include "log_bus/log_bus.hpp"
#include "paper/paper_fill.hpp"
#include "quon/rest/rest_common.hpp"
#include "quon/ws_private/private_ws.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "scheduler/scheduler.hpp"
#include "shell/log.hpp"
#include "shell/runtime/runtime.hpp"
#include "state_store/state_store.hpp"
#include "store/credential_store.hpp"
#include "window_guard/window_guard.hpp"

namespace halvorix {

void repair_state_files(const shell::AppHandle& app) {
    // The log bus first, so that what the repair says (a file restored or
    // set aside) is held with the other early lines and reaches the page.
    set_log_bus_app_handle(app);
    if (auto dir = app.app_data_dir()) repair_store_files(*dir);
}

Status setup_app(const shell::AppHandle& app) {
    // State files first: nothing may read a key before the files are sound.
    // From here on log records also reach the interface.
    repair_state_files(app);
    store::set_store_app_handle(app);

    app.runtime().spawn("window_guard", window_guard_task(app));

    // The simulated account, restored before any price can arrive, then the
    // task that fills its resting orders from the market-data bus.
    paper::restore_paper_state(app);
    app.runtime().spawn("paper_fill", paper::paper_fill_task(app));
    // The private stream always reports the real account; while paper mode
    // is on the simulated account alone speaks as "ws:order", "ws:fill" and
    // "ws:account".
    quon::ws_private::set_private_events_suppressed(paper::is_paper_mode);

    // The price watchers hold their lists before the first price can arrive:
    // the scheduled orders (read here, re-armed by a task of their own) and
    // the alerts (loaded and announced here).
    scheduler::setup_scheduler(app);
    alerts::setup_alerts(app);

    // The public market stream: its command queue, registry and task.
    if (auto spawned = quon::ws_public::spawn_public_ws(app); !spawned) return spawned;

    // The private user stream, when credentials are stored. Unreadable
    // credentials do not stop the start-up: the stream stays stopped.
    if (auto started = quon::ws_private::start_private_ws(app); !started) log::error("halvorix", "{}", started.error());

    app.runtime().spawn("clock_offset", clock_offset_task(app));
    return {};
}

boost::asio::awaitable<void> clock_offset_task(shell::AppHandle app) {
    (void)app;
    auto offset = co_await quon::rest::measure_clock_offset();
    if (!offset) log::warn("halvorix", "no se pudo medir el desfase del reloj con Quon: {}", offset.error());
}

}  // namespace halvorix
