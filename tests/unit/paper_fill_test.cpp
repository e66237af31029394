// Resting simulated orders meeting the market: the fill task's ticks, its
// loop over the bus, the paper commands, cancellation and the order of saves.

#include "paper/paper.hpp"
#include "paper/paper_fill.hpp"

#include "commands/store_keys.hpp"
#include "common/json_reader.hpp"
#include "shell/clock.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace halvorix::paper {
namespace {

namespace asio = boost::asio;
using quon::ws_public::PriceReceiver;
using quon::ws_public::PriceTick;
using test::LogCapture;
using test::TempDir;
using test::TestApp;

// Start of the manual clock in milliseconds; advancing it by 3 s gives kNow + 3000 in the events.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The paper engine's account and mid prices belong to the process, not to the TestApp, so they are
// reset on both sides of every test. The reset leaves paper mode off; tests that need fills switch
// it on themselves.
class PaperFillTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::set_clock(clock);
        reset_paper_engine_for_testing();
    }
    void TearDown() override {
        reset_paper_engine_for_testing();
        shell::set_clock(nullptr);
    }

    // Places a resting LIMIT through the simulation, with a mid that keeps it
    // off the market.
    std::string rest(const std::string& symbol, const std::string& side, const std::string& qty,
                     const std::string& price) {
        // A BUY at 20 gets a mid of 40 and a SELL at 101 gets 50.5, so neither crosses on
        // placement. The value stays as the symbol's mid until a usable tick replaces it.
        set_paper_mid_price(symbol, side == "BUY" ? std::stod(price) * 2 : std::stod(price) / 2);
        quon::rest::PlaceOrderParams p;
        p.symbol = symbol;
        p.side = side;
        p.orderType = "LIMIT";
        p.quantity = qty;
        p.price = price;
        auto r = simulate_order(app.handle(), p);
        // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a
        // failed placement the caller gets an empty id.
        EXPECT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.ok() ? r->status : "", "NEW");
        return r.ok() ? r->orderId : "";
    }
    // Calls the tick handler directly on the calling thread, without the bus or the loop, so its
    // effects can be checked on the next line.
    void tick(const std::string& symbol, double bid, double ask) {
        paper_process_tick(app.handle(), PriceTick{symbol, bid, ask});
    }
    std::vector<test::EmittedEvent> events() const { return app.backend.emitted(); }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.name);
        return out;
    }
    // Reads the account back from the file through the production reader, so comparing it with a
    // snapshot checks the whole round trip. It gives nullopt when nothing was saved, and also,
    // with a test failure, when the saved text cannot be read.
    std::optional<PaperSnapshot> stored() const {
        const auto text = test::read_file(dir.path() / "state.json");
        if (text.empty()) return std::nullopt;
        auto file = nlohmann::json::parse(text);
        if (!file.contains("paper_state")) return std::nullopt;
        auto read = read_paper_state(json::JsonRef(file.at("paper_state")));
        EXPECT_TRUE(read.ok()) << read.error();
        return read.ok() ? std::optional(*read) : std::nullopt;
    }
    // Replaces both halves of the entry. Called after rest() for the same asset, it would wipe the
    // amount that the order holds locked.
    static void set_balance(const std::string& asset, double free, double locked = 0) {
        with_paper_account([&](PaperSnapshot& a) { a.balances[asset] = {free, locked}; });
    }

    std::shared_ptr<shell::ManualClock> clock = std::make_shared<shell::ManualClock>(kNow);
    // Must be declared before app, whose initialiser takes its path.
    TempDir dir;
    TestApp app{dir.path()};
};

