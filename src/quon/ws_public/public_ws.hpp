#pragma once
// The public market stream: one long-lived task keeps a WebSocket connection
// to the exchange, subscribes the channels the program asks for (at most 30,
// replayed in one message after every reconnection) and turns the protobuf
// pushes into events for the interface and live prices on the market-data
// bus. Callers never talk to the task directly: they queue a command.

#include "common/result.hpp"
#include "records/records.hpp"
#include "shell/app_handle.hpp"
#include "shell/runtime/queue.hpp"
#include "shell/runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::quon::ws_public {

enum class SubscriptionKind : std::uint8_t { book_ticker = 0, depth = 1, kline = 2, trades = 3 };

struct Subscription {
    SubscriptionKind kind = SubscriptionKind::book_ticker;
    std::string symbol;                   // trimmed and upper-cased by the caller
    std::optional<std::string> interval;  // kline only: the stream's interval name ("Min1")

    bool operator==(const Subscription&) const = default;
};

enum class PublicWsAction : std::uint8_t { subscribe = 0, unsubscribe = 1 };

struct PublicWsCommand {
    PublicWsAction action = PublicWsAction::subscribe;
    Subscription subscription;
};

// Creates the command queue and the registry and spawns the stream's task.
// Fails with "spawn_public_ws ya fue invocado" when it already ran.
Status spawn_public_ws(const shell::AppHandle& app);

// Queues a command for the stream without waiting. Fails with
// "El WebSocket público todavía no está inicializado" before spawn_public_ws,
// and "El task del WebSocket público no está activo" once the task is gone.
Status send_public_command(PublicWsCommand cmd);

// The exchange's channel name of a subscription ("q.depth@100ms@BTCUSDT").
std::string topic_for(const Subscription& s);

// The stream's current status text: "connected", "disconnected" or "reconnecting".
std::string public_ws_status();

inline constexpr std::string_view kPublicWsLogTarget = "halvorix::quon::ws_public";
inline constexpr std::size_t kMaxPublicSubscriptions = 30;
inline constexpr std::chrono::seconds kPublicPingPeriod{20};
inline constexpr std::chrono::seconds kPublicConnectTimeout{10};

// The stream's address: the build's value unless a test replaced it.
std::string ws_base_url();
// Points every following connection at another address (tests and the fake
// exchange; never called by the program). An empty text restores the build's.
void set_ws_base_url_for_testing(std::string url);

// A stream task with its own command queue and registry, outside the
// process-wide one of spawn_public_ws (tests and benchmarks start several).
// The task runs until its last command sender is released or it is cancelled.
struct PublicWsInstance {
    shell::Sender<PublicWsCommand> commands;
    shell::TaskHandle task;
};
PublicWsInstance start_public_ws_instance(const shell::AppHandle& app);

// --- the event payloads, built from one push ---

class PublicAggreBookTickerV3Api;
class PublicAggreDealsV3ApiItem;
class PublicSpotKlineV3Api;

// "ws:book_ticker": {symbol, bidPrice, bidQuantity, askPrice, askQuantity,
// version, lastOrderCreateTime}, compact.
std::string book_ticker_json(std::string_view symbol, const PublicAggreBookTickerV3Api& push);
// "ws:trade", one trade: {symbol, price, qty, time, tradeType (clamped to
// 0..255), tradeId}, compact.
std::string public_trade_json(std::string_view symbol, const PublicAggreDealsV3ApiItem& item);
// "ws:kline": openTime = window_start x 1000 (saturating); isClosed when
// `now_unix_s` is at or after window_end.
records::Kline kline_from_push(std::string_view symbol, const PublicSpotKlineV3Api& push, std::int64_t now_unix_s);

}  // namespace halvorix::quon::ws_public
