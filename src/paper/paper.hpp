#pragma once
// Paper trading: a simulated account that trades against the live prices of
// the market-data bus without sending anything to the exchange.
//
// The account (balances, resting LIMIT orders, the simulated fills and the
// paper-mode flag) lives for the whole process behind one mutex and is saved
// under the key `paper_state` of "state.json" after every change. Simulated
// orders take the same request, the same checks and answer the same records
// as real ones, and the simulated "ws:order", "ws:fill" and "ws:account"
// events carry the records of the private stream, so the interface cannot
// tell them apart.
//
// Amounts are doubles throughout; decimal texts appear only at the edges
// (format_amount). Every amount that comes from outside (a request, a stored
// account, a price on the bus) is checked finite before it is used.
//
// Locking: the account mutex and the reference-price mutex are never held
// together, and neither is held across an event, a save or a wait. Each
// change that is announced ("ws:order", "ws:fill", "ws:account") holds the
// announcement mutex from the change until its events are out, so the
// interface hears of the changes in the order they were made (a resting
// order's "NEW" always comes before its "FILLED"); it is taken before the
// account mutex, never while holding it.

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "quon/rest/orders.hpp"
#include "records/records.hpp"
#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::paper {

inline constexpr std::string_view kPaperLogTarget = "halvorix::paper";
// Key of the stored account in "state.json".
inline constexpr std::string_view kPaperStateKey = "paper_state";
inline constexpr std::string_view kPaperStateFile = "state.json";
// The USDT amount of a first (or unreadable) account.
inline constexpr double kDefaultInitialBalance = 10000.0;
inline constexpr double kMinInitialBalance = 10.0;
inline constexpr double kMaxInitialBalance = 1000000.0;
// The newest simulated fills kept; older ones are dropped.
inline constexpr std::size_t kMaxPaperFills = 500;
// Simulated exchange fee, a fraction of the notional.
inline constexpr double kPaperFeeRate = 0.001;
// Absolute slack of the sufficiency tests, in units of the asset tested.
inline constexpr double kBalanceTolerance = 1e-9;

// --- records ---

struct PaperBalance {
    double free = 0;
    double locked = 0;
    bool operator==(const PaperBalance&) const = default;
};

// One resting simulated LIMIT order (status "NEW"), or the record built for
// its fill ("FILLED") or its cancellation ("CANCELED").
struct PaperOrder {
    std::string orderId;
    std::string symbol;     // upper-case
    std::string side;       // upper-case
    std::string orderType;
    double price = 0;       // limit price
    double quantity = 0;    // base units
    double quoteQuantity = 0;  // quote units
    std::string status;
    std::int64_t createdAt = 0;  // Unix ms
    bool operator==(const PaperOrder&) const = default;
};

struct PaperSnapshot {
    bool enabled = false;
    double initialBalance = 0;
    std::map<std::string, PaperBalance> balances;  // by asset, byte order
    std::vector<PaperOrder> openOrders;            // oldest first
    std::vector<records::WsFill> fills;            // newest first, at most kMaxPaperFills
    bool touched = false;
    bool operator==(const PaperSnapshot&) const = default;
};

// Members in declared order (the answer of get_paper_state).
nlohmann::ordered_json to_json(const PaperBalance& v);
nlohmann::ordered_json to_json(const PaperOrder& v);
nlohmann::ordered_json to_json(const PaperSnapshot& v);

// The value stored under `paper_state`: the same members, every object's
// members sorted by name. Fails when an amount is not finite (it would be
// written as null and the account could not be read back).
Result<nlohmann::json> paper_state_value(const PaperSnapshot& v);

// The strict reader of the stored account: all six members required (all
// nine of every order, both of every balance), exact JSON types, a member
// given twice fails, unknown members are skipped, amounts must be finite.
// Texts are taken as stored.
Result<PaperSnapshot> read_paper_state(json::JsonRef value);

// --- process-wide state ---

// The live account behind its mutex. Created, together with the reference
// prices, on first use; its first value is new_paper_state(10000).
struct PaperEngineState {
    std::mutex mu;
    PaperSnapshot account;
};
PaperEngineState& paper_engine_state();

