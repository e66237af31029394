// Order books of the public stream against the fake exchange's versioned
// books: seeding from the REST snapshot, increments in step, gaps and the
// pace of new snapshots, the "ws:depth" throttle and unsubscribing. The test
// clock drives the fetch pause, the emission interval and the retry delays.
//
// A book-ticker channel serves as a barrier: the stream handles the frames of
// its connection in order, so once the marker's event is out, every push
// sent before it has been handled.

#include "fake_exchange/fake_books.hpp"
#include "fake_exchange/fake_exchange.hpp"
#include "quon/rest/rest_common.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/clock.hpp"
#include "shell/headless/headless_shell.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace halvorix;
using namespace halvorix::quon::ws_public;
using namespace std::chrono_literals;
using fake::BookChange;
using fake::BookLevels;
using fake::BookView;
using fake::FakeBooks;
using fake::FakeExchange;

constexpr auto kWait = 10s;
const std::string kMarker = "MARKUSDT";

struct DepthEvent {
    BookView view;
    std::int64_t cts = 0;
};

BookView parse_view(const nlohmann::json& j) {
    BookView v;
    v.version = j.at("version").get<std::uint64_t>();
    for (const auto& l : j.at("bids")) v.bids.emplace_back(l.at(0).get<std::string>(), l.at(1).get<std::string>());
    for (const auto& l : j.at("asks")) v.asks.emplace_back(l.at(0).get<std::string>(), l.at(1).get<std::string>());
    return v;
}

class DepthSync : public ::testing::Test {
protected:
    void SetUp() override {
        shell::set_clock(clock);
        rate_limit::reset_for_tests();
        set_ws_base_url_for_testing(fake.ws_url());
        quon::rest::set_rest_base_url_for_testing(fake.origin());
    }
    void TearDown() override {
        if (instance.task.valid()) instance.task.cancel();
        shell::set_clock(nullptr);
        set_ws_base_url_for_testing("");
        quon::rest::set_rest_base_url_for_testing("");
        rate_limit::reset_for_tests();
    }

    // Starts the stream and subscribes the marker channel.
    void start() {
        instance = start_public_ws_instance(shell.app());
        ASSERT_TRUE(shell.wait_for_event([](const shell::RecordedEvent& e) {
            return e.name == "ws:status" && e.payload == R"({"public":"connected"})";
        }, kWait));
        send(PublicWsAction::subscribe, SubscriptionKind::book_ticker, kMarker);
        ASSERT_TRUE(wait_channel("q.book_ticker@100ms@" + kMarker, true));
        ASSERT_TRUE(wait_sleepers(1));  // the ping interval
    }

    void send(PublicWsAction action, SubscriptionKind kind, const std::string& symbol) {
        ASSERT_TRUE(instance.commands.send(PublicWsCommand{action, Subscription{kind, symbol, std::nullopt}}));
    }
    // Subscribes the pair's depth; answers once the stream sent the
    // subscription (the book exists from then on).
    void subscribe_depth(const std::string& symbol) {
        send(PublicWsAction::subscribe, SubscriptionKind::depth, symbol);
        ASSERT_TRUE(wait_channel("q.depth@100ms@" + symbol, true));
    }
    void unsubscribe_depth(const std::string& symbol) {
        send(PublicWsAction::unsubscribe, SubscriptionKind::depth, symbol);
        ASSERT_TRUE(wait_channel("q.depth@100ms@" + symbol, false));
    }

    // Subscribes the pair, lets its first snapshot arrive and waits for the
    // book's first view.
    void in_step(const std::string& symbol) {
        const std::size_t before = depth_events(symbol).size();
        subscribe_depth(symbol);
        ASSERT_TRUE(wait_sleepers(2));
        const std::size_t requests = books.snapshot_requests().size();
        clock->advance(300ms);
        ASSERT_TRUE(books.wait_for_snapshot_requests(requests + 1, kWait));
        ASSERT_TRUE(wait_depth_events(symbol, before + 1));
    }