// A mid of 105 reaches the SELLs at 101, 102 and 103 but not the one at 110, and the BUY belongs
// to another symbol. The crossed orders fill in the order they were placed, each with its own
// order and fill event, while the account is announced once at the end.
TEST_F(PaperFillTest, OneTickCrossesThreeOrdersAndAnnouncesOnce) {
    set_paper_enabled(true, 0);
    set_balance("ETH", 4);
    const std::string s101 = rest("ETHUSDT", "SELL", "1", "101");
    const std::string s110 = rest("ETHUSDT", "SELL", "1", "110");
    const std::string b50 = rest("BTCUSDT", "BUY", "1", "50");
    const std::string s102 = rest("ETHUSDT", "SELL", "1", "102");
    const std::string s103 = rest("ETHUSDT", "SELL", "1", "103");
    // Placing the orders has already announced them; from here on only the tick's events count.
    app.backend.events.clear();
    LogCapture logs;

    tick("ETHUSDT", 104, 106);  // mid 105

    const auto ev = events();
    // ASSERT, because the loop below indexes the list: order i has its update at 2 * i and its
    // fill at 2 * i + 1.
    ASSERT_EQ(event_names(), (std::vector<std::string>{"ws:order", "ws:fill", "ws:order", "ws:fill", "ws:order",
                                                       "ws:fill", "ws:account"}));
    std::set<std::string> fill_ids;
    const std::vector<std::pair<std::string, std::string>> filled = {{s101, "101"}, {s102, "102"}, {s103, "103"}};
    for (std::size_t i = 0; i < filled.size(); ++i) {
        const auto order = nlohmann::json::parse(ev[2 * i].payload);
        const auto fill = nlohmann::json::parse(ev[2 * i + 1].payload);
        EXPECT_EQ(order["orderId"], filled[i].first);
        EXPECT_EQ(order["status"], "FILLED");
        EXPECT_EQ(order["price"], filled[i].second);  // its own price, not the mid
        EXPECT_EQ(order["executedQty"], "1");
        EXPECT_EQ(fill["orderId"], filled[i].first);
        EXPECT_EQ(fill["price"], filled[i].second);
        EXPECT_EQ(fill["commissionAsset"], "USDT");
        fill_ids.insert(fill["id"].get<std::string>());
    }
    EXPECT_EQ(fill_ids.size(), 3u);  // one millisecond, three ids

    const auto snap = paper_snapshot();
    ASSERT_EQ(snap.openOrders.size(), 2u);
    EXPECT_EQ(snap.openOrders[0].orderId, s110);
    EXPECT_EQ(snap.openOrders[1].orderId, b50);
    // Four ETH were held and each of the four SELLs locked one; three are sold, and the last stays
    // locked for the order at 110.
    EXPECT_EQ(snap.balances.at("ETH"), (PaperBalance{0, 1}));
    // The BUY still locks 50, and the sales bring in 306 less 0.1 % commission, taken in USDT:
    // 10000 - 50 + 305.694 = 10255.694.
    EXPECT_NEAR(snap.balances.at("USDT").free, 10000 - 50 + (101 + 102 + 103) * 0.999, 1e-9);
    EXPECT_EQ(snap.fills.size(), 3u);
    EXPECT_EQ(snap.fills.front().orderId, s103);  // newest first
    EXPECT_EQ(stored(), snap);
    EXPECT_EQ(logs.messages().front(), "paper trading: LIMIT SELL ETHUSDT 1 ejecutada @ 101 al cruzar el mercado");
}

TEST_F(PaperFillTest, RestingBuyFillsNetOfItsCommission) {
    set_paper_enabled(true, 0);
    rest("BTCUSDT", "BUY", "5", "20");
    EXPECT_EQ(paper_snapshot().balances.at("USDT"), (PaperBalance{9900, 100}));
    // Separates the two times checked below: the order update keeps the time of placement, while
    // the fill carries the time of the tick.
    clock->advance(std::chrono::seconds(3));
    app.backend.events.clear();

    // The mid is (19.5 + 20.5) / 2 = 20, exactly the limit, which is enough to fill.
    tick("BTCUSDT", 19.5, 20.5);

    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    const auto order = nlohmann::json::parse(ev[0].payload);
    const auto fill = nlohmann::json::parse(ev[1].payload);
    EXPECT_EQ(order["origQty"], "5");
    EXPECT_EQ(order["cumulativeQuoteQty"], "100");
    EXPECT_EQ(order["transactTime"], kNow);  // the order's creation
    // The commission of a BUY comes out of the coins bought: 5 * 0.001 = 0.005 BTC, so the fill
    // reports 4.995 although the order update shows the full 5.
    EXPECT_EQ(fill["qty"], "4.995");
    EXPECT_EQ(fill["commission"], "0.005");
    EXPECT_EQ(fill["commissionAsset"], "BTC");
    EXPECT_EQ(fill["time"], kNow + 3000);  // the fill's own time
    EXPECT_TRUE(fill["isBuyer"].get<bool>());
    const auto snap = paper_snapshot();
    EXPECT_EQ(snap.balances.at("USDT"), (PaperBalance{9900, 0}));
    EXPECT_NEAR(snap.balances.at("BTC").free, 4.995, 1e-12);
    EXPECT_TRUE(snap.openOrders.empty());
}

