/*
 * Keeps the simulated account moving: price ticks fill resting LIMIT orders, and the commands
 * cancel orders, adjust balances or reset the account. A tick goes from the loop to a matching
 * pass that edits the shared account under its mutex and hands back the orders that left the book;
 * logs, events and the save work from those copies once the mutex is released. Ticks and
 * cancellations hold the announcement mutex from the change until their events are out, and save
 * after releasing it. The restore replaces the live account whole, so it has to run before
 * anything worth keeping has changed it.
 */
#include "paper/paper_fill.hpp"

#include "commands/store_keys.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/store.hpp"
#include "state_store/state_store.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace halvorix::paper {

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// Setting bit 0x20 folds ASCII capitals to lower case, so "BUY", "Buy" and "buy" all match; any
// other text is handled as a sell.
bool iequals_buy(std::string_view side) {
    return side.size() == 3 && (side[0] | 0x20) == 'b' && (side[1] | 0x20) == 'u' && (side[2] | 0x20) == 'y';
}

// An order that left the book on a tick: filled (with its fill), or dropped
// without a trade because its price or amounts could not be booked.
struct LeftBook {
    PaperOrder order;
    // Set only when the trade was booked; otherwise drop_reason says why not. The tick handler
    // tells the two outcomes apart by this field.
    std::optional<records::WsFill> fill;
    std::string drop_reason;
};

// The trade of one crossed order at its own price, done with the account
// mutex held. Answers the fill, or why no trade followed.
Result<records::WsFill> trade_crossed_order(PaperSnapshot& account, const PaperOrder& order) {
    const double p = order.price;
    // Comes first because the price is a divisor below, both for the quantity and for a buyer's
    // commission.
    if (!positive_finite(p)) return err("precio no válido");
    double qty = 0;
    // An order given only as a quote amount gets its size from the limit price: 50 USDT at 100
    // gives 0.5 units.
    if (order.quantity > 0) qty = order.quantity;
    else if (order.quoteQuantity / p > 0) qty = order.quoteQuantity / p;
    if (!positive_finite(qty)) return err("cantidad no válida");

    const double notional = p * qty;
    // Two finite factors can still overflow when multiplied, and an infinite amount must not reach
    // the balances.
    if (!std::isfinite(notional)) return err("importe fuera de rango");
    const double fee = notional * kPaperFeeRate;
    const bool buying = iequals_buy(order.side);
    // The commission is charged in the asset received. Buying 2 units at 100 has a notional of 200
    // and a fee of 0.2, which becomes 0.002 units, so 1.998 are credited. Selling the same 2 units
    // keeps the 0.2 in the quote asset and takes the full 2 units.
    const double commission = buying ? fee / p : fee;
    const double base_qty = buying ? qty - commission : qty;
    if (auto traded = apply_paper_trade(account, order.symbol, order.side, base_qty, notional, commission); !traded)
        return err(traded.error());

    records::WsFill fill = build_paper_fill(order.orderId, order.symbol, order.side, p, base_qty, notional,
                                            commission, shell::clock().wall_ms());
    // Pushed as a copy, since the caller still needs the record for its event.
    push_paper_fill(account, fill);
    account.touched = true;
    return fill;
}

// Walks the resting orders of the tick's pair, oldest first, with the mutex
// held; the orders the mid has crossed leave the book.
std::vector<LeftBook> cross_orders(PaperSnapshot& account, const std::string& symbol, double mid) {
    std::vector<LeftBook> left;
    auto& orders = account.openOrders;
    // The index advances only past orders that stay. Erasing shifts the next order into position
    // i, so advancing there as well would skip it.
    for (std::size_t i = 0; i < orders.size();) {
        const PaperOrder& o = orders[i];
        // A BUY at 100 is crossed by a mid of 100 or less, a SELL at 100 by a mid of 100 or more.
        // The symbol is compared exactly, so both texts must be spelled alike.
        const bool crossed = o.symbol == symbol && (o.side == "BUY" ? mid <= o.price : mid >= o.price);
        if (!crossed) {
            ++i;
            continue;
        }
        // Moved out before the erase, which destroys the element and leaves the reference `o`
        // unusable.
        PaperOrder order = std::move(orders[i]);
        orders.erase(orders.begin() + static_cast<std::ptrdiff_t>(i));
        // The funds held for the order must be back in the balances before the trade, which takes
        // its amounts from there and tests that they suffice. If the trade then fails, the refund
        // simply stands.
        release_order_funds(account, order);
        auto fill = trade_crossed_order(account, order);
        if (fill) {
            order.status = "FILLED";
            left.push_back({std::move(order), std::move(*fill), {}});
        } else {
            // Its funds are back; the interface must still see it go.
            order.status = "CANCELED";
            left.push_back({std::move(order), std::nullopt, fill.error()});
        }
    }
    return left;
}

