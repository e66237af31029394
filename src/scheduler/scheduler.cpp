/*
 * Keeps the list of scheduled orders: checks and adds new ones, changes their status, cancels,
 * clears and resets them, and turns them to and from JSON. Setup registers the state, fills the
 * memory list from the store and only then spawns the price watcher and the restore task. After
 * that a change to an order runs under the list's mutex, takes a copy in the same step, and saves
 * that copy once the mutex is free. An epoch number, raised by a reset, lets an execution already
 * under way find out that its result is no longer wanted.
 */
#include "scheduler/scheduler.hpp"

#include "common/text.hpp"
#include "quon/rest/orders.hpp"
#include "scheduler/order_list.hpp"
#include "scheduler/stored_list.hpp"
#include "scheduler/triggers.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/store.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace halvorix::scheduler {

namespace {

constexpr std::string_view kNotInitialised = "el programador de órdenes no está inicializado";

// Lets a caller write " buy " or "Buy": both become "BUY", the form that the checks here compare
// against.
std::string upper_trimmed(std::string_view s) { return text::to_upper_unicode(text::trim_unicode(s)); }

// An amount as stored: trimmed; a text of blanks only is no amount at all
// (it would otherwise travel to the exchange as an empty parameter).
std::optional<std::string> trimmed_amount(const std::optional<std::string>& value) {
    // Gives "0.5" for " 0.5 " and no value for "   ". The view points into the caller's text, so
    // an own string is made before returning.
    if (!value) return std::nullopt;
    std::string_view t = text::trim_unicode(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// A default-built nlohmann::json is null, which is how an absent value stays visible as a member
// instead of disappearing from the object.
nlohmann::json optional_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
nlohmann::json optional_json(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

void emit_order(const shell::AppHandle& app, std::string_view event, const ScheduledOrder& order) {
    // A failed emission is only logged. By then the change has been made in memory, so the callers
    // have nothing to undo.
    if (auto st = app.emit(event, to_json(order)); !st)
        log::warn(kLogTarget, "no se pudo emitir {}: {}", event, st.error());
}

// Finished orders (executed, failed, cancelled) do not count, so a long history never blocks a new
// order. The caller must hold the list's mutex when it passes the shared list.
std::size_t count_active(const std::vector<ScheduledOrder>& orders) {
    return static_cast<std::size_t>(std::count_if(orders.begin(), orders.end(), [](const ScheduledOrder& o) {
        return o.status == "pending" || o.status == "executing";
    }));
}

}  // namespace

// --- records ---

nlohmann::ordered_json to_json(const ScheduledOrder& o) {
    // The order of the add calls is the order of the members in the output, so a new field belongs
    // at the place it has in the struct.
    json::ObjectWriter w;
    w.add("id", o.id)
        .add("symbol", o.symbol)
        .add("side", o.side)
        .add("orderType", o.orderType)
        .add("quantity", json::OrderedJson(optional_json(o.quantity)))
        .add("quoteOrderQty", json::OrderedJson(optional_json(o.quoteOrderQty)))
        .add("price", json::OrderedJson(optional_json(o.price)))
        .add("triggerType", o.triggerType)
        .add("executeAt", json::OrderedJson(optional_json(o.executeAt)))
        .add("triggerPrice", json::OrderedJson(optional_json(o.triggerPrice)))
        .add("triggerCondition", json::OrderedJson(optional_json(o.triggerCondition)))
        .add("status", o.status)
        .add("createdAt", o.createdAt)
        .add("executedAt", json::OrderedJson(optional_json(o.executedAt)))
        .add("error", json::OrderedJson(optional_json(o.error)))
        .add("orderId", json::OrderedJson(optional_json(o.orderId)));
    return w.take();
}

nlohmann::ordered_json to_json(const std::vector<ScheduledOrder>& orders) { return json::write_list(orders); }

nlohmann::json to_stored_json(const ScheduledOrder& o) {
    // nlohmann::json keeps its members sorted by name.
    nlohmann::json j = nlohmann::json::object();
    // The order of these assignments does not matter, but the names must match those in
    // read_scheduled_order, which reads the stored elements back at the next start.
    j["id"] = o.id;
    j["symbol"] = o.symbol;
    j["side"] = o.side;
    j["orderType"] = o.orderType;
    j["quantity"] = optional_json(o.quantity);
    j["quoteOrderQty"] = optional_json(o.quoteOrderQty);
    j["price"] = optional_json(o.price);
    j["triggerType"] = o.triggerType;
    j["executeAt"] = optional_json(o.executeAt);
    j["triggerPrice"] = optional_json(o.triggerPrice);
    j["triggerCondition"] = optional_json(o.triggerCondition);
    j["status"] = o.status;
    j["createdAt"] = o.createdAt;
    j["executedAt"] = optional_json(o.executedAt);
    j["error"] = optional_json(o.error);
    j["orderId"] = optional_json(o.orderId);
    return j;
}

Result<ScheduledOrder> read_scheduled_order(json::JsonRef value) {
    // Serves both a new order from the interface and a stored one, so it checks only presence and
    // type. Whether side, amounts or trigger make sense is left to schedule_order.
    json::ObjectReader r(value, "struct ScheduledOrder");
    ScheduledOrder o;
    // Members in declared order, so the first fault named is the first one
    // a reader of the record meets.
    o.id = r.text_or("id", "");
    o.symbol = r.text("symbol");
    o.side = r.text("side");
    o.orderType = r.text("orderType");
    o.quantity = r.optional_text("quantity");
    o.quoteOrderQty = r.optional_text("quoteOrderQty");
    o.price = r.optional_text("price");
    o.triggerType = r.text("triggerType");
    o.executeAt = r.optional_i64("executeAt");
    o.triggerPrice = r.optional_text("triggerPrice");
    o.triggerCondition = r.optional_text("triggerCondition");
    o.status = r.text_or("status", "");
    // Zero stands for "not given": schedule_order replaces a value below 1 with the current time.
    o.createdAt = r.i64_or("createdAt", 0);
    o.executedAt = r.optional_i64("executedAt");
    o.error = r.optional_text("error");
    o.orderId = r.optional_text("orderId");
    return r.finish_or_error(std::move(o));
}

Result<std::vector<ScheduledOrder>> read_scheduled_orders(json::JsonRef value) {
    // Checked first so that a value of the wrong kind is named as such, before an element is
    // looked at.
    if (!value.json().is_array())
        return err(json::invalid_type(value.json(), "a sequence"));
    return json::read_list<ScheduledOrder>(value, [](json::JsonRef v) { return read_scheduled_order(v); });
}

// --- state ---

SchedulerState* scheduler_state(const shell::AppHandle& app) {
    // An invalid handle gets the same answer as a state not yet registered, so callers need a
    // single null check.
    if (!app.valid()) return nullptr;
    return app.try_state<SchedulerState>();
}

void setup_scheduler(const shell::AppHandle& app) {
    // The state is moved into the application, so the registered object has to be fetched again;
    // writing to `fresh` afterwards would not reach it. Its parts are held by shared_ptr, which
    // lets the struct move although a mutex cannot.
    SchedulerState fresh;
    fresh.app = app;
    app.manage(std::move(fresh));
    SchedulerState* st = scheduler_state(app);

    // The stored list goes into memory before any command can change it, so
    // no save of a new list can silently drop a stored order.
    std::vector<ScheduledOrder> loaded;
    auto stored = read_stored_list(app, kOrdersKey);
    if (stored.value) {
        // Parsed before the lock is taken, so the mutex covers only the handing over of the
        // result.
        auto orders = read_scheduled_orders(stored.ref());
        std::lock_guard lk(st->orders->mu);
        if (orders) {
            // Two copies are needed: one stays in the shared list, the other is moved into the
            // restore task below.
            loaded = std::move(*orders);
            st->orders->list = loaded;
            st->orders->loaded = true;
        } else {
            // `loaded` stays false on this path and the raw value is kept, so the first save can
            // put it aside before the new list takes its key.
            st->orders->unreadable = *stored.value;
            log::error(kLogTarget, "no se pudieron restaurar las órdenes programadas: {}",
                       fmt::format("no se pudieron leer las órdenes programadas: {}", orders.error()));
        }
    } else {
        std::lock_guard lk(st->orders->mu);
        // No stored value is a normal first start: the empty list counts as loaded.
        st->orders->loaded = true;
    }

    // Spawned last, because both tasks may run at once and rely on the list and the `loaded` flag
    // being set.
    app.runtime().spawn("watch_price_triggers", watch_price_triggers(app));
    app.runtime().spawn("restore_scheduled_orders", restore_scheduled_orders(app, std::move(loaded)));
}

// --- helpers ---

std::string new_uuid_v4() {
    // Fills 16 random bytes, fixes the version and variant bits, then cuts the 32 hex digits into
    // groups of 8, 4, 4, 4 and 12, which with the dashes makes 36 characters.
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // OpenSSL's generator failing is not expected; the system's random
        // device is the fallback, never a predictable one.
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // The high half of byte 6 becomes 4, the version: 0xAB turns into 0x4B, so the third group
    // starts with "4".
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The two top bits of byte 8 become 10, the variant: 0xFF turns into 0xBF and 0x12 into 0x92,
    // so the fourth group starts with 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    const std::string hex = text::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

// Used on texts that are to become amounts or prices: "+0.5" and " 2 " pass, while "0", "-1",
// blanks and an absent value do not. The number is only tested; the text itself is what gets
// stored.
bool is_positive_amount(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string_view t = text::trim_unicode(*value);
    if (t.empty()) return false;
    // An optional sign: from_chars takes '-' but not '+'.
    if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
    auto v = text::parse_f64(t);
    return v && std::isfinite(*v) && *v > 0;
}

// Equality meets both conditions: with a target of 100, a current price of exactly 100 fires ABOVE
// as well as BELOW. Without the finite check an infinite price would satisfy one of them.
bool price_condition_met(double current, double target, std::string_view condition) {
    if (!std::isfinite(current) || !std::isfinite(target)) return false;
    const std::string c = upper_trimmed(condition);
    if (c == "ABOVE") return current >= target;
    if (c == "BELOW") return current <= target;
    return false;
}

std::int64_t now_ms() { return shell::clock().wall_ms(); }

// --- the list ---

Result<std::vector<ScheduledOrder>> load_scheduled_orders(const shell::AppHandle& app) {
    // Reads the store, not the memory list. An absent key is an empty list, while an unreadable
    // one is an error, so callers can tell "no orders" from "orders that cannot be read".
    auto stored = read_stored_list(app, kOrdersKey);
    if (!stored.value) return std::vector<ScheduledOrder>{};
    auto orders = read_scheduled_orders(stored.ref());
    if (!orders) return err(fmt::format("no se pudieron leer las órdenes programadas: {}", orders.error()));
    return orders;
}

namespace {

using OrdersCopy = ListCopy<ScheduledOrder>;

// Must be called with the list's mutex released: the save locks it again, and a std::mutex held by
// the same thread would deadlock.
Status save_copy(SchedulerState& st, const OrdersCopy& copy) {
    return save_list_copy(st.app, *st.saves, *st.orders, kOrdersKey, kUnreadableOrdersKey, copy,
                          [](const ScheduledOrder& o) { return to_stored_json(o); });
}

}  // namespace

// Saves the list it is given and leaves the one in memory as it is. With a registered state it
// takes the next version number, so the save has its place among the others.
Status save_scheduled_orders(const shell::AppHandle& app, const std::vector<ScheduledOrder>& orders) {
    SchedulerState* st = scheduler_state(app);
    OrdersCopy copy;
    copy.items = orders;
    if (st) {
        // The version and the kept-aside list are taken under the list's
        // lock, and the save runs after it is released, as every other save
        // does (the save takes the saves' lock, then the list's again).
        {
            std::lock_guard lk(st->orders->mu);
            copy.version = ++st->orders->version;
            copy.unreadable = st->orders->unreadable;
        }
        return save_copy(*st, copy);
    }
    // Without a registered state there is no version and no kept-aside value, so the array is
    // written directly.
    nlohmann::json array = nlohmann::json::array();
    for (const auto& o : orders) array.push_back(to_stored_json(o));
    return save_list(app, kOrdersKey, kUnreadableOrdersKey, std::nullopt, std::move(array));
}

Result<std::vector<ScheduledOrder>> list_scheduled_orders(const shell::AppHandle& app) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return err(std::string(kNotInitialised));
    std::vector<ScheduledOrder> copy;
    {
        std::lock_guard lk(st->orders->mu);
        // Copied under the lock, so the sorting and a possible read of the store run without
        // holding up other threads.
        copy = st->orders->list;
    }
    if (copy.empty()) {
        auto stored = load_scheduled_orders(app);
        if (!stored) return stored;
        copy = std::move(*stored);
    }
    // Sorting the copy leaves the insertion order in memory untouched. Orders with the same
    // createdAt keep their relative order: times 5, 9, 5 come out as 9, then the first 5, then the
    // second.
    std::stable_sort(copy.begin(), copy.end(),
                     [](const ScheduledOrder& a, const ScheduledOrder& b) { return a.createdAt > b.createdAt; });
    return copy;
}

namespace {

// Replaces the order with the same id or appends it, under the list's lock,
// when `epoch` is none or still the list's; then saves. Answers whether it
// was written.
bool upsert_in_epoch(const shell::AppHandle& app, const ScheduledOrder& order, std::optional<std::uint64_t> epoch) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return false;
    OrdersCopy copy;
    {
        std::lock_guard lk(st->orders->mu);
        // Compared under the same lock that guards the write, so a reset cannot slip in between.
        // An execution taken at epoch 3 is refused once a reset has made it 4, and the emptied
        // list does not get the order back.
        if (epoch && *epoch != st->orders->epoch) return false;
        auto& list = st->orders->list;
        auto it = std::find_if(list.begin(), list.end(), [&](const ScheduledOrder& o) { return o.id == order.id; });
        if (it != list.end())
            *it = order;
        else
            list.push_back(order);
        // Copied before the lock goes, so the save works on exactly the list this change produced,
        // whatever other threads do next.
        copy = copy_locked(*st->orders);
    }
    if (auto saved = save_copy(*st, copy); !saved)
        log::error(kLogTarget, "no se pudo guardar la orden programada {}: {}", order.id, saved.error());
    // True means written to the memory list; a save that failed was logged and does not change the
    // answer.
    return true;
}

}  // namespace

// Passes no epoch, so the write happens whether or not a reset has started. The result of an
// execution goes through record_execution instead.
void upsert_scheduled_order(const shell::AppHandle& app, const ScheduledOrder& order) {
    upsert_in_epoch(app, order, std::nullopt);
}

bool record_execution(const shell::AppHandle& app, const ScheduledOrder& order, std::uint64_t epoch) {
    return upsert_in_epoch(app, order, epoch);
}

// The answer can be outdated as soon as the lock is released, which is why record_execution
// compares the epoch again when it writes. Without a registered state the epoch counts as not
// current.
bool is_current_epoch(const shell::AppHandle& app, std::uint64_t epoch) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return false;
    std::lock_guard lk(st->orders->mu);
    return st->orders->epoch == epoch;
}

// Stops no task. It only raises the epoch, which a running execution notices through
// is_current_epoch or when record_execution refuses its result.
void retire_scheduled_executions(const shell::AppHandle& app) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return;
    std::lock_guard lk(st->orders->mu);
    ++st->orders->epoch;
}