TEST_F(PaperFillTest, CrossingIsInclusiveAndNeedsAUsableMid) {
    struct Case {
        const char* side;
        double bid;
        double ask;
        bool filled;
        std::optional<double> kept;  // a mid the tick must not replace; nullopt: the tick's mid
    };
    // The placement left a mid of 50 (SELL) or 200 (BUY).
    const Case cases[] = {
        {"SELL", 99.98, 100, false, {}},   {"SELL", 99.5, 100.5, true, {}},
        {"BUY", 99.5, 100.5, true, {}},    {"BUY", 100, 100.02, false, {}},
        {"SELL", kInf, 200, false, 50},    {"BUY", std::nan(""), 1, false, 200},
        {"BUY", 0, 0, false, 200},
    };
    // The comparison uses the mid, not the near side of the book: a SELL at 100 stays at mid 99.99
    // and fills at 100, and a BUY stays at 100.01. By comparison alone an infinite mid would fill
    // the SELL and a mid of 0 the BUY, so those rows show that such a mid is discarded, keeping
    // the earlier price as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.side) + " bid " + std::to_string(c.bid));
        reset_paper_engine_for_testing();
        set_paper_enabled(true, 0);
        set_balance("SOL", 1);
        rest("SOLUSDT", c.side, "1", "100");
        tick("SOLUSDT", c.bid, c.ask);
        EXPECT_EQ(paper_snapshot().openOrders.empty(), c.filled);
        EXPECT_EQ(paper_mid_price("SOLUSDT"), c.kept.value_or((c.bid + c.ask) * 0.5));
    }
}

TEST_F(PaperFillTest, PaperModeOffKeepsReferencePricesWithoutFilling) {
    // Paper mode is still off from the reset in SetUp; an order can be placed all the same.
    set_balance("ETH", 1);
    const std::string id = rest("ETHUSDT", "SELL", "1", "101");
    app.backend.events.clear();

    tick("ETHUSDT", 104, 106);
    // The tick's mid is stored even with the mode off, and the lookup ignores the case of the
    // symbol.
    EXPECT_EQ(paper_mid_price("ethusdt"), 105);
    EXPECT_EQ(paper_snapshot().openOrders.size(), 1u);
    EXPECT_TRUE(events().empty());

    set_paper_enabled(true, 0);
    // The order survived the switch. It is this next tick, with a mid of 103, that fills it, not
    // the price of 105 already seen.
    tick("ETHUSDT", 102, 104);
    EXPECT_TRUE(paper_snapshot().openOrders.empty());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"ws:order", "ws:fill", "ws:account"}));
    EXPECT_EQ(nlohmann::json::parse(events()[0].payload)["orderId"], id);
}

