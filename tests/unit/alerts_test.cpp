// Price alerts: the checks of add_alert, the limit, firing once on the mid
// price, the texts of a firing, the stored list and its restore, removal and
// clearing.

#include "alerts/alerts.hpp"

#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "shell/clock.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/runtime/runtime.hpp"
#include "unit/watcher_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace halvorix::alerts {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quon::ws_public::PriceTick;
using test::LogCapture;
using test::TempDir;
using test::TestApp;

using test::eventually;
using test::kNow;

// Tests that need state either call register_state for an empty live list, or write state.json and
// call setup_alerts to restore from it; none does both.
class AlertsTest : public test::WatcherTest {
protected:
    // Hands the app an empty AlertsState holding its own app handle. Nothing is read from
    // state.json here, which is what lets a test have stored alerts on disk and an empty list in
    // memory.
    void register_state() {
        AlertsState s;
        s.app = app();
        app().manage(std::move(s));
    }
    // The list is pasted in as raw text, so a test can store what a JSON writer would not produce,
    // such as an object with the same key twice. A store that is already open has to be reloaded
    // before it shows the new text.
    void write_state(const std::string& alerts_json) {
        test::write_file(dir_.path() / "state.json", R"({"price_alerts":)" + alerts_json + "}");
    }
    // Filters a copy of everything emitted so far, in order of emission. The counts therefore
    // include the events of add() unless the test clears the backend first.
    std::vector<test::EmittedEvent> events(const std::string& name) {
        std::vector<test::EmittedEvent> out;
        for (auto& e : app_.backend.emitted())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // The notifications shown, each as "title|body".
    std::vector<std::string> notes() {
        std::vector<std::string> out;
        // The qualified name reaches the list of the base fixture. A plain notes() here would call
        // this method again without end.
        for (const auto& n : WatcherTest::notes()) out.push_back(n.title + "|" + n.body);
        return out;
    }
    // A refusal is recorded as a non-fatal failure and a default PriceAlert is returned, so the
    // test runs on and its later checks fail too.
    PriceAlert add(const std::string& symbol, const std::string& price, const std::string& condition) {
        auto r = add_alert(app(), symbol, price, condition);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : PriceAlert{};
    }
};

TEST_F(AlertsTest, AddAlertChecks) {
    register_state();
    struct Case {
        std::string symbol, price, condition, error;  // error empty: accepted
    };
    // Expected for a pair not quoted in USDT, and also for "usdt" and "XUSDT": the quote alone, or
    // with a single letter before it, is not a pair.
    const std::string pair_text = "El símbolo debe ser un par Spot de USDT (por ejemplo BTCUSDT)";
    // The checks run in the order symbol, price, condition, as the row with three bad values shows
    // by getting the symbol text. The last two rows are accepted: spaces around the values are cut
    // and letter case does not matter.
    const std::vector<Case> cases = {
        {"", "1", "ABOVE", "El símbolo es obligatorio"},
        {"   ", "1", "ABOVE", "El símbolo es obligatorio"},
        {"usdt", "1", "ABOVE", pair_text},
        {"XUSDT", "1", "ABOVE", pair_text},
        {"BTCEUR", "1", "ABOVE", pair_text},
        {"BTCUSDT", "0", "ABOVE", "El precio debe ser mayor que 0"},
        {"BTCUSDT", "-5", "ABOVE", "El precio debe ser mayor que 0"},
        {"BTCUSDT", "abc", "ABOVE", "El precio debe ser mayor que 0"},
        {"BTCUSDT", "inf", "ABOVE", "El precio debe ser mayor que 0"},
        {"BTCUSDT", "NaN", "ABOVE", "El precio debe ser mayor que 0"},
        {"BTCUSDT", "", "ABOVE", "El precio debe ser mayor que 0"},
        {"BTCUSDT", "1", "UP", "La condición debe ser ABOVE o BELOW"},
        {"BTC", "abc", "UP", pair_text},  // the earlier check wins
        {" btcusdt ", " 0.5 ", " below ", ""},
        {"ETHUSDT", "1e3", "above", ""},
    };
    for (const auto& c : cases) {
        auto r = add_alert(app(), c.symbol, c.price, c.condition);
        // error() is read only from a refused result. A row that should be refused but is accepted
        // compares as "accepted", which makes the failure readable.
        if (c.error.empty())
            EXPECT_TRUE(r.ok()) << c.symbol << ": " << r.error();
        else
            EXPECT_EQ(r.ok() ? std::string("accepted") : r.error(), c.error) << c.symbol << " " << c.price;
    }
    // Only the two accepted rows may be here, in the order they were added; a refused call must
    // leave nothing behind. " btcusdt " and " below " come back trimmed and in capitals.
    const auto list = snapshot_price_alerts(app());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].symbol, "BTCUSDT");
    EXPECT_EQ(list[0].price, "0.5");
    EXPECT_EQ(list[0].condition, "BELOW");
    EXPECT_TRUE(list[0].active);
    EXPECT_EQ(list[0].createdAt, kNow);
    EXPECT_EQ(list[0].id.size(), 36u);
    EXPECT_EQ(list[1].price, "1e3") << "kept as typed";
    // The index by symbol is separate from the list, so it is checked on its own: a new alert has
    // to be in both to be watched.
    EXPECT_EQ(indexed_ids(app(), "ETHUSDT"), std::vector<std::string>{list[1].id});

    const auto created = events("alert:created");
    ASSERT_EQ(created.size(), 2u);
    // The event carries the same JSON text as to_json gives for the listed alert, so a listener
    // sees exactly what the list holds.
    EXPECT_EQ(created[0].payload, to_json(list[0]).dump());
    const auto stored = stored_file().at("price_alerts");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].begin().key(), "active") << "stored members sorted by name";
}

