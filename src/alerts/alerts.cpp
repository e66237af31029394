/*
 * Keeps price alerts as a versioned list plus an index from symbol to active ids, and fires them
 * from market ticks. Start-up registers the state, spawns the watcher and then fills the list from
 * the store. The watcher passes each received tick to process_alert_tick, which finds candidates
 * through the index and decides on the list. Commands that change the list do so under its lock,
 * take a copy, and save and emit only after the locks are released. The copy's version is what
 * lets saves made outside the lock keep their order.
 */
#include "alerts/alerts.hpp"

#include "common/text.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/stored_list.hpp"
#include "shell/log.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace halvorix::alerts {

namespace {

constexpr std::string_view kNotInitialised = "las alertas de precio no están inicializadas";
constexpr std::size_t kFieldCount = 8;
// Position i here, in kRequired and in a stored array all mean the same member, so the two tables
// must change together and keep this order.
constexpr std::array<std::string_view, kFieldCount> kFields = {
    "id", "symbol", "price", "condition", "active", "createdAt", "triggeredAt", "triggeredPrice"};
// Members without a default: an array form that ends before one of them is
// too short.
constexpr std::array<bool, kFieldCount> kRequired = {false, true, true, true, false, false, false, false};

std::string upper_trimmed(std::string_view s) { return text::to_upper_unicode(text::trim_unicode(s)); }

// A level or price text: trimmed, an optional sign, a finite number > 0.
std::optional<double> positive_level(std::string_view value) {
    std::string_view t = text::trim_unicode(value);
    // "+5" is parsed as "5", while "+-5" and "++5" keep their plus and reach the parser unchanged,
    // so stripping cannot turn a doubled sign into a single one.
    if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
    auto v = text::parse_f64(t);
    // The finite check is needed besides the comparison: NaN <= 0 is false, and infinity is
    // greater than 0.
    if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
    return v;
}

// Checks the shape of the members, not their meaning: a stored price that is no positive number
// still loads, and process_alert_tick then passes over it. Errors are gathered by the reader and
// come out in finish_or_error.
Result<PriceAlert> read_alert_object(json::JsonRef value) {
    json::ObjectReader r(value, "struct PriceAlert");
    PriceAlert a;
    a.id = r.text_or("id", "");
    a.symbol = r.text("symbol");
    a.price = r.text("price");
    a.condition = r.text("condition");
    a.active = r.boolean_or("active", true);
    a.createdAt = r.i64_or("createdAt", 0);
    a.triggeredAt = r.optional_i64("triggeredAt");
    a.triggeredPrice = r.optional_text("triggeredPrice");
    return r.finish_or_error(std::move(a));
}

// The array form: the values in member order; members with a default may be
// left off at the end.
Result<PriceAlert> read_alert_array(json::JsonRef value) {
    const auto& array = value.json();
    if (array.size() > kFieldCount)
        return err(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
    // The values are given their names and read as an object, so types and defaults are handled in
    // one place. Four elements (id, symbol, price, condition) are enough; with three, the loop
    // stops at i = 3 because condition is required.
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (i < array.size()) {
            object[std::string(kFields[i])] = array[i];
        } else if (kRequired[i]) {
            return err(fmt::format("invalid length {}, expected struct PriceAlert with {} elements", array.size(),
                                   kFieldCount));
        }
    }
    return read_alert_object(json::JsonRef(object));
}

// An absent value becomes null rather than a left-out member, which keeps every member present in
// both written forms.
nlohmann::json optional_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
nlohmann::json optional_json(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

AlertsState* require_state(const shell::AppHandle& app) { return alerts_state(app); }

using ListCopy = scheduler::ListCopy<PriceAlert>;
using scheduler::copy_locked;

// Called after the list lock is released. The copy brings the version to compare with the saves
// already made and any unreadable stored value still to be put aside.
Status save_copy(AlertsState& st, const ListCopy& copy) {
    return scheduler::save_list_copy(st.app, *st.saves, *st.alerts, kAlertsKey, kUnreadableAlertsKey, copy,
                                     [](const PriceAlert& a) { return to_stored_json(a); });
}

// A notification that cannot be shown is only logged; the alert stays triggered.
void notify_alert(const PriceAlert& alert, double mid) {
    shell::post_notification("Alerta de precio", alert_notification_body(alert, mid), [](std::string failure) {
        log::warn(kLogTarget, "no se pudo mostrar la notificación de la alerta: {}", failure);
    });
}

}  // namespace

// --- records ---

nlohmann::ordered_json to_json(const PriceAlert& a) {
    json::ObjectWriter w;
    w.add("id", a.id)
        .add("symbol", a.symbol)
        .add("price", a.price)
        .add("condition", a.condition)
        .add("active", a.active)
        .add("createdAt", a.createdAt)
        .add("triggeredAt", json::OrderedJson(optional_json(a.triggeredAt)))
        .add("triggeredPrice", json::OrderedJson(optional_json(a.triggeredPrice)));
    return w.take();
}

nlohmann::ordered_json to_json(const std::vector<PriceAlert>& alerts) { return json::write_list(alerts); }

nlohmann::json to_stored_json(const PriceAlert& a) {
    nlohmann::json j = nlohmann::json::object();  // members sorted by name
    j["id"] = a.id;
    j["symbol"] = a.symbol;
    j["price"] = a.price;
    j["condition"] = a.condition;
    j["active"] = a.active;
    j["createdAt"] = a.createdAt;
    j["triggeredAt"] = optional_json(a.triggeredAt);
    j["triggeredPrice"] = optional_json(a.triggeredPrice);
    return j;
}

Result<PriceAlert> read_price_alert(json::JsonRef value) {
    if (value.json().is_array()) return read_alert_array(value);
    return read_alert_object(value);
}

Result<std::vector<PriceAlert>> read_price_alerts(json::JsonRef value) {
    if (!value.json().is_array()) return err(json::invalid_type(value.json(), "a sequence"));
    return json::read_list<PriceAlert>(value, [](json::JsonRef v) { return read_price_alert(v); });
}

// --- state ---

AlertsState* alerts_state(const shell::AppHandle& app) {
    // Null means an invalid handle or no registered state. The operations below test for it, so
    // they can be called before setup.
    if (!app.valid()) return nullptr;
    return app.try_state<AlertsState>();
}

void setup_alerts(const shell::AppHandle& app) {
    AlertsState fresh;
    fresh.app = app;
    // Registered before the watcher starts, since process_alert_tick ignores ticks while there is
    // no state.
    app.manage(std::move(fresh));
    AlertsState* st = alerts_state(app);

    // Spawned before the stored list is read, so the early return for an unreadable list still
    // leaves a watcher for alerts added later. Until the index is filled, ticks find no ids and
    // fire nothing.
    app.runtime().spawn("watch_price_alerts", watch_price_alerts(app));

    auto stored = scheduler::read_stored_list(app, kAlertsKey);
    std::vector<PriceAlert> loaded;
    if (stored.value) {
        auto read = read_price_alerts(stored.ref());
        if (!read) {
            {
                std::lock_guard lk(st->alerts->mu);
                st->alerts->unreadable = *stored.value;
            }
            log::error(kLogTarget, "no se pudieron restaurar las alertas de precio: {}",
                       fmt::format("no se pudieron leer las alertas de precio: {}", read.error()));
            // The list in memory stays empty and "alerts:loaded" is not emitted.
            return;
        }
        loaded = std::move(*read);
    }
    {
        std::lock_guard lk(st->alerts->mu);
        st->alerts->list = loaded;
        ++st->alerts->version;
    }
    rebuild_alert_watch_index(*st->watch_index, loaded);
    const auto active =
        std::count_if(loaded.begin(), loaded.end(), [](const PriceAlert& a) { return a.active; });
    log::info(kLogTarget, "alertas de precio listas: {} ({} activas)", loaded.size(), active);
    // Also emitted, with an empty list, when nothing was stored.
    if (auto sent = app.emit("alerts:loaded", to_json(loaded)); !sent)
        log::warn(kLogTarget, "no se pudo emitir alerts:loaded: {}", sent.error());
}

// --- operations ---

Result<std::vector<PriceAlert>> load_price_alerts(const shell::AppHandle& app) {
    auto stored = scheduler::read_stored_list(app, kAlertsKey);
    if (!stored.value) return std::vector<PriceAlert>{};
    auto read = read_price_alerts(stored.ref());
    if (!read) return err(fmt::format("no se pudieron leer las alertas de precio: {}", read.error()));
    return read;
}

std::vector<PriceAlert> snapshot_price_alerts(const shell::AppHandle& app) {
    AlertsState* st = require_state(app);
    // A missing state looks the same as no alerts here, which is why list_price_alerts tests for
    // the state itself before calling.
    if (!st) return {};
    std::lock_guard lk(st->alerts->mu);
    return st->alerts->list;
}

Result<std::vector<PriceAlert>> list_price_alerts(const shell::AppHandle& app) {
    if (!require_state(app)) return err(std::string(kNotInitialised));
    std::vector<PriceAlert> list = snapshot_price_alerts(app);
    // The stored list is only answered, not put into memory. With an unreadable stored value and
    // no alerts in memory, the caller gets the read error.
    if (list.empty()) {
        auto stored = load_price_alerts(app);
        if (!stored) return stored;
        list = std::move(*stored);
    }
    // Sorts the caller's copy; the shared list keeps its insertion order, which also decides the
    // order of equal createdAt values here.
    std::stable_sort(list.begin(), list.end(),
                     [](const PriceAlert& a, const PriceAlert& b) { return a.createdAt > b.createdAt; });
    return list;
}

Status remove_price_alert(const shell::AppHandle& app, const std::string& id) {
    AlertsState* st = require_state(app);
    if (!st) return err(std::string(kNotInitialised));
    ListCopy copy;
    {
        // The index is rebuilt while the list is held (list before index), so
        // an alert added meanwhile cannot drop out of it.
        std::lock_guard lk(st->alerts->mu);
        const auto removed = std::erase_if(st->alerts->list, [&](const PriceAlert& a) { return a.id == id; });
        if (removed == 0) return err("No existe esa alerta");
        copy = copy_locked(*st->alerts);
        rebuild_alert_watch_index(*st->watch_index, copy.items);
    }
    // The alert is already gone from memory, so a failed save is logged and the removal still
    // succeeds; the page is told either way.
    if (auto saved = save_copy(*st, copy); !saved)
        log::error(kLogTarget, "no se pudo guardar tras eliminar la alerta {}: {}", id, saved.error());
    if (auto sent = app.emit("alert:removed", nlohmann::json(id)); !sent)
        log::warn(kLogTarget, "no se pudo emitir alert:removed: {}", sent.error());
    return {};
}

Status save_price_alerts(const shell::AppHandle& app, const std::vector<PriceAlert>& alerts) {
    AlertsState* st = require_state(app);
    if (!st) {
        // Without a state there is no version to order by and no kept-aside value, so the list
        // goes straight to the store.
        nlohmann::json array = nlohmann::json::array();
        for (const auto& a : alerts) array.push_back(to_stored_json(a));
        return scheduler::save_list(app, kAlertsKey, kUnreadableAlertsKey, std::nullopt, std::move(array));
    }
    ListCopy copy;
    copy.items = alerts;
    {
        std::lock_guard lk(st->alerts->mu);
        // Taking a new version ranks this save after copies made earlier. Only the store receives
        // `alerts`; the list in memory is left as it is.
        copy.version = ++st->alerts->version;
        copy.unreadable = st->alerts->unreadable;
    }
    return save_copy(*st, copy);
}

void rebuild_alert_watch_index(AlertsState::WatchIndex& index, const std::vector<PriceAlert>& alerts) {
    // Built before the lock is taken and swapped in under it, so readers wait only for the swap.
    // `fresh` then holds the old map and, being declared before the lock, is freed after the
    // unlock.
    std::map<std::string, std::vector<std::string>> fresh;
    for (const auto& a : alerts)
        if (a.active) fresh[text::to_upper_unicode(a.symbol)].push_back(a.id);
    std::lock_guard lk(index.mu);
    index.by_symbol.swap(fresh);
}

std::vector<std::string> indexed_ids(const shell::AppHandle& app, const std::string& symbol) {
    AlertsState* st = require_state(app);
    if (!st) return {};
    std::lock_guard lk(st->watch_index->mu);
    // The symbol is looked up as given; keys are upper-case, so "btcusdt" finds nothing.
    auto it = st->watch_index->by_symbol.find(symbol);
    return it == st->watch_index->by_symbol.end() ? std::vector<std::string>{} : it->second;
}

std::string alert_notification_body(const PriceAlert& alert, double mid) {
    return fmt::format("{} {} {} \u00b7 ahora {}", alert.symbol, alert.condition == "BELOW" ? "<" : ">", alert.price,
                       text::format_shortest(mid));
}

std::vector<PriceAlert> process_alert_tick(const shell::AppHandle& app, const quon::ws_public::PriceTick& tick) {
    std::vector<PriceAlert> fired;
    AlertsState* st = require_state(app);
    if (!st) return fired;
    // A bid of 50010.0 and an ask of 50010.5 give 50010.25.
    const double mid = (tick.bid + tick.ask) * 0.5;

    std::vector<std::string> ids;
    {
        // This first look takes the index lock alone, so a tick for a pair without active alerts
        // never touches the list lock. The ids are copied because the index lock has to be
        // released before the list can be locked in the right order.
        std::lock_guard lk(st->watch_index->mu);
        auto it = st->watch_index->by_symbol.find(tick.symbol);
        if (it != st->watch_index->by_symbol.end()) ids = it->second;
    }
    if (ids.empty()) return fired;

    std::vector<ListCopy> copies;
    {
        std::lock_guard list_lk(st->alerts->mu);
        std::lock_guard index_lk(st->watch_index->mu);
        for (const auto& id : ids) {
            auto& list = st->alerts->list;
            // The ids may be out of date by now: an alert removed or fired between the two locks
            // is not found as active and is skipped.
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const PriceAlert& a) { return a.id == id && a.active; });
            if (it == list.end()) continue;
            const auto level = positive_level(it->price);
            if (!level) continue;  // never fires; looked at again on every tick
            if (!scheduler::price_condition_met(mid, *level, it->condition)) continue;
            // Cleared under the list lock, which makes the alert fire once: a later tick no longer
            // finds it active.
            it->active = false;
            it->triggeredAt = scheduler::now_ms();
            it->triggeredPrice = text::format_shortest(mid);
            fired.push_back(*it);
            // Looked up again because the index may have been rebuilt since the first look.
            // Erasing from the entry does not disturb the loop, which runs over the copied ids.
            auto entry = st->watch_index->by_symbol.find(tick.symbol);
            if (entry != st->watch_index->by_symbol.end()) std::erase(entry->second, id);
            // One copy per fired alert, so copies[i] belongs to fired[i]. If two alerts fire on
            // one tick, the first copy shows only the first as triggered and the second shows
            // both.
            copies.push_back(copy_locked(*st->alerts));
        }
    }

    // Runs with no lock held, in firing order, so the copies are saved oldest first. A failed save
    // or emission is logged and the remaining steps go on.
    for (std::size_t i = 0; i < fired.size(); ++i) {
        const PriceAlert& a = fired[i];
        if (auto saved = save_copy(*st, copies[i]); !saved)
            log::error(kLogTarget, "no se pudo guardar la alerta disparada {}: {}", a.id, saved.error());
        log::info(kLogTarget, "alerta de precio disparada: {} {} {} (precio {})", a.symbol, a.condition, a.price,
                  text::format_shortest(mid));
        if (auto sent = app.emit("alert:triggered", to_json(a)); !sent)
            log::warn(kLogTarget, "no se pudo emitir alert:triggered: {}", sent.error());
        notify_alert(a, mid);
    }
    return fired;
}