TEST_F(PaperFillTest, OrderThatCannotTradeLeavesTheBookAnnouncedAndSaved) {
    // A stored BUY whose held quote no longer covers its price x quantity.
    set_paper_enabled(true, 0);
    set_balance("USDT", 0, 10);
    // Written straight into the account, because placing the order would have locked its full 20
    // USDT. Here it holds 10, and the account has nothing free to make up the rest.
    with_paper_account([](PaperSnapshot& a) {
        a.openOrders.push_back({"paper-1-7", "BTCUSDT", "BUY", "LIMIT", 20, 1, 10, "NEW", kNow});
    });
    LogCapture logs;

    // A mid of 19.5 crosses the BUY at 20. It needs 20 USDT and finds 10, so the order is
    // cancelled instead of being left to fail again on every later tick.
    tick("BTCUSDT", 19, 20);

    EXPECT_EQ(event_names(), (std::vector<std::string>{"ws:order", "ws:account"}));
    const auto order = nlohmann::json::parse(events()[0].payload);
    EXPECT_EQ(order["orderId"], "paper-1-7");
    EXPECT_EQ(order["status"], "CANCELED");
    EXPECT_EQ(order["executedQty"], "0");
    const auto snap = paper_snapshot();
    EXPECT_TRUE(snap.openOrders.empty());
    EXPECT_TRUE(snap.fills.empty());
    EXPECT_EQ(snap.balances.at("USDT"), (PaperBalance{10, 0}));  // its funds came back
    EXPECT_EQ(stored(), snap);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].message,
              "paper trading: LIMIT BUY BTCUSDT 1 @ 20 retirada del libro sin ejecutarse: "
              "saldo simulado insuficiente: necesitas 20.00 USDT y tienes 10.00");
}

TEST_F(PaperFillTest, LoopReadsOnAfterALagAndEndsWhenTheBusCloses) {
    asio::io_context ctx;
    auto bus = shell::make_broadcast<PriceTick>(2);
    bool ended = false;
    const shell::AppHandle handle = app.handle();
    // The captures live in the closure, not in the coroutine's frame, so run has to be a named
    // local that is still there whenever the coroutine resumes. The receiver is a by-value
    // parameter and moves into the frame.
    auto run = [&ended, handle](PriceReceiver rx) -> asio::awaitable<void> {
        co_await paper_fill_loop(handle, std::move(rx));
        ended = true;
    };
    asio::co_spawn(ctx, run(bus.subscribe()), asio::detached);
    // Runs the coroutine up to its first wait. poll() handles what is ready and returns without
    // blocking, so the test decides exactly when the loop gets to read.
    ctx.poll();
    LogCapture logs;

    // Five ticks go into a bus of capacity 2 while the loop is not running: AUSDT, BUSDT and CUSDT
    // are overwritten, which gives the 3 in the warning, and DUSDT and EUSDT remain to be read
    // with a mid of 2.
    for (const char* s : {"AUSDT", "BUSDT", "CUSDT", "DUSDT", "EUSDT"}) bus.send(PriceTick{s, 1, 3});
    ctx.poll();
    EXPECT_FALSE(ended);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"paper trading: la tarea de ejecución perdió 3 ticks; sigue vigilando"});
    EXPECT_EQ(logs.lines().front().level, log::Level::Warn);
    EXPECT_EQ(paper_mid_price("CUSDT"), std::nullopt);
    EXPECT_EQ(paper_mid_price("DUSDT"), 2);
    EXPECT_EQ(paper_mid_price("EUSDT"), 2);

    // A tick sent after the lag still arrives, so the loop did more than drain what was left.
    bus.send(PriceTick{"FUSDT", 4, 6});
    ctx.poll();
    EXPECT_EQ(paper_mid_price("FUSDT"), 5);
    EXPECT_FALSE(ended);

    bus.close();
    ctx.poll();
    EXPECT_TRUE(ended);
}

// --- commands ---

TEST_F(PaperFillTest, ForgetPaperAsset) {
    struct Case {
        const char* asset;
        const char* error;  // empty: succeeds
        bool removes_btc;
    };
    const Case cases[] = {
        {" usdt ", "no se puede descartar el saldo de USDT", false},
        {" \t ", "indica el activo a descartar", false},
        {"", "indica el activo a descartar", false},
        {"XYZ", "", false},
        {" btc", "", true},
    };
    // The name is trimmed and upper-cased before it is checked, so " usdt " is refused as USDT and
    // " btc" removes BTC. A name of nothing but blanks counts as empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asset);
        reset_paper_engine_for_testing();
        set_paper_enabled(true, 0);
        set_balance("BTC", 2);
        // The engine reset clears memory but not the file. Without this removal, the file saved by
        // an earlier row could pass for one written by this call.
        std::filesystem::remove(dir.path() / "state.json");
        app.backend.events.clear();
        LogCapture logs;

        auto r = forget_paper_asset(app.handle(), c.asset);
        const auto snap = paper_snapshot();
        if (*c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            EXPECT_FALSE(stored().has_value());
            EXPECT_TRUE(events().empty());
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        // XYZ is not held: the call succeeds and is announced, but the balance of BTC and the
        // touched flag stay as they were.
        EXPECT_EQ(snap.balances.count("BTC") == 0, c.removes_btc);
        EXPECT_EQ(snap.touched, c.removes_btc);
        EXPECT_EQ(stored(), snap);  // saved even when nothing was removed
        EXPECT_EQ(event_names(), std::vector<std::string>{"ws:account"});
        EXPECT_EQ(logs.messages(), c.removes_btc
                                       ? std::vector<std::string>{"paper trading: saldo simulado de BTC descartado"}
                                       : std::vector<std::string>{});
    }
}

