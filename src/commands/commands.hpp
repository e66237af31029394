#pragma once
// The bodies of the program's commands, grouped by area, as the dispatcher
// calls them. Every body first reads all of its arguments (a refused
// argument answers the shell's "invalid args" text and nothing happens), then
// runs, and ends in one answer: a JSON value (null for "nothing") or one
// Spanish text.
//
// Commands that may wait for the exchange are coroutines run as tasks on the
// runtime; the others run at once on the thread that delivers the request.

#include "commands/args.hpp"
#include "common/result.hpp"
#include "shell/app_handle.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::commands {

inline constexpr std::string_view kLogTarget = "halvorix::commands";

// What a body answers: the JSON of its result, or the rejection text.
using Answer = Result<nlohmann::ordered_json>;
inline Answer null_answer() { return nlohmann::ordered_json(nullptr); }

using NowBody = Answer (*)(const shell::AppHandle& app, const Args& args);
// `args` refers to the request, which the calling task keeps alive.
using TaskBody = boost::asio::awaitable<Answer> (*)(shell::AppHandle app, Args args);

// --- market data (tasks) ---
boost::asio::awaitable<Answer> api_get_symbols(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_get_klines(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_get_depth(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_get_ticker_24h(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_get_tickers_24h(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_get_day_open(shell::AppHandle app, Args args);
// The open price of the current trading day of `symbol`, from the cache or
// from at most two one-candle requests.
boost::asio::awaitable<Result<double>> day_open_price(std::string symbol);
// Empties the day-open cache (tests only).
void reset_day_open_cache_for_testing();

// --- account (tasks) ---
boost::asio::awaitable<Answer> api_get_account(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_get_my_trades(shell::AppHandle app, Args args);

// --- orders (tasks) ---
boost::asio::awaitable<Answer> api_place_order(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_cancel_order(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_test_order(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_get_open_orders(shell::AppHandle app, Args args);

// --- API keys and stream status ---
boost::asio::awaitable<Answer> save_api_keys(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> api_get_key_permissions(shell::AppHandle app, Args args);
boost::asio::awaitable<Answer> restart_private_ws(shell::AppHandle app, Args args);
Answer api_get_key_info(const shell::AppHandle& app, const Args& args);
Answer delete_api_keys(const shell::AppHandle& app, const Args& args);
Answer api_get_ws_status(const shell::AppHandle& app, const Args& args);
Answer api_get_time_offset(const shell::AppHandle& app, const Args& args);

// --- subscriptions and paper trading (at once) ---
Answer subscribe_ticker(const shell::AppHandle& app, const Args& args);
Answer unsubscribe_ticker(const shell::AppHandle& app, const Args& args);
Answer subscribe_depth(const shell::AppHandle& app, const Args& args);
Answer unsubscribe_depth(const shell::AppHandle& app, const Args& args);
Answer subscribe_kline(const shell::AppHandle& app, const Args& args);
Answer unsubscribe_kline(const shell::AppHandle& app, const Args& args);
Answer subscribe_trades(const shell::AppHandle& app, const Args& args);
Answer unsubscribe_trades(const shell::AppHandle& app, const Args& args);
Answer set_paper_mode(const shell::AppHandle& app, const Args& args);
Answer set_paper_initial_balance(const shell::AppHandle& app, const Args& args);
Answer get_paper_state(const shell::AppHandle& app, const Args& args);
Answer add_paper_balance(const shell::AppHandle& app, const Args& args);
Answer reset_paper_trading(const shell::AppHandle& app, const Args& args);
Answer forget_paper_asset(const shell::AppHandle& app, const Args& args);

// --- scheduled orders and price alerts (at once) ---
Answer add_alert(const shell::AppHandle& app, const Args& args);
Answer list_alerts(const shell::AppHandle& app, const Args& args);
Answer remove_alert(const shell::AppHandle& app, const Args& args);
Answer clear_triggered_alerts(const shell::AppHandle& app, const Args& args);
Answer schedule_order(const shell::AppHandle& app, const Args& args);
Answer list_scheduled(const shell::AppHandle& app, const Args& args);
Answer cancel_scheduled(const shell::AppHandle& app, const Args& args);
Answer clear_scheduled_history(const shell::AppHandle& app, const Args& args);

// --- resets, files, notifications, version (at once but the notification) ---
Answer reset_all(const shell::AppHandle& app, const Args& args);
Answer clear_orders_history(const shell::AppHandle& app, const Args& args);
Answer clear_symbols_cache(const shell::AppHandle& app, const Args& args);
Answer clear_logs(const shell::AppHandle& app, const Args& args);
Answer save_chart_image(const shell::AppHandle& app, const Args& args);
// A task: answers once the desktop's notification service has.
boost::asio::awaitable<Answer> send_notification(shell::AppHandle app, Args args);
Answer get_app_version(const shell::AppHandle& app, const Args& args);
Answer greet(const shell::AppHandle& app, const Args& args);

// The version text of the embedded interface manifest, or the build's
// fallback when the manifest has none.
std::string app_version_text(std::string_view manifest_json);

}  // namespace halvorix::commands