    // Every push sent so far has been handled once this returns.
    void barrier() {
        const std::string version = std::to_string(++markers);
        const std::size_t from = shell.event_count();
        fake.stream().push(fake::book_ticker_push(kMarker, "1", "1", "2", "1", version, 1));
        ASSERT_TRUE(shell.wait_for_event([&](const shell::RecordedEvent& e) {
            return e.name == "ws:book_ticker" && e.payload.find("\"version\":\"" + version + "\"") != std::string::npos;
        }, kWait, from));
    }

    std::vector<DepthEvent> depth_events(const std::string& symbol) const {
        std::vector<DepthEvent> out;
        for (const auto& e : shell.events()) {
            if (e.name != "ws:depth") continue;
            const auto j = nlohmann::json::parse(e.payload);
            if (j.at("symbol") != symbol) continue;
            out.push_back(DepthEvent{parse_view(j), j.at("cts").get<std::int64_t>()});
        }
        return out;
    }
    bool wait_depth_events(const std::string& symbol, std::size_t n) const {
        return poll([&] { return depth_events(symbol).size() >= n; });
    }
    bool wait_sleepers(std::size_t n) const {
        return poll([&] { return clock->sleepers() == n; });
    }
    bool wait_channel(const std::string& channel, bool present) const {
        return poll([&] { return fake.stream().subscriptions().contains(channel) == present; });
    }
    template <class Pred>
    static bool poll(Pred pred) {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::size_t log_count(const std::string& text) const {
        const auto lines = logs.messages();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    // Moves the clock by `delay` short of 1 ms, checks that no snapshot fetch
    // starts, then moves the last 1 ms and checks that one does. A fetch
    // starts only when the stream handles something, hence the barriers.
    void expect_fetch_after(std::chrono::milliseconds delay) {
        clock->advance(delay - 1ms);
        barrier();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(clock->sleepers(), 1u) << "a fetch started before " << delay.count() << " ms";
        clock->advance(1ms);
        barrier();
        EXPECT_TRUE(wait_sleepers(2)) << "no fetch after " << delay.count() << " ms";
    }

    std::shared_ptr<shell::ManualClock> clock = std::make_shared<shell::ManualClock>();
    test::TempDir dir;
    test::LogCapture logs;
    shell::HeadlessShell shell{dir.path()};
    mutable FakeExchange fake;
    FakeBooks books{fake, [c = clock] { return c->now(); }};
    PublicWsInstance instance;
    int markers = 0;
};

BookChange change(BookLevels bids, BookLevels asks, std::uint64_t versions = 1, bool lost = false,
                  std::optional<std::int64_t> time = std::nullopt) {
    return BookChange{std::move(bids), std::move(asks), versions, lost, time};
}

const BookLevels kBids = {{"100.5", "1"}, {"100.4", "2"}};
const BookLevels kAsks = {{"100.6", "3"}, {"100.7", "4"}};

TEST_F(DepthSync, TheFirstSnapshotIsFetchedAfterThePauseAndMergedWithTheQueuedIncrements) {
    books.set_book("BTCUSDT", 100, kBids, kAsks);
    start();
    const auto subscribed_at = clock->now();
    subscribe_depth("BTCUSDT");
    ASSERT_TRUE(wait_sleepers(2));  // the fetch's pause

    // While the fetch pauses: one increment the snapshot will already hold,
    // then two it will not (one covering two versions).
    books.apply("BTCUSDT", change({{"100.50", "1.5"}}, {}, 1, false, 11));
    books.apply("BTCUSDT", change({}, {{"100.6", "0"}}, 2, false, 12));
    books.apply("BTCUSDT", change({{"100.45", "7"}}, {{"100.65", "0.5"}}, 1, false, 13));
    books.set_snapshot_lag("BTCUSDT", 2);  // the REST book trails the stream: version 101
    barrier();

    clock->advance(299ms);
    barrier();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(books.snapshot_requests().empty());
    EXPECT_TRUE(depth_events("BTCUSDT").empty());
    clock->advance(1ms);
    ASSERT_TRUE(books.wait_for_snapshot_requests(1, kWait));
    ASSERT_TRUE(wait_depth_events("BTCUSDT", 1));
    barrier();

    const auto requests = books.snapshot_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].symbol, "BTCUSDT");
    EXPECT_EQ(requests[0].limit, 1000u);
    EXPECT_EQ(requests[0].version, 101u);
    EXPECT_EQ(requests[0].at, subscribed_at + 300ms);