TEST_F(PaperFillTest, AddPaperBalance) {
    // Infinity is greater than 0 and NaN fails every ordering comparison, so a plain test for "0
    // or less" would let both through.
    for (double bad : {0.0, -1.0, kInf, std::nan("")}) {
        auto r = add_paper_balance(app.handle(), bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "el importe a añadir debe ser mayor que 0");
    }
    EXPECT_FALSE(paper_snapshot().touched);
    EXPECT_FALSE(stored().has_value());

    set_balance("USDT", 100);
    auto r = add_paper_balance(app.handle(), 50);
    ASSERT_TRUE(r.ok()) << r.error();
    // The result is the new free balance, 100 + 50, not the amount added.
    EXPECT_EQ(*r, 150);
    EXPECT_TRUE(paper_snapshot().touched);
    EXPECT_EQ(stored(), paper_snapshot());
    EXPECT_TRUE(events().empty());  // paper mode is off

    // A missing USDT entry is created.
    with_paper_account([](PaperSnapshot& a) { a.balances.clear(); });
    set_paper_enabled(true, 0);  // recreates USDT 10 on the empty map
    with_paper_account([](PaperSnapshot& a) { a.balances.erase("USDT"); });
    EXPECT_EQ(*add_paper_balance(app.handle(), 7), 7);
    EXPECT_EQ(event_names(), std::vector<std::string>{"ws:account"});

    // A sum beyond the double range is refused and changes nothing: an
    // infinite balance could never be saved again.
    const double huge = std::numeric_limits<double>::max();
    // Succeeds because 7 is far too small to change the largest double: the sum rounds back to it.
    // Adding the same amount once more overflows to infinity, which is the refused case.
    ASSERT_TRUE(add_paper_balance(app.handle(), huge).ok());
    const PaperSnapshot before = paper_snapshot();
    app.backend.events.clear();
    auto over = add_paper_balance(app.handle(), huge);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "el importe a añadir deja el saldo de USDT fuera de rango");
    EXPECT_EQ(paper_snapshot(), before);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(stored(), before);  // the file still holds a readable account
}

// The fill task may cross a resting order the moment it is in the book. Its
// "FILLED" must not overtake the order's "NEW": here the tick is sent from
// another thread at the worst moment, while the order is being placed (from
// the log line written between the booking and the announcement).
TEST_F(PaperFillTest, ARestingOrderIsAnnouncedBeforeItsFill) {
    set_paper_enabled(true, 0);
    set_balance("USDT", 1000);
    std::thread filler;
    std::atomic<bool> fired{false};
    log::add_output([&](const log::Record& r) {
        // The order of the two conditions matters: the flag is set only by the matching line, so
        // other log lines do not use it up, and the tick's own lines cannot start a second thread.
        if (!std::string_view(r.message).ends_with("queda en el libro") || fired.exchange(true)) return;
        std::promise<void> done;
        // The future has to be taken before the promise moves into the thread. Unlike one from
        // std::async, it does not block when destroyed, so a wait that runs out lets the placement
        // go on.
        auto finished = done.get_future();
        filler = std::thread([this, done = std::move(done)]() mutable {
            tick("BTCUSDT", 9, 9);  // crosses the BUY at 10
            done.set_value();
        });
        // Give the tick every chance to run first; when placing holds it
        // back (as it must), this wait simply runs out.
        finished.wait_for(std::chrono::milliseconds(300));
    });
    const std::string id = rest("BTCUSDT", "BUY", "1", "10");
    // Has to hold before the join: joining a thread that was never started throws.
    ASSERT_TRUE(fired.load());
    // The tick may still be running when rest() returns, so the events are read only after the
    // join. The log output refers to locals of this test and is removed before they go out of
    // scope.
    filler.join();
    log::clear_outputs();

    std::vector<std::string> statuses;
    for (const auto& e : events()) {
        if (e.name != "ws:order") continue;
        const auto update = nlohmann::json::parse(e.payload);
        if (update.at("orderId") == id) statuses.push_back(update.at("status"));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"NEW", "FILLED"}));
    EXPECT_TRUE(paper_snapshot().openOrders.empty());
}

