// Scheduled orders: the checks of schedule_order, the stored list, cancel in
// every status, the price watcher, TIME timers on the manual clock, the
// restore at start-up and the executor (paper routing, notifications).

#include "scheduler/scheduler.hpp"
#include "scheduler/triggers.hpp"

#include "common/json_reader.hpp"
#include "paper/paper.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/clock.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/runtime/runtime.hpp"
#include "unit/watcher_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <future>
#include <limits>
#include <regex>
#include <set>
#include <thread>

namespace halvorix::scheduler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quon::ws_public::PriceTick;
using test::LogCapture;
using test::TempDir;
using test::TestApp;

using test::eventually;
using test::kNow;

// Parses strictly and then reads the record. A failure is reported against the test, but an empty
// order is still returned, so the caller carries on without touching the value of a failed result.
ScheduledOrder order_from(const std::string& json_text) {
    auto doc = json::parse_strict(json_text);
    EXPECT_TRUE(doc.ok()) << json_text;
    auto order = read_scheduled_order(*doc);
    EXPECT_TRUE(order.ok()) << order.error();
    return order.ok() ? *order : ScheduledOrder{};
}

// A complete LIMIT BUY with a TIME trigger. Status and createdAt are left at their defaults:
// schedule_order fills them in, while tests that place the order straight into the list set them
// by hand. An empty id asks schedule_order for a generated one.
ScheduledOrder limit_time(std::int64_t execute_at, std::string id = "") {
    ScheduledOrder o;
    o.id = std::move(id);
    o.symbol = "BTCUSDT";
    o.side = "BUY";
    o.orderType = "LIMIT";
    o.quantity = "0.5";
    o.price = "100";
    o.triggerType = "TIME";
    o.executeAt = execute_at;
    return o;
}

// A complete MARKET BUY with a PRICE trigger. It carries quoteOrderQty and no quantity, because a
// market buy is refused without the quote amount.
ScheduledOrder market_price(std::string condition, std::string trigger, std::string id = "") {
    ScheduledOrder o;
    o.id = std::move(id);
    o.symbol = "BTCUSDT";
    o.side = "BUY";
    o.orderType = "MARKET";
    o.quoteOrderQty = "50";
    o.triggerType = "PRICE";
    o.triggerPrice = std::move(trigger);
    o.triggerCondition = std::move(condition);
    return o;
}

// The paper engine and the rate limiter are shared by the whole process. Both are reset before and
// after each test, so that a cool-down or a fill left by one test cannot change the outcome of
// another.
class SchedulerTest : public test::WatcherTest {
protected:
    void SetUp() override {
        rate_limit::reset_for_tests();
        paper::reset_paper_engine_for_testing();
        WatcherTest::SetUp();
    }
    void TearDown() override {
        WatcherTest::TearDown();
        paper::reset_paper_engine_for_testing();
        rate_limit::reset_for_tests();
    }

    // Dereferences the state managed by the app, so register_state() or setup_scheduler() must
    // have run first.
    SchedulerState& state() { return *scheduler_state(app()); }
    // The state as the setup hook leaves it before its tasks run.
    void register_state() {
        SchedulerState s;
        s.app = app();
        app().manage(std::move(s));
        std::lock_guard lk(state().orders->mu);
        // No stored list is read on this path, so the empty list is marked as loaded by hand.
        state().orders->loaded = true;
    }
    // Replaces the list in memory and does nothing else: no save, no event, no timer, no watch.
    // Tests use it to start from statuses that schedule_order would not produce.
    void put_orders(std::vector<ScheduledOrder> orders) {
        std::lock_guard lk(state().orders->mu);
        state().orders->list = std::move(orders);
    }
    // Copies the list under its lock, since background tasks change the orders while a test reads
    // them.
    std::vector<ScheduledOrder> memory() {
        std::lock_guard lk(state().orders->mu);
        return state().orders->list;
    }
    // Returns a snapshot. A test that expects a later status has to call it again.
    std::optional<ScheduledOrder> find(const std::string& id) {
        for (auto& o : memory())
            if (o.id == id) return o;
        return std::nullopt;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (auto& e : app_.backend.emitted()) names.push_back(e.name);
        return names;
    }
    std::size_t count_events(const std::string& name) {
        auto names = event_names();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }
    // Paper mode with a reference price, so executions fill at once.
    void paper_on(double mid = 100) {
        paper::set_paper_enabled(true, 10000);
        paper::set_paper_mid_price("BTCUSDT", mid);
    }
    // Executions run in background tasks after the call that set them off has returned, so a
    // status is waited for and not read once.
    bool status_becomes(const std::string& id, const std::string& status) {
        return eventually([&] {
            auto o = find(id);
            return o && o->status == status;
        });
    }
};

// --- helpers ---

TEST(SchedulerHelpers, IsPositiveAmount) {
    // The text must be a finite number above zero, with blanks around it allowed. "1e400" is too
    // large for a double and is refused like "inf", whereas "4.9e-324", the smallest positive
    // double, still counts as positive.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false},     {"   ", false}, {"0", false},  {"-1", false},
        {"abc", false},        {"inf", false},  {"NaN", false}, {"1e-8", true}, {".5", true},
        {" 0.5 ", true},       {"4.9e-324", true}, {"+2", true}, {"1e400", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_positive_amount(text), expected) << (text ? "\"" + *text + "\"" : std::string("absent"));
}