    const auto events = depth_events("BTCUSDT");
    ASSERT_EQ(events.size(), 1u);  // the snapshot's view, at once
    EXPECT_EQ(events[0].view, (BookView{104,
                                        {{"100.5", "1.5"}, {"100.45", "7"}, {"100.4", "2"}},
                                        {{"100.65", "0.5"}, {"100.7", "4"}}}));
    EXPECT_EQ(events[0].view, books.view("BTCUSDT"));
    EXPECT_EQ(events[0].cts, 13);
    EXPECT_EQ(log_count("libro de órdenes de BTCUSDT: snapshot con 2 bids y 2 asks (version 101)"), 1u);
}

TEST_F(DepthSync, IncrementsInStepSetReplaceAndRemoveLevels) {
    books.set_book("BTCUSDT", 100, kBids, kAsks);
    start();
    in_step("BTCUSDT");

    struct Row {
        const char* what;
        BookLevels bids;
        BookLevels asks;
        BookLevels want_bids;
        BookLevels want_asks;
    };
    const std::vector<Row> rows = {
        {"a new level", {{"100.3", "5"}}, {},
         {{"100.5", "1"}, {"100.4", "2"}, {"100.3", "5"}}, {{"100.6", "3"}, {"100.7", "4"}}},
        {"100.50 is the level 100.5", {{"100.50", "1.25"}}, {},
         {{"100.5", "1.25"}, {"100.4", "2"}, {"100.3", "5"}}, {{"100.6", "3"}, {"100.7", "4"}}},
        {"0.000 removes 100.500", {{"100.500", "0.000"}}, {},
         {{"100.4", "2"}, {"100.3", "5"}}, {{"100.6", "3"}, {"100.7", "4"}}},
        {"a zero with blanks removes", {}, {{"100.7", " 0 "}},
         {{"100.4", "2"}, {"100.3", "5"}}, {{"100.6", "3"}}},
        {"removing an absent level changes nothing", {{"99", "0"}}, {{"101", "0"}},
         {{"100.4", "2"}, {"100.3", "5"}}, {{"100.6", "3"}}},
        {"a tiny quantity is kept as received", {}, {{"100.60", "0.00010"}},
         {{"100.4", "2"}, {"100.3", "5"}}, {{"100.6", "0.00010"}}},
        {"levels apply in order within one increment", {{"99", "1"}, {"99.0", "0"}, {"100.0", "8"}}, {},
         {{"100.4", "2"}, {"100.3", "5"}, {"100", "8"}}, {{"100.6", "0.00010"}}},
        {"100 and 100.0 are one level", {{"100", "9"}}, {},
         {{"100.4", "2"}, {"100.3", "5"}, {"100", "9"}}, {{"100.6", "0.00010"}}},
    };
    std::int64_t time = 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        clock->advance(250ms);  // past the emission interval
        const std::size_t before = depth_events("BTCUSDT").size();
        books.apply("BTCUSDT", change(row.bids, row.asks, 1, false, ++time));
        ASSERT_TRUE(wait_depth_events("BTCUSDT", before + 1));
        const DepthEvent got = depth_events("BTCUSDT").back();
        EXPECT_EQ(got.view, (BookView{books.version("BTCUSDT"), row.want_bids, row.want_asks}));
        EXPECT_EQ(got.view, books.view("BTCUSDT"));
        EXPECT_EQ(got.cts, time);
    }

    // A stale increment (its range ends at the book's version) changes
    // nothing and shows nothing; the next one continues from the book.
    clock->advance(250ms);
    const std::uint64_t v = books.version("BTCUSDT");
    const std::size_t before = depth_events("BTCUSDT").size();
    fake.stream().push(FakeBooks::increment_push("BTCUSDT", {{"100.4", "0"}}, {{"50", "1"}}, {v - 2, v}, 1));
    barrier();
    EXPECT_EQ(depth_events("BTCUSDT").size(), before);
    books.apply("BTCUSDT", change({{"100.3", "6"}}, {}, 1, false, 2000));
    ASSERT_TRUE(wait_depth_events("BTCUSDT", before + 1));
    EXPECT_EQ(depth_events("BTCUSDT").back().view, books.view("BTCUSDT"));
}