TEST_F(AlertsTest, LimitCountsTriggeredAlertsUntilCleared) {
    register_state();
    // Fills the list to its limit of 200 with the levels 1000 to 1199, all different, so that a
    // tick can fire a chosen number of them.
    for (int i = 0; i < 200; ++i) add("BTCUSDT", std::to_string(1000 + i), "ABOVE");
    // One fires.
    ASSERT_EQ(process_alert_tick(app(), PriceTick{"BTCUSDT", 1000, 1000}).size(), 1u);
    auto refused = add_alert(app(), "BTCUSDT", "1", "ABOVE");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Límite alcanzado: máximo 200 alertas. Borra alguna para añadir otra.");
    // Clearing drops the triggered alert only. That leaves 199 entries, and the one place freed is
    // enough for the add below.
    ASSERT_TRUE(clear_triggered_alerts(app()).ok());
    EXPECT_EQ(snapshot_price_alerts(app()).size(), 199u);
    EXPECT_TRUE(add_alert(app(), "BTCUSDT", "1", "ABOVE").ok());
}

TEST_F(AlertsTest, FiresOnceWithItsTextsAndNotification) {
    register_state();
    const PriceAlert above = add("BTCUSDT", "50000", "ABOVE");
    // Capturing starts after the alert is added, so the exact comparison of messages below covers
    // the ticks alone.
    LogCapture logs;
    EXPECT_TRUE(process_alert_tick(app(), PriceTick{"ETHUSDT", 60000, 60000}).empty()) << "another pair";
    // The ask touches the level, but the mid is (49990 + 50000) / 2 = 49995, still under 50000.
    // Neither side of the price is enough by itself.
    EXPECT_TRUE(process_alert_tick(app(), PriceTick{"BTCUSDT", 49990, 50000}).empty());
    // The mid is (50000.5 + 50020) / 2 = 50010.25, above the level. That value, not the bid or the
    // ask, is what the alert, the log and the notification report.
    const auto fired = process_alert_tick(app(), PriceTick{"BTCUSDT", 50000.5, 50020});
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_FALSE(fired[0].active);
    EXPECT_EQ(fired[0].triggeredAt, kNow);
    EXPECT_EQ(fired[0].triggeredPrice, "50010.25");
    EXPECT_TRUE(process_alert_tick(app(), PriceTick{"BTCUSDT", 60000, 60000}).empty()) << "fires once";
    // A fired alert leaves the index by symbol, which is why the tick at 60000 finds nothing to
    // fire although the alert is still in the list.
    EXPECT_TRUE(indexed_ids(app(), "BTCUSDT").empty());

    const auto triggered = events("alert:triggered");
    ASSERT_EQ(triggered.size(), 1u);
    EXPECT_EQ(triggered[0].payload, to_json(fired[0]).dump());
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"alerta de precio disparada: BTCUSDT ABOVE 50000 (precio 50010.25)"});
    // The notification may show up after process_alert_tick has returned, so the test waits for it
    // instead of reading the list at once.
    ASSERT_TRUE(eventually([&] { return notes().size() == 1; }));
    EXPECT_EQ(notes()[0], "Alerta de precio|BTCUSDT > 50000 \u00b7 ahora 50010.25");
    // Firing also saves the list: the entry is kept under its id, now inactive and with its price.
    // Without the save, a restart would bring the alert back as active.
    const auto stored = stored_file().at("price_alerts");
    EXPECT_EQ(stored[0].at("active"), false);
    EXPECT_EQ(stored[0].at("triggeredPrice"), "50010.25");
    EXPECT_EQ(stored[0].at("id"), above.id);
}