boost::asio::awaitable<void> watch_price_alerts_loop(shell::AppHandle app, quon::ws_public::PriceReceiver prices) {
    // Ticks are handled one after another: the next is awaited only once the saves and emissions
    // of the last are done. Lost ticks are only counted in the log; a closed bus ends the watcher.
    for (;;) {
        auto received = co_await prices.recv();
        if (const auto* tick = received.value()) {
            process_alert_tick(app, *tick);
        } else if (const auto* lag = received.lagged()) {
            log::warn(kLogTarget, "el watcher de alertas perdió {} ticks; sigue vigilando", lag->count);
        } else {
            log::error(kLogTarget, "el bus de precios se cerró; el watcher de alertas se detiene");
            co_return;
        }
    }
}

// The handle is taken by value because the coroutine outlives the call that created it and a
// reference could dangle.
boost::asio::awaitable<void> watch_price_alerts(shell::AppHandle app) {
    auto prices = quon::ws_public::subscribe_prices();
    co_await watch_price_alerts_loop(std::move(app), std::move(prices));
}

// --- commands ---

Result<PriceAlert> add_alert(const shell::AppHandle& app, const std::string& symbol, const std::string& price,
                             const std::string& condition) {
    AlertsState* st = require_state(app);
    if (!st) return err(std::string(kNotInitialised));
    const std::string s = upper_trimmed(symbol);
    if (s.empty()) return err("El símbolo es obligatorio");
    // The length test demands at least two bytes before the suffix: "USDT" and "AUSDT" fail,
    // "ABUSDT" passes.
    if (s.size() < 6 || !s.ends_with("USDT"))
        return err("El símbolo debe ser un par Spot de USDT (por ejemplo BTCUSDT)");
    if (!positive_level(price)) return err("El precio debe ser mayor que 0");
    const std::string c = upper_trimmed(condition);
    if (c != "ABOVE" && c != "BELOW") return err("La condición debe ser ABOVE o BELOW");

    PriceAlert alert;
    alert.id = scheduler::new_uuid_v4();
    alert.symbol = s;
    // Kept as text, not as the parsed number, so " +50000 " is stored and shown as "+50000";
    // positive_level parses it again on each tick that checks it.
    alert.price = std::string(text::trim_unicode(price));
    alert.condition = c;
    alert.active = true;
    alert.createdAt = scheduler::now_ms();

    ListCopy copy;
    {
        // The count and the append are one step, so two adds at once cannot
        // pass the limit together.
        std::lock_guard lk(st->alerts->mu);
        // Triggered alerts count towards the limit too, until they are removed or cleared.
        if (st->alerts->list.size() >= kMaxAlerts)
            return err(fmt::format("Límite alcanzado: máximo {} {}. Borra alguna para añadir otra.", kMaxAlerts,
                                   "alertas"));
        st->alerts->list.push_back(alert);
        copy = copy_locked(*st->alerts);
        // Taken while the list is still held, so no rebuild can run between the append and this
        // entry and lose the new id.
        std::lock_guard ilk(st->watch_index->mu);
        st->watch_index->by_symbol[s].push_back(alert.id);
    }
    // A failed save does not undo the add: the alert is live in memory and is still returned.
    if (auto saved = save_copy(*st, copy); !saved)
        log::error(kLogTarget, "no se pudo guardar la alerta {}: {}", alert.id, saved.error());
    if (auto sent = app.emit("alert:created", to_json(alert)); !sent)
        log::warn(kLogTarget, "no se pudo emitir alert:created: {}", sent.error());
    return alert;
}

