// Scheduled orders and price alerts as commands: the arguments are read here,
// the bodies belong to the scheduler and alerts modules.

#include "alerts/alerts.hpp"
#include "commands/command_util.hpp"
#include "scheduler/scheduler.hpp"
#include "shell/log.hpp"

namespace halvorix::commands {

// The price stays text all the way to the alerts module, so no rounding through a double happens
// here.
Answer add_alert(const shell::AppHandle& app, const Args& args) {
    HLX_ARG(symbol, args.text("symbol"));
    HLX_ARG(price, args.text("price"));
    HLX_ARG(condition, args.text("condition"));
    return answer_of(alerts::add_alert(app, symbol, price, condition));
}

Answer list_alerts(const shell::AppHandle& app, const Args&) { return answer_of(alerts::list_alerts(app)); }

Answer remove_alert(const shell::AppHandle& app, const Args& args) {
    HLX_ARG(id, args.text("id"));
    if (auto st = alerts::remove_alert(app, id); !st) return err(st.error());
    return null_answer();
}

Answer clear_triggered_alerts(const shell::AppHandle& app, const Args&) {
    if (auto st = alerts::clear_triggered_alerts(app); !st) return err(st.error());
    return null_answer();
}

// Works in two steps: the object is first read into a scheduled order, then handed to the
// scheduler. A fault in the first step is reported as an invalid "order" argument, while a refusal
// by the scheduler is answered in its own words.
Answer schedule_order(const shell::AppHandle& app, const Args& args) {
    HLX_ARG(raw, args.object("order"));
    auto order = scheduler::read_scheduled_order(json::JsonRef(*raw));
    if (!order) return err(args.invalid("order", order.error()));
    return answer_of(scheduler::schedule_order(app, std::move(order.value())));
}

Answer list_scheduled(const shell::AppHandle& app, const Args&) { return answer_of(scheduler::list_scheduled(app)); }

Answer cancel_scheduled(const shell::AppHandle& app, const Args& args) {
    HLX_ARG(id, args.text("id"));
    if (auto st = scheduler::cancel_scheduled(app, id); !st) return err(st.error());
    return null_answer();
}

Answer clear_scheduled_history(const shell::AppHandle& app, const Args&) {
    if (auto st = scheduler::clear_scheduled_history(app); !st) return err(st.error());
    return null_answer();
}

// First half of the watchers' part of reset_all, run before any stored key is deleted. It returns
// nothing: a failure is logged and the loop goes on, so one stubborn entry does not keep the
// others from being cancelled.
void reset_all_cancel_watchers(const shell::AppHandle& app) {
    // First: an order already executing must not reach the exchange or the
    // stored list once the reset has begun.
    scheduler::retire_scheduled_executions(app);
    // When the list cannot be read the loop is skipped and the reset goes on to the alerts.
    if (auto orders = scheduler::list_scheduled_orders(app)) {
        for (const auto& o : orders.value()) {
            if (auto st = scheduler::cancel_scheduled_order(app, o.id); !st)
                log::warn(kLogTarget, "reset_all: no se pudo cancelar la orden {}: {}", log_safe(o.id), st.error());
        }
    }
    if (auto list = alerts::list_price_alerts(app)) {
        for (const auto& a : list.value()) {
            if (auto st = alerts::remove_price_alert(app, a.id); !st)
                log::warn(kLogTarget, "reset_all: no se pudo borrar la alerta {}: {}", log_safe(a.id), st.error());
        }
    }
}

// Second half, called once the keys in "state.json" are gone. Run earlier, it would leave the
// stored lists in place while the state in memory was already reset.
void reset_all_forget_watchers(const shell::AppHandle& app) {
    scheduler::reset_scheduler_state(app);
    alerts::reset_alerts_state(app);
}

}  // namespace halvorix::commands
