#include "scheduler/triggers.hpp"

#include "common/text.hpp"
#include "paper/paper.hpp"
#include "rate_limit/rate_limit.hpp"
#include "scheduler/order_list.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace halvorix::scheduler {

namespace {

bool is_time_trigger(std::string_view t) {
    return t.size() == 4 && (t[0] | 0x20) == 't' && (t[1] | 0x20) == 'i' && (t[2] | 0x20) == 'm' &&
           (t[3] | 0x20) == 'e';
}

// The longest single sleep of a delayed-run task between two readings of
// the wall clock: how late an order can be after the computer wakes.
constexpr std::int64_t kWallCheckStepMs = 1000;

// a - b, held at the ends of the range instead of overflowing: a stored
// executeAt may be any 64-bit integer.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

void emit_order(const shell::AppHandle& app, std::string_view event, const ScheduledOrder& order) {
    if (auto st = app.emit(event, to_json(order)); !st)
        log::warn(kLogTarget, "no se pudo emitir {}: {}", event, st.error());
}

// A pending TIME order whose moment passed unseen, by more than
// kRestoreMissedAfterMs: failed and saved, never sent. Not Done when the
// order is gone or no longer pending.
Transition fail_missed_order(const shell::AppHandle& app, const std::string& id, std::int64_t now) {
    return transition_order(app, id, "pending", [&](ScheduledOrder& o) {
        o.status = "failed";
        o.error = std::string(kMissedText);
        o.executedAt = now;
    });
}

std::optional<double> positive_price(std::string_view text_value) {
    std::string_view t = text::trim_unicode(text_value);
    if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
    auto v = text::parse_f64(t);
    if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
    return v;
}

}  // namespace

double target_price(const ScheduledOrder& order) {
    if (!order.triggerPrice) return 0;
    return positive_price(*order.triggerPrice).value_or(0);
}

std::string scheduled_client_order_id(std::string_view id) {
    return quon::rest::sanitize_client_order_id(std::string(kClientOrderIdPrefix) + std::string(id));
}

quon::rest::PlaceOrderParams build_order_request(const ScheduledOrder& order) {
    quon::rest::PlaceOrderParams p;
    p.symbol = order.symbol;
    p.side = order.side;
    p.orderType = order.orderType;
    p.quantity = order.quantity;
    p.quoteOrderQty = order.quoteOrderQty;
    p.price = order.price;
    p.clientOrderId = scheduled_client_order_id(order.id);
    return p;
}

std::string executed_notification_body(const ScheduledOrder& order) {
    const std::string amount = order.quantity ? *order.quantity : order.quoteOrderQty ? *order.quoteOrderQty : "";
    const std::string suffix = order.price ? fmt::format(" @ {}", *order.price) : std::string();
    return fmt::format("{} {} {}{}", order.side, amount, order.symbol, suffix);
}

// --- arming ---

void arm_scheduled_order(const shell::AppHandle& app, const ScheduledOrder& order) {
    if (is_time_trigger(order.triggerType))
        arm_order_timer(app, order);
    else
        watch_price_order(app, order);
}

void arm_order_timer(const shell::AppHandle& app, const ScheduledOrder& order) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return;
    const std::int64_t execute_at = order.executeAt.value_or(0);

    // The entry is in place before the task can run, so the task always
    // finds its own arming (or learns that it was cancelled or replaced).
    std::uint64_t token = 0;
    shell::TaskHandle replaced;
    {
        std::lock_guard lk(st->timers->mu);
        token = st->timers->next_token++;
        auto& entry = st->timers->by_id[order.id];
        replaced = entry.handle;
        entry = SchedulerState::TimerEntry{token, {}, false};
    }
    // Stopped outside the lock: a task being stopped may be waiting for it.
    replaced.cancel();

    shell::TaskHandle handle =
        app.runtime().spawn("scheduled_timer", run_scheduled_after_delay(app, order.id, execute_at, token));

    bool stop_new = false;
    {
        std::lock_guard lk(st->timers->mu);
        auto it = st->timers->by_id.find(order.id);
        if (it != st->timers->by_id.end() && it->second.token == token) {
            if (it->second.cancelled) {
                st->timers->by_id.erase(it);
                stop_new = true;
            } else {
                it->second.handle = handle;
            }
        }
        // No entry of this arming: its task has already taken it to run.
    }
    if (stop_new) handle.cancel();
}

