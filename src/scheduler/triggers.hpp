#pragma once
// The background side of the scheduled orders: arming (a timer for a TIME
// order, a place in the watch map for a PRICE order), the price watcher on
// the market-data bus, the delayed-run tasks, the restore at start-up and
// the executor that sends one order through the paper engine or the exchange.

#include "common/result.hpp"
#include "quon/rest/market.hpp"
#include "quon/rest/orders.hpp"
#include "quon/ws_public/price_bus.hpp"
#include "scheduler/scheduler.hpp"
#include "shell/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::scheduler {

// A restored TIME order is re-armed when executeAt is later than now + this.
inline constexpr std::int64_t kRestoreArmMarginMs = 100;
// ... and counts as missed when overdue by more than this (so does an armed
// one found that late when its task wakes).
inline constexpr std::int64_t kRestoreMissedAfterMs = 300000;
inline constexpr std::string_view kMissedText = "app cerrada cuando tocaba ejecutar";

// The target of a PRICE order: triggerPrice trimmed, when it reads as a
// finite number greater than 0; else 0.
double target_price(const ScheduledOrder& order);

// "hlx-sched-" + id, cleaned to ASCII letters, digits, '-' and '_', at most 32.
std::string scheduled_client_order_id(std::string_view id);
// The request the executor sends: no timeInForce, the scheduled client id.
quon::rest::PlaceOrderParams build_order_request(const ScheduledOrder& order);
// Body of the "Orden programada ejecutada" notification:
// "{side} {amount} {symbol}{ @ price}".
std::string executed_notification_body(const ScheduledOrder& order);

// --- arming ---

// TIME (any case): arm_order_timer; anything else: watch_price_order.
void arm_scheduled_order(const shell::AppHandle& app, const ScheduledOrder& order);
// Starts the order's delayed-run task for its executeAt (0 when not set) and
// keeps its handle; an earlier arming of the id is stopped.
void arm_order_timer(const shell::AppHandle& app, const ScheduledOrder& order);
// Removes the id's timer and stops its task; no-op without one. Once it has
// returned the task never starts its execution.
void cancel_order_timer(const shell::AppHandle& app, const std::string& id);
// Whether the id has a timer entry (tests).
bool has_order_timer(const shell::AppHandle& app, const std::string& id);
std::size_t order_timer_count(const shell::AppHandle& app);
void watch_price_order(const shell::AppHandle& app, const ScheduledOrder& order);
void unwatch_price_order(const shell::AppHandle& app, const std::string& id);
// The ids watched on `symbol`, in list order (tests).
std::vector<std::string> watched_ids(const shell::AppHandle& app, const std::string& symbol);

// --- tasks ---

// Waits until the wall clock reaches `execute_at_ms`, sleeping on the clock
// seam in steps of at most 1 s and reading the wall clock after each, then
// executes the order inside the same task, unless its timer was cancelled or
// replaced meanwhile. Found overdue by more than kRestoreMissedAfterMs on
// waking (the computer slept through its time), the order is not sent: it
// fails with kMissedText as at the restore, and "scheduled:update" carries
// the change.
boost::asio::awaitable<void> run_scheduled_after_delay(shell::AppHandle app, std::string id,
                                                       std::int64_t execute_at_ms, std::uint64_t token);

// Starts execute_scheduled_order(id, from_timer false) as a task of its own.
void spawn_order_execution(const shell::AppHandle& app, const std::string& id);

// Takes the order from "pending" to "executing" (or does nothing when it is
// no longer pending), sends it, records "executed" or "failed", emits and
// notifies.
boost::asio::awaitable<void> execute_scheduled_order(shell::AppHandle app, std::string id, bool from_timer);

// The executor's wait for the account cool-down and the order window, at
// most 90 s; the refusal text otherwise.
boost::asio::awaitable<Status> acquire_order_slot();

// The price watcher: one receiver of the market-data bus for the life of
// the process (the loop form takes a given receiver).
boost::asio::awaitable<void> watch_price_triggers(shell::AppHandle app);
boost::asio::awaitable<void> watch_price_triggers_loop(shell::AppHandle app, quon::ws_public::PriceReceiver prices);
// One tick: unwatches and starts every pending PRICE order of the tick's
// pair that the mid price meets, in list order. Answers the ids started.
std::vector<std::string> process_price_tick(const shell::AppHandle& app, const quon::ws_public::PriceTick& tick);

// How the restore asks for a pair's 24-hour ticker (the exchange's by default).
using TickerLookup = std::function<boost::asio::awaitable<Result<quon::rest::WsTicker>>(std::string symbol)>;
// The restore pass over the orders read at start-up (`loaded`, in stored
// order): re-arms future TIME orders, fails missed ones, looks the PRICE
// orders' pairs up one after the other, runs what is due, then emits
// "scheduled:loaded". Orders no longer pending in memory are skipped.
boost::asio::awaitable<void> restore_scheduled_orders(shell::AppHandle app, std::vector<ScheduledOrder> loaded);
boost::asio::awaitable<void> restore_scheduled_orders_with(shell::AppHandle app, std::vector<ScheduledOrder> loaded,
                                                           TickerLookup lookup);

// Shows a desktop notification without waiting for it; a failure is logged
// at warn level, "no se pudo mostrar la notificación nativa: {}".
void show_native_notification(const std::string& title, const std::string& body);

}  // namespace halvorix::scheduler