// A failed read gives an empty text, which holds no JSON value, so the caller falls back to the
// store's copy.
std::string read_file_text(const std::filesystem::path& p) {
    auto text = shell::read_regular_file(p);  // never blocks on a FIFO
    return text ? std::move(*text) : std::string();
}

// The store keeps the last of two equal keys silently; the file's own text
// still shows a member given twice, so the strict reader reads the file's
// copy when it holds the same value.
Result<PaperSnapshot> read_stored_account(const shell::AppHandle& app, const nlohmann::json& value) {
    if (auto store = app.stores().open(kPaperStateFile)) {
        auto doc = json::parse_strict(read_file_text((*store)->path()));
        if (doc && doc->json().is_object()) {
            const auto& root = doc->json();
            auto it = root.find(kPaperStateKey);
            // The file can differ from what the store holds in memory; its copy is used only when
            // both values are equal. The duplicates list belongs to `doc`, which must outlive this
            // read.
            if (it != root.end() && *it == value) return read_paper_state(json::JsonRef(*it, &doc->duplicates()));
        }
    }
    return read_paper_state(json::JsonRef(value));
}

// The save happens in either mode, the event only in paper mode.
void save_and_announce_account(const shell::AppHandle& app) {
    save_paper_state(app);
    if (is_paper_mode()) emit_paper_account(app);
}

}  // namespace

void paper_process_tick(const shell::AppHandle& app, const quon::ws_public::PriceTick& tick) {
    const double mid = (tick.bid + tick.ask) * 0.5;
    set_paper_mid_price(tick.symbol, mid);  // ignores a mid that is not finite and above 0

    std::unique_lock announcing(paper_announce_mutex());
    std::vector<LeftBook> left = with_paper_account([&](PaperSnapshot& account) {
        // The mid is tested here again because a bad one could still match: 0 is below any
        // positive BUY price, and infinity is above any finite SELL price.
        if (!account.enabled || !positive_finite(mid)) return std::vector<LeftBook>{};
        return cross_orders(account, tick.symbol, mid);
    });
    if (left.empty()) return;

    // The account mutex is already free here, so slow events do not block other users of the
    // account.
    for (const auto& l : left) {
        const auto update = paper_order_to_update(l.order);
        if (l.fill) {
            log::info(kPaperLogTarget, "paper trading: LIMIT {} {} {} ejecutada @ {} al cruzar el mercado",
                      l.order.side, l.order.symbol, format_amount(l.order.quantity), format_amount(l.order.price));
        } else {
            log::warn(kPaperLogTarget, "paper trading: LIMIT {} {} {} @ {} retirada del libro sin ejecutarse: {}",
                      l.order.side, l.order.symbol, format_amount(l.order.quantity), format_amount(l.order.price),
                      l.drop_reason);
        }
        // A failed event is only logged: the account has already changed, and the remaining orders
        // still have to be announced.
        if (auto st = emit_ws_order(app, update); !st)
            log::warn(kPaperLogTarget, "no se pudo emitir ws:order simulado: {}", st.error());
        if (l.fill) {
            if (auto st = emit_ws_fill(app, *l.fill); !st)
                log::warn(kPaperLogTarget, "no se pudo emitir ws:fill simulado: {}", st.error());
        }
    }
    emit_paper_account(app);
    announcing.unlock();
    save_paper_state(app);
}

// The handle and the receiver are taken by value so that they live in the coroutine's frame across
// every wait; references could dangle.
boost::asio::awaitable<void> paper_fill_loop(shell::AppHandle app, quon::ws_public::PriceReceiver prices) {
    for (;;) {
        auto received = co_await prices.recv();
        if (const auto* tick = received.value()) {
            paper_process_tick(app, *tick);
        } else if (const auto* lag = received.lagged()) {
            // Resting orders fill and reference prices refresh only here, so
            // the task never ends on a lag; the next ticks bring it up to date.
            log::warn(kPaperLogTarget, "paper trading: la tarea de ejecución perdió {} ticks; sigue vigilando",
                      lag->count);
        } else {
            co_return;  // the bus is closed
        }
    }
}

boost::asio::awaitable<void> paper_fill_task(shell::AppHandle app) {
    auto prices = quon::ws_public::subscribe_prices();
    co_await paper_fill_loop(std::move(app), std::move(prices));
}