// Orders announced changes of the account (see the top of this file).
std::mutex& paper_announce_mutex();

// Runs `fn(PaperSnapshot&)` with the account mutex held and answers its
// result. `fn` must do map and list work only.
template <class F>
decltype(auto) with_paper_account(F&& fn) {
    auto& st = paper_engine_state();
    std::lock_guard lk(st.mu);
    return std::forward<F>(fn)(st.account);
}

// The last mid price seen on the bus for `symbol` (trimmed, upper-cased).
std::optional<double> paper_mid_price(std::string_view symbol);
// Records a mid price; values that are not finite and above 0 are ignored.
// Answers whether it was recorded.
bool set_paper_mid_price(std::string_view symbol, double mid);

// Tests: a fresh default account and no reference prices.
void reset_paper_engine_for_testing();

// --- operations ---

// enabled false, initialBalance = `initial_balance`, that amount free in
// USDT, nothing else, touched false.
PaperSnapshot new_paper_state(double initial_balance);

bool is_paper_mode();

// Sets the flag. When enabling an account without any balance entry, also
// sets initialBalance (clamped to [10, 1000000], 10000 when not finite) and
// creates USDT with it. The caller saves and announces.
void set_paper_enabled(bool enabled, double initial_balance);

// A copy of the whole account taken under the mutex.
PaperSnapshot paper_snapshot();

// (base, quote) of a pair: trimmed, upper-cased, split at the first of USDT,
// USDC, TUSD, BTC, ETH that ends a longer symbol; else (symbol, "USDT").
std::pair<std::string, std::string> split_symbol(std::string_view symbol);

// Fixed point with 8 decimals, trailing zeros and point removed; "0" when
// nothing (or only "-") is left: 0.5 -> "0.5", 1e-9 -> "0", -1e-10 -> "-0".
std::string format_amount(double v);

// "paper-{unix ms}-{n}", n counting from 0 within the run.
std::string new_paper_order_id();

// Moves the balances of one trade. The caller holds the account mutex (and
// passes the account). Buying takes `quote_amount` of the quote and credits
// `base_qty` (already net of the commission); selling takes `base_qty` and
// credits quote_amount - commission (at least 0). Missing entries are created
// with zero balances before the sufficiency test.
Status apply_paper_trade(PaperSnapshot& account, std::string_view symbol, std::string_view side, double base_qty,
                         double quote_amount, double commission);

// Gives back what a resting order holds: quoteQuantity of the quote asset
// for a BUY, quantity of the base asset otherwise. The caller holds the mutex.
void release_order_funds(PaperSnapshot& account, const PaperOrder& order);

// The fill record of a simulated trade. Its id is "paper-fill-{time}-{n}",
// n counting within the run, so two fills of one millisecond never share an
// id (the interface books a fill once per id).
records::WsFill build_paper_fill(std::string_view order_id, std::string_view symbol, std::string_view side,
                                 double price, double qty, double quote_qty, double commission,
                                 std::int64_t time_ms);

// Inserts `fill` at the front of the list and drops what lies beyond 500.
void push_paper_fill(PaperSnapshot& account, records::WsFill fill);

records::WsOrderUpdate paper_order_to_update(const PaperOrder& order);

// Every balance entry (zero ones included) as decimal texts, by asset.
std::vector<records::Balance> paper_account_snapshot();

// Fills the order at once or leaves a LIMIT resting, against the last mid
// price of its pair; emits and saves on success. Never waits.
Result<records::WsOrderUpdate> simulate_order(const shell::AppHandle& app, quon::rest::PlaceOrderParams params);

// Writes the current account under `paper_state` of "state.json" and saves
// the file. Concurrent saves land in the order their copies were taken, so
// the file never goes back to an older account. Failures are logged.
void save_paper_state(const shell::AppHandle& app);

// "ws:account" with the simulated balances; a failure is logged.
void emit_paper_account(const shell::AppHandle& app);
Status emit_ws_order(const shell::AppHandle& app, const records::WsOrderUpdate& order);
Status emit_ws_fill(const shell::AppHandle& app, const records::WsFill& fill);

}  // namespace halvorix::paper