// The check of the status and the change share one lock, so of two callers that both want to move
// an order from "pending" only the first gets Done; the second finds the new status and gets
// WrongStatus.
Transition transition_order(const shell::AppHandle& app, const std::string& id, std::string_view from,
                            const std::function<void(ScheduledOrder&)>& change) {
    Transition out;
    SchedulerState* st = scheduler_state(app);
    if (!st) return out;
    OrdersCopy copy;
    {
        std::lock_guard lk(st->orders->mu);
        auto& list = st->orders->list;
        auto it = std::find_if(list.begin(), list.end(), [&](const ScheduledOrder& o) { return o.id == id; });
        if (it == list.end()) return out;
        if (it->status != from) {
            out.kind = Transition::Kind::WrongStatus;
            out.order = *it;
            return out;
        }
        // Runs with the list's mutex held, so `change` may only touch the order it is given.
        // Calling a function here that locks the list, such as is_current_epoch, would deadlock.
        change(*it);
        out.kind = Transition::Kind::Done;
        out.order = *it;
        // Read in the same step as the change, so the caller can hand it to record_execution later
        // and a reset in between is noticed.
        out.epoch = st->orders->epoch;
        copy = copy_locked(*st->orders);
    }
    if (auto saved = save_copy(*st, copy); !saved)
        log::error(kLogTarget, "no se pudo guardar la orden programada {}: {}", id, saved.error());
    return out;
}