void restore_paper_state(const shell::AppHandle& app) {
    auto stored = state_store_get(app, kPaperStateKey);
    if (!stored) {
        with_paper_account([](PaperSnapshot& account) {
            account = new_paper_state(kDefaultInitialBalance);
            log::info(kPaperLogTarget, "paper trading: estado inicial con {} USDT",
                      text::format_shortest(account.initialBalance));
        });
        return;
    }
    auto restored = read_stored_account(app, *stored);
    if (!restored) {
        log::warn(kPaperLogTarget, "estado de paper trading ilegible, se ignora: {}", restored.error());
        with_paper_account([](PaperSnapshot& account) { account = new_paper_state(kDefaultInitialBalance); });
        return;
    }
    PaperSnapshot account = std::move(*restored);
    const auto usdt = account.balances.find("USDT");
    const double free_usdt = usdt == account.balances.end() ? 0.0 : usdt->second.free;
    // Copied now because `account` is moved into the engine before the log line needs the flag.
    const bool enabled = account.enabled;
    // An account stored without any balance entry starts again from its own initialBalance, not
    // from the default amount.
    if (account.balances.empty()) account.balances.emplace("USDT", PaperBalance{account.initialBalance, 0});
    with_paper_account([&](PaperSnapshot& live) { live = std::move(account); });
    log::info(kPaperLogTarget, "paper trading: estado restaurado ({} USDT, modo {})", text::format_shortest(free_usdt),
              enabled ? "activo" : "inactivo");
}

Status cancel_paper_order(const shell::AppHandle& app, const std::string& order_id) {
    std::unique_lock announcing(paper_announce_mutex());
    // Search, removal and refund share one hold of the mutex, so a tick cannot fill the order in
    // between. If a tick took it first, the id is no longer found and the cancellation fails.
    std::optional<PaperOrder> removed = with_paper_account([&](PaperSnapshot& account) -> std::optional<PaperOrder> {
        auto& orders = account.openOrders;
        for (auto it = orders.begin(); it != orders.end(); ++it) {
            if (it->orderId != order_id) continue;
            PaperOrder order = std::move(*it);
            orders.erase(it);
            release_order_funds(account, order);  // from the order's own pair
            return order;
        }
        return std::nullopt;
    });
    if (!removed) return err(fmt::format("la orden {} no está abierta en el modo paper", order_id));

    log::info(kPaperLogTarget, "paper trading: orden {} cancelada", order_id);
    auto update = paper_order_to_update(*removed);
    // The removed record still carries its resting status, so the announced copy is changed
    // instead.
    update.status = "CANCELED";
    if (auto st = emit_ws_order(app, update); !st)
        log::warn(kPaperLogTarget, "no se pudo emitir la cancelación simulada: {}", st.error());
    emit_paper_account(app);
    announcing.unlock();
    save_paper_state(app);
    return {};
}

Status forget_paper_asset(const shell::AppHandle& app, const std::string& asset_arg) {
    // Normalised before the tests, so that the USDT refusal and the erase work on the same
    // spelling.
    const std::string asset = text::normalize_symbol(asset_arg);
    if (asset == "USDT") return err("no se puede descartar el saldo de USDT");
    if (asset.empty()) return err("indica el activo a descartar");
    with_paper_account([&](PaperSnapshot& account) {
        // An asset without an entry is not an error: the account stays as it was, and the command
        // still saves and succeeds.
        if (account.balances.erase(asset) == 0) return;
        account.touched = true;
        log::info(kPaperLogTarget, "paper trading: saldo simulado de {} descartado", asset);
    });
    save_and_announce_account(app);
    return {};
}

Result<double> add_paper_balance(const shell::AppHandle& app, double amount) {
    if (!positive_finite(amount)) return err("el importe a añadir debe ser mayor que 0");
    const std::optional<double> free_usdt = with_paper_account([&](PaperSnapshot& account) -> std::optional<double> {
        // Creates a zero entry when USDT is missing and leaves an existing one untouched.
        PaperBalance& usdt = account.balances.try_emplace("USDT").first->second;
        // A sum beyond the double range would be stored as null, and the
        // account could never be saved again.
        if (!std::isfinite(usdt.free + amount)) return std::nullopt;
        usdt.free += amount;
        account.touched = true;
        return usdt.free;
    });
    if (!free_usdt) return err("el importe a añadir deja el saldo de USDT fuera de rango");
    save_and_announce_account(app);
    return *free_usdt;
}

Status reset_paper_trading(const shell::AppHandle& app) {
    with_paper_account([](PaperSnapshot& account) {
        // Both values are read before the assignment below overwrites them. The fresh account
        // starts disabled, so the flag is put back afterwards; resting orders and fills are gone
        // with the old account.
        const double initial = account.initialBalance;
        const bool enabled = account.enabled;
        account = new_paper_state(initial);
        account.enabled = enabled;
        log::info(kPaperLogTarget, "paper trading: saldo reseteado a {} USDT", text::format_shortest(initial));
    });
    save_and_announce_account(app);
    // The interface's portfolio was built on the old account.
    return commands::remove_store_keys(app, "settings.json", {"holdings_state"});
}

}  // namespace halvorix::paper