void cancel_order_timer(const shell::AppHandle& app, const std::string& id) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return;
    shell::TaskHandle handle;
    {
        std::lock_guard lk(st->timers->mu);
        auto it = st->timers->by_id.find(id);
        if (it == st->timers->by_id.end()) return;
        if (it->second.handle.valid()) {
            handle = it->second.handle;
            st->timers->by_id.erase(it);
        } else {
            // Armed a moment ago, its handle not stored yet: the arming stops
            // the task, and the task itself never runs the order.
            it->second.cancelled = true;
        }
    }
    handle.cancel();
}

bool has_order_timer(const shell::AppHandle& app, const std::string& id) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return false;
    std::lock_guard lk(st->timers->mu);
    return st->timers->by_id.count(id) != 0;
}

std::size_t order_timer_count(const shell::AppHandle& app) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return 0;
    std::lock_guard lk(st->timers->mu);
    return st->timers->by_id.size();
}

void watch_price_order(const shell::AppHandle& app, const ScheduledOrder& order) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return;
    std::lock_guard lk(st->price_watch->mu);
    auto& list = st->price_watch->by_symbol[order.symbol];
    auto it = std::find_if(list.begin(), list.end(), [&](const ScheduledOrder& o) { return o.id == order.id; });
    if (it != list.end())
        *it = order;
    else
        list.push_back(order);
}

void unwatch_price_order(const shell::AppHandle& app, const std::string& id) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return;
    std::lock_guard lk(st->price_watch->mu);
    auto& map = st->price_watch->by_symbol;
    for (auto it = map.begin(); it != map.end();) {
        std::erase_if(it->second, [&](const ScheduledOrder& o) { return o.id == id; });
        if (it->second.empty())
            it = map.erase(it);
        else
            ++it;
    }
}

std::vector<std::string> watched_ids(const shell::AppHandle& app, const std::string& symbol) {
    std::vector<std::string> ids;
    SchedulerState* st = scheduler_state(app);
    if (!st) return ids;
    std::lock_guard lk(st->price_watch->mu);
    auto it = st->price_watch->by_symbol.find(symbol);
    if (it != st->price_watch->by_symbol.end())
        for (const auto& o : it->second) ids.push_back(o.id);
    return ids;
}

// --- tasks ---

boost::asio::awaitable<void> run_scheduled_after_delay(shell::AppHandle app, std::string id,
                                                       std::int64_t execute_at_ms, std::uint64_t token) {
    // The wall clock decides when the order is due; the monotonic clock only
    // paces the checks. The monotonic clock stands still while the computer
    // is suspended and the wall clock may be stepped, so one long monotonic
    // sleep would send the order late (or early) by that much.
    auto& clk = shell::clock();
    for (;;) {
        const std::int64_t left = saturating_sub(execute_at_ms, now_ms());
        if (left <= 0) break;
        co_await clk.sleep_until(clk.now() + std::chrono::milliseconds(std::min(left, kWallCheckStepMs)));
    }
    // Overdue by as much as a closed app would have missed it (the computer
    // slept through its time): it fails as the restore fails it, unsent.
    const std::int64_t woke_at = now_ms();
    const bool missed = saturating_sub(woke_at, execute_at_ms) > kRestoreMissedAfterMs;
    SchedulerState* st = scheduler_state(app);
    if (!st) co_return;
    // Take this arming's entry out: from here on nothing stops the task, and
    // it leaves no handle behind.
    bool run = false;
    {
        std::lock_guard lk(st->timers->mu);
        auto it = st->timers->by_id.find(id);
        if (it != st->timers->by_id.end() && it->second.token == token) {
            run = !it->second.cancelled;
            st->timers->by_id.erase(it);
        }
    }
    if (!run) co_return;
    if (missed) {
        // The page already holds the order as pending and, unlike at start-up,
        // no "scheduled:loaded" follows: the change of status is announced.
        Transition failed = fail_missed_order(app, id, woke_at);
        if (failed.kind == Transition::Kind::Done) {
            log::warn(kLogTarget, "orden programada {} no enviada: {}", id, kMissedText);
            emit_order(app, "scheduled:update", failed.order);
        }
        co_return;
    }
    co_await execute_scheduled_order(app, id, true);
}

