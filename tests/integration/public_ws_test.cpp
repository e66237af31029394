// The public market stream against the fake exchange's stream side, on a
// headless shell, with the test clock driving pings, back-off and the
// connection deadline.

#include "fake_exchange/fake_exchange.hpp"
#include "quon/net/ws_client.hpp"
#include "quon/ws_public/price_bus.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "shell/clock.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/log.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvorix;
using namespace halvorix::quon::ws_public;
using namespace std::chrono_literals;
using fake::FakeExchange;
using fake::StreamFrame;
using fake::WsInKind;

// Runs the public market stream against the fake exchange and judges it by what it leaves behind:
// the text frames the fake received, the events the shell recorded and the log lines captured
// here. Two clocks are in play. The stream's pings, back-off and deadlines sleep on a manual clock
// that moves only when a test advances it, while the waiting helpers poll in real time and give up
// after this span. A test therefore waits for the expected sleepers before it advances the clock,
// because a coroutine that falls asleep afterwards would count its delay from the later time.
constexpr auto kWait = 10s;

// Members are destroyed in reverse order of declaration, so the instance goes before the fake and
// the shell it works with. The log lines and their mutex go first of all, which is why TearDown
// has to remove the output that writes to them.
class PublicStream : public ::testing::Test {
protected:
    // The clock, the address and the log output are process-wide and must be in place before
    // start(). The stream is not started here, so that a test can first tell the fake to refuse or
    // stall openings.
    void SetUp() override {
        shell::set_clock(clock);
        set_ws_base_url_for_testing(fake.ws_url());
        log::add_output([this](const log::Record& r) {
            // Lines of other targets are dropped, so they cannot raise the counts that the tests
            // compare exactly.
            if (r.target != kPublicWsLogTarget) return;
            std::lock_guard lock(log_mu);
            logs.emplace_back(r.message);
        });
    }
    void TearDown() override {
        // The task is cancelled before the log output, clock and address it works with are taken
        // away. This also runs when a test has ended early on a failed ASSERT.
        if (instance.task.valid()) instance.task.cancel();
        log::clear_outputs();
        shell::set_clock(nullptr);
        set_ws_base_url_for_testing("");
    }

    void start() { instance = start_public_ws_instance(shell.app()); }

    // Only queues the command: a true answer says nothing about a message having gone out, so
    // callers follow up with wait_texts or a log line. The ASSERT returns from this helper alone;
    // the test itself goes on, marked as failed.
    void send(PublicWsAction action, SubscriptionKind kind, std::string symbol,
              std::optional<std::string> interval = std::nullopt) {
        ASSERT_TRUE(instance.commands.send(PublicWsCommand{action, Subscription{kind, std::move(symbol), std::move(interval)}}));
    }
    void subscribe(SubscriptionKind kind, std::string symbol, std::optional<std::string> interval = std::nullopt) {
        send(PublicWsAction::subscribe, kind, std::move(symbol), std::move(interval));
    }