TEST_F(DepthSync, AGapHidesTheBookUntilANewSnapshotWhichIsAskedForAtOnce) {
    books.set_book("BTCUSDT", 500, kBids, kAsks);
    start();
    in_step("BTCUSDT");
    const std::size_t shown = depth_events("BTCUSDT").size();

    clock->advance(1s);
    books.apply("BTCUSDT", change({{"100.4", "0"}}, {}, 1, true));  // 501, never sent
    books.apply("BTCUSDT", change({{"100.3", "3"}}, {}, 2));      // 502-503: reveals the gap
    books.apply("BTCUSDT", change({}, {{"100.8", "1"}}, 1));      // 504, queued
    barrier();
    EXPECT_EQ(log_count("libro de órdenes: hueco de versiones (502 → 503, esperaba 501), se pedirá un snapshot nuevo"), 1u);
    EXPECT_EQ(log_count("libro de órdenes de BTCUSDT: hueco de versiones, snapshot nuevo"), 1u);
    ASSERT_TRUE(wait_sleepers(2));  // the new fetch started right after the frame
    const auto gap_at = clock->now();

    // Waiting: more increments are queued and nothing is shown.
    clock->advance(299ms);
    books.apply("BTCUSDT", change({{"100.35", "2"}}, {}, 1));  // 505, queued
    barrier();
    EXPECT_EQ(depth_events("BTCUSDT").size(), shown);
    EXPECT_EQ(books.snapshot_requests().size(), 1u);

    clock->advance(1ms);
    ASSERT_TRUE(books.wait_for_snapshot_requests(2, kWait));
    ASSERT_TRUE(wait_depth_events("BTCUSDT", shown + 1));
    const auto request = books.snapshot_requests().back();
    EXPECT_EQ(request.at, gap_at + 300ms);
    EXPECT_EQ(request.version, 505u);
    const DepthEvent got = depth_events("BTCUSDT").back();
    EXPECT_EQ(got.view, books.view("BTCUSDT"));  // the lost change included
    EXPECT_EQ(got.view.version, 505u);
}

TEST_F(DepthSync, ASnapshotOlderThanTheQueueIsRetriedAfter600Ms) {
    books.set_book("BTCUSDT", 500, kBids, kAsks);
    start();
    in_step("BTCUSDT");
    const std::size_t shown = depth_events("BTCUSDT").size();

    books.apply("BTCUSDT", change({{"100.4", "0"}}, {}, 1, true));  // 501, never sent
    books.apply("BTCUSDT", change({{"100.3", "3"}}, {}, 1));      // 502: gap, not kept
    books.apply("BTCUSDT", change({{"100.2", "3"}}, {}, 1));      // 503, queued
    books.apply("BTCUSDT", change({{"100.1", "3"}}, {}, 1));      // 504, queued
    books.set_snapshot_lag("BTCUSDT", 4);  // answers version 500: the queue starts at 503
    barrier();
    ASSERT_TRUE(wait_sleepers(2));
    clock->advance(300ms);
    ASSERT_TRUE(books.wait_for_snapshot_requests(2, kWait));
    EXPECT_TRUE(poll([&] { return log_count("la cola de incrementos tenía un hueco") == 1; }));
    ASSERT_TRUE(wait_sleepers(1));

    books.set_snapshot_lag("BTCUSDT", 0);
    expect_fetch_after(600ms);
    const auto fetch_at = clock->now();
    EXPECT_EQ(depth_events("BTCUSDT").size(), shown);  // hidden all along
    clock->advance(300ms);
    ASSERT_TRUE(books.wait_for_snapshot_requests(3, kWait));
    ASSERT_TRUE(wait_depth_events("BTCUSDT", shown + 1));
    EXPECT_EQ(books.snapshot_requests().back().at, fetch_at + 300ms);
    EXPECT_EQ(depth_events("BTCUSDT").back().view, books.view("BTCUSDT"));
}