Status cancel_scheduled_order(const shell::AppHandle& app, const std::string& id) {
    // Asked for its error alone: it fails when no state is registered, so `st` below is not null.
    // The order itself is looked up in the memory list.
    auto listed = list_scheduled_orders(app);
    if (!listed) return err(listed.error());
    SchedulerState* st = scheduler_state(app);

    enum class Outcome { Missing, Cancelled, Executing, Final };
    Outcome outcome = Outcome::Missing;
    std::string status;
    ScheduledOrder cancelled;
    OrdersCopy copy;
    {
        // The pending check and the change of status are one step, so an
        // execution that starts at the same moment cannot also win.
        std::lock_guard lk(st->orders->mu);
        auto& list = st->orders->list;
        auto it = std::find_if(list.begin(), list.end(), [&](const ScheduledOrder& o) { return o.id == id; });
        if (it != list.end()) {
            // Copied because the message for a finished order is built after the lock is released,
            // when the iterator may no longer be valid.
            status = it->status;
            if (it->status == "pending") {
                it->status = "cancelled";
                cancelled = *it;
                copy = copy_locked(*st->orders);
                outcome = Outcome::Cancelled;
            } else if (it->status == "executing") {
                outcome = Outcome::Executing;
            } else {
                outcome = Outcome::Final;
            }
        }
    }
    switch (outcome) {
        case Outcome::Missing: return err("No existe esa orden programada");
        case Outcome::Executing: return err("La orden se está ejecutando; espera al resultado");
        case Outcome::Final: return err(fmt::format("La orden ya está en estado {}", status));
        case Outcome::Cancelled: break;
    }
    // The timer and the watch go after the status has changed. If one of them fires in between, a
    // transition from "pending" no longer succeeds.
    cancel_order_timer(app, id);
    unwatch_price_order(app, id);
    if (auto saved = save_copy(*st, copy); !saved)
        log::error(kLogTarget, "no se pudo guardar la orden programada {}: {}", id, saved.error());
    emit_order(app, "scheduled:update", cancelled);
    return {};
}