TEST(SchedulerHelpers, PriceConditionMet) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double current, target;
        const char* condition;
        bool met;
    };
    // Reaching the target exactly meets both conditions. The condition text is trimmed and its
    // case ignored, and an unknown or empty one is not met. Values that are not finite are refused
    // even where the comparison would hold, as with 100 against minus infinity for ABOVE.
    const std::vector<Case> cases = {
        {100, 100, "ABOVE", true}, {100, 100, "BELOW", true},     {100.01, 100, "BELOW", false},
        {99.99, 100, "ABOVE", false}, {101, 100, " above ", true}, {99, 100, "below", true},
        {101, 100, "UP", false},   {101, 100, "", false},         {nan, 100, "ABOVE", false},
        {100, nan, "BELOW", false}, {inf, 100, "ABOVE", false},   {100, -inf, "ABOVE", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(price_condition_met(c.current, c.target, c.condition), c.met)
            << c.current << " " << c.condition << " " << c.target;
}

TEST(SchedulerHelpers, UuidsAreVersion4LowerCaseAndDistinct) {
    // The fixed 4 is the version digit, and one of 8, 9, a or b must open the fourth group as the
    // variant. Upper-case digits would not match.
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 200 entries mean that no id came up twice.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SchedulerHelpers, ClientOrderIdsAndNotificationBodies) {
    // The prefix "hlx-sched-" takes 10 characters and the id gives its first 22, so the result is
    // cut at 32. Blanks, the slash, the accented letter and the hash are removed from the second
    // id before it is used, which leaves "miorden1".
    EXPECT_EQ(scheduled_client_order_id("0f8e2a54-1b7c-4d2e-9a3b-5c6d7e8f9a0b"), "hlx-sched-0f8e2a54-1b7c-4d2e-9a3");
    EXPECT_EQ(scheduled_client_order_id("0f8e2a54-1b7c-4d2e-9a3b-5c6d7e8f9a0b").size(), 32u);
    EXPECT_EQ(scheduled_client_order_id(" mi orden/ñ#1 "), "hlx-sched-miorden1");

    ScheduledOrder buy = market_price("ABOVE", "1");
    // The body shows the amount the order was placed with: the quote amount of 50 for this market
    // buy, the quantity for the limit sell. A limit order adds its price after the @.
    EXPECT_EQ(executed_notification_body(buy), "BUY 50 BTCUSDT");
    ScheduledOrder sell = limit_time(kNow + 1000);
    sell.side = "SELL";
    sell.quantity = "0.1";
    sell.price = "65000";
    EXPECT_EQ(executed_notification_body(sell), "SELL 0.1 BTCUSDT @ 65000");

    const auto request = build_order_request(sell);
    // The request leaves the time in force unset even for a LIMIT order. Its client id must be the
    // one the helper gives, since duplicates are detected by comparing these ids.
    EXPECT_EQ(request.timeInForce, std::nullopt);
    EXPECT_EQ(request.clientOrderId, scheduled_client_order_id(sell.id));
    EXPECT_EQ(request.quantity, "0.1");
}

TEST(SchedulerHelpers, NotificationTextsAreEscapedForMarkup) {
    // The ampersand is escaped too, and existing entities get no special treatment, so "&amp;"
    // turns into "&amp;amp;". Text outside ASCII passes unchanged.
    EXPECT_EQ(shell::escape_notification_markup("a <b>&amp;</b> > c"), "a &lt;b&gt;&amp;amp;&lt;/b&gt; &gt; c");
    EXPECT_EQ(shell::escape_notification_markup("BTCUSDT > 50000 · ahora 1"), "BTCUSDT &gt; 50000 · ahora 1");
}

// --- the record ---

TEST(ScheduledOrderRecord, WritesAllSixteenMembersInOrderAndStoresThemAlphabetically) {
    ScheduledOrder o = limit_time(kNow + 5, "x");
    o.status = "pending";
    o.createdAt = 7;
    // Compared as text, because the order of the members and the explicit nulls are part of what
    // is checked. Parsing it first would hide both.
    const auto answer = to_json(o).dump();
    EXPECT_EQ(answer,
              R"({"id":"x","symbol":"BTCUSDT","side":"BUY","orderType":"LIMIT","quantity":"0.5","quoteOrderQty":null,)"
              R"("price":"100","triggerType":"TIME","executeAt":1700000000005,"triggerPrice":null,)"
              R"("triggerCondition":null,"status":"pending","createdAt":7,"executedAt":null,"error":null,"orderId":null})");
    std::vector<std::string> keys;
    // A plain nlohmann::json object keeps its keys sorted by byte value. Capitals come before
    // small letters, so "executeAt" precedes "executedAt".
    const nlohmann::json stored = to_stored_json(o);
    for (auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "error", "executeAt", "executedAt", "id", "orderId",
                                              "orderType", "price", "quantity", "quoteOrderQty", "side", "status",
                                              "symbol", "triggerCondition", "triggerPrice", "triggerType"}));
    auto back = read_scheduled_order(json::JsonRef(to_stored_json(o)));
    ASSERT_TRUE(back.ok());
    // Reading back what was stored must give an equal order, so a member that is written but not
    // read, or the reverse, fails here.
    EXPECT_EQ(*back, o);
}

TEST(ScheduledOrderRecord, StrictReader) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: reads
    };
    // Symbol, side, orderType and triggerType are required, and the reader names the first one
    // missing. Optional members may be null, but status may be absent and not null. Numbers are
    // not turned into strings, nor fractions into integers. An unknown member is skipped whatever
    // it contains, nested values included.
    const std::vector<Case> cases = {
        {R"({"symbol":"B","side":"BUY","orderType":"LIMIT","triggerType":"TIME"})", nullptr},
        {R"({"symbol":"B","orderType":"LIMIT","triggerType":"TIME"})", "missing field `side`"},
        {R"({"symbol":"B","side":"BUY","orderType":"LIMIT"})", "missing field `triggerType`"},
        {R"({"id":"a","id":"b","symbol":"B","side":"BUY","orderType":"LIMIT","triggerType":"TIME"})",
         "duplicate field `id`"},
        {R"({"symbol":"B","side":"BUY","orderType":"LIMIT","triggerType":"TIME","createdAt":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"symbol":"B","side":"BUY","orderType":"LIMIT","triggerType":"TIME","quantity":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"symbol":"B","side":"BUY","orderType":"LIMIT","triggerType":"TIME","status":null})",
         "invalid type: null, expected a string"},
        {R"(["B","BUY"])", "invalid type: sequence, expected struct ScheduledOrder"},
        {R"({"symbol":"B","side":"BUY","orderType":"LIMIT","triggerType":"TIME","extra":[1,{"x":1}],
             "executeAt":null,"quantity":null})", nullptr},
    };
    for (const auto& c : cases) {
        // The strict parser has to accept a repeated key for the reader to be able to refuse it by
        // name, so parsing is asserted for the duplicate case as well.
        auto doc = json::parse_strict(c.json);
        ASSERT_TRUE(doc.ok()) << c.json;
        auto r = read_scheduled_order(*doc);
        if (!c.error) {
            EXPECT_TRUE(r.ok()) << c.json << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.json;
            EXPECT_EQ(r.error(), c.error) << c.json;
        }
    }
    // Absent members give empty strings, a zero createdAt and empty optionals. It is
    // schedule_order that replaces these with real values.
    auto defaults = order_from(R"({"symbol":"B","side":"BUY","orderType":"LIMIT","triggerType":"TIME"})");
    EXPECT_EQ(defaults.id, "");
    EXPECT_EQ(defaults.status, "");
    EXPECT_EQ(defaults.createdAt, 0);
    EXPECT_EQ(defaults.executeAt, std::nullopt);
}

// --- schedule_order ---

TEST_F(SchedulerTest, ScheduleOrderChecksInOrderOfPrecedence) {
    register_state();
    // A minute ahead counts as the future, while kNow itself does not: executeAt has to lie
    // strictly after the current time.
    const std::string future = std::to_string(kNow + 60000);
    const std::string now = std::to_string(kNow);
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    // Several rows contain more than one fault, and the message shows which check comes first. The
    // row with side HOLD also has an empty triggerType, yet the side is reported. The LIMIT row
    // without quantity also lacks price and executeAt, yet the quantity is reported. The amount
    // "1e-8" is positive and passes the first checks, but the stricter request check refuses the
    // exponent form.
    const std::vector<Case> cases = {
        {R"({"symbol":"  ","side":"BUY","orderType":"LIMIT","triggerType":"TIME"})", "El símbolo es obligatorio"},
        {R"({"symbol":"BTCUSDT","side":"HOLD","orderType":"LIMIT","triggerType":""})", "side debe ser BUY o SELL"},
        {R"({"symbol":"BTCUSDT","side":"BUY","orderType":"LIMIT","triggerType":"TIME"})", "LIMIT requiere quantity"},
        {R"({"symbol":"BTCUSDT","side":"BUY","orderType":"LIMIT","quantity":"1","triggerType":"TIME"})",
         "LIMIT requiere price"},
        {R"({"symbol":"BTCUSDT","side":"BUY","orderType":"MARKET","quantity":"1","triggerType":"TIME"})",
         "MARKET BUY requiere quoteOrderQty"},
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quoteOrderQty":"1","triggerType":"TIME"})",
         "MARKET SELL requiere quantity"},
        {R"({"symbol":"BTCUSDT","side":"BUY","orderType":"STOP","triggerType":"TIME"})",
         "orderType debe ser LIMIT o MARKET"},
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quantity":"1","triggerType":"TIME"})",
         "TIME requiere executeAt"},
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quantity":"1","triggerType":"TIME","executeAt":)" +
             now + "}",
         "executeAt debe ser futuro"},
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quantity":"1","triggerType":"PRICE",
             "triggerPrice":"0","triggerCondition":"ABOVE"})",
         "PRICE requiere triggerPrice mayor que 0"},
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quantity":"1","triggerType":"PRICE",
             "triggerPrice":"5","triggerCondition":"UP"})",
         "triggerCondition debe ser ABOVE o BELOW"},
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quantity":"1","triggerType":"PRICE",
             "triggerPrice":"5"})",
         "triggerCondition debe ser ABOVE o BELOW"},
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quantity":"1","triggerType":"PRICES"})",
         "triggerType debe ser TIME o PRICE"},
        // The request check of order placement, at scheduling time.
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quantity":"0.123456789","triggerType":"TIME",
             "executeAt":)" + future + "}",
         "quantity tiene más de 8 decimales: 0.123456789"},
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quantity":"1e-8","triggerType":"TIME",
             "executeAt":)" + future + "}",
         "quantity no es un número válido: 1e-8"},
        {R"({"symbol":"BTC-USDT","side":"SELL","orderType":"MARKET","quantity":"1","triggerType":"TIME",
             "executeAt":)" + future + "}",
         "símbolo con formato inválido: BTC-USDT"},
        // Accepted: a TIME order's triggerPrice is not looked at.
        {R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET","quantity":"1","triggerType":"TIME",
             "triggerPrice":"abc","executeAt":)" + future + "}",
         ""},
        {R"({"symbol":"BTCUSDT","side":"buy","orderType":"market","quoteOrderQty":"10","triggerType":"price",
             "triggerPrice":"5","triggerCondition":" above "})",
         ""},
    };
    // The rows run against one shared state, so the totals after the loop also show that a refused
    // order left no trace behind.
    for (const auto& c : cases) {
        auto r = schedule_order(app(), order_from(c.json));
        if (c.error.empty())
            EXPECT_TRUE(r.ok()) << c.json << ": " << r.error();
        else
            EXPECT_EQ(r.ok() ? std::string("accepted") : r.error(), c.error) << c.json;
    }
    // The two accepted rows are the last ones. One of them uses small letters and a padded
    // condition, so the checks work on normalised text.
    EXPECT_EQ(memory().size(), 2u) << "only the accepted orders are stored";
    EXPECT_EQ(count_events("scheduled:created"), 2u);
}