    // The statuses of the "ws:status" events so far, in order.
    std::vector<std::string> statuses() const {
        // Rebuilt from the shell's whole record at each call. A "ws:status" event without a
        // "public" field would make at() throw.
        std::vector<std::string> out;
        for (const auto& e : shell.events())
            if (e.name == "ws:status") out.push_back(nlohmann::json::parse(e.payload).at("public").get<std::string>());
        return out;
    }
    // Waits for at least n statuses and does not look at their values, so callers compare the list
    // afterwards. The limit uses the real steady clock, since the manual one stands still while
    // the test waits.
    bool wait_statuses(std::size_t n) const {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (statuses().size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // The client may see its opening answered before the fake has filed the
    // connection; a drop or close sent in between would reach nobody.
    bool wait_open_peer() const {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (fake.stream().open_connections() == 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Compares the whole payload text. The event speaks for the client's side only; a test that
    // goes on to drop, close or ping from the fake also needs wait_open_peer.
    bool wait_connected() {
        return shell.wait_for_event([](const shell::RecordedEvent& e) {
            return e.name == "ws:status" && e.payload == R"({"public":"connected"})";
        }, kWait).has_value();
    }

    // Counts lines that contain the text, not exact matches, so a short text also counts the
    // longer lines around it.
    std::size_t log_count(const std::string& text) const {
        std::lock_guard lock(log_mu);
        return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    // Counts from the start of the test, not from the call. To wait for a line that has already
    // appeared once, pass n = 2.
    bool wait_log(const std::string& text, std::size_t n = 1) const {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (log_count(text) < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Waits until exactly `n` coroutines sleep on the test clock.
    bool wait_sleepers(std::size_t n) const {
        const auto until = std::chrono::steady_clock::now() + kWait;
        // Exact, unlike the waits for statuses and logs: one sleeper too many keeps it waiting as
        // much as one too few. Sleeps left behind by a dropped connection count as well.
        while (clock->sleepers() != n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Waits until the fake holds `n` channels for the open connection.
    bool wait_subscriptions(std::size_t n) const {
        const auto until = std::chrono::steady_clock::now() + kWait;
        // Looks at what the fake has registered rather than at what the client sent, so a push
        // made after this finds its channel.
        while (fake.stream().subscriptions().size() != n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    bool eventually_closed() const {
        const auto until = std::chrono::steady_clock::now() + kWait;
        // Zero also holds before the first connection, so this means something only after one was
        // seen open.
        while (fake.stream().open_connections() != 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::vector<std::string> client_texts() const { return fake.stream().texts(); }
    // The client's PING is a text message and counts here; a WebSocket pong frame does not. The
    // count grows across reconnections until clear_frames().
    bool wait_texts(std::size_t n) {
        return fake.stream().wait_until(
            [n](const std::vector<StreamFrame>& f) {
                return static_cast<std::size_t>(std::count_if(f.begin(), f.end(), [](const StreamFrame& x) {
                           return x.kind == WsInKind::Text;
                       })) >= n;
            },
            kWait);
    }

    std::shared_ptr<shell::ManualClock> clock = std::make_shared<shell::ManualClock>();
    test::TempDir dir;
    shell::HeadlessShell shell{dir.path()};
    // Mutable so that the const waiting helpers can reach the stream side.
    mutable FakeExchange fake;
    // Holds no running stream until start() fills it; the commands and the task to cancel both
    // come from here.
    PublicWsInstance instance;
    // Guards the lines below, which the log output appends to while the test thread counts them.
    mutable std::mutex log_mu;
    std::vector<std::string> logs;
};

// Builds the exact text expected from the client, for example
// {"method":"UNSUBSCRIPTION","params":["q.trades@100ms@PAIR0"]}. The ordered type keeps the keys
// as inserted, since the tests compare whole strings.
std::string sub_message(const std::vector<std::string>& channels, const char* method = "SUBSCRIPTION") {
    nlohmann::ordered_json j;
    j["method"] = method;
    j["params"] = channels;
    return j.dump();
}

// Seven commands give five messages: the repeated subscribe and the repeated unsubscribe send
// nothing. The same symbol with two kline intervals makes two channels.
TEST_F(PublicStream, OneSubscriptionPerNewChannelAndNoneForADuplicate) {
    start();
    ASSERT_TRUE(wait_connected());
    subscribe(SubscriptionKind::book_ticker, "BTCUSDT");
    subscribe(SubscriptionKind::book_ticker, "BTCUSDT");
    subscribe(SubscriptionKind::kline, "BTCUSDT", "Min5");
    subscribe(SubscriptionKind::kline, "BTCUSDT");  // no interval: Min1
    send(PublicWsAction::unsubscribe, SubscriptionKind::book_ticker, "BTCUSDT");
    send(PublicWsAction::unsubscribe, SubscriptionKind::book_ticker, "BTCUSDT");
    subscribe(SubscriptionKind::trades, "ETHUSDT");  // marks the end
    ASSERT_TRUE(wait_texts(5));
    // Leaves time for a wrong sixth message to arrive, which wait_texts(5) alone would not notice.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client_texts(), (std::vector<std::string>{
                                  sub_message({"q.book_ticker@100ms@BTCUSDT"}),
                                  sub_message({"q.kline@BTCUSDT@Min5"}),
                                  sub_message({"q.kline@BTCUSDT@Min1"}),
                                  sub_message({"q.book_ticker@100ms@BTCUSDT"}, "UNSUBSCRIPTION"),
                                  sub_message({"q.trades@100ms@ETHUSDT"}),
                              }));
    EXPECT_EQ(fake.stream().subscriptions(),
              (std::set<std::string>{"q.kline@BTCUSDT@Min5", "q.kline@BTCUSDT@Min1", "q.trades@100ms@ETHUSDT"}));
    // The space before the word keeps UNSUBSCRIPTION lines out of the count, which leaves one line
    // for each of the four new channels.
    EXPECT_EQ(log_count("WS público: SUBSCRIPTION"), 4u);
}

TEST_F(PublicStream, TheThirtyFirstSubscriptionIsRefused) {
    start();
    ASSERT_TRUE(wait_connected());
    // PAIR0 to PAIR29 fill the 30 places, so PAIR30 is the one refused.
    for (int i = 0; i < 31; ++i) subscribe(SubscriptionKind::trades, "PAIR" + std::to_string(i));
    subscribe(SubscriptionKind::trades, "PAIR3");  // already present: nothing at all
    send(PublicWsAction::unsubscribe, SubscriptionKind::trades, "PAIR0");  // marks the end
    // 30 accepted subscriptions plus the closing unsubscribe. As commands are handled in order,
    // its arrival shows that the refused and the repeated one are already dealt with.
    ASSERT_TRUE(wait_texts(31));
    const auto texts = client_texts();
    ASSERT_EQ(texts.size(), 31u);
    EXPECT_EQ(texts.back(), sub_message({"q.trades@100ms@PAIR0"}, "UNSUBSCRIPTION"));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), sub_message({"q.trades@100ms@PAIR30"})), 0);
    EXPECT_EQ(log_count("límite de 30 suscripciones alcanzado; se ignora q.trades@100ms@PAIR30"), 1u);
    // The broader text shows that PAIR3, sent while the registry was full, was recognised as a
    // duplicate and not refused as one too many.
    EXPECT_EQ(log_count("límite de"), 1u);
}

TEST_F(PublicStream, AfterADropTheRegistryIsReplayedInOneMessage) {
    start();
    ASSERT_TRUE(wait_connected());
    subscribe(SubscriptionKind::book_ticker, "BTCUSDT");
    subscribe(SubscriptionKind::depth, "ETHUSDT");
    subscribe(SubscriptionKind::kline, "SOLUSDT", "Min15");
    ASSERT_TRUE(wait_texts(3));
    // Forgets the three single subscriptions, so that the texts counted below belong to the new
    // connection alone.
    fake.stream().clear_frames();

    fake.stream().drop();
    ASSERT_TRUE(wait_statuses(3));  // connected, disconnected, reconnecting
    EXPECT_TRUE(wait_log("WS público desconectado: "));
    // The back-off sleeper, the dropped connection's ping interval and the
    // ETHUSDT book's snapshot fetch, which waits before asking.
    ASSERT_TRUE(wait_sleepers(3));
    // The first back-off delay. Until the clock moves no new attempt can start, which keeps the
    // three statuses above stable.
    clock->advance(1s);
    ASSERT_TRUE(wait_statuses(4));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"connected", "disconnected", "reconnecting", "connected"}));
    // The shell is told each status as live or not (the window's web process
    // keeps its free pages while nothing streams in).
    EXPECT_EQ(shell.stream_hints(), (std::vector<bool>{true, false, false, true}));

    ASSERT_TRUE(wait_texts(1));
    std::this_thread::sleep_for(50ms);
    const auto texts = client_texts();
    ASSERT_EQ(texts.size(), 1u);
    const auto replay = nlohmann::json::parse(texts[0]);
    EXPECT_EQ(replay.at("method"), "SUBSCRIPTION");
    auto params = replay.at("params").get<std::vector<std::string>>();
    // Sorted because the order of channels within the replay is not part of what is checked.
    std::sort(params.begin(), params.end());
    EXPECT_EQ(params, (std::vector<std::string>{"q.book_ticker@100ms@BTCUSDT", "q.depth@100ms@ETHUSDT",
                                                "q.kline@SOLUSDT@Min15"}));
    EXPECT_EQ(fake.stream().connections(), 2u);
}

TEST_F(PublicStream, ACloseFromTheServerEndsTheStream) {
    start();
    ASSERT_TRUE(wait_connected());
    ASSERT_TRUE(wait_open_peer());
    fake.stream().send_close();
    // Checks the reason after the colon too, where the drop test above settles for the prefix.
    EXPECT_TRUE(wait_log("WS público desconectado: el stream terminó"));
}

TEST_F(PublicStream, BackOffDoublesUpToThirtySecondsAndRestartsAfterAConnection) {
    // Set before the start, so that the very first attempt already fails.
    fake.stream().set_refuse_upgrades(true);
    start();
    std::size_t attempts = 0;
    // Each failure doubles the delay: 1, 2, 4, 8, 16, then 30 in place of 32, and 30 again.
    for (int delay : {1, 2, 4, 8, 16, 30, 30}) {
        ++attempts;
        SCOPED_TRACE(delay);
        // The seventh round waits for the second "30s" line, as the first was written in round
        // six. The texts do not overlap: "en 1s" is not contained in "en 16s".
        ASSERT_TRUE(wait_log(fmt::format("reconectando el WS público en {}s", delay),
                             delay == 30 && attempts == 7 ? 2 : 1));
        ASSERT_TRUE(wait_sleepers(1));  // only the back-off
        // Counts refused attempts as well: one before the first delay, so it equals the round
        // number here.
        const std::size_t before = fake.connections();
        EXPECT_EQ(before, attempts);
        // Stops one millisecond short, and the real pause below gives an attempt made too early
        // time to show up.
        clock->advance(std::chrono::seconds(delay) - 1ms);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(fake.connections(), before);
        // Lifted before the last millisecond passes, so that the eighth attempt is the first to
        // succeed.
        if (attempts == 7) fake.stream().set_refuse_upgrades(false);
        clock->advance(1ms);
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (fake.connections() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(fake.connections(), before + 1);
    }
    EXPECT_TRUE(wait_log("no se pudo conectar al WS público: el servidor rechazó la apertura del WebSocket (503)", 7));
    ASSERT_TRUE(wait_connected());
    // A failed first attempt goes from the initial status straight to reconnecting.
    EXPECT_EQ(statuses().front(), "reconnecting");

    ASSERT_TRUE(wait_open_peer());
    fake.stream().drop();
    // A second "1s" line means the delay began again at one second instead of staying at 30,
    // although the connection carried no data.
    EXPECT_TRUE(wait_log("reconectando el WS público en 1s", 2));
}

TEST_F(PublicStream, TheConnectionSetUpHasTenSeconds) {
    // The opening is left unanswered, so only the deadline can end the attempt.
    fake.stream().set_stall_upgrades(true);
    start();
    ASSERT_TRUE(wait_sleepers(1));  // the set-up deadline
    clock->advance(10s - 1ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(log_count("timeout"), 0u);
    clock->advance(1ms);
    EXPECT_TRUE(wait_log("timeout (10s) conectando al WS público"));
    ASSERT_TRUE(wait_statuses(1));
    EXPECT_EQ(statuses().front(), "reconnecting");
}

TEST_F(PublicStream, FramesThatCannotBeReadAreLoggedAndTheConnectionGoesOn) {
    start();
    ASSERT_TRUE(wait_connected());
    fake.stream().refuse_channel("q.trades@100ms@BADUSDT");
    subscribe(SubscriptionKind::trades, "BADUSDT");
    EXPECT_TRUE(wait_log("Quon rechazó parte de la suscripción: Not Subscribed successfully! [q.trades@100ms@BADUSDT]"));

    // A protobuf tag is the field number times eight plus the wire type, here 1 * 8 + 7 = 15, and
    // the format defines no wire type 7.
    fake.stream().send_binary(std::string("\x0f\x01", 2));  // field 1, wire type 7
    EXPECT_TRUE(wait_log("no se pudo decodificar el protobuf del WS público: failed to decode Protobuf message: "
                         "invalid wire type value: 7"));
    fake.stream().send_text("not json {");
    EXPECT_TRUE(wait_log("mensaje de texto no JSON del WS público: "));

    subscribe(SubscriptionKind::book_ticker, "BTCUSDT");
    ASSERT_TRUE(wait_texts(2));
    // Taken before the push, so that the wait below accepts only an event recorded after it.
    const auto before = shell.event_count();
    // The answer of 1 shows that the same connection still holds the channel after the three bad
    // inputs.
    EXPECT_EQ(fake.stream().push(fake::book_ticker_push("BTCUSDT", "1", "1", "2", "1", "1", 1)), 1u);
    EXPECT_TRUE(shell.wait_for_event("ws:book_ticker", kWait, before).has_value());
    EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});
}

TEST_F(PublicStream, PushesBecomeEventsWithTheirExactPayloads) {
    start();
    ASSERT_TRUE(wait_connected());
    subscribe(SubscriptionKind::book_ticker, "BTCUSDT");
    subscribe(SubscriptionKind::trades, "BTCUSDT");
    subscribe(SubscriptionKind::kline, "BTCUSDT", "Min1");
    ASSERT_TRUE(wait_texts(3));
    ASSERT_TRUE(wait_subscriptions(3));

    // Candle times are in seconds and follow the test clock. The first candle ends exactly now and
    // must come out closed; the second ends 60 seconds ahead and stays open. The events carry the
    // opening time in milliseconds.
    const std::int64_t now_s = clock->wall_ms() / 1000;
    fake.stream().push(fake::book_ticker_push("BTCUSDT", "100.5", "2", "100.6", "3", "42", 1700000000123));
    // Trade types outside 0 to 255 are clamped: 300 becomes 255 and -1 becomes 0. One push with
    // two trades gives two events.
    fake.stream().push(fake::trades_push("BTCUSDT", {{"100.55", "0.1", 300, 1700000000001, "t1"},
                                                     {"100.56", "0.2", -1, 1700000000002, "t2"}}));
    fake.stream().push(fake::kline_push("BTCUSDT", "Min1", now_s - 60, now_s, "1", "3", "0.5", "2", "10"));
    fake.stream().push(fake::kline_push("BTCUSDT", "Min1", now_s, now_s + 60, "2", "2", "2", "2", "0"));

    // The open candle is pushed last, so once its event is recorded the four before it are too.
    ASSERT_TRUE(shell.wait_for_event([](const shell::RecordedEvent& e) {
        return e.name == "ws:kline" && e.payload.find("\"isClosed\":false") != std::string::npos;
    }, kWait));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : shell.events())
        if (e.name != "ws:status") got.emplace_back(e.name, e.payload);
    const std::string open_ms = std::to_string((now_s - 60) * 1000);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"ws:book_ticker", R"({"symbol":"BTCUSDT","bidPrice":"100.5","bidQuantity":"2","askPrice":"100.6","askQuantity":"3","version":"42","lastOrderCreateTime":1700000000123})"},
                       {"ws:trade", R"({"symbol":"BTCUSDT","price":"100.55","qty":"0.1","time":1700000000001,"tradeType":255,"tradeId":"t1"})"},
                       {"ws:trade", R"({"symbol":"BTCUSDT","price":"100.56","qty":"0.2","time":1700000000002,"tradeType":0,"tradeId":"t2"})"},
                       {"ws:kline", R"({"symbol":"BTCUSDT","interval":"Min1","openTime":)" + open_ms +
                                        R"(,"open":"1","high":"3","low":"0.5","close":"2","volume":"10","isClosed":true})"},
                       {"ws:kline", R"({"symbol":"BTCUSDT","interval":"Min1","openTime":)" + std::to_string(now_s * 1000) +
                                        R"(,"open":"2","high":"2","low":"2","close":"2","volume":"0","isClosed":false})"},
                   }));
}

