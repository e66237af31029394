/*
 * Runs a simulated trading account held in process-wide memory: market data supplies mid prices,
 * and an order request is priced against the mid of its symbol. The order then either rests with
 * its funds held or fills at once, changes the balances, goes out as events and ends in the store
 * file. A symbol needs a recorded mid before an order on it can be simulated. The account, the
 * prices and the saving order each have a mutex of their own, and a further one keeps the events
 * of one order together. Reading a stored account back rejects non-finite numbers and repeated
 * names.
 */
#include "paper/paper.hpp"

#include "common/text.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/store.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <memory>

namespace halvorix::paper {

namespace {

using json::ObjectReader;
using json::ObjectWriter;

// NaN and both infinities fail isfinite, and zero fails the comparison, so a value that passes can
// be divided by.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// Everything of the engine that lives for the process, created all at once
// on first use.
struct Engine {
    // Its inner `account` is the live state; `mu` guards it, as in save_paper_state and the reset.
    PaperEngineState account;

    // Guards only `mids` and is released before a lookup returns, so simulate_order works through
    // a whole order with the one price it read.
    std::mutex mids_mu;
    // Keys have gone through text::normalize_symbol on both writing and reading, so the two sides
    // meet on the same spelling. Values are finite and above 0.
    std::map<std::string, double, std::less<>> mids;

    // Restarts at 0 with each process; the time placed before it in an id tells the runs apart.
    std::atomic<std::uint64_t> order_seq{0};
    std::atomic<std::uint64_t> fill_seq{0};

    // Save ordering: every copy gets a number under the account mutex, and a
    // copy is put into the store only when no newer one got there first.
    std::uint64_t save_seq = 0;  // guarded by account.mu
    // Taken after the account mutex has been released, so putting a copy into the store does not
    // block users of the account.
    std::mutex store_set_mu;
    // Weak, so the engine does not keep a closed store alive. Once it has expired, lock() gives
    // null, which matches no open store, and the number below is then ignored.
    std::weak_ptr<shell::StoreFile> last_store;  // guarded by store_set_mu
    std::uint64_t last_stored_seq = 0;           // guarded by store_set_mu