TEST_F(SchedulerTest, ScheduleOrderNormalisesAndStores) {
    // Results such as status, error, orderId and executedAt are sent along on purpose. A caller
    // must not be able to hand in an order that claims to have run already.
    register_state();
    const std::string future = std::to_string(kNow + 60000);
    auto fresh = schedule_order(app(), order_from(R"({"symbol":" btcusdt ","side":"buy","orderType":"limit",
        "quantity":" 0.5 ","price":"100 ","triggerType":"time","executeAt":)" + future +
                                                  R"(,"status":"executed","error":"x","orderId":"9","executedAt":3})"));
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    // The request had no id, so one of 36 characters was generated.
    EXPECT_TRUE(std::regex_match(fresh->id, std::regex("^[0-9a-f-]{36}$")));
    EXPECT_EQ(fresh->symbol, "BTCUSDT");
    EXPECT_EQ(fresh->side, "BUY");
    EXPECT_EQ(fresh->orderType, "LIMIT");
    EXPECT_EQ(fresh->triggerType, "TIME");
    EXPECT_EQ(fresh->quantity, "0.5") << "amounts are stored as they will be sent";
    EXPECT_EQ(fresh->price, "100");
    EXPECT_EQ(fresh->status, "pending");
    // No createdAt was given, so the current time is used. The second order below brings its own
    // value, 5, and keeps it.
    EXPECT_EQ(fresh->createdAt, kNow);
    EXPECT_EQ(fresh->executedAt, std::nullopt);
    EXPECT_EQ(fresh->error, std::nullopt);
    EXPECT_EQ(fresh->orderId, std::nullopt);
    // A TIME order is armed as part of being accepted. A PRICE order goes into the watch of its
    // symbol instead, as checked below.
    EXPECT_TRUE(has_order_timer(app(), fresh->id));

    auto kept = schedule_order(app(), order_from(R"({"id":" a ","symbol":"BTCUSDT","side":"SELL",
        "orderType":"MARKET","quantity":"1","triggerType":"PRICE","triggerPrice":"70000",
        "triggerCondition":"BELOW","createdAt":5})"));
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->id, " a ") << "a given id is kept exactly";
    EXPECT_EQ(kept->createdAt, 5);
    // The watch refers to orders by their exact id, blanks included. A trimmed id would no longer
    // find the order in the list.
    EXPECT_EQ(watched_ids(app(), "BTCUSDT"), std::vector<std::string>{" a "});
    auto blank = schedule_order(app(), order_from(R"({"id":"   ","symbol":"BTCUSDT","side":"SELL",
        "orderType":"MARKET","quantity":"1","triggerType":"PRICE","triggerPrice":"1","triggerCondition":"BELOW"})"));
    ASSERT_TRUE(blank.ok());
    // An id made of blanks counts as absent and gets a generated one, unlike " a ", which contains
    // a character.
    EXPECT_EQ(blank->id.size(), 36u);

    // Stored whole, in list order, each element with its keys sorted.
    const auto stored = stored_file().at("scheduled_orders");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].at("id"), " a ");
    EXPECT_EQ(stored[0].begin().key(), "createdAt");
    const auto created = app_.backend.emitted();
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[0].name, "scheduled:created");
    // The event carries the complete order, in the member order of to_json and not in the sorted
    // form of the file.
    EXPECT_EQ(created[0].payload, to_json(*fresh).dump());
}

TEST_F(SchedulerTest, LimitOfTwoHundredActiveOrders) {
    register_state();
    std::vector<ScheduledOrder> list;
    // Pending and executing orders both count towards the limit, so the 199 are a mixture: odd
    // numbers are pending, even ones executing.
    for (int i = 0; i < 199; ++i) {
        ScheduledOrder o = limit_time(kNow + 1000, "o" + std::to_string(i));
        o.status = i % 2 ? "pending" : "executing";
        list.push_back(o);
    }
    // Three finished orders bring the list to 202 entries. If they counted, the next call would
    // already be refused.
    for (const char* done : {"executed", "failed", "cancelled"}) {
        ScheduledOrder o = limit_time(kNow + 1000, done);
        o.status = done;
        list.push_back(o);
    }
    put_orders(list);
    // The first call makes the 200th active order and is accepted. The second would be the 201st.
    ASSERT_TRUE(schedule_order(app(), limit_time(kNow + 5000)).ok()) << "199 active plus finished ones";
    auto refused = schedule_order(app(), limit_time(kNow + 5000));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Límite alcanzado: máximo 200 órdenes programadas. Borra alguna para añadir otra.");
}

TEST_F(SchedulerTest, IdsAndClientOrderIdsNeverRepeat) {
    register_state();
    // A finished order still reserves its id. It stays in the list, and a second order under the
    // same client id could not be told apart from it.
    ScheduledOrder gone = limit_time(kNow + 1000, "ab");
    gone.status = "cancelled";
    put_orders({gone});
    const std::vector<std::string> refused_ids = {
        "ab",    // the same id, whatever its status
        "a b",   // "hlx-sched-ab" as sent
        "a/b#",  // likewise
    };
    for (const auto& id : refused_ids) {
        auto r = schedule_order(app(), limit_time(kNow + 5000, id));
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error(), "Ya existe una orden programada con ese id") << id;
    }
    // Ids that differ only after the 22 characters the client id keeps.
    ASSERT_TRUE(schedule_order(app(), limit_time(kNow + 5000, "0123456789abcdefghijkl-1")).ok());
    auto clash = schedule_order(app(), limit_time(kNow + 5000, "0123456789abcdefghijkl-2"));
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error(), "Ya existe una orden programada con ese id");
    // "AB" differs from the stored "ab" in case alone, both as an id and in the client id made
    // from it, and is therefore free.
    EXPECT_TRUE(schedule_order(app(), limit_time(kNow + 5000, "AB")).ok()) << "ids compare exactly";
}

// --- list, cancel, clear ---

