#pragma once
// Scheduled orders: orders the user prepares now and the backend sends later
// on its own, at a given moment ("TIME") or when the mid price of the pair
// reaches a level ("PRICE").
//
// The list of every order (any status) lives in SchedulerState, registered
// with the application by the setup hook, and is saved whole under the key
// `scheduled_orders` of "state.json" after every change. The setup hook reads
// the stored list into memory before any command can run; the restore task
// (triggers.hpp) then re-arms, fails or runs the pending orders.
//
// Locks: each member of SchedulerState has its own mutex, held only for work
// in memory; no two are held at once, and none across a save, an emission, a
// notification, a spawn or a wait. Whether an order is still pending and the
// change of its status are one step under the list's lock, so a cancel and
// the start of an execution of the same order never both succeed.

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/runtime/task.hpp"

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

namespace halvorix::scheduler {

inline constexpr std::string_view kLogTarget = "halvorix::scheduler";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kOrdersKey = "scheduled_orders";
// Where a stored list that could not be read is kept, unchanged, before the
// first save of the new list replaces it.
inline constexpr std::string_view kUnreadableOrdersKey = "scheduled_orders_unreadable";
// Orders "pending" or "executing" at most when a new one is accepted.
inline constexpr std::size_t kMaxActiveOrders = 200;
inline constexpr std::string_view kClientOrderIdPrefix = "hlx-sched-";

// One scheduled order. JSON members in this order; every member is always
// written, an absent value as null.
struct ScheduledOrder {
    std::string id;
    std::string symbol;
    std::string side;
    std::string orderType;
    std::optional<std::string> quantity;
    std::optional<std::string> quoteOrderQty;
    std::optional<std::string> price;
    std::string triggerType;
    std::optional<std::int64_t> executeAt;  // Unix ms (TIME)
    std::optional<std::string> triggerPrice;  // PRICE
    std::optional<std::string> triggerCondition;  // "ABOVE" / "BELOW" (PRICE)
    std::string status;  // pending, executing, executed, failed, cancelled
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> executedAt;
    std::optional<std::string> error;
    std::optional<std::string> orderId;
    bool operator==(const ScheduledOrder&) const = default;
};

// Members in declared order (answers and event payloads).
nlohmann::ordered_json to_json(const ScheduledOrder& order);
nlohmann::ordered_json to_json(const std::vector<ScheduledOrder>& orders);
// The stored element: the same sixteen members in alphabetical order.
nlohmann::json to_stored_json(const ScheduledOrder& order);

// The reader of the `order` argument of schedule_order and of every stored
// element: symbol, side, orderType and triggerType required; id and status
// default to "", createdAt to 0; the optional members may be absent or null.
// A member given twice fails ("duplicate field `x`"), unknown members are
// skipped, a value that is not an object fails naming "struct ScheduledOrder".
Result<ScheduledOrder> read_scheduled_order(json::JsonRef value);
// A JSON array of orders; the first faulty element fails the whole list.
Result<std::vector<ScheduledOrder>> read_scheduled_orders(json::JsonRef value);

// --- the managed state ---

struct SchedulerState {
    // One armed TIME order: the handle of its delayed-run task. `token` tells
    // two armings of one id apart; an entry is in place (with an empty
    // handle) before its task can run, and `cancelled` marks one cancelled
    // before its handle was stored.
    struct TimerEntry {
        std::uint64_t token = 0;
        shell::TaskHandle handle;
        bool cancelled = false;
    };
    struct Timers {
        std::mutex mu;
        std::map<std::string, TimerEntry> by_id;
        std::uint64_t next_token = 1;
    };
    // Pending PRICE orders (copies) by upper-case symbol; an id once per list;
    // no empty lists.
    struct PriceWatch {
        std::mutex mu;
        std::map<std::string, std::vector<ScheduledOrder>> by_symbol;
    };
    struct Orders {
        std::mutex mu;
        std::vector<ScheduledOrder> list;  // insertion order
        // Bumped by every change; a save carries the version of its copy.
        std::uint64_t version = 0;
        // The stored value that could not be read at start-up, until it has
        // been saved under kUnreadableOrdersKey.
        std::optional<nlohmann::json> unreadable;
        // Whether the stored list was read at start-up (false also when it
        // could not be read: the restore then does nothing).
        bool loaded = false;
        // Bumped when a reset starts: an execution taken under an older
        // value neither sends its order nor writes it back to the list.
        std::uint64_t epoch = 0;
    };
    // Orders the saves of the list: an older copy never lands after a newer.
    struct Saves {
        std::mutex mu;
        std::uint64_t saved_version = 0;
    };