TEST_F(PublicStream, ATickReachesTheBusOnlyForTwoUsablePrices) {
    // Subscribed before the stream starts, so that no tick can go out unseen.
    auto prices = subscribe_prices();
    start();
    ASSERT_TRUE(wait_connected());
    subscribe(SubscriptionKind::book_ticker, "BTCUSDT");
    ASSERT_TRUE(wait_texts(1));
    ASSERT_TRUE(wait_subscriptions(1));

    // Zero, negative, empty, non-numeric, infinite and NaN prices, on either side: one bad price
    // is enough to keep the pair off the bus.
    const std::vector<std::pair<std::string, std::string>> unusable = {
        {"0", "1"}, {"1", "0"}, {"abc", "1"}, {"1", "inf"}, {"nan", "1"}, {"-1", "2"}, {"", "1"}};
    for (const auto& [bid, ask] : unusable)
        fake.stream().push(fake::book_ticker_push("BTCUSDT", bid, "1", ask, "1", "1", 1));
    // The bus gets trimmed prices and a trimmed, upper-case symbol, while the page's event keeps
    // the symbol as it was received.
    auto usable = fake::book_ticker_push("BTCUSDT", " 100.25 ", "1", "100.5", "1", "2", 2);
    usable.set_symbol(" btcusdt ");
    fake.stream().push(usable);

    const auto events_seen = [&] {
        auto ev = shell.events();
        return std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.name == "ws:book_ticker"; });
    };
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (events_seen() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(events_seen(), 8);  // every push is an event, usable or not
    EXPECT_NE(shell.events().back().payload.find(R"("symbol":" btcusdt ")"), std::string::npos);

    // The tick reaches the bus after its event reaches the page: wait for it.
    auto tick = prices.try_recv();
    const auto tick_until = std::chrono::steady_clock::now() + kWait;
    while (!tick.has_value() && std::chrono::steady_clock::now() < tick_until) {
        std::this_thread::sleep_for(2ms);
        tick = prices.try_recv();
    }
    ASSERT_TRUE(tick.has_value());
    ASSERT_NE(tick->value(), nullptr);
    // The first tick received is already the good one, so none of the seven pushes before it was
    // published.
    EXPECT_EQ(*tick->value(), (PriceTick{"BTCUSDT", 100.25, 100.5}));
    EXPECT_FALSE(prices.try_recv().has_value());
}