TEST_F(SchedulerTest, ListNewestFirstKeepingInsertionOrderOnTies) {
    register_state();
    std::vector<ScheduledOrder> list;
    // Two pairs share a creation time: b and e at 30, a and c at 10. A sort that does not keep
    // equal elements in order could swap either pair. The expected result is b, e, d, a, c.
    for (auto [id, created] : std::vector<std::pair<std::string, std::int64_t>>{
             {"a", 10}, {"b", 30}, {"c", 10}, {"d", 20}, {"e", 30}}) {
        ScheduledOrder o = limit_time(kNow + 1000, id);
        o.status = "pending";
        o.createdAt = created;
        list.push_back(o);
    }
    put_orders(list);
    auto listed = list_scheduled(app());
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> ids;
    for (auto& o : *listed) ids.push_back(o.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "e", "d", "a", "c"}));
}

TEST_F(SchedulerTest, CancelInEveryStatus) {
    register_state();
    // Both orders go through schedule_order, so that a real timer and a real watch entry exist for
    // the cancel to remove.
    auto time_order = schedule_order(app(), limit_time(kNow + 60000));
    auto price_order = schedule_order(app(), market_price("ABOVE", "100"));
    ASSERT_TRUE(time_order.ok() && price_order.ok());
    std::vector<ScheduledOrder> others;
    for (const char* status : {"executing", "executed", "failed"}) {
        ScheduledOrder o = limit_time(kNow + 1000, status);
        o.status = status;
        others.push_back(o);
    }
    {
        // The remaining statuses cannot be reached by scheduling, so these orders are added to the
        // list directly, under its lock.
        std::lock_guard lk(state().orders->mu);
        for (auto& o : others) state().orders->list.push_back(o);
    }
    // Drops the two created events, so that the first event read below is the update of the first
    // cancellation.
    app_.backend.events.clear();

    ASSERT_TRUE(cancel_scheduled(app(), time_order->id).ok());
    // Cancelling must also disarm the trigger. A timer or watch entry left behind would still
    // point at the cancelled order.
    EXPECT_FALSE(has_order_timer(app(), time_order->id));
    ASSERT_TRUE(cancel_scheduled(app(), price_order->id).ok());
    EXPECT_TRUE(watched_ids(app(), "BTCUSDT").empty());
    EXPECT_EQ(find(time_order->id)->status, "cancelled");
    ASSERT_EQ(count_events("scheduled:update"), 2u);
    EXPECT_EQ(nlohmann::json::parse(app_.backend.emitted()[0].payload).at("status"), "cancelled");

    // An order in execution may already have been sent, so it gets a message of its own asking the
    // user to wait. The finished statuses are named in the refusal, and cancelling twice is
    // refused like any other finished order.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {time_order->id, "La orden ya está en estado cancelled"},
        {"executing", "La orden se está ejecutando; espera al resultado"},
        {"executed", "La orden ya está en estado executed"},
        {"failed", "La orden ya está en estado failed"},
        {"nope", "No existe esa orden programada"},
    };
    for (const auto& [id, text] : refusals) {
        auto r = cancel_scheduled(app(), id);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error(), text);
    }
    EXPECT_EQ(count_events("scheduled:update"), 2u) << "refusals emit nothing";
    // Saved: the file shows both cancellations.
    int cancelled = 0;
    const auto file = stored_file();
    // The comparison adds 1 for each cancelled order in the file.
    for (auto& o : file.at("scheduled_orders")) cancelled += o.at("status") == "cancelled";
    EXPECT_EQ(cancelled, 2);
}

TEST_F(SchedulerTest, ClearHistoryKeepsPendingAndExecuting) {
    register_state();
    std::vector<ScheduledOrder> list;
    for (const char* status : {"executed", "pending", "failed", "executing", "cancelled"}) {
        ScheduledOrder o = limit_time(kNow + 1000, status);
        o.status = status;
        list.push_back(o);
    }
    put_orders(list);
    // Finished orders are removed, whatever their outcome. The remaining two keep their order, and
    // this is read from the file, so the removal was saved as well.
    ASSERT_TRUE(clear_scheduled_history(app()).ok());
    std::vector<std::string> left;
    const auto file = stored_file();
    for (auto& o : file.at("scheduled_orders")) left.push_back(o.at("id"));
    EXPECT_EQ(left, (std::vector<std::string>{"pending", "executing"}));
    EXPECT_TRUE(app_.backend.emitted().empty());

    // Clearing the last order must write an empty array. Leaving the key untouched would bring the
    // old list back at the next start.
    put_orders({list[0]});
    ASSERT_TRUE(clear_scheduled_history(app()).ok());
    EXPECT_EQ(stored_file().at("scheduled_orders"), nlohmann::json::array());
}

// --- the stored list ---

TEST_F(SchedulerTest, UnreadableStoredListIsKeptAsideBeforeTheFirstSave) {
    // The one element lacks its side, and a single unreadable element makes the whole list
    // unreadable.
    const std::string damaged =
        R"([{"id":"x","symbol":"BTCUSDT","orderType":"LIMIT","triggerType":"TIME","status":"pending"}])";
    // The file has to exist before setup_scheduler runs, since that call reads it.
    test::write_file(dir_.path() / "state.json", R"({"scheduled_orders":)" + damaged + "}");
    LogCapture logs;
    setup_scheduler(app());
    bool logged = false;
    for (const auto& l : logs.lines())
        logged |= l.level == log::Level::Error &&
                  l.message == "no se pudieron restaurar las órdenes programadas: no se pudieron leer las órdenes "
                               "programadas: missing field `side`";
    EXPECT_TRUE(logged);

    // Listing returns the reading error and not an empty list, so the user can tell lost orders
    // from none.
    auto listed = list_scheduled(app());
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), "no se pudieron leer las órdenes programadas: missing field `side`");

    // A new order is accepted and saved; the damaged list survives beside it.
    auto added = schedule_order(app(), limit_time(kNow + 60000, "new"));
    ASSERT_TRUE(added.ok()) << added.error();
    auto file = stored_file();
    // The copy is compared as raw JSON: it is set aside exactly as found, with no attempt to
    // repair it.
    EXPECT_EQ(file.at("scheduled_orders_unreadable"), nlohmann::json::parse(damaged));
    ASSERT_EQ(file.at("scheduled_orders").size(), 1u);
    EXPECT_EQ(file.at("scheduled_orders")[0].at("id"), "new");

    // Later saves leave the kept copy alone; reset_all's part forgets it.
    ASSERT_TRUE(cancel_scheduled(app(), "new").ok());
    EXPECT_EQ(stored_file().at("scheduled_orders_unreadable"), nlohmann::json::parse(damaged));
    // Leaves time for a wrong announcement to arrive, as the absence of an event cannot be waited
    // for.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count_events("scheduled:loaded"), 0u) << "an unreadable list is not announced";
}

