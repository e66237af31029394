#pragma once
// Price alerts: one-shot watches on the mid price of a USDT pair. When a
// best-bid/ask tick of the market-data bus reaches an alert's level, the
// alert is marked triggered (time and price), the list is saved, the page is
// told with "alert:triggered" and a desktop notification is shown. Triggered
// alerts stay listed until removed or cleared.
//
// The list (insertion order) and the watch index (upper-case symbol -> ids
// of the active alerts) live in AlertsState, each behind its own mutex; when
// both are taken the list is taken first. No lock is held across a save, an
// emission, a notification or a wait. The list is saved whole under
// `price_alerts` of "state.json" after every change.

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "quon/ws_public/price_bus.hpp"
#include "shell/app_handle.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::alerts {

inline constexpr std::string_view kLogTarget = "halvorix::alerts";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kAlertsKey = "price_alerts";
// Where a stored list that could not be read is kept, unchanged, before the
// first save of the new list replaces it.
inline constexpr std::string_view kUnreadableAlertsKey = "price_alerts_unreadable";
inline constexpr std::size_t kMaxAlerts = 200;

// One alert. JSON members in this order, every member always written.
struct PriceAlert {
    std::string id;
    std::string symbol;     // trimmed, upper-cased, ends in USDT
    std::string price;      // the level as typed, trimmed
    std::string condition;  // "ABOVE" or "BELOW"
    bool active = true;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> triggeredAt;
    std::optional<std::string> triggeredPrice;
    bool operator==(const PriceAlert&) const = default;
};

nlohmann::ordered_json to_json(const PriceAlert& alert);
nlohmann::ordered_json to_json(const std::vector<PriceAlert>& alerts);
// The stored element: the same eight members in alphabetical order.
nlohmann::json to_stored_json(const PriceAlert& alert);

// A stored alert: an object (symbol, price, condition required; id "",
// active true, createdAt 0, the two trigger members null by default), or an
// array of the values in member order. Errors name "struct PriceAlert".
Result<PriceAlert> read_price_alert(json::JsonRef value);
Result<std::vector<PriceAlert>> read_price_alerts(json::JsonRef value);

struct AlertsState {
    struct AlertList {
        std::mutex mu;
        std::vector<PriceAlert> list;
        std::uint64_t version = 0;  // bumped by every change
        // The stored value that could not be read at start-up, until it has
        // been saved under kUnreadableAlertsKey.
        std::optional<nlohmann::json> unreadable;
    };
    struct WatchIndex {
        std::mutex mu;
        std::map<std::string, std::vector<std::string>> by_symbol;
    };
    // Orders the saves of the list: an older copy never lands after a newer.
    struct Saves {
        std::mutex mu;
        std::uint64_t saved_version = 0;
    };

    shell::AppHandle app;
    std::shared_ptr<AlertList> alerts = std::make_shared<AlertList>();
    std::shared_ptr<WatchIndex> watch_index = std::make_shared<WatchIndex>();
    std::shared_ptr<Saves> saves = std::make_shared<Saves>();
};

AlertsState* alerts_state(const shell::AppHandle& app);

// The setup hook's step for the alerts: registers an empty AlertsState,
// spawns the watcher, loads the stored alerts, rebuilds the index, logs and
// emits "alerts:loaded". A list that cannot be read is logged and kept aside
// for the first save.
void setup_alerts(const shell::AppHandle& app);

// --- operations ---

// The stored list, empty when absent, or
// "no se pudieron leer las alertas de precio: {}".
Result<std::vector<PriceAlert>> load_price_alerts(const shell::AppHandle& app);
std::vector<PriceAlert> snapshot_price_alerts(const shell::AppHandle& app);
// Newest createdAt first (stable); the stored list when memory is empty.
Result<std::vector<PriceAlert>> list_price_alerts(const shell::AppHandle& app);
// Removes every alert with this id, saves, emits "alert:removed";
// "No existe esa alerta" when none.
Status remove_price_alert(const shell::AppHandle& app, const std::string& id);
Status save_price_alerts(const shell::AppHandle& app, const std::vector<PriceAlert>& alerts);
// Replaces the index by the ids of the active alerts of `alerts`, by
// upper-cased symbol, in list order.
void rebuild_alert_watch_index(AlertsState::WatchIndex& index, const std::vector<PriceAlert>& alerts);
// The ids indexed under `symbol` (tests).
std::vector<std::string> indexed_ids(const shell::AppHandle& app, const std::string& symbol);

// The watcher task, and its loop over a given receiver.
boost::asio::awaitable<void> watch_price_alerts(shell::AppHandle app);
boost::asio::awaitable<void> watch_price_alerts_loop(shell::AppHandle app, quon::ws_public::PriceReceiver prices);
// One tick: fires the reached alerts of its pair; answers the fired alerts.
std::vector<PriceAlert> process_alert_tick(const shell::AppHandle& app, const quon::ws_public::PriceTick& tick);
// "BTCUSDT > 50000 · ahora 50010.25"
std::string alert_notification_body(const PriceAlert& alert, double mid);

// --- the command bodies (arguments already read by the dispatcher) ---

// add_alert {symbol, price, condition}: the new alert, or the first failing
// check's text.
Result<PriceAlert> add_alert(const shell::AppHandle& app, const std::string& symbol, const std::string& price,
                             const std::string& condition);
// list_alerts {}: newest createdAt first.
Result<std::vector<PriceAlert>> list_alerts(const shell::AppHandle& app);
// remove_alert {id}: null or "No existe esa alerta".
Status remove_alert(const shell::AppHandle& app, const std::string& id);
// clear_triggered_alerts {}: keeps the active alerts and saves; null or the
// store's error text. Emits nothing.
Status clear_triggered_alerts(const shell::AppHandle& app);

// For reset_all, after it removed every alert: empties the list and the
// index in memory and forgets a kept-aside unreadable list (reset_all
// deletes the stored keys itself).
void reset_alerts_state(const shell::AppHandle& app);

}  // namespace halvorix::alerts