TEST_F(PublicStream, PingEveryTwentySecondsOfTheClock) {
    start();
    ASSERT_TRUE(wait_connected());
    ASSERT_TRUE(wait_sleepers(1));  // the ping interval
    clock->advance(20s - 1ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(client_texts().empty());  // an empty registry sends nothing at all
    clock->advance(1ms);
    ASSERT_TRUE(wait_texts(1));
    EXPECT_EQ(client_texts(), std::vector<std::string>{R"({"method":"PING"})"});
    // The next interval must be asleep before the clock moves, or it would start 20 seconds late
    // and the second PING would not come.
    ASSERT_TRUE(wait_sleepers(1));
    clock->advance(20s);
    ASSERT_TRUE(wait_texts(2));
    EXPECT_EQ(client_texts().back(), R"({"method":"PING"})");
    EXPECT_EQ(log_count("WS público: PONG"), 0u);  // the answer is logged at trace only
}

// An exchange that freezes without closing: after two PING periods and the
// margin without a single frame the connection counts as lost, and the
// stream reconnects and replays its channels. Frames keep it alive.
TEST_F(PublicStream, ASilentConnectionIsGivenUpAndReplaced) {
    start();
    ASSERT_TRUE(wait_connected());
    ASSERT_TRUE(wait_open_peer());
    subscribe(SubscriptionKind::book_ticker, "BTCUSDT");
    ASSERT_TRUE(wait_subscriptions(1));
    ASSERT_TRUE(wait_sleepers(1));  // the pace of the connection

    // Answered PINGs keep the connection, however long. (The PONG is logged
    // at trace level: that is how the test knows it came back.)
    log::set_max_level(log::Level::Trace);
    // A destructor restores the level even when an ASSERT leaves the test early; TearDown does not
    // reset it.
    struct RestoreLevel {
        ~RestoreLevel() { log::set_max_level(log::Level::Info); }
    } restore_level;
    // 80 seconds in all, well past the 45-second limit, so it is the answers that keep the
    // connection.
    for (std::size_t i = 1; i <= 4; ++i) {
        clock->advance(20s);
        ASSERT_TRUE(wait_log("WS público: PONG", i));
        ASSERT_TRUE(wait_sleepers(1));
    }
    EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});

    fake.stream().set_frozen(true);
    clock->advance(20s);  // a PING, unanswered
    // One subscription and four answered PINGs make five texts; the two unanswered ones are the
    // sixth and seventh.
    ASSERT_TRUE(wait_texts(6));
    ASSERT_TRUE(wait_sleepers(1));
    clock->advance(20s);  // another
    ASSERT_TRUE(wait_texts(7));
    ASSERT_TRUE(wait_sleepers(1));
    // The last PONG came at second 80 and the unanswered PINGs went out at 100 and 120. This stops
    // just before 125, which is 45 seconds of silence.
    clock->advance(5s - 1ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});
    clock->advance(1ms);
    ASSERT_TRUE(wait_log("WS público desconectado: sin datos de Quon durante 45 s"));
    ASSERT_TRUE(wait_statuses(3));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"connected", "disconnected", "reconnecting"}));
    // The client closes the connection it gave up on, instead of leaving it open beside the new
    // one.
    EXPECT_TRUE(eventually_closed());

    fake.stream().set_frozen(false);
    // One sleeper only: the old connection's wait has just run out, whereas a drop leaves it
    // asleep.
    ASSERT_TRUE(wait_sleepers(1));  // the back-off
    clock->advance(1s);
    ASSERT_TRUE(wait_statuses(4));
    EXPECT_EQ(statuses().back(), "connected");
    // The test does not subscribe again, so the channel can only come from the registry.
    ASSERT_TRUE(wait_subscriptions(1));  // replayed
    EXPECT_EQ(fake.stream().connections(), 2u);
}