void spawn_order_execution(const shell::AppHandle& app, const std::string& id) {
    app.runtime().spawn("scheduled_execution", execute_scheduled_order(app, id, false));
}

boost::asio::awaitable<Status> acquire_order_slot() {
    co_return co_await rate_limit::acquire_scheduled_order_slot(rate_limit::kScheduledOrderMaxWait);
}

boost::asio::awaitable<void> execute_scheduled_order(shell::AppHandle app, std::string id, bool from_timer) {
    auto listed = list_scheduled_orders(app);
    if (!listed) {
        log::error(kLogTarget, "no se pudo leer la orden {}: {}", id, listed.error());
        co_return;
    }
    // Whether it is still pending and its move to "executing" are one step:
    // a cancel of the same order either came first or is refused.
    Transition taken = transition_order(app, id, "pending", [](ScheduledOrder& o) { o.status = "executing"; });
    if (taken.kind == Transition::Kind::Missing) {
        log::warn(kLogTarget, "orden programada {} no encontrada", id);
        co_return;
    }
    if (taken.kind == Transition::Kind::WrongStatus) {
        log::debug(kLogTarget, "la orden {} ya no está pendiente ({})", id, taken.order.status);
        co_return;
    }
    ScheduledOrder order = std::move(taken.order);
    const std::uint64_t epoch = taken.epoch;
    // An order taken in paper mode stays simulated whatever happens while it
    // waits for its slot: it never goes down the real order path.
    const bool taken_in_paper = paper::is_paper_mode();
    if (!from_timer) cancel_order_timer(app, id);
    unwatch_price_order(app, id);
    emit_order(app, "scheduled:update", order);

    quon::rest::PlaceOrderParams request = build_order_request(order);
    std::string failure;
    std::string order_id;
    Status slot = co_await acquire_order_slot();
    // A reset while it waited: the order belongs to data that is gone.
    if (!is_current_epoch(app, epoch)) {
        log::info(kLogTarget, "orden programada {} descartada: se borraron los datos mientras esperaba", id);
        co_return;
    }
    if (!slot) {
        failure = slot.error();
    } else if (taken_in_paper || paper::is_paper_mode()) {
        auto simulated = paper::simulate_order(app, std::move(request));
        if (simulated)
            order_id = simulated->orderId;
        else
            failure = simulated.error();
    } else {
        auto placed = co_await quon::rest::place_order(std::move(request));
        if (placed)
            order_id = placed->orderId;
        else
            failure = placed.error();
    }

    const bool executed = slot && failure.empty();
    order.executedAt = now_ms();
    if (executed) {
        order.status = "executed";
        order.orderId = order_id;
    } else {
        order.status = "failed";
        order.error = failure;
    }
    if (!record_execution(app, order, epoch)) {
        // A reset started while the order was being sent: the outcome is
        // only logged, the list and the page stay as the reset left them.
        log::warn(kLogTarget, "orden programada {} terminada después de borrar los datos ({}): no se guarda", id,
                  executed ? order_id : failure);
        co_return;
    }
    emit_order(app, "scheduled:update", order);

    if (executed) {
        log::info(kLogTarget, "orden programada {} ejecutada ({} {})", id, order.symbol, order_id);
        emit_order(app, "scheduled:executed", order);
        show_native_notification("Orden programada ejecutada", executed_notification_body(order));
    } else {
        log::warn(kLogTarget, "orden programada {} falló: {}", id, failure);
        emit_order(app, "scheduled:failed", order);
        show_native_notification("Orden programada fallida", failure);
    }
}

std::vector<std::string> process_price_tick(const shell::AppHandle& app, const quon::ws_public::PriceTick& tick) {
    std::vector<std::string> fired;
    SchedulerState* st = scheduler_state(app);
    if (!st) return fired;
    const double mid = (tick.bid + tick.ask) * 0.5;
    {
        std::lock_guard lk(st->price_watch->mu);
        auto it = st->price_watch->by_symbol.find(tick.symbol);
        if (it == st->price_watch->by_symbol.end()) return fired;
        for (const auto& o : it->second)
            if (o.status == "pending" && price_condition_met(mid, target_price(o), o.triggerCondition.value_or("")))
                fired.push_back(o.id);
    }
    for (const auto& id : fired) unwatch_price_order(app, id);
    for (const auto& id : fired) spawn_order_execution(app, id);
    return fired;
}