// The mid is (99.9 + 100.1) / 2 = 100, and equality counts for both directions, so the BELOW alert
// and the ABOVE alert fire on one tick. The level 100.01 is not reached and stays watched.
TEST_F(AlertsTest, EqualMidFiresBothDirectionsInIndexOrder) {
    register_state();
    const PriceAlert a = add("BTCUSDT", "100", "BELOW");
    // Levels are compared as numbers, not as text: "1e2" is 100 and fires together with "100".
    const PriceAlert b = add("BTCUSDT", "1e2", "ABOVE");
    const PriceAlert c = add("BTCUSDT", "100.01", "ABOVE");
    const auto fired = process_alert_tick(app(), PriceTick{"BTCUSDT", 99.9, 100.1});
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].id, a.id);
    EXPECT_EQ(fired[1].id, b.id);
    EXPECT_EQ(fired[0].triggeredPrice, "100");
    EXPECT_EQ(indexed_ids(app(), "BTCUSDT"), std::vector<std::string>{c.id});
    // Both notifications are waited for before the first is read, and it must belong to the first
    // alert fired. The BELOW condition is written as "<" in the body.
    ASSERT_TRUE(eventually([&] { return notes().size() == 2; }));
    EXPECT_EQ(notes()[0], "Alerta de precio|BTCUSDT < 100 \u00b7 ahora 100");
    EXPECT_EQ(events("alert:triggered").size(), 2u);
}