// A message longer than any the exchange sends ends the connection before it
// is read whole; the stream reconnects as after any loss.
TEST_F(PublicStream, AMessageOverTheCapEndsTheConnection) {
    start();
    ASSERT_TRUE(wait_connected());
    ASSERT_TRUE(wait_open_peer());
    // One byte over the cap, the smallest message that must be refused.
    fake.stream().send_binary(std::string(quon::net::kMaxWsMessageBytes + 1, '\0'));
    ASSERT_TRUE(wait_log("WS público desconectado: "));
    ASSERT_TRUE(wait_statuses(3));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"connected", "disconnected", "reconnecting"}));
    EXPECT_TRUE(eventually_closed());
}

TEST_F(PublicStream, AServerPingIsAnsweredWithAPong) {
    start();
    ASSERT_TRUE(wait_connected());
    ASSERT_TRUE(wait_open_peer());
    // A protocol-level ping, not the JSON one the client sends. Its pong has to carry the same
    // data, which the check below compares.
    fake.stream().send_ping("hola");
    EXPECT_TRUE(fake.stream().wait_until(
        [](const std::vector<StreamFrame>& f) {
            return std::any_of(f.begin(), f.end(),
                               [](const StreamFrame& x) { return x.kind == WsInKind::Pong && x.data == "hola"; });
        },
        kWait));
    EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});
}

}  // namespace

namespace {

TEST_F(PublicStream, TheScriptedMarketFeedsEverySubscribedChannel) {
    fake.stream().start_market(fake::MarketOptions{42, {{"BTCUSDT", 65000.0}}, 10ms});
    start();
    ASSERT_TRUE(wait_connected());
    subscribe(SubscriptionKind::book_ticker, "BTCUSDT");
    subscribe(SubscriptionKind::trades, "BTCUSDT");
    subscribe(SubscriptionKind::kline, "BTCUSDT", "Min1");
    subscribe(SubscriptionKind::depth, "BTCUSDT");  // passed over until the books join
    for (const char* event : {"ws:book_ticker", "ws:trade", "ws:kline"})
        EXPECT_TRUE(shell.wait_for_event(event, kWait).has_value()) << event;
    // Stopped before the log is read, so that the market no longer feeds the stream during the
    // final check.
    fake.stream().stop_market();
    // Both the failed connection and the undecodable message are logged with this phrase, so zero
    // rules out either during the run.
    EXPECT_EQ(log_count("no se pudo"), 0u);
}

}  // namespace