TEST_F(PaperFillTest, ResetKeepsModeAndInitialBalanceAndDropsThePortfolio) {
    set_paper_enabled(true, 0);
    with_paper_account([](PaperSnapshot& a) { a.initialBalance = 2500; });
    set_balance("BTC", 1);
    rest("BTCUSDT", "SELL", "1", "30000");
    // Mid prices are market data, not part of the account; this one must outlive the reset.
    set_paper_mid_price("ETHUSDT", 10);
    // Keeps the store open across the reset, so that the save further down would bring
    // holdings_state back if the reset had removed it from the file alone.
    auto settings = app.handle().stores().open("settings.json");
    ASSERT_TRUE(settings.ok());
    (*settings)->set("holdings_state", {{"x", 1}});
    (*settings)->set("theme", "dark");
    ASSERT_TRUE((*settings)->save().ok());
    app.backend.events.clear();
    LogCapture logs;

    ASSERT_TRUE(reset_paper_trading(app.handle()).ok());

    // A fresh account built on 2500 with the mode switched back on: comparing it whole shows that
    // the BTC, the resting SELL and its locked funds are gone.
    PaperSnapshot expected = new_paper_state(2500);
    expected.enabled = true;
    EXPECT_EQ(paper_snapshot(), expected);
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(paper_mid_price("ETHUSDT"), 10);
    EXPECT_EQ(event_names(), std::vector<std::string>{"ws:account"});  // no ws:order for the dropped order
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"paper trading: saldo reseteado a 2500 USDT",
                                                         "store: 1 clave(s) borrada(s) de settings.json"}));

    // Gone from the shared store too: a later save of the file keeps it gone.
    (*settings)->set("lang", "es");
    ASSERT_TRUE((*settings)->save().ok());
    const auto file = nlohmann::json::parse(test::read_file(dir.path() / "settings.json"));
    EXPECT_FALSE(file.contains("holdings_state"));
    EXPECT_EQ(file.at("theme"), "dark");
}

TEST_F(PaperFillTest, ResetStaysDoneWhenThePortfolioCannotBeRemoved) {
    TestApp homeless{std::filesystem::path{}};
    // Makes the account differ from a fresh one, so that the last check can tell whether the reset
    // took place.
    add_paper_balance(homeless.handle(), 5).value();
    auto r = reset_paper_trading(homeless.handle());
    ASSERT_FALSE(r.ok());
    // The error comes from removing the portfolio, after the account has been reset; it is
    // reported to the caller, and the reset is not undone.
    EXPECT_EQ(r.error(), "sin carpeta de datos");
    EXPECT_EQ(paper_snapshot(), new_paper_state(kDefaultInitialBalance));
}