// --- commands ---

Result<ScheduledOrder> schedule_order(const shell::AppHandle& app, ScheduledOrder order) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return err(std::string(kNotInitialised));
    // Taken once, so createdAt and the check of executeAt refer to the same moment.
    const std::int64_t now = now_ms();

    // Only a blank id is replaced; another one is kept exactly as given.
    if (text::trim_unicode(order.id).empty()) order.id = new_uuid_v4();
    order.symbol = upper_trimmed(order.symbol);
    order.side = upper_trimmed(order.side);
    order.orderType = upper_trimmed(order.orderType);
    order.triggerType = upper_trimmed(order.triggerType);
    if (order.triggerCondition) order.triggerCondition = upper_trimmed(*order.triggerCondition);
    // Status, executedAt, error and orderId are set here whatever the caller sent, so a new order
    // cannot arrive already marked as executed.
    order.status = "pending";
    if (order.createdAt < 1) order.createdAt = now;
    order.executedAt.reset();
    order.error.reset();
    order.orderId.reset();
    // Amounts are kept as they will be sent.
    order.quantity = trimmed_amount(order.quantity);
    order.quoteOrderQty = trimmed_amount(order.quoteOrderQty);
    order.price = trimmed_amount(order.price);
    order.triggerPrice = trimmed_amount(order.triggerPrice);

    if (order.symbol.empty()) return err("El símbolo es obligatorio");
    if (order.side != "BUY" && order.side != "SELL") return err("side debe ser BUY o SELL");
    // The amount needed depends on the kind: LIMIT takes quantity and price, MARKET BUY the sum to
    // spend in quoteOrderQty, MARKET SELL the quantity to sell.
    if (order.orderType == "LIMIT") {
        if (!is_positive_amount(order.quantity)) return err("LIMIT requiere quantity");
        if (!is_positive_amount(order.price)) return err("LIMIT requiere price");
    } else if (order.orderType == "MARKET") {
        if (order.side == "BUY" && !is_positive_amount(order.quoteOrderQty))
            return err("MARKET BUY requiere quoteOrderQty");
        if (order.side == "SELL" && !is_positive_amount(order.quantity)) return err("MARKET SELL requiere quantity");
    } else {
        return err("orderType debe ser LIMIT o MARKET");
    }
    if (order.triggerType == "TIME") {
        if (!order.executeAt) return err("TIME requiere executeAt");
        // A moment equal to `now` is refused too: with now at 1000, the earliest accepted value is
        // 1001.
        if (*order.executeAt <= now) return err("executeAt debe ser futuro");
    } else if (order.triggerType == "PRICE") {
        if (!is_positive_amount(order.triggerPrice)) return err("PRICE requiere triggerPrice mayor que 0");
        if (!order.triggerCondition || (*order.triggerCondition != "ABOVE" && *order.triggerCondition != "BELOW"))
            return err("triggerCondition debe ser ABOVE o BELOW");
    } else {
        return err("triggerType debe ser TIME o PRICE");
    }
    // What the exchange's request check would refuse later is refused now.
    if (auto valid = quon::rest::validate_order_request(build_order_request(order)); !valid)
        return err(valid.error());

    // The limit, the duplicate check and the append are one step on the
    // memory list, which holds every stored order from start-up on.
    const std::string client_id = scheduled_client_order_id(order.id);
    OrdersCopy copy;
    {
        std::lock_guard lk(st->orders->mu);
        auto& list = st->orders->list;
        // With 199 active orders one more is accepted and makes 200; the next is refused until one
        // of them finishes or is cancelled.
        if (count_active(list) >= kMaxActiveOrders)
            return err(fmt::format("Límite alcanzado: máximo {} {}. Borra alguna para añadir otra.",
                                   kMaxActiveOrders, "órdenes programadas"));
        // Looks at finished orders as well. Two different ids also collide when
        // scheduled_client_order_id gives the same text for both, as the exchange would see one
        // client id for two orders.
        for (const auto& o : list)
            if (o.id == order.id || scheduled_client_order_id(o.id) == client_id)
                return err("Ya existe una orden programada con ese id");
        list.push_back(order);
        copy = copy_locked(*st->orders);
    }
    if (auto saved = save_copy(*st, copy); !saved)
        log::error(kLogTarget, "no se pudo guardar la orden programada {}: {}", order.id, saved.error());

    // Armed only once it is in the list, because transition_order answers Missing for an id it
    // cannot find there. A failed save does not prevent this: the order stays active in memory.
    arm_scheduled_order(app, order);
    emit_order(app, "scheduled:created", order);
    return order;
}