    shell::AppHandle app;
    std::shared_ptr<Timers> timers = std::make_shared<Timers>();
    std::shared_ptr<PriceWatch> price_watch = std::make_shared<PriceWatch>();
    std::shared_ptr<Orders> orders = std::make_shared<Orders>();
    std::shared_ptr<Saves> saves = std::make_shared<Saves>();
};

// The registered state, or null before the setup hook registered it.
SchedulerState* scheduler_state(const shell::AppHandle& app);

// The setup hook's step for the scheduled orders: registers an empty
// SchedulerState, reads the stored list into it (a list that cannot be read
// is logged and kept aside for the first save), then spawns the price
// watcher and the restore task.
void setup_scheduler(const shell::AppHandle& app);

// --- helpers shared with the price alerts and the test order ---

// A random version-4 UUID, lower-case 8-4-4-4-12.
std::string new_uuid_v4();
// Present, and once trimmed a finite number greater than 0.
bool is_positive_amount(const std::optional<std::string>& value);
// "ABOVE": current >= target; "BELOW": current <= target (condition trimmed
// and upper-cased); false for any other condition and for numbers that are
// not finite.
bool price_condition_met(double current, double target, std::string_view condition);
// Unix ms now, from the clock seam.
std::int64_t now_ms();

// --- operations on the list ---

// The stored list: empty when the key is absent; otherwise all or nothing,
// "no se pudieron leer las órdenes programadas: {}" naming the reader's text.
Result<std::vector<ScheduledOrder>> load_scheduled_orders(const shell::AppHandle& app);
// Writes the list under `scheduled_orders` and saves "state.json"; the store's
// error text on failure.
Status save_scheduled_orders(const shell::AppHandle& app, const std::vector<ScheduledOrder>& orders);
// Every order, newest createdAt first (stable); read from the store instead
// when the memory list is empty.
Result<std::vector<ScheduledOrder>> list_scheduled_orders(const shell::AppHandle& app);
// Replaces the order with the same id or appends it, then saves the list. A
// failed save is logged, not reported.
void upsert_scheduled_order(const shell::AppHandle& app, const ScheduledOrder& order);
// Cancels a pending order: its timer and watch go, status "cancelled", saved,
// "scheduled:update". Texts: "No existe esa orden programada",
// "La orden se está ejecutando; espera al resultado",
// "La orden ya está en estado {}", or the list's read error.
Status cancel_scheduled_order(const shell::AppHandle& app, const std::string& id);

// --- the command bodies (arguments already read by the dispatcher) ---

// schedule_order {order}: the stored order, or the first failing check's text.
Result<ScheduledOrder> schedule_order(const shell::AppHandle& app, ScheduledOrder order);
// list_scheduled {}: every order, newest createdAt first.
Result<std::vector<ScheduledOrder>> list_scheduled(const shell::AppHandle& app);
// cancel_scheduled {id}: null, or the text of cancel_scheduled_order.
Status cancel_scheduled(const shell::AppHandle& app, const std::string& id);
// clear_scheduled_history {}: keeps only "pending" and "executing" orders and
// saves; null or the store's error text. Emits nothing.
Status clear_scheduled_history(const shell::AppHandle& app);

// For reset_all, before anything else: every execution already under way
// is retired, so no order scheduled before the reset reaches the exchange
// or the stored list after it.
void retire_scheduled_executions(const shell::AppHandle& app);

// For reset_all, after it cancelled every order: stops every timer, empties
// the watch and the list in memory and forgets a kept-aside unreadable list
// (reset_all deletes the stored keys itself).
void reset_scheduler_state(const shell::AppHandle& app);

}  // namespace halvorix::scheduler