TEST_F(DepthSync, AFailedSnapshotIsRetriedAfterFiveSeconds) {
    // The warning is silenced for 30 s after it was written once: a pair of
    // its own for every run of this test in one process.
    static int runs = 0;
    const std::string symbol = "FAIL" + std::to_string(++runs) + "USDT";
    books.set_book(symbol, 100, kBids, kAsks);
    books.fail_next_snapshots(1);
    start();
    const auto subscribed_at = clock->now();
    subscribe_depth(symbol);
    ASSERT_TRUE(wait_sleepers(2));
    clock->advance(300ms);
    ASSERT_TRUE(books.wait_for_snapshot_requests(1, kWait));
    ASSERT_TRUE(wait_sleepers(1));
    EXPECT_TRUE(poll([&] { return log_count("no se pudo obtener el snapshot del libro de " + symbol + ": ") == 1; }));

    expect_fetch_after(5000ms);
    clock->advance(300ms);
    ASSERT_TRUE(books.wait_for_snapshot_requests(2, kWait));
    ASSERT_TRUE(wait_depth_events(symbol, 1));
    const auto requests = books.snapshot_requests();
    EXPECT_TRUE(requests[0].failed);
    EXPECT_EQ(requests[0].at, subscribed_at + 300ms);
    EXPECT_FALSE(requests[1].failed);
    EXPECT_EQ(requests[1].at, subscribed_at + 300ms + 5000ms + 300ms);
    EXPECT_EQ(depth_events(symbol).back().view, books.view(symbol));
}

TEST_F(DepthSync, EachPairShowsAtMostOneViewPer250MsAndAHeldViewWhenItsIntervalEnds) {
    books.set_book("BTCUSDT", 100, kBids, kAsks);
    books.set_book("ETHUSDT", 7000, {{"3000", "1"}}, {{"3001", "1"}});
    start();
    in_step("BTCUSDT");
    in_step("ETHUSDT");
    clock->advance(1s);

    // At `at_ms` from the start the pair gets an increment (no pair: only the
    // clock moves); then each pair has shown that many new views, the last
    // one the book as it is now, and a wake-up sleeps on the clock beside the
    // ping interval exactly while a view is held back.
    struct Row {
        int at_ms;
        const char* symbol;
        std::size_t btc;
        std::size_t eth;
        bool held;
    };
    const std::vector<Row> rows = {
        {0, "BTCUSDT", 1, 0, false},   {50, "ETHUSDT", 0, 1, false},  // each pair has its own interval
        {60, "ETHUSDT", 0, 0, true},   // due at 300
        {100, "BTCUSDT", 0, 0, true},  // due at 250, before the ETHUSDT one
        {249, "BTCUSDT", 0, 0, true},  {250, nullptr, 1, 0, true},  // with no increment to carry it
        {299, nullptr, 0, 0, true},    {300, nullptr, 0, 1, false},
        {300, "BTCUSDT", 0, 0, true},  {400, "ETHUSDT", 0, 0, true}, {499, nullptr, 0, 0, true},
        {500, nullptr, 1, 0, true},    {550, nullptr, 0, 1, false},
        {800, "BTCUSDT", 1, 0, false}, {2000, nullptr, 0, 0, false},
    };
    const auto start_at = clock->now();
    std::int64_t quantity = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.symbol ? row.symbol : "clock") + " at " + std::to_string(row.at_ms) + " ms");
        const std::size_t btc_before = depth_events("BTCUSDT").size();
        const std::size_t eth_before = depth_events("ETHUSDT").size();
        clock->advance(start_at + std::chrono::milliseconds(row.at_ms) - clock->now());
        if (row.symbol) {
            const std::string price = row.symbol == std::string("BTCUSDT") ? "100.4" : "3000";
            books.apply(row.symbol, change({{price, std::to_string(++quantity)}}, {}));
        }
        ASSERT_TRUE(wait_depth_events("BTCUSDT", btc_before + row.btc));
        ASSERT_TRUE(wait_depth_events("ETHUSDT", eth_before + row.eth));
        barrier();
        std::this_thread::sleep_for(20ms);
        for (const auto& [symbol, n, before] : {std::tuple{"BTCUSDT", row.btc, btc_before},
                                                std::tuple{"ETHUSDT", row.eth, eth_before}}) {
            const auto events = depth_events(symbol);
            ASSERT_EQ(events.size(), before + n) << symbol;
            if (n > 0) {
                EXPECT_EQ(events.back().view, books.view(symbol)) << symbol;
            }
        }
        EXPECT_TRUE(wait_sleepers(row.held ? 2 : 1));
    }
}