boost::asio::awaitable<void> watch_price_triggers_loop(shell::AppHandle app, quon::ws_public::PriceReceiver prices) {
    for (;;) {
        auto received = co_await prices.recv();
        if (const auto* tick = received.value()) {
            process_price_tick(app, *tick);
        } else if (const auto* lag = received.lagged()) {
            log::warn(kLogTarget, "el watcher de precios perdió {} ticks; sigue vigilando", lag->count);
        } else {
            log::error(kLogTarget, "el bus de precios se cerró; el watcher de órdenes se detiene");
            co_return;
        }
    }
}

boost::asio::awaitable<void> watch_price_triggers(shell::AppHandle app) {
    auto prices = quon::ws_public::subscribe_prices();
    co_await watch_price_triggers_loop(std::move(app), std::move(prices));
}

boost::asio::awaitable<void> restore_scheduled_orders(shell::AppHandle app, std::vector<ScheduledOrder> loaded) {
    TickerLookup lookup = [](std::string symbol) { return quon::rest::get_ticker_24h(std::move(symbol)); };
    co_await restore_scheduled_orders_with(std::move(app), std::move(loaded), std::move(lookup));
}

boost::asio::awaitable<void> restore_scheduled_orders_with(shell::AppHandle app, std::vector<ScheduledOrder> loaded,
                                                           TickerLookup lookup) {
    SchedulerState* st = scheduler_state(app);
    if (!st) co_return;
    {
        std::lock_guard lk(st->orders->mu);
        // The list could not be read at start-up: that was logged then, and
        // nothing is armed or announced.
        if (!st->orders->loaded) co_return;
    }
    const std::int64_t now = now_ms();

    // Still pending now (a command may have cancelled it since start-up).
    auto still_pending = [&](const std::string& id) {
        std::lock_guard lk(st->orders->mu);
        const auto& list = st->orders->list;
        auto it = std::find_if(list.begin(), list.end(), [&](const ScheduledOrder& o) { return o.id == id; });
        return it != list.end() && it->status == "pending";
    };

    std::vector<ScheduledOrder> missed;
    std::vector<std::string> run_now;
    for (const auto& order : loaded) {
        if (order.status != "pending") continue;
        if (is_time_trigger(order.triggerType)) {
            if (!still_pending(order.id)) continue;
            const std::int64_t v = order.executeAt.value_or(0);
            const std::int64_t ahead = saturating_sub(v, now);
            if (ahead > kRestoreArmMarginMs)
                arm_order_timer(app, order);
            else if (saturating_sub(now, v) > kRestoreMissedAfterMs)
                missed.push_back(order);
            else
                run_now.push_back(order.id);
            continue;
        }
        std::optional<double> last;
        auto ticker = co_await lookup(order.symbol);
        if (!ticker) {
            log::warn(kLogTarget, "no se pudo consultar el precio de {}: {}", order.symbol, ticker.error());
        } else {
            last = positive_price(ticker->lastPrice);
        }
        if (!still_pending(order.id)) continue;
        if (!last) {
            log::warn(kLogTarget, "sin precio para {} al restaurar la orden {}; queda en vigilancia", order.symbol,
                      order.id);
            watch_price_order(app, order);
        } else if (price_condition_met(*last, target_price(order), order.triggerCondition.value_or(""))) {
            run_now.push_back(order.id);
        } else {
            watch_price_order(app, order);
        }
    }

    for (const auto& order : missed) fail_missed_order(app, order.id, now);
    for (const auto& id : run_now) spawn_order_execution(app, id);

    auto listed = list_scheduled_orders(app);
    if (!listed) {
        log::error(kLogTarget, "no se pudieron restaurar las órdenes programadas: {}", listed.error());
        co_return;
    }
    if (auto sent = app.emit("scheduled:loaded", to_json(*listed)); !sent)
        log::warn(kLogTarget, "no se pudo emitir scheduled:loaded: {}", sent.error());
    log::info(kLogTarget, "scheduler listo con {} órdenes programadas", listed->size());
}

void show_native_notification(const std::string& title, const std::string& body) {
    shell::post_notification(title, body, [](std::string failure) {
        log::warn(kLogTarget, "no se pudo mostrar la notificación nativa: {}", failure);
    });
}

}  // namespace halvorix::scheduler