// A save of a whole list while an unreadable stored list is kept aside
// writes both and forgets the kept copy. A save that locks itself out would
// hang the suite: the test gives it a bounded time and then fails the run.
TEST_F(SchedulerTest, SavingAListBesideAKeptAsideOneFinishes) {
    const std::string damaged = R"([{"id":"x"}])";
    test::write_file(dir_.path() / "state.json", R"({"scheduled_orders":)" + damaged + "}");
    LogCapture logs;
    setup_scheduler(app());
    ScheduledOrder kept = limit_time(kNow + 60000, "kept");
    kept.status = "cancelled";

    // The promise is shared with the thread, so it outlives the test body if the save returns
    // late.
    auto done = std::make_shared<std::promise<Status>>();
    auto saved = done->get_future();
    // Detached, because joining a thread that hangs would hang the test with it, and destroying a
    // joinable std::thread ends the process without a report.
    std::thread([this, done, kept] { done->set_value(save_scheduled_orders(app(), {kept})); }).detach();
    if (saved.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "save_scheduled_orders did not return";
        // _Exit runs no destructors or exit handlers, which might wait for the lock held by the
        // stuck thread. It does not flush streams either, so the failure text is flushed first.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    ASSERT_TRUE(saved.get().ok());
    auto file = stored_file();
    EXPECT_EQ(file.at("scheduled_orders_unreadable"), nlohmann::json::parse(damaged));
    ASSERT_EQ(file.at("scheduled_orders").size(), 1u);
    EXPECT_EQ(file.at("scheduled_orders")[0].at("id"), "kept");
    std::lock_guard lk(state().orders->mu);
    // Once both lists are in the file the copy in memory is dropped, and later saves have nothing
    // more to set aside.
    EXPECT_FALSE(state().orders->unreadable.has_value());
}

TEST_F(SchedulerTest, StoredListReaderFaults) {
    register_state();
    struct Case {
        std::string stored;
        std::string error;
    };
    const std::string good = R"({"symbol":"B","side":"BUY","orderType":"LIMIT","triggerType":"TIME"})";
    // The last two rows start with a valid element, so a fault further on is enough to refuse the
    // list, and the good element is not returned alone.
    const std::vector<Case> cases = {
        {"null", "no se pudieron leer las órdenes programadas: invalid type: null, expected a sequence"},
        {R"({"a":1})", "no se pudieron leer las órdenes programadas: invalid type: map, expected a sequence"},
        {"[" + good + R"(,{"symbol":"B","side":"BUY","side":"SELL","orderType":"LIMIT","triggerType":"TIME"}])",
         "no se pudieron leer las órdenes programadas: duplicate field `side`"},
        {"[" + good + ",3]", "no se pudieron leer las órdenes programadas: invalid type: integer `3`, expected struct "
                             "ScheduledOrder"},
    };
    for (const auto& c : cases) {
        test::write_file(dir_.path() / "state.json", R"({"scheduled_orders":)" + c.stored + "}");
        // The file was written behind the back of the store, which must read it again or it would
        // go on serving its earlier content.
        app().stores().open("state.json").value()->reload();
        auto r = load_scheduled_orders(app());
        ASSERT_FALSE(r.ok()) << c.stored;
        EXPECT_EQ(r.error(), c.error);
    }
    // An unknown key is skipped and dropped at the next save.
    test::write_file(dir_.path() / "state.json",
                     R"({"scheduled_orders":[{"symbol":"B","side":"BUY","orderType":"LIMIT","triggerType":"TIME",
                         "id":"k","status":"executed","colour":"red"}]})");
    app().stores().open("state.json").value()->reload();
    auto loaded = load_scheduled_orders(app());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    put_orders(*loaded);
    // Nothing about the order changes here. The call is made for the save it causes, which writes
    // just the members the record knows.
    upsert_scheduled_order(app(), (*loaded)[0]);
    EXPECT_FALSE(stored_file().at("scheduled_orders")[0].contains("colour"));
}

TEST_F(SchedulerTest, ConcurrentChangesLeaveTheNewestListInTheFile) {
    register_state();
    constexpr int kThreads = 6;
    constexpr int kEach = 15;
    // Releases the threads together, so that their changes overlap from the first one on.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                // Each thread uses ids of its own, so no change replaces another and 6 x 15 = 90
                // orders have to be present at the end.
                ScheduledOrder o = limit_time(kNow + 1000, fmt::format("t{}-{}", t, i));
                o.status = "cancelled";
                upsert_scheduled_order(app(), o);
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto stored = stored_file().at("scheduled_orders");
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<std::string> file_ids, memory_ids;
    for (auto& o : stored) file_ids.push_back(o.at("id"));
    for (auto& o : memory()) memory_ids.push_back(o.id);
    // A save that wrote an older snapshot after a newer one would leave orders out of the file.
    // Comparing the ids in sequence also shows that file and memory agree on the order.
    EXPECT_EQ(file_ids, memory_ids);
}

// --- the price watcher ---

TEST_F(SchedulerTest, PriceWatcherFiresOnTheMidOfItsOwnPair) {
    register_state();
    paper_on(100);
    auto above = schedule_order(app(), market_price("ABOVE", "100", "above"));
    auto below = schedule_order(app(), market_price("BELOW", "100", "below"));
    ASSERT_TRUE(above.ok() && below.ok());

    // The mid of this tick is 100, which would satisfy both orders if the pair were not compared.
    EXPECT_TRUE(process_price_tick(app(), PriceTick{"ETHUSDT", 99.9, 100.1}).empty()) << "another pair";
    // mid 100.01: ABOVE fires, BELOW does not.
    EXPECT_EQ(process_price_tick(app(), PriceTick{"BTCUSDT", 100.0, 100.02}), std::vector<std::string>{"above"});
    ASSERT_TRUE(status_becomes("above", "executed"));
    EXPECT_EQ(find("below")->status, "pending");
    EXPECT_EQ(watched_ids(app(), "BTCUSDT"), std::vector<std::string>{"below"});

    // mid exactly 100 fires BELOW.
    EXPECT_EQ(process_price_tick(app(), PriceTick{"BTCUSDT", 99.9, 100.1}), std::vector<std::string>{"below"});
    ASSERT_TRUE(status_becomes("below", "executed"));
    EXPECT_TRUE(watched_ids(app(), "BTCUSDT").empty());
    // The mid of 500.5 would satisfy the ABOVE order again, but an order leaves the watch when it
    // fires.
    EXPECT_TRUE(process_price_tick(app(), PriceTick{"BTCUSDT", 1, 1000}).empty()) << "an order fires once";
}

TEST_F(SchedulerTest, TwoOrdersOnOneTickBothRunInListOrder) {
    register_state();
    paper_on(100);
    // Both triggers lie below the mid of 100 that the tick brings, so one tick has to set off the
    // two orders together.
    ASSERT_TRUE(schedule_order(app(), market_price("ABOVE", "90", "first")).ok());
    ASSERT_TRUE(schedule_order(app(), market_price("ABOVE", "95", "second")).ok());
    EXPECT_EQ(process_price_tick(app(), PriceTick{"BTCUSDT", 99, 101}),
              (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(watched_ids(app(), "BTCUSDT").empty()) << "both left the watch before running";
    ASSERT_TRUE(status_becomes("first", "executed"));
    ASSERT_TRUE(status_becomes("second", "executed"));
}

TEST_F(SchedulerTest, WatcherLoopWarnsOnLagAndEndsWhenTheBusCloses) {
    register_state();
    paper_on(100);
    ASSERT_TRUE(schedule_order(app(), market_price("ABOVE", "100", "p")).ok());
    asio::io_context io;
    // Capacity 2 makes the lag predictable: of the five ticks sent before the loop runs again,
    // three are lost and two are still held.
    auto bus = shell::make_broadcast<PriceTick>(2);
    bool ended = false;
    const shell::AppHandle handle = app();
    auto run = [&ended, handle](quon::ws_public::PriceReceiver rx) -> asio::awaitable<void> {
        co_await watch_price_triggers_loop(handle, std::move(rx));
        ended = true;
    };
    asio::co_spawn(io, run(bus.subscribe()), asio::detached);
    // Lets the loop start and wait on the bus, so the ticks that follow arrive while it is
    // suspended.
    io.poll();
    LogCapture logs;
    // A price of 1 is below the trigger of 100, so the two ticks that survive do not set off the
    // order.
    for (int i = 0; i < 5; ++i) bus.send(PriceTick{"BTCUSDT", 1, 1});
    io.poll();
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"el watcher de precios perdió 3 ticks; sigue vigilando"});
    // Mid 101, above the trigger. The order runs on the app's own tasks and not on this context,
    // hence the wait for its status.
    bus.send(PriceTick{"BTCUSDT", 100, 102});
    io.poll();
    ASSERT_TRUE(status_becomes("p", "executed")) << "watching went on after the lag";
    EXPECT_FALSE(ended);
    bus.close();
    io.poll();
    // A closed bus ends the loop in the normal way, so the coroutine gets to the line that sets
    // the flag.
    EXPECT_TRUE(ended);
    EXPECT_EQ(logs.messages().back(), "el bus de precios se cerró; el watcher de órdenes se detiene");
}

