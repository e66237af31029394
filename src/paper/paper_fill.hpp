#pragma once
// What keeps the simulated account alive between events and between runs:
// the fill task that reads the market-data bus, the restore of the stored
// account at start-up, the cancellation of a resting order and the bodies of
// the paper commands.

#include "common/result.hpp"
#include "paper/paper.hpp"
#include "quon/ws_public/price_bus.hpp"
#include "shell/app_handle.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvorix::paper {

// Task body, spawned once at start-up: subscribes to the market-data bus when
// it first runs and hands every tick to paper_process_tick. A lag notice is
// logged and reading goes on; a closed bus ends the task.
boost::asio::awaitable<void> paper_fill_task(shell::AppHandle app);
// The same loop over a given receiver.
boost::asio::awaitable<void> paper_fill_loop(shell::AppHandle app, quon::ws_public::PriceReceiver prices);

// One tick: records the pair's mid price and, in paper mode, fills the
// resting orders of that pair that the mid has crossed, at their own price.
// All matching happens in one hold of the account mutex; the log lines,
// events, one "ws:account" and one save follow, only when an order left the
// book.
void paper_process_tick(const shell::AppHandle& app, const quon::ws_public::PriceTick& tick);

// Start-up: puts the account stored under `paper_state` into the engine; an
// absent key gives the 10000 USDT account, an unreadable one a warning and
// the default account. Never fails, emits nothing.
void restore_paper_state(const shell::AppHandle& app);

// Cancels the resting order with exactly this id: gives back what it holds
// (from its own pair), announces it as "CANCELED", emits the account and
// saves. Fails with "la orden {} no está abierta en el modo paper".
Status cancel_paper_order(const shell::AppHandle& app, const std::string& order_id);

// The paper commands' bodies.
Status forget_paper_asset(const shell::AppHandle& app, const std::string& asset);
// Answers the free USDT after the addition.
Result<double> add_paper_balance(const shell::AppHandle& app, double amount);
Status reset_paper_trading(const shell::AppHandle& app);

}  // namespace halvorix::paper