Result<std::vector<PriceAlert>> list_alerts(const shell::AppHandle& app) { return list_price_alerts(app); }

Status remove_alert(const shell::AppHandle& app, const std::string& id) { return remove_price_alert(app, id); }

Status clear_triggered_alerts(const shell::AppHandle& app) {
    AlertsState* st = require_state(app);
    if (!st) return err(std::string(kNotInitialised));
    ListCopy copy;
    {
        std::lock_guard lk(st->alerts->mu);
        std::erase_if(st->alerts->list, [](const PriceAlert& a) { return !a.active; });
        copy = copy_locked(*st->alerts);
        rebuild_alert_watch_index(*st->watch_index, copy.items);
    }
    // Unlike add and remove, the result of the save is the answer here. On an error the triggered
    // alerts are already gone from memory.
    return save_copy(*st, copy);
}

void reset_alerts_state(const shell::AppHandle& app) {
    AlertsState* st = require_state(app);
    if (!st) return;
    std::lock_guard lk(st->alerts->mu);
    st->alerts->list.clear();
    // Forgotten so that a later save does not write the old unreadable value back to the store.
    st->alerts->unreadable.reset();
    // Ranks the emptied list after copies taken before the reset.
    ++st->alerts->version;
    std::lock_guard ilk(st->watch_index->mu);
    st->watch_index->by_symbol.clear();
}

}  // namespace halvorix::alerts