// --- TIME timers ---

TEST_F(SchedulerTest, TimeOrderRunsWhenTheClockReachesIt) {
    register_state();
    paper_on(100);
    auto o = schedule_order(app(), limit_time(kNow + 2000, "t"));
    ASSERT_TRUE(o.ok());
    // The timer task starts on another thread. Waiting until it sleeps ensures that the clock
    // moves under a deadline already set.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    clock_->advance(1999ms);
    // Real time for a timer that fires too early to show itself: the order is due in one more
    // millisecond.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(find("t")->status, "pending");
    clock_->advance(1ms);
    ASSERT_TRUE(status_becomes("t", "executed"));
    // The timer entry must be gone by the time the status reads executed, or finished orders would
    // pile up handles.
    EXPECT_EQ(order_timer_count(app()), 0u) << "a task that ran leaves no handle";
    const auto executed = find("t");
    EXPECT_EQ(executed->executedAt, kNow + 2000);
    EXPECT_TRUE(executed->orderId && executed->orderId->starts_with("paper-"));
    // Events: created, update(executing), update(executed), executed.
    EXPECT_TRUE(eventually([&] { return count_events("scheduled:executed") == 1; }));
    // One update for executing and one for executed. The created event and the final one have
    // names of their own.
    EXPECT_EQ(count_events("scheduled:update"), 2u);
    ASSERT_TRUE(eventually([&] { return notes().size() == 1; }));
    EXPECT_EQ(notes()[0].title, "Orden programada ejecutada");
    EXPECT_EQ(notes()[0].body, "BUY 0.5 BTCUSDT @ 100");
}

// A TIME order is due by the wall clock. The monotonic clock its task sleeps
// on stands still while the computer is suspended (here: the wall clock moves
// alone) and disagrees with a wall clock that was stepped.
struct WallClockStep {
    // WallJump moves the wall clock alone. Pass advances the manual clock, which takes the wall
    // time along with it. Cancel cancels the order and makes no use of the duration.
    enum Kind { WallJump, Pass, Cancel } kind;
    std::chrono::milliseconds by;
    const char* status;  // the order's status once the task has settled
};
// One timeline for a single order, followed by what must be left of it: the execution time, the
// error, and whether anything reached the paper venue.
struct WallClockCase {
    const char* name;
    std::vector<WallClockStep> steps;  // the order is due at kNow + 60 s
    // Empty for an order that was cancelled. A missed order has a time too, the moment at which it
    // was given up.
    std::optional<std::int64_t> executed_at;
    std::optional<std::string> error;
    bool sent;
};

// GoogleTest finds this overload through the namespace of the type and prints the case by name in
// its messages.
void PrintTo(const WallClockCase& c, std::ostream* os) { *os << c.name; }

class SchedulerWallClockTest : public SchedulerTest, public ::testing::WithParamInterface<WallClockCase> {};

TEST_P(SchedulerWallClockTest, TimeOrderFollowsTheWallClock) {
    const WallClockCase& c = GetParam();
    register_state();
    paper_on(100);
    ASSERT_TRUE(schedule_order(app(), limit_time(kNow + 60000, "t")).ok());
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    // Tells when the task has finished reacting to a step. A pending order has settled once its
    // task sleeps again, any other once it has left executing. Without this the next step could
    // move the clock while the task is still reading it.
    auto settled = [&] {
        const std::string status = find("t")->status;
        if (status == "pending") return clock_->sleepers() == 1;  // asleep again
        return status != "executing";
    };
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const WallClockStep& step = c.steps[i];
        switch (step.kind) {
            // A sleeping task is not woken by this, because it waits on the monotonic clock. It
            // sees the new wall time at its next wake-up.
            case WallClockStep::WallJump: clock_->set_wall_ms(clock_->wall_ms() + step.by.count()); break;
            case WallClockStep::Pass: clock_->advance(step.by); break;
            case WallClockStep::Cancel: ASSERT_TRUE(cancel_scheduled(app(), "t").ok()); break;
        }
        ASSERT_TRUE(eventually(settled)) << "step " << i;
        EXPECT_EQ(find("t")->status, step.status) << "step " << i;
    }

    const ScheduledOrder last = *find("t");
    EXPECT_EQ(last.executedAt, c.executed_at);
    EXPECT_EQ(last.error, c.error);
    EXPECT_EQ(last.orderId.has_value(), c.sent);
    const auto paper = paper::paper_snapshot();
    // A fill and an open order both count as sent. The check looks at the venue itself, so an
    // order marked as failed but sent all the same would be found.
    EXPECT_EQ(!paper.fills.empty() || !paper.openOrders.empty(), c.sent) << "what reached the paper venue";
    EXPECT_EQ(order_timer_count(app()), 0u);
    EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; })) << "the task ended";
    // Saved, and the page learns the final status; only a sent order is notified.
    EXPECT_TRUE(eventually([&] { return stored_file().at("scheduled_orders").at(0).at("status") == last.status; }));
    auto last_update_status = [&] {
        const auto events = app_.backend.emitted();
        // Searches from the back for the latest update, as the execution emits one for executing
        // before the final one.
        const auto it = std::find_if(events.rbegin(), events.rend(), [](auto& e) { return e.name == "scheduled:update"; });
        return it == events.rend() ? std::string() : nlohmann::json::parse(it->payload).at("status").get<std::string>();
    };
    EXPECT_TRUE(eventually([&] { return last_update_status() == last.status; })) << last_update_status();
    EXPECT_TRUE(eventually([&] { return notes().size() == (c.sent ? 1u : 0u); })) << notes().size();
    // An order missed by its timer becomes failed through an update alone, without the event that
    // a failed execution emits.
    EXPECT_EQ(count_events("scheduled:failed"), 0u);
}

using S = WallClockStep;
// Due at 60 s, with 300 s of tolerance. Stepped past: 61 + 1 = 62 s, 2 s late, runs. Stepped back:
// -30 + 60 = 30 s is too early, and 30 s more brings it to exactly 60. Asleep: 400 + 1 = 401 s is
// 341 s late, fails. Exact limit: 359 + 1 = 360 s is 300 s late, still runs. One millisecond more,
// 360.001 s, fails. The jump cases also require the task to look at the wall clock again within 1
// s.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerWallClockTest,
    ::testing::Values(
        WallClockCase{"WallSteppedPastTheMoment",
                      {{S::WallJump, 61s, "pending"}, {S::Pass, 1s, "executed"}}, kNow + 62000, std::nullopt, true},
        WallClockCase{"NothingUnusual", {{S::Pass, 59s, "pending"}, {S::Pass, 1s, "executed"}}, kNow + 60000,
                      std::nullopt, true},
        WallClockCase{"WallSteppedBackIsWaitedFor",
                      {{S::WallJump, -30s, "pending"}, {S::Pass, 60s, "pending"}, {S::Pass, 30s, "executed"}},
                      kNow + 60000, std::nullopt, true},
        WallClockCase{"AsleepBeyondTheToleranceFails",
                      {{S::WallJump, 400s, "pending"}, {S::Pass, 1s, "failed"}}, kNow + 401000,
                      std::string(kMissedText), false},
        WallClockCase{"OverdueByExactlyTheToleranceRuns",
                      {{S::WallJump, 359s, "pending"}, {S::Pass, 1s, "executed"}}, kNow + 360000, std::nullopt,
                      true},
        WallClockCase{"OverdueByOneMillisecondMoreFails",
                      {{S::WallJump, 359001ms, "pending"}, {S::Pass, 1s, "failed"}}, kNow + 360001,
                      std::string(kMissedText), false},
        WallClockCase{"CancelledWhileWaiting",
                      {{S::Pass, 30s, "pending"}, {S::Cancel, 0ms, "cancelled"}, {S::Pass, 60s, "cancelled"}},
                      std::nullopt, std::nullopt, false}),
    [](const ::testing::TestParamInfo<WallClockCase>& info) { return std::string(info.param.name); });