    // The account has its default USDT funds from the first access on, before any stored state is
    // restored.
    Engine() { account.account = new_paper_state(kDefaultInitialBalance); }
};

// The language makes the first call initialise the static exactly once, even when several threads
// arrive together.
Engine& engine() {
    static Engine e;
    return e;
}

// Adds a default entry when the asset is new, so trades can credit an asset the account has not
// held before. The reference stays valid when other assets are added, because std::map does not
// move its nodes.
PaperBalance& balance_entry(PaperSnapshot& account, const std::string& asset) {
    return account.balances.try_emplace(asset).first->second;
}

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An optional amount of the request: valid when it reads as a finite
// number above 0.
std::optional<double> valid_amount(const std::optional<std::string>& v) {
    // Absent and blank both mean "not given". A parsed zero, negative or non-finite number ends
    // the same way, so callers have one case to handle.
    if (!v || text::trim_unicode(*v).empty()) return std::nullopt;
    const double d = quon::rest::parse_f64_or_zero(v);
    if (!positive_finite(d)) return std::nullopt;
    return d;
}

std::int64_t now_ms() { return shell::clock().wall_ms(); }

// A failed emission is logged and goes no further: the order is already booked by then, and
// reporting an error would make it look refused.
void announce_order(const shell::AppHandle& app, const records::WsOrderUpdate& update) {
    if (auto st = emit_ws_order(app, update); !st)
        log::warn(kPaperLogTarget, "no se pudo emitir ws:order simulado: {}", st.error());
}

void announce_fill(const shell::AppHandle& app, const records::WsFill& fill) {
    if (auto st = emit_ws_fill(app, fill); !st)
        log::warn(kPaperLogTarget, "no se pudo emitir ws:fill simulado: {}", st.error());
}

// --- reading the stored account ---

// Fails the reader when a number it read is not finite (nlohmann reads
// 1e400 as an infinity).
void require_finite(ObjectReader& r, std::string_view key, double v) {
    // The ok() test keeps the first error: after a failed read the value means nothing and must
    // not replace the real reason.
    if (r.ok() && !std::isfinite(v))
        r.fail("invalid value: non-finite number, expected a finite `" + std::string(key) + "`");
}

Result<PaperBalance> read_paper_balance(json::JsonRef value) {
    ObjectReader r(value, "struct PaperBalance");
    PaperBalance b;
    b.free = r.f64("free");
    b.locked = r.f64("locked");
    require_finite(r, "free", b.free);
    require_finite(r, "locked", b.locked);
    return r.finish_or_error(std::move(b));
}

Result<PaperOrder> read_paper_order(json::JsonRef value) {
    ObjectReader r(value, "struct PaperOrder");
    PaperOrder o;
    o.orderId = r.text("orderId");
    o.symbol = r.text("symbol");
    o.side = r.text("side");
    o.orderType = r.text("orderType");
    o.price = r.f64("price");
    o.quantity = r.f64("quantity");
    o.quoteQuantity = r.f64("quoteQuantity");
    o.status = r.text("status");
    o.createdAt = r.i64("createdAt");
    require_finite(r, "price", o.price);
    require_finite(r, "quantity", o.quantity);
    require_finite(r, "quoteQuantity", o.quoteQuantity);
    return r.finish_or_error(std::move(o));
}

Result<std::map<std::string, PaperBalance>> read_paper_balances(json::JsonRef value) {
    const json::Json& v = value.json();
    if (!v.is_object()) return err(json::invalid_type(v, "a map"));
    // The address of the underlying object is what the duplicates record is looked up by. The
    // parsed map holds one value per name, so a repeated asset can't be seen in the map itself.
    const auto* object = &v.get_ref<const json::Json::object_t&>();
    std::map<std::string, PaperBalance> out;
    for (const auto& [asset, entry] : *object) {
        if (value.duplicates() && value.duplicates()->contains(object, asset))
            return err("duplicate field `" + asset + "`");
        // One bad balance fails the whole map; a partly read account is not returned.
        auto b = read_paper_balance(value.child(entry));
        if (!b) return err(b.error());
        out.emplace(asset, *b);
    }
    return out;
}

// Fails when a number that will be written is not finite.
Status check_finite(const PaperSnapshot& v) {
    // nlohmann writes NaN and infinities as null, so such a number would be lost in the file. The
    // message names the place, for instance "balances.BTC". Fills need no test here, since their
    // amounts are already text.
    auto bad = [](std::string what) { return err("valor no finito en " + what); };
    if (!std::isfinite(v.initialBalance)) return bad("initialBalance");
    for (const auto& [asset, b] : v.balances)
        if (!std::isfinite(b.free) || !std::isfinite(b.locked)) return bad("balances." + asset);
    for (const auto& o : v.openOrders)
        if (!std::isfinite(o.price) || !std::isfinite(o.quantity) || !std::isfinite(o.quoteQuantity))
            return bad("openOrders " + o.orderId);
    return {};
}

}  // namespace

// --- records ---

nlohmann::ordered_json to_json(const PaperBalance& v) {
    return ObjectWriter().add("free", nlohmann::ordered_json(v.free)).add("locked", nlohmann::ordered_json(v.locked)).take();
}

nlohmann::ordered_json to_json(const PaperOrder& v) {
    return ObjectWriter()
        .add("orderId", v.orderId)
        .add("symbol", v.symbol)
        .add("side", v.side)
        .add("orderType", v.orderType)
        .add("price", nlohmann::ordered_json(v.price))
        .add("quantity", nlohmann::ordered_json(v.quantity))
        .add("quoteQuantity", nlohmann::ordered_json(v.quoteQuantity))
        .add("status", v.status)
        .add("createdAt", v.createdAt)
        .take();
}

// The member names must stay the same as those read_paper_state asks for, or a saved account can't
// be read back.
nlohmann::ordered_json to_json(const PaperSnapshot& v) {
    ObjectWriter balances;
    for (const auto& [asset, b] : v.balances) balances.add(asset, to_json(b));
    return ObjectWriter()
        .add("enabled", v.enabled)
        .add("initialBalance", nlohmann::ordered_json(v.initialBalance))
        .add("balances", balances.take())
        .add("openOrders", json::write_list(v.openOrders))
        .add("fills", records::to_json(v.fills))
        .add("touched", v.touched)
        .take();
}

// Checks before converting, and turns an exception into an error, so that a save can log the
// failure and leave the store's earlier copy in place.
Result<nlohmann::json> paper_state_value(const PaperSnapshot& v) {
    if (auto finite = check_finite(v); !finite) return err(finite.error());
    try {
        // nlohmann::json keeps object members sorted by name.
        return nlohmann::json(to_json(v));
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

Result<PaperSnapshot> read_paper_state(json::JsonRef value) {
    ObjectReader r(value, "struct PaperSnapshot");
    PaperSnapshot s;
    s.enabled = r.boolean("enabled");
    s.initialBalance = r.f64("initialBalance");
    require_finite(r, "initialBalance", s.initialBalance);
    s.balances = r.nested<std::map<std::string, PaperBalance>>("balances", read_paper_balances);
    s.openOrders = r.list<PaperOrder>("openOrders", read_paper_order);
    if (r.ok()) {
        // Orders are found, filled and cancelled by id: two with one id would
        // lock funds that one cancellation could never give back.
        std::set<std::string_view> ids;
        // The set views the id strings inside s.openOrders, which must not change while it lives.
        // With ids A, B, A the third insert reports false, and the reader fails naming A.
        for (const auto& o : s.openOrders) {
            if (!ids.insert(o.orderId).second) {
                r.fail("invalid value: order id `" + o.orderId + "` given twice in `openOrders`");
                break;
            }
        }
    }
    s.fills = r.nested<std::vector<records::WsFill>>("fills", records::read_ws_fills);
    s.touched = r.boolean("touched");
    return r.finish_or_error(std::move(s));
}

// --- process-wide state ---

PaperEngineState& paper_engine_state() { return engine().account; }

// simulate_order takes this before it opens the account and keeps it until the account event is
// out. Code that needs both must take them in that same order.
std::mutex& paper_announce_mutex() {
    static auto* mu = new std::mutex();  // never destroyed: tasks may run during exit
    return *mu;
}

// Gives nullopt until a price has been recorded for the symbol, which simulate_order turns into a
// refusal.
std::optional<double> paper_mid_price(std::string_view symbol) {
    const std::string key = text::normalize_symbol(symbol);
    auto& e = engine();
    std::lock_guard lk(e.mids_mu);
    auto it = e.mids.find(key);
    if (it == e.mids.end()) return std::nullopt;
    return it->second;
}

bool set_paper_mid_price(std::string_view symbol, double mid) {
    // A refused price leaves the last good one in place, so readers can rely on what they find
    // being finite and above 0.
    if (!positive_finite(mid)) return false;
    std::string key = text::normalize_symbol(symbol);
    auto& e = engine();
    std::lock_guard lk(e.mids_mu);
    e.mids.insert_or_assign(std::move(key), mid);
    return true;
}

// Takes the two locks one after the other, not nested. The counters go on: save_seq must keep
// growing, or the next save would rank as older than last_stored_seq and be dropped.
void reset_paper_engine_for_testing() {
    auto& e = engine();
    {
        std::lock_guard lk(e.account.mu);
        e.account.account = new_paper_state(kDefaultInitialBalance);
    }
    std::lock_guard lk(e.mids_mu);
    e.mids.clear();
}

// --- operations ---

PaperSnapshot new_paper_state(double initial_balance) {
    PaperSnapshot s;
    s.initialBalance = initial_balance;
    s.balances.emplace("USDT", PaperBalance{initial_balance, 0});
    return s;
}

bool is_paper_mode() {
    return with_paper_account([](PaperSnapshot& a) { return a.enabled; });
}

void set_paper_enabled(bool enabled, double initial_balance) {
    with_paper_account([&](PaperSnapshot& a) {
        a.enabled = enabled;
        // Funds are given only to an account with no balance entries, so switching the mode off
        // and on again keeps balances, orders and fills.
        if (!enabled || !a.balances.empty()) return;
        // std::clamp would hand a NaN back unchanged, so finiteness is tested first. An infinity
        // therefore takes the default and not the maximum.
        const double amount = std::isfinite(initial_balance)
                                  ? std::clamp(initial_balance, kMinInitialBalance, kMaxInitialBalance)
                                  : kDefaultInitialBalance;
        a.initialBalance = amount;
        a.balances.emplace("USDT", PaperBalance{amount, 0});
    });
}

// Returns a copy, so the caller can read it at leisure while the live account moves on.
PaperSnapshot paper_snapshot() {
    return with_paper_account([](PaperSnapshot& a) { return a; });
}

// Cuts a known quote asset off the end: "ETHBTC" gives ETH and BTC. With no known ending the whole
// text becomes the base and USDT the quote.
std::pair<std::string, std::string> split_symbol(std::string_view symbol) {
    std::string s = text::normalize_symbol(symbol);
    if (s.size() >= 3) {
        for (std::string_view quote : {"USDT", "USDC", "TUSD", "BTC", "ETH"}) {
            // The strict size comparison keeps the base from being empty: "USDT" alone does not
            // match here and comes out as base USDT, quote USDT.
            if (s.size() > quote.size() && s.ends_with(quote))
                return {s.substr(0, s.size() - quote.size()), std::string(quote)};
        }
    }
    return {std::move(s), "USDT"};
}

std::string format_amount(double v) {
    std::string s = text::format_fixed(v, 8);
    // Zeros are cut only after a decimal point, otherwise "100" would shrink to "1". So 1.5 goes
    // from "1.50000000" to "1.5", and 2 goes through "2." to "2".
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s.empty() || s == "-") return "0";
    return s;
}

// The atomic counter keeps ids distinct when two orders fall in the same millisecond. Orders are
// later found by this id, so it must not repeat.
std::string new_paper_order_id() {
    const std::uint64_t n = engine().order_seq.fetch_add(1);
    return "paper-" + std::to_string(now_ms()) + "-" + std::to_string(n);
}

// Moves both sides of an immediate trade. For a buy, base_qty must already be net of the fee and
// `commission` is not used; for a sell, the commission comes off the quote received. A refusal
// changes no amount.
Status apply_paper_trade(PaperSnapshot& account, std::string_view symbol, std::string_view side, double base_qty,
                         double quote_amount, double commission) {
    auto [base, quote] = split_symbol(symbol);
    if (iequals_ascii(side, "buy")) {
        PaperBalance& q = balance_entry(account, quote);
        // The tolerance absorbs rounding of doubles, so spending the entire balance is not refused
        // over a last digit. `free` may thus end below zero by up to that tolerance.
        if (quote_amount > q.free + kBalanceTolerance)
            return err(fmt::format("saldo simulado insuficiente: necesitas {} {} y tienes {}",
                                   text::format_fixed(quote_amount, 2), quote, text::format_fixed(q.free, 2)));
        q.free -= quote_amount;
        balance_entry(account, base).free += base_qty;
        return {};
    }
    PaperBalance& b = balance_entry(account, base);
    if (base_qty > b.free + kBalanceTolerance)
        return err(fmt::format("saldo simulado insuficiente: quieres vender {} {} y tienes {}",
                               text::format_shortest(base_qty), base, text::format_fixed(b.free, 8)));
    b.free -= base_qty;
    // A commission larger than the proceeds credits nothing; it does not take from the existing
    // quote balance.
    balance_entry(account, quote).free += std::max(quote_amount - commission, 0.0);
    return {};
}

// Undoes the hold simulate_order placed on a resting order: with 900 free and 100 locked,
// releasing a BUY of 100 gives 1000 and 0. It leaves openOrders alone, so the caller must drop the
// order or change its state; a second release would credit the funds again.
void release_order_funds(PaperSnapshot& account, const PaperOrder& order) {
    auto [base, quote] = split_symbol(order.symbol);
    const bool buy = order.side == "BUY";
    PaperBalance& entry = balance_entry(account, buy ? quote : base);
    // Must be the same field that was held: the quote amount for a BUY, the base quantity
    // otherwise.
    const double amount = buy ? order.quoteQuantity : order.quantity;
    // Sums of held amounts can round to slightly less than their parts, hence the floor at zero.
    entry.locked = std::max(entry.locked - amount, 0.0);
    entry.free += amount;
}

// Expects `side` as exactly "BUY" or "SELL", the form simulate_order has already checked. Amounts
// become text of at most 8 decimals, so the record is for display and history; balances are kept
// in doubles.
records::WsFill build_paper_fill(std::string_view order_id, std::string_view symbol, std::string_view side,
                                 double price, double qty, double quote_qty, double commission,
                                 std::int64_t time_ms) {
    const std::uint64_t n = engine().fill_seq.fetch_add(1);
    auto [base, quote] = split_symbol(symbol);
    const bool buyer = side == "BUY";
    records::WsFill f;
    f.symbol = std::string(symbol);
    f.id = "paper-fill-" + std::to_string(time_ms) + "-" + std::to_string(n);
    f.orderId = std::string(order_id);
    f.price = format_amount(price);
    f.qty = format_amount(qty);
    f.quoteQty = format_amount(quote_qty);
    f.commission = format_amount(commission);
    // Matches where the fee was really taken: a buyer receives less base, a seller less quote.
    f.commissionAsset = buyer ? base : quote;
    f.time = time_ms;
    f.isBuyer = buyer;
    f.isMaker = false;
    return f;
}

void push_paper_fill(PaperSnapshot& account, records::WsFill fill) {
    // Newest first, so the resize below drops the oldest fills from the end.
    account.fills.insert(account.fills.begin(), std::move(fill));
    if (account.fills.size() > kMaxPaperFills) account.fills.resize(kMaxPaperFills);
}

records::WsOrderUpdate paper_order_to_update(const PaperOrder& order) {
    // An order is either wholly filled or not at all here: any status other than "FILLED" reports
    // 0 executed.
    const bool filled = order.status == "FILLED";
    records::WsOrderUpdate u;
    u.symbol = order.symbol;
    u.orderId = order.orderId;
    u.side = order.side;
    u.orderType = order.orderType;
    u.price = format_amount(order.price);
    u.origQty = format_amount(order.quantity);
    u.executedQty = filled ? format_amount(order.quantity) : "0";
    u.status = order.status;
    u.transactTime = order.createdAt;
    u.cumulativeQuoteQty = filled ? format_amount(order.quoteQuantity) : "0";
    u.updateTime = order.createdAt;
    return u;
}

std::vector<records::Balance> paper_account_snapshot() {
    // std::map keeps the assets in byte order already.
    auto balances = with_paper_account([](PaperSnapshot& a) { return a.balances; });
    std::vector<records::Balance> out;
    out.reserve(balances.size());
    for (const auto& [asset, b] : balances)
        out.push_back(records::Balance{asset, format_amount(b.free), format_amount(b.locked)});
    return out;
}

// Entry point for a simulated order. Checks come first and change nothing; then the order takes
// the resting or the immediate path. Both book under the announce mutex, emit their events and
// save last. An error means that no order was booked.
Result<records::WsOrderUpdate> simulate_order(const shell::AppHandle& app, quon::rest::PlaceOrderParams params) {
    if (auto valid = quon::rest::validate_order_request(params); !valid) return err(valid.error());

    const std::string symbol = text::normalize_symbol(params.symbol);
    const std::string side = text::normalize_symbol(params.side);
    // The request check lets any side through for a LIMIT (the exchange
    // decides); the exchange knows only these two, and so does this account.
    if (side != "BUY" && side != "SELL") return err(fmt::format("side no soportado: {} (solo BUY o SELL)", side));
    const std::string order_type = text::normalize_symbol(params.orderType);
    const auto quantity = valid_amount(params.quantity);
    const auto quote_order_qty = valid_amount(params.quoteOrderQty);
    const auto price = valid_amount(params.price);

    // Needed even for a LIMIT with its own price, since only the mid tells whether that price can
    // fill now.
    const auto mid = paper_mid_price(symbol);
    if (!mid)
        return err(fmt::format("sin precio de referencia para {}: añádelo a favoritos para simular la orden", symbol));

    const bool is_limit = order_type == "LIMIT" && price;
    // With a mid of 100, a BUY at 101 or a SELL at 99 fills at once, while a BUY at 99 or a SELL
    // at 101 rests.
    const bool marketable = is_limit && (side == "BUY" ? *price >= *mid : *price <= *mid);

    if (is_limit && !marketable) {
        // Resting LIMIT: a BUY holds quote (preferring quoteOrderQty), any
        // other side holds base.
        auto [base, quote] = split_symbol(symbol);
        double qty = 0;
        double amount = 0;
        std::string held_asset;
        if (side == "BUY") {
            // A quoteOrderQty of 100 at price 50 gives a quantity of 2. With neither amount given
            // the result is 0, which the check below refuses; the division is sound because the
            // price is known to be above 0.
            amount = quote_order_qty ? *quote_order_qty : quantity ? *quantity * *price : 0.0;
            qty = amount / *price;
            held_asset = quote;
        } else {
            qty = quantity ? *quantity : 0.0;
            amount = qty * *price;
            held_asset = base;
        }
        if (!positive_finite(qty) || !std::isfinite(amount)) return err("la orden no tiene cantidad ni importe");
        const double held = side == "BUY" ? amount : qty;

        PaperOrder order{new_paper_order_id(), symbol, side, "LIMIT", *price, qty, amount, "NEW", now_ms()};
        // Held until the order is announced: the fill task cannot fill it
        // (and announce "FILLED") before its "NEW" is out.
        std::unique_lock announcing(paper_announce_mutex());
        // Check and hold happen in one step under the announce mutex, so a second simulated order
        // can't spend the same funds in between. The reason for a refusal comes back as text,
        // nullopt meaning booked.
        std::optional<std::string> refusal = with_paper_account([&](PaperSnapshot& a) -> std::optional<std::string> {
            PaperBalance& entry = balance_entry(a, held_asset);
            if (held > entry.free + kBalanceTolerance)
                return fmt::format("saldo simulado insuficiente: necesitas {} {} y tienes {}", format_amount(held),
                                   held_asset, format_amount(entry.free));
            entry.free -= held;
            entry.locked += held;
            a.touched = true;
            a.openOrders.push_back(order);
            return std::nullopt;
        });
        if (refusal) return err(*refusal);

        log::info(kPaperLogTarget, "paper trading: LIMIT {} {} {} @ {} queda en el libro", side, symbol,
                  format_amount(qty), format_amount(*price));
        // A resting order fills from market prices, so its symbol must be watched. If the command
        // can't be sent, the order still stays booked and only a warning is written.
        quon::ws_public::PublicWsCommand watch;
        watch.action = quon::ws_public::PublicWsAction::subscribe;
        watch.subscription = quon::ws_public::Subscription{quon::ws_public::SubscriptionKind::book_ticker, symbol, {}};
        if (auto sent = quon::ws_public::send_public_command(std::move(watch)); !sent)
            log::warn(kPaperLogTarget, "paper trading: no se pudo suscribir {} para vigilar la LIMIT: {}", symbol,
                      sent.error());

        auto update = paper_order_to_update(order);
        announce_order(app, update);
        emit_paper_account(app);
        // Released before saving, so that other orders need not wait for the store.
        announcing.unlock();
        save_paper_state(app);
        return update;
    }

    // Immediate fill: a marketable LIMIT at its own price, anything else at the mid.
    const double fill_price = is_limit ? *price : *mid;
    if (!positive_finite(fill_price)) return err("no hay precio de referencia para simular la orden");
    const bool buying = iequals_ascii(side, "buy");
    double qty = 0;
    // A quantity wins over quoteOrderQty here, the reverse of a resting BUY. Otherwise the amount
    // is converted: 100 at a price of 50 buys 2.
    if (quantity) qty = *quantity;
    else if (quote_order_qty) qty = *quote_order_qty / fill_price;
    else return err("la orden no tiene cantidad ni importe");
    const double notional = fill_price * qty;
    // A product beyond the double range cannot be booked.
    if (!positive_finite(qty) || !std::isfinite(notional)) return err("la orden no tiene cantidad ni importe");
    const double fee = notional * kPaperFeeRate;
    // The fee is charged in the asset received. Take 2 units at 50, a notional of 100, and suppose
    // a fee of 1: a buyer pays 100 and gets 2 - 0.02 = 1.98 units, a seller gives 2 units and gets
    // 99.
    const double commission = buying ? fee / fill_price : fee;
    const double base_qty = buying ? qty - commission : qty;

    const std::string order_id = new_paper_order_id();
    const std::int64_t time = now_ms();
    std::unique_lock announcing(paper_announce_mutex());
    // `touched` is set only when the trade went through, so a refused order leaves that flag as it
    // was.
    Status traded = with_paper_account([&](PaperSnapshot& a) {
        Status st = apply_paper_trade(a, symbol, side, base_qty, notional, commission);
        if (st) a.touched = true;
        return st;
    });
    if (!traded) return err(traded.error());

    records::WsFill fill = build_paper_fill(order_id, symbol, side, fill_price, base_qty, notional, commission, time);
    // The order answers the quantity it traded, as the exchange does; the fee
    // is the fill's commission. (The amount over a quantity net of the fee
    // would read as a price above the one it filled at.)
    PaperOrder order{order_id, symbol, side, order_type, fill_price, qty, notional, "FILLED", time};
    // A second account step, still under the announce mutex, so simulated orders enter the list in
    // the order they traded. The list takes a copy because the fill is still needed for its event.
    with_paper_account([&](PaperSnapshot& a) { push_paper_fill(a, fill); });

    log::info(kPaperLogTarget, "paper trading: {} {} {} {} @ {} (comisión {} {})", order_type, side,
              format_amount(base_qty), symbol, format_amount(fill_price), format_amount(commission),
              fill.commissionAsset);
    // The order goes out before its fill, so a listener knows the order the fill refers to; the
    // balances follow with the result of both.
    auto update = paper_order_to_update(order);
    announce_order(app, update);
    announce_fill(app, fill);
    emit_paper_account(app);
    announcing.unlock();
    save_paper_state(app);
    return update;
}

// Can run on several threads at once. Each call copies the whole account, and the numbering
// decides which copy may stay in the store.
void save_paper_state(const shell::AppHandle& app) {
    auto opened = app.stores().open(kPaperStateFile);
    if (!opened) return;
    std::shared_ptr<shell::StoreFile> store = *opened;

    auto& e = engine();
    std::uint64_t seq = 0;
    PaperSnapshot copy;
    {
        // Copy and number are taken under one lock, so a higher number always means a state at
        // least as new. The slower conversion to JSON comes after the lock is released.
        std::lock_guard lk(e.account.mu);
        copy = e.account.account;
        seq = ++e.save_seq;
    }
    auto value = paper_state_value(copy);
    if (!value) {
        log::warn(kPaperLogTarget, "no se pudo serializar el estado de paper trading: {}", value.error());
        return;
    }
    {
        // A newer copy already in the store wins: its own save writes it.
        std::lock_guard lk(e.store_set_mu);
        const bool same_store = e.last_store.lock() == store;
        // If copies 4 and 5 race and 5 is stored first, 4 sees 4 < 5 and leaves. For a different
        // store the comparison does not count, since that one has not received copy 5.
        if (same_store && seq < e.last_stored_seq) return;
        store->set(std::string(kPaperStateKey), std::move(*value));
        e.last_store = store;
        e.last_stored_seq = seq;
    }
    // The store writes whatever it holds at that moment, its saves one at a
    // time, so the file always ends with the newest copy.
    if (auto saved = store->save(); !saved)
        log::warn(kPaperLogTarget, "no se pudo guardar el estado de paper trading: {}", saved.error());
}

// Sends all balances, not a change, so a lost event is made good by the next one.
void emit_paper_account(const shell::AppHandle& app) {
    records::AccountBalances account{paper_account_snapshot()};
    if (auto st = app.emit("ws:account", records::to_json(account)); !st)
        log::warn(kPaperLogTarget, "no se pudo emitir ws:account simulado: {}", st.error());
}

// Hands the failure back to the caller, where announce_order turns it into a warning.
Status emit_ws_order(const shell::AppHandle& app, const records::WsOrderUpdate& order) {
    return app.emit("ws:order", records::to_json(order));
}

Status emit_ws_fill(const shell::AppHandle& app, const records::WsFill& fill) {
    return app.emit("ws:fill", records::to_json(fill));
}

}  // namespace halvorix::paper