TEST_F(PaperFillTest, RemoveStoreKeys) {
    struct Case {
        const char* file;
        std::vector<std::string> keys;
        const char* error;  // empty: succeeds
        std::vector<std::string> keys_after;
        bool logged;
    };
    const Case cases[] = {
        {"../settings.json", {"a"}, "nombre de archivo de store no válido", {"a", "b", "c"}, false},
        {"settings.json", {"zz"}, "", {"a", "b", "c"}, false},
        {"settings.json", {"c", "zz", "a"}, "", {"b"}, true},
    };
    for (const auto& c : cases) {
        TempDir d;
        TestApp fresh(d.path());
        const std::string original = R"({"a":1,"b":2,"c":3})";
        test::write_file(d.path() / "settings.json", original);
        LogCapture logs;

        auto r = commands::remove_store_keys(fresh.handle(), c.file, c.keys);
        EXPECT_EQ(r.ok() ? "" : r.error(), std::string(c.error)) << c.file;
        const auto text = test::read_file(d.path() / "settings.json");
        std::vector<std::string> keys;
        const auto parsed = nlohmann::json::parse(text);
        // The object lists its keys in alphabetical order, so keys_after is written that way. It
        // needs the named parsed: items() refers to the object and would outlive a temporary.
        for (const auto& [k, v] : parsed.items()) keys.push_back(k);
        EXPECT_EQ(keys, c.keys_after);
        if (!c.logged) {
            EXPECT_EQ(text, original);  // not rewritten
        }
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(lines[0].target, "halvorix::commands");
            // Three keys were asked for, but zz was not in the file: the count covers the keys
            // actually removed.
            EXPECT_EQ(lines[0].message, "store: 2 clave(s) borrada(s) de settings.json");
        }
    }
}

TEST_F(PaperFillTest, CancelReleasesTheFundsOfTheOrdersOwnPair) {
    set_paper_enabled(true, 0);
    set_balance("ETH", 1);
    const std::string buy = rest("BTCUSDT", "BUY", "5", "20");
    // The two orders lock different assets: the BUY 5 * 20 = 100 USDT, and the SELL 1 ETH, the
    // base of ETHBTC. Each cancellation must give back its own.
    const std::string sell = rest("ETHBTC", "SELL", "1", "0.05");
    app.backend.events.clear();
    LogCapture logs;

    ASSERT_TRUE(cancel_paper_order(app.handle(), sell).ok());
    ASSERT_TRUE(cancel_paper_order(app.handle(), buy).ok());

    const auto snap = paper_snapshot();
    EXPECT_TRUE(snap.openOrders.empty());
    EXPECT_EQ(snap.balances.at("USDT"), (PaperBalance{10000, 0}));
    EXPECT_EQ(snap.balances.at("ETH"), (PaperBalance{1, 0}));
    EXPECT_EQ(stored(), snap);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"ws:order", "ws:account", "ws:order", "ws:account"}));
    const auto cancelled = nlohmann::json::parse(events()[0].payload);
    EXPECT_EQ(cancelled["orderId"], sell);
    EXPECT_EQ(cancelled["status"], "CANCELED");
    EXPECT_EQ(cancelled["executedQty"], "0");
    EXPECT_EQ(logs.messages().front(), "paper trading: orden " + sell + " cancelada");

    // The order is already gone, so both forms fail. The second has its first five characters
    // replaced by capitals and shows that the message quotes the id as it was passed.
    for (const std::string& id : {buy, std::string("PAPER") + buy.substr(5)}) {
        auto again = cancel_paper_order(app.handle(), id);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), "la orden " + id + " no está abierta en el modo paper");
    }
}

TEST_F(PaperFillTest, ConcurrentSavesLeaveTheNewestAccountInTheFile) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 30;
    // A full fill list makes every copy slow to serialise, which widens the
    // window in which an older copy could overtake a newer one.
    with_paper_account([](PaperSnapshot& a) {
        for (std::size_t i = 0; i < kMaxPaperFills; ++i)
            push_paper_fill(a, build_paper_fill("paper-1-1", "BTCUSDT", "BUY", 1, 1, 1, 0.001, kNow));
    });
    // The threads share one account and one file. Every call changes the balance and saves a copy,
    // so both a lost addition and a late write of an older copy would show up below.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < kPerThread; ++i) add_paper_balance(app.handle(), 1).value();
        });
    for (auto& t : threads) t.join();

    const auto snap = paper_snapshot();
    // 4 threads * 30 additions of 1 give 10120; whole numbers of this size are exact in a double,
    // so plain equality works.
    EXPECT_EQ(snap.balances.at("USDT").free, 10000 + kThreads * kPerThread);
    // Had an older copy been written last, the file would hold a lower balance than the account in
    // memory.
    EXPECT_EQ(stored(), snap);
}

}  // namespace
}  // namespace halvorix::paper