TEST_F(SchedulerTest, ExecutionFailureIsRecordedAnnouncedAndNotified) {
    register_state();
    // Paper mode is on, but without a price for the pair, so the order is set off normally and
    // fails in the venue.
    paper::set_paper_enabled(true, 10000);  // no reference price for the pair
    ASSERT_TRUE(schedule_order(app(), market_price("ABOVE", "1", "f")).ok());
    process_price_tick(app(), PriceTick{"BTCUSDT", 2, 2});
    ASSERT_TRUE(status_becomes("f", "failed"));
    const auto failed = find("f");
    EXPECT_EQ(failed->error, "sin precio de referencia para BTCUSDT: añádelo a favoritos para simular la orden");
    // The time of the attempt is recorded for a failed order as well.
    EXPECT_EQ(failed->executedAt, kNow);
    ASSERT_TRUE(eventually([&] { return count_events("scheduled:failed") == 1; }));
    ASSERT_TRUE(eventually([&] { return notes().size() == 1; }));
    EXPECT_EQ(notes()[0].title, "Orden programada fallida");
    // The user sees the same text that is stored with the order.
    EXPECT_EQ(notes()[0].body, *failed->error);
}

TEST_F(SchedulerTest, ExecutorSkipsAnOrderNoLongerPending) {
    register_state();
    paper_on(100);
    // The status may change between the trigger and the execution. The executor therefore looks
    // the order up again and leaves it alone unless it is still pending.
    ScheduledOrder gone = market_price("ABOVE", "1", "gone");
    gone.status = "cancelled";
    put_orders({gone});
    LogCapture logs;
    // The messages are below the normal level, so it is lowered for this part. It applies to the
    // whole process and is put back afterwards.
    log::set_max_level(log::Level::Debug);
    asio::io_context io;
    asio::co_spawn(io, execute_scheduled_order(app(), "gone", false), asio::detached);
    // An id that is not in the list is logged and otherwise ignored. Both coroutines run on one
    // context in the order they were spawned, so the two messages have a fixed order.
    asio::co_spawn(io, execute_scheduled_order(app(), "missing", false), asio::detached);
    io.run();
    log::set_max_level(log::Level::Info);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"la orden gone ya no está pendiente (cancelled)",
                                                         "orden programada missing no encontrada"}));
    EXPECT_TRUE(app_.backend.emitted().empty());
}

TEST_F(SchedulerTest, OrderWaitsForTheCooldownOrGivesUp) {
    register_state();
    paper_on(100);
    // A 120 s cool-down is longer than the 90 s wait: the order fails at once.
    (void)rate_limit::note_rate_limited(120);
    ASSERT_TRUE(schedule_order(app(), market_price("ABOVE", "1", "long")).ok());
    process_price_tick(app(), PriceTick{"BTCUSDT", 2, 2});
    ASSERT_TRUE(status_becomes("long", "failed"));
    EXPECT_EQ(find("long")->error,
              "Quon ha limitado temporalmente las peticiones de esta cuenta: espera 120 s antes de volver a "
              "intentarlo.");

    // 30 s left: the order waits it out in steps of at most 1 s.
    clock_->advance(90s);
    ASSERT_TRUE(schedule_order(app(), market_price("ABOVE", "1", "short")).ok());
    process_price_tick(app(), PriceTick{"BTCUSDT", 2, 2});
    // The order counts as executing while it waits for its turn, so it cannot be cancelled during
    // the cool-down.
    ASSERT_TRUE(status_becomes("short", "executing"));
    int steps = 0;
    for (;;) {
        // Waits until the order is asleep again or has finished. Advancing sooner could move the
        // clock before the next sleep begins and upset the count of steps.
        ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1 || find("short")->status != "executing"; }));
        // More than 40 steps is beyond what 30 s can need. The limit keeps a wait that does not
        // end from looping for ever.
        if (find("short")->status != "executing" || steps > 40) break;
        clock_->advance(1s);
        ++steps;
    }
    ASSERT_TRUE(status_becomes("short", "executed"));
    // The remaining 30 s, one step per second. Fewer steps would mean an order sent too early or a
    // sleep longer than a second.
    EXPECT_EQ(steps, 30);
}

TEST_F(SchedulerTest, OrderSlotGivesUpWhenTheWindowFreesOnlyAfterTheDeadline) {
    // 40 orders within the minute that ends 60 s from now, and a 60 s
    // cool-down: the slot sleeps through the cool-down in 1 s steps, then
    // finds the window full until 110 s, beyond its 90 s.
    const auto t0 = clock_->now();
    for (int i = 0; i < 40; ++i) {
        // The times run from 50 s to 59.75 s after t0, a quarter of a second apart. The first of
        // them leaves the one-minute window at 50 + 60 = 110 s, so no slot is free before then.
        auto recorded = rate_limit::check_order_window(t0 + 50s + i * 250ms);
        ASSERT_TRUE(recorded.ok() && !*recorded) << i;
    }
    (void)rate_limit::note_rate_limited(std::nullopt);
    asio::io_context io;
    // Stays empty until the coroutine returns, which lets the loop below tell waiting from a
    // result.
    std::optional<Status> out;
    auto acquire = [&out]() -> asio::awaitable<void> { out = co_await acquire_order_slot(); };
    asio::co_spawn(io, acquire(), asio::detached);
    io.poll();
    int steps = 0;
    // The bound of 200 steps turns a slot that is never given up into a failed assertion instead
    // of an endless loop.
    while (!out && steps < 200) {
        clock_->advance(1s);
        io.poll();
        ++steps;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->error(), "Se alcanzó el máximo de 40 órdenes por minuto. La orden no se envió.");
    // At 60 s the slot can already see that 110 s lies beyond its limit of 90 s, so it does not
    // sleep out the remaining 30 s.
    EXPECT_EQ(steps, 60) << "it gave up as soon as the cool-down ended";
}

// --- restore ---

