#pragma once
// The private user stream: while API credentials are stored, one task keeps a
// listen key of the account (listed or created through the signed
// user-data-stream endpoint, kept alive every 1800 s), holds a WebSocket
// connection to the stream address with that key, subscribes the three
// private channels and turns every order, deal and balance push into one
// event for the interface ("ws:order", "ws:fill", "ws:account"). Its state is
// a status text announced with "ws:status" {"private": ...}.
//
// The listen key is a bearer secret: it is never logged, it is checked to be
// plain (letters, digits, '-' and '_', 1 to 128 of them) before it goes into
// the stream address, and error texts never carry that address. The key pair
// that obtained a key travels with it, so the key is always kept alive and
// closed with the right account's pair, also after the stored pair was
// deleted or replaced.

#include "common/result.hpp"
#include "records/records.hpp"
#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::quon::ws_public {
class PushDataV3ApiWrapper;
class PrivateOrdersV3Api;
class PrivateDealsV3Api;
class PrivateAccountV3Api;
}  // namespace halvorix::quon::ws_public

namespace halvorix::quon::ws_private {

inline constexpr std::string_view kPrivateWsLogTarget = "halvorix::quon::ws_private";

// A cached listen key younger than this is used again without a REST call.
inline constexpr std::chrono::seconds kListenKeyReuseAge{3000};
inline constexpr std::chrono::seconds kPrivateConnectTimeout{10};
// A connection shorter than this drops the cached listen key.
inline constexpr std::chrono::seconds kShortSession{10};
inline constexpr std::chrono::seconds kPrivatePingPeriod{20};
inline constexpr std::chrono::seconds kKeepAlivePeriod{1800};
inline constexpr std::size_t kMaxListenKeyLength = 128;

// --- control (callable from any thread or task) ---

// Loads the stored credentials. An error text is answered as it is (nothing
// logged, nothing changed). None: logs that the stream does not start, sets
// the status "no_credentials" and succeeds. A pair: stops the running stream
// (as stop_private_ws) and starts a new task.
Status start_private_ws(const shell::AppHandle& app);

// Cancels the running task, if any, and closes the last obtained listen key
// in the background with the pair that obtained it. Never changes the status.
void stop_private_ws();

// Stores the status ("connected", "disconnected", "reconnecting",
// "invalid_credentials"; any other text is stored as "no_credentials") and
// emits "ws:status" {"private": text} on every call.
void set_private_status(const shell::AppHandle& app, std::string_view status);

// The current status text (initially "no_credentials").
std::string private_ws_status();

// While `suppressed` answers true the stream emits no "ws:order", "ws:fill"
// or "ws:account" (the simulated account speaks under those names); it keeps
// its connection and logs at debug what it held back. An empty function
// restores the default: never suppressed. Called on the stream's task for
// each push, so it must be cheap and must not call back into this module.
void set_private_events_suppressed(std::function<bool()> suppressed);

// --- what the stream reads and writes (exposed for tests) ---

// True for a listen key that may go into the stream address unescaped.
bool is_usable_listen_key(std::string_view key);

// The names of the numeric codes of an order push; "UNKNOWN" for any other.
std::string_view side_name(std::int32_t trade_type);
std::string_view order_type_name(std::int32_t order_type);
std::string_view order_status_name(std::int32_t status);

records::WsOrderUpdate order_update_from_push(std::string_view symbol, const ws_public::PrivateOrdersV3Api& push);
records::WsFill fill_from_push(std::string_view symbol, const ws_public::PrivateDealsV3Api& push);
records::AccountBalances balances_from_push(const ws_public::PrivateAccountV3Api& push);

// The one event a decoded push gives: body 304 → "ws:order", 306 →
// "ws:fill", 307 → "ws:account"; none for any other body or none. The symbol
// is the wrapper's, or "" when it carries none.
struct PrivateEvent {
    std::string name;
    nlohmann::ordered_json payload;
};
std::optional<PrivateEvent> private_event_from_push(const ws_public::PushDataV3ApiWrapper& push);

// The subscription frame: {"method":"SUBSCRIPTION","params":[the three channels]}.
std::string private_subscription_message();

}  // namespace halvorix::quon::ws_private