TEST_F(AlertsTest, MidTexts) {
    // The text is the shortest decimal that reads back as the same double, always without an
    // exponent: 1.23e-5 becomes 0.0000123 and 1e21 is written with all its digits. 0.1 + 0.2 needs
    // 17 digits, since its double is not that of 0.3.
    const std::vector<std::pair<double, std::string>> cases = {
        {43250.5, "43250.5"}, {2.0, "2"}, {1.23e-5, "0.0000123"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1000000000000000000000"}};
    // Built by hand and never added: the notification body depends only on the alert and the mid
    // passed in, so no state is registered.
    PriceAlert a;
    a.symbol = "BTCUSDT";
    a.price = "1";
    a.condition = "ABOVE";
    for (const auto& [mid, text] : cases) {
        EXPECT_EQ(text::format_shortest(mid), text);
        EXPECT_EQ(alert_notification_body(a, mid), "BTCUSDT > 1 \u00b7 ahora " + text);
    }
}

TEST_F(AlertsTest, UnusableStoredLevelNeverFires) {
    // add_alert refuses "abc" as a price, so such a level can only be planted through the stored
    // file.
    write_state(R"([{"id":"bad","symbol":"BTCUSDT","price":"abc","condition":"ABOVE"}])");
    setup_alerts(app());
    // The mid is about 500 million, which would pass any ordinary ABOVE level. Nothing fires
    // because "abc" gives no number to compare with.
    EXPECT_TRUE(process_alert_tick(app(), PriceTick{"BTCUSDT", 1, 1e9}).empty());
    EXPECT_EQ(indexed_ids(app(), "BTCUSDT"), std::vector<std::string>{"bad"}) << "stays active and watched";
}

TEST_F(AlertsTest, RestoreAtStartUp) {
    // The first entry leaves out active, the second leaves out id and has already triggered, and
    // the third is an array. An array gives the members by position: id, symbol, price, condition,
    // active, createdAt, here six of the eight.
    write_state(R"([
        {"id":"a","symbol":"BTCUSDT","price":"10","condition":"ABOVE","createdAt":3},
        {"symbol":"ETHUSDT","price":"20","condition":"BELOW","active":false,"createdAt":1,
         "triggeredAt":5,"triggeredPrice":"19"},
        ["c","BTCUSDT","30","ABOVE",true,2]
    ])");
    LogCapture logs;
    setup_alerts(app());
    // Three alerts are loaded, but the ETHUSDT one has triggered, so two count as active.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"alertas de precio listas: 3 (2 activas)"});
    const auto loaded = events("alerts:loaded");
    ASSERT_EQ(loaded.size(), 1u);
    const auto payload = nlohmann::json::parse(loaded[0].payload);
    ASSERT_EQ(payload.size(), 3u);
    EXPECT_EQ(payload[1].at("id"), "") << "a missing id reads as empty";
    EXPECT_EQ(payload[0].at("active"), true) << "a missing active reads as true";
    EXPECT_EQ(payload[2].at("id"), "c") << "the array form";
    EXPECT_EQ(indexed_ids(app(), "BTCUSDT"), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(indexed_ids(app(), "ETHUSDT").empty()) << "a triggered alert is not watched";

    auto listed = list_alerts(app());
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> ids;
    for (auto& a : *listed) ids.push_back(a.id);
    // The listing has an order of its own: stored as "a", the empty id, "c", the alerts come back
    // as "a", "c" and the empty id, with createdAt 3, 2 and 1.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", ""}));
}

TEST_F(AlertsTest, StoredReaderFaults) {
    register_state();
    struct Case {
        std::string stored, error;
    };
    const std::string prefix = "no se pudieron leer las alertas de precio: ";
    // One row for each way an entry can be wrong: a missing, repeated, wrongly typed or null
    // member, an array that is too short, an entry that is no struct, and a list that is no
    // sequence. One bad entry makes the whole read fail.
    const std::vector<Case> cases = {
        {R"([{"symbol":"BTCUSDT","condition":"ABOVE"}])", prefix + "missing field `price`"},
        {R"([{"symbol":"BTCUSDT","price":"1","price":"2","condition":"ABOVE"}])", prefix + "duplicate field `price`"},
        {R"([{"symbol":"BTCUSDT","price":"1","condition":"ABOVE","createdAt":2.5}])",
         prefix + "invalid type: floating point `2.5`, expected i64"},
        {R"([{"symbol":"BTCUSDT","price":"1","condition":"ABOVE","active":null}])",
         prefix + "invalid type: null, expected a boolean"},
        {R"([["x"]])", prefix + "invalid length 1, expected struct PriceAlert with 8 elements"},
        {R"([1])", prefix + "invalid type: integer `1`, expected struct PriceAlert"},
        {R"({"a":1})", prefix + "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        write_state(c.stored);
        // The store keeps its contents in memory between rows. Without the reload, later rows
        // would be read from an earlier row's text.
        app().stores().open("state.json").value()->reload();
        auto r = load_price_alerts(app());
        ASSERT_FALSE(r.ok()) << c.stored;
        EXPECT_EQ(r.error(), c.error);
        // The live list is empty, so list_alerts falls back on the stored one and must pass on the
        // same error, not answer with an empty list.
        auto listed = list_alerts(app());
        ASSERT_FALSE(listed.ok()) << "the memory list is empty: the stored list is read";
        EXPECT_EQ(listed.error(), c.error);
    }
}

TEST_F(AlertsTest, UnreadableStoredListIsKeptAsideBeforeTheFirstSave) {
    // The entry has no price, so the whole list is unreadable even though the text is valid JSON.
    const std::string damaged = R"([{"symbol":"BTCUSDT","condition":"ABOVE","id":"old"}])";
    write_state(damaged);
    LogCapture logs;
    setup_alerts(app());
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"no se pudieron restaurar las alertas de precio: no se "
                                                        "pudieron leer las alertas de precio: missing field `price`"});
    // A failed restore is logged but not announced, so no listener takes an empty list for the
    // stored one.
    EXPECT_TRUE(events("alerts:loaded").empty());
    // Adding still works after the failed restore, and it causes the first save. That save would
    // overwrite the old list, so the unreadable value is first kept under a key of its own,
    // unchanged.
    add("BTCUSDT", "5", "ABOVE");
    const auto file = stored_file();
    EXPECT_EQ(file.at("price_alerts_unreadable"), nlohmann::json::parse(damaged));
    EXPECT_EQ(file.at("price_alerts").size(), 1u);
}

TEST_F(AlertsTest, MemoryEmptyListsTheStoredAlertsWithoutWatchingThem) {
    register_state();
    // Written after register_state, which loads nothing, so the alert exists on disk only.
    write_state(R"([{"id":"s","symbol":"BTCUSDT","price":"1","condition":"ABOVE"}])");
    auto listed = list_alerts(app());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(snapshot_price_alerts(app()).empty());
    // A mid of 5 would fire the ABOVE 1 alert if it were watched. Listing reads the stored alerts
    // for the answer and adds them neither to the live list nor to the index.
    EXPECT_TRUE(process_alert_tick(app(), PriceTick{"BTCUSDT", 5, 5}).empty());
}

TEST_F(AlertsTest, RemoveAndClear) {
    register_state();
    const PriceAlert a = add("BTCUSDT", "10", "ABOVE");
    const PriceAlert b = add("BTCUSDT", "20", "ABOVE");
    // Drops the two alert:created events, so the counts below begin at zero.
    app_.backend.events.clear();

    auto missing = remove_alert(app(), "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No existe esa alerta");
    EXPECT_TRUE(app_.backend.emitted().empty());

    ASSERT_TRUE(remove_alert(app(), a.id).ok());
    const auto removed = events("alert:removed");
    ASSERT_EQ(removed.size(), 1u);
    // The payload is the bare id as a JSON string, hence the quotes, and not the whole alert as
    // for the other events.
    EXPECT_EQ(removed[0].payload, "\"" + a.id + "\"");
    EXPECT_EQ(indexed_ids(app(), "BTCUSDT"), std::vector<std::string>{b.id});
    EXPECT_EQ(stored_file().at("price_alerts").size(), 1u);

    // Nothing triggered: the list is still saved and the answer is null.
    std::filesystem::remove(dir_.path() / "state.json");
    ASSERT_TRUE(clear_triggered_alerts(app()).ok());
    EXPECT_EQ(stored_file().at("price_alerts").size(), 1u);
    // The one event is the alert:removed from above.
    EXPECT_EQ(app_.backend.emitted().size(), 1u) << "clearing emits nothing";

    // The reset has to empty the list and the index together; an id left in the index would point
    // to an alert that no longer exists.
    reset_alerts_state(app());
    EXPECT_TRUE(snapshot_price_alerts(app()).empty());
    EXPECT_TRUE(indexed_ids(app(), "BTCUSDT").empty());
}

TEST_F(AlertsTest, WatcherLoopWarnsOnLagAndEndsWhenTheBusCloses) {
    register_state();
    const PriceAlert a = add("BTCUSDT", "10", "ABOVE");
    asio::io_context io;
    // The bus holds two ticks per receiver, so that five sends without a poll in between overrun
    // it.
    auto bus = shell::make_broadcast<PriceTick>(2);
    bool ended = false;
    const shell::AppHandle handle = app();
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine frame.
    // The lambda is therefore a named local that outlives each poll; a temporary one would leave
    // ended and handle dangling at the first resume.
    auto run = [&ended, handle](quon::ws_public::PriceReceiver rx) -> asio::awaitable<void> {
        co_await watch_price_alerts_loop(handle, std::move(rx));
        ended = true;
    };
    asio::co_spawn(io, run(bus.subscribe()), asio::detached);
    // Runs the loop up to its first wait, so the receiver is already waiting when the ticks
    // arrive.
    io.poll();
    LogCapture logs;
    // Five ticks into two places lose 3, the number in the warning. The two that remain have a mid
    // of 1, under the level of 10, so they fire nothing.
    for (int i = 0; i < 5; ++i) bus.send(PriceTick{"BTCUSDT", 1, 1});
    io.poll();
    // The mid is (10 + 12) / 2 = 11, which fires the alert and shows that the loop goes on
    // watching after a lag.
    bus.send(PriceTick{"BTCUSDT", 10, 12});
    io.poll();
    // Closing the bus is what ends the loop. ended is set only after it has returned, so a loop
    // that kept waiting would leave it false.
    bus.close();
    io.poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"el watcher de alertas perdió 3 ticks; sigue vigilando",
                                                         "alerta de precio disparada: BTCUSDT ABOVE 10 (precio 11)",
                                                         "el bus de precios se cerró; el watcher de alertas se detiene"}));
    EXPECT_FALSE(snapshot_price_alerts(app())[0].active);
    (void)a;
}

}  // namespace
}  // namespace halvorix::alerts