TEST_F(SchedulerTest, RestoreBoundaries) {
    register_state();
    paper_on(100);
    // Builds pending TIME orders, and allows a missing executeAt, which a stored list may contain.
    auto time_at = [](const std::string& id, std::optional<std::int64_t> at) {
        ScheduledOrder o = limit_time(0, id);
        o.executeAt = at;
        o.status = "pending";
        o.createdAt = 1;
        return o;
    };
    auto price = [](const std::string& id, const std::string& cond, const std::string& trig, const std::string& sym) {
        ScheduledOrder o = market_price(cond, trig, id);
        o.symbol = sym;
        o.status = "pending";
        o.createdAt = 2;
        return o;
    };
    ScheduledOrder executing = time_at("executing", kNow - 1000);
    executing.status = "executing";
    // The TIME orders sit on both sides of two limits. Due in 100 ms runs at once, in 101 ms gets
    // a timer. Late by 300,000 ms still runs, by 300,001 ms has been missed. The PRICE orders
    // cover a failed lookup, a price of zero, a condition met and one not met, and a trigger that
    // is not a number.
    std::vector<ScheduledOrder> stored = {
        time_at("at+100", kNow + 100),        time_at("at+101", kNow + 101),
        time_at("late300000", kNow - 300000), time_at("late300001", kNow - 300001),
        time_at("no-time", std::nullopt),     executing,
        price("unreachable", "ABOVE", "1", "XUSDT"),
        price("zero-price", "ABOVE", "1", "ZEROUSDT"),
        price("met", "ABOVE", "50", "BTCUSDT"),
        price("not-met", "BELOW", "50", "BTCUSDT"),
        price("nan-above", "ABOVE", "abc", "BTCUSDT"),
        price("nan-below", "BELOW", "abc", "BTCUSDT"),
    };
    // The restore receives the list as an argument but changes orders through the state, so both
    // must hold the same orders.
    put_orders(stored);
    std::vector<std::string> looked_up;
    // Stands in for the price request and records each symbol. One symbol fails, one answers "0",
    // and the rest get " 100 " with blanks, which must still be read as 100.
    TickerLookup lookup = [&looked_up](std::string symbol) -> asio::awaitable<Result<quon::rest::WsTicker>> {
        looked_up.push_back(symbol);
        if (symbol == "XUSDT") co_return err("sin conexión");
        quon::rest::WsTicker t;
        t.symbol = symbol;
        t.lastPrice = symbol == "ZEROUSDT" ? "0" : " 100 ";
        co_return t;
    };
    LogCapture logs;
    asio::io_context io;
    asio::co_spawn(io, restore_scheduled_orders_with(app(), stored, lookup), asio::detached);
    // Returns when the restore itself is done. The orders it set off run on the app's tasks, and
    // their status is waited for further down.
    io.run();

    // One lookup for each PRICE order, in list order. BTCUSDT is asked for four times, so answers
    // are not shared between orders.
    EXPECT_EQ(looked_up, (std::vector<std::string>{"XUSDT", "ZEROUSDT", "BTCUSDT", "BTCUSDT", "BTCUSDT",
                                                   "BTCUSDT"}));
    EXPECT_TRUE(has_order_timer(app(), "at+101"));
    EXPECT_FALSE(has_order_timer(app(), "at+100"));
    for (const char* id : {"late300001", "no-time"}) {
        const auto o = find(id);
        EXPECT_EQ(o->status, "failed") << id;
        // An order without a time cannot be placed before or after now and is treated as missed.
        EXPECT_EQ(o->error, "app cerrada cuando tocaba ejecutar") << id;
        EXPECT_EQ(o->executedAt, kNow) << id;
    }
    // Whether this order reached the venue is unknown after a restart, so it is neither run again
    // nor marked as failed.
    EXPECT_EQ(find("executing")->status, "executing") << "left as it was";
    EXPECT_EQ(watched_ids(app(), "XUSDT"), std::vector<std::string>{"unreachable"});
    EXPECT_EQ(watched_ids(app(), "ZEROUSDT"), std::vector<std::string>{"zero-price"});
    // The trigger "abc" behaves like 0 here: at a price of 100 the ABOVE order runs at once, while
    // the BELOW order goes on waiting.
    EXPECT_EQ(watched_ids(app(), "BTCUSDT"), (std::vector<std::string>{"not-met", "nan-below"}));
    for (const char* id : {"at+100", "late300000", "met", "nan-above"})
        EXPECT_TRUE(status_becomes(id, "executed")) << id;

    const auto messages = logs.messages();
    auto logged = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(logged("no se pudo consultar el precio de XUSDT: sin conexión"));
    EXPECT_TRUE(logged("sin precio para XUSDT al restaurar la orden unreachable; queda en vigilancia"));
    // A price of zero is treated as no price at all. Taken literally, it would meet any BELOW
    // condition.
    EXPECT_TRUE(logged("sin precio para ZEROUSDT al restaurar la orden zero-price; queda en vigilancia"));
    EXPECT_TRUE(logged("scheduler listo con 12 órdenes programadas"));
    ASSERT_EQ(count_events("scheduled:loaded"), 1u);
    const auto events = app_.backend.emitted();
    const auto loaded = std::find_if(events.begin(), events.end(), [](auto& e) { return e.name == "scheduled:loaded"; });
    // The event carries the whole list, finished and missed orders included, so the page can show
    // it without asking again.
    EXPECT_EQ(nlohmann::json::parse(loaded->payload).size(), 12u);
    // The missed ones were failed without an event of their own.
    EXPECT_EQ(count_events("scheduled:failed"), 0u);
}

// Any 64-bit executeAt may be stored: the farthest past is missed, the
// farthest future is armed, and neither overflows the arithmetic.
TEST_F(SchedulerTest, RestoreTakesExtremeExecuteAtValues) {
    register_state();
    auto at = [](const std::string& id, std::int64_t v) {
        ScheduledOrder o = limit_time(v, id);
        o.status = "pending";
        o.createdAt = 1;
        return o;
    };
    // Subtracting the smallest value from the current time would overflow 64 bits, and so would
    // adding a margin to the largest. Both comparisons have to avoid this.
    const std::vector<ScheduledOrder> stored = {at("min", std::numeric_limits<std::int64_t>::min()),
                                                at("max", std::numeric_limits<std::int64_t>::max())};
    put_orders(stored);
    asio::io_context io;
    // The lookup can be left empty because the list holds TIME orders alone, and those need no
    // price.
    asio::co_spawn(io, restore_scheduled_orders_with(app(), stored, {}), asio::detached);
    io.run();
    EXPECT_EQ(find("min")->status, "failed");
    EXPECT_EQ(find("min")->error, "app cerrada cuando tocaba ejecutar");
    EXPECT_EQ(find("max")->status, "pending");
    EXPECT_TRUE(has_order_timer(app(), "max"));
}

TEST_F(SchedulerTest, SetupReadsTheListBeforeAnyCommand) {
    ScheduledOrder kept = limit_time(kNow + 3'600'000, "kept");
    kept.status = "pending";
    kept.createdAt = 1;
    nlohmann::json array = nlohmann::json::array({to_stored_json(kept)});
    // Written before setup_scheduler, to take the place of what an earlier run left behind.
    test::write_file(dir_.path() / "state.json", nlohmann::json{{"scheduled_orders", array}}.dump());
    setup_scheduler(app());
    // A command that runs before the restore task keeps the stored order.
    ASSERT_TRUE(schedule_order(app(), limit_time(kNow + 60000, "new")).ok());
    const auto stored = stored_file().at("scheduled_orders");
    ASSERT_EQ(stored.size(), 2u);
    // The new order is appended to the stored one. Had setup left the reading to its task, this
    // save could have written a list with just the new order and lost the old one.
    EXPECT_EQ(stored[0].at("id"), "kept");
    ASSERT_TRUE(eventually([&] { return count_events("scheduled:loaded") == 1; }));
    // The restore task arms the stored order, while the new one was armed by its own command. The
    // restore must not disturb that timer.
    EXPECT_TRUE(has_order_timer(app(), "kept"));
    EXPECT_TRUE(has_order_timer(app(), "new"));
}

TEST_F(SchedulerTest, ResetEmptiesMemoryTimersAndWatch) {
    register_state();
    ASSERT_TRUE(schedule_order(app(), limit_time(kNow + 60000, "t")).ok());
    ASSERT_TRUE(schedule_order(app(), market_price("ABOVE", "5", "p")).ok());
    // Makes sure the timer task is asleep before the reset. Otherwise the count of zero at the end
    // might be read before the task had even begun to sleep.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    reset_scheduler_state(app());
    EXPECT_EQ(order_timer_count(app()), 0u);
    EXPECT_TRUE(watched_ids(app(), "BTCUSDT").empty());
    EXPECT_TRUE(memory().empty());
    // The cancelled task leaves the clock a little later, on its own thread. The PRICE order has
    // no part in this count, as it does not sleep.
    EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
}

}  // namespace
}  // namespace halvorix::scheduler