TEST_F(DepthSync, StoppingTheStreamEndsTheWakeUpOfAHeldView) {
    books.set_book("BTCUSDT", 100, kBids, kAsks);
    start();
    in_step("BTCUSDT");
    clock->advance(1s);
    books.apply("BTCUSDT", change({{"100.4", "5"}}, {}));  // shown
    clock->advance(100ms);
    books.apply("BTCUSDT", change({{"100.4", "6"}}, {}));  // held back
    barrier();
    ASSERT_TRUE(wait_sleepers(2));  // the ping interval and the wake-up

    instance.task.cancel();
    EXPECT_TRUE(wait_sleepers(1)) << "the wake-up still sleeps after the task stopped";
}

TEST_F(DepthSync, UnsubscribingRemovesTheBookAndDropsAFetchInFlight) {
    books.set_book("BTCUSDT", 100, kBids, kAsks);
    books.set_book("ETHUSDT", 7000, {{"3000", "1"}}, {{"3001", "1"}});
    start();
    in_step("BTCUSDT");

    clock->advance(1s);
    unsubscribe_depth("BTCUSDT");
    // Increments sent regardless of the channel: the stream has no book for them.
    const std::uint64_t v = books.version("BTCUSDT");
    fake.stream().send_binary(FakeBooks::increment_push("BTCUSDT", {{"100.4", "9"}}, {}, {v + 1, v + 1}, 1)
                                  .SerializeAsString());
    clock->advance(1s);
    fake.stream().send_binary(FakeBooks::increment_push("BTCUSDT", {{"100.4", "8"}}, {}, {v + 2, v + 2}, 2)
                                  .SerializeAsString());
    barrier();
    EXPECT_EQ(depth_events("BTCUSDT").size(), 1u);
    EXPECT_EQ(clock->sleepers(), 1u);  // and it asks for no snapshot

    // Unsubscribed while its fetch pauses: the answer is dropped silently.
    subscribe_depth("ETHUSDT");
    ASSERT_TRUE(wait_sleepers(2));
    unsubscribe_depth("ETHUSDT");
    const std::size_t lines_before = logs.lines().size();
    clock->advance(300ms);
    ASSERT_TRUE(books.wait_for_snapshot_requests(2, kWait));
    std::this_thread::sleep_for(50ms);
    barrier();
    EXPECT_TRUE(depth_events("ETHUSDT").empty());
    const auto lines = logs.lines();
    for (std::size_t i = lines_before; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].message.find("libro de órdenes de ETHUSDT"), std::string::npos) << lines[i].message;

    // A new subscription starts a new book from a new snapshot.
    in_step("ETHUSDT");
    EXPECT_EQ(books.snapshot_requests().size(), 3u);
    EXPECT_EQ(depth_events("ETHUSDT").back().view, books.view("ETHUSDT"));
}

}  // namespace