Result<std::vector<ScheduledOrder>> list_scheduled(const shell::AppHandle& app) { return list_scheduled_orders(app); }

Status cancel_scheduled(const shell::AppHandle& app, const std::string& id) { return cancel_scheduled_order(app, id); }

Status clear_scheduled_history(const shell::AppHandle& app) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return err(std::string(kNotInitialised));
    OrdersCopy copy;
    {
        std::lock_guard lk(st->orders->mu);
        auto& list = st->orders->list;
        // Anything that is not pending or executing goes, so an unknown status from the store is
        // removed too.
        std::erase_if(list, [](const ScheduledOrder& o) { return o.status != "pending" && o.status != "executing"; });
        copy = copy_locked(*st->orders);
    }
    // Here a failed save is returned to the caller; the entries are already gone from memory in
    // that case.
    return save_copy(*st, copy);
}

// Takes the three locks one after another, never two together, so it cannot deadlock with code
// that takes them in another order.
void reset_scheduler_state(const shell::AppHandle& app) {
    SchedulerState* st = scheduler_state(app);
    if (!st) return;
    std::map<std::string, SchedulerState::TimerEntry> timers;
    {
        std::lock_guard lk(st->timers->mu);
        // The swap empties the shared map in one step and leaves the handles in a local one, where
        // they can be cancelled without the lock.
        timers.swap(st->timers->by_id);
    }
    // Stopped outside the lock: a task being stopped may be waiting for it.
    for (auto& [id, entry] : timers) entry.handle.cancel();
    {
        std::lock_guard lk(st->price_watch->mu);
        st->price_watch->by_symbol.clear();
    }
    std::lock_guard lk(st->orders->mu);
    st->orders->list.clear();
    st->orders->unreadable.reset();
    // Clearing the list is a change like the others, so it gets a new version and a copy taken
    // before the reset counts as older.
    ++st->orders->version;
    // Raised here as well as in retire_scheduled_executions, so an execution that began between
    // the two calls is retired too.
    ++st->orders->epoch;
}

}  // namespace halvorix::scheduler
