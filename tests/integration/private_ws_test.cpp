// The private user stream against the fake exchange (listen-key routes that
// verify signatures, stream openings that refuse unknown keys), on a headless
// shell with the credential store in a temporary folder, and the test clock
// driving PING, keep-alive, back-off and key ages.

#include "fake_exchange/fake_exchange.hpp"
#include "fake_exchange/private_stream.hpp"
#include "quon/rest/rest_common.hpp"
#include "quon/ws_private/private_ws.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/clock.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/log.hpp"
#include "shell/plugins/logging.hpp"
#include "store/credential_store.hpp"
#include "store/device_key.hpp"
#include "unit/test_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvorix;
using namespace halvorix::quon::ws_private;
using namespace std::chrono_literals;
using fake::FakeExchange;
using fake::StreamFrame;
using fake::WsInKind;

constexpr auto kWait = 10s;
const std::string kUserStreamPath = "/api/v3/userDataStream";
const std::string kSubscription =
    R"({"method":"SUBSCRIPTION","params":["q.private.orders","q.private.deals","q.private.account"]})";

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A DELETE of the key signed with the pair the fake accepts.
boost::asio::awaitable<bool> close_at_exchange(std::string key) {
    std::optional<std::string> param(std::move(key));
    store::ApiCredentials pair{"fake-api-key", "fake-api-secret"};
    quon::rest::UserStreamResult answer =
        co_await quon::rest::user_data_stream_request(quon::net::HttpMethod::Delete, std::move(param), std::move(pair));
    co_return answer.ok();
}

// Descriptors open in this process (both ends of every loopback connection
// to the fake are counted here).
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

template <class Pred>
bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class PrivateStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The signing timestamps come from the test clock; the fake follows it.
        clock->set_wall_ms(system_ms());
        shell::set_clock(clock);
        fake.set_wall_clock([c = clock] { return c->wall_ms(); });
        quon::rest::set_rest_base_url_for_testing(fake.origin());
        quon::ws_public::set_ws_base_url_for_testing(fake.ws_url());
        rate_limit::reset_for_tests();
        store::set_device_key_backend(device_keys);
        store::reset_store_app_handle_for_tests();
        ASSERT_TRUE(store::set_store_app_handle(shell.app()));
        ASSERT_TRUE(store::store_api_keys("fake-api-key", "fake-api-secret"));
        // Every level, so that a key written anywhere would be seen.
        log::set_max_level(log::Level::Trace);
        log::add_output([this](const log::Record& r) {
            std::lock_guard lock(log_mu);
            logs.push_back({r.level, std::string(r.target), std::string(r.message)});
        });
    }

    void TearDown() override {
        if (HasFailure())
            for (const auto& l : lines()) std::fprintf(stderr, "log: [%s] %s\n", l.target.c_str(), l.message.c_str());
        // A key still open is closed in the background: let that request end
        // before the shell's runtime goes.
        const bool key_open = !fake.listen_keys().empty();
        const std::size_t closed = log_count(log::Level::Info, "WS privado: listenKey cerrado");
        stop_private_ws();
        if (key_open) eventually([&] { return log_count(log::Level::Info, "WS privado: listenKey cerrado") > closed; });
        set_private_events_suppressed(nullptr);
        log::clear_outputs();
        log::set_max_level(log::Level::Info);
        store::reset_store_app_handle_for_tests();
        store::set_device_key_backend(nullptr);
        rate_limit::reset_for_tests();
        quon::ws_public::set_ws_base_url_for_testing("");
        quon::rest::set_rest_base_url_for_testing("");
        shell::set_clock(nullptr);
    }

    // Moves the test clock, which the fake reads too.
    void advance(shell::SteadyClock::duration d) { clock->advance(d); }

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : shell.events())
            if (e.name == "ws:status") out.push_back(nlohmann::json::parse(e.payload).at("private").get<std::string>());
        return out;
    }
    bool wait_statuses(std::vector<std::string> expected) const {
        return eventually([&] { return statuses().size() >= expected.size(); }) && statuses() == expected;
    }
    std::vector<shell::RecordedEvent> events_named(const std::string& name) const {
        std::vector<shell::RecordedEvent> out;
        for (const auto& e : shell.events())
            if (e.name == name) out.push_back(e);
        return out;
    }

    std::vector<test::LoggedLine> lines() const {
        std::lock_guard lock(log_mu);
        return logs;
    }
    std::size_t log_count(log::Level level, const std::string& message) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const test::LoggedLine& l) {
            return l.level == level && l.target == kPrivateWsLogTarget && l.message == message;
        }));
    }
    std::size_t log_count_starting(log::Level level, const std::string& prefix) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const test::LoggedLine& l) {
            return l.level == level && l.target == kPrivateWsLogTarget && l.message.rfind(prefix, 0) == 0;
        }));
    }
    bool wait_log(log::Level level, const std::string& message, std::size_t n = 1) const {
        return eventually([&] { return log_count(level, message) >= n; });
    }
    bool logged_anywhere(const std::string& text) const {
        for (const auto& l : lines())
            if (l.message.find(text) != std::string::npos) return true;
        return false;
    }

    std::vector<fake::FakeRequest> stream_requests(const std::string& method = {}) const {
        std::vector<fake::FakeRequest> out;
        for (auto& r : fake.requests())
            if (r.path == kUserStreamPath && (method.empty() || r.method == method)) out.push_back(r);
        return out;
    }
    std::vector<std::string> stream_methods() const {
        std::vector<std::string> out;
        for (const auto& r : stream_requests()) out.push_back(r.method);
        return out;
    }

    bool wait_sleepers(std::size_t n) const {
        return eventually([&] { return clock->sleepers() == n; });
    }
    std::vector<std::string> client_texts() const { return fake.stream().texts(); }
    bool wait_texts(std::size_t n) const {
        return eventually([&] { return client_texts().size() >= n; });
    }

    // Started, connected and subscribed; answers the listen key in use.
    std::string start_connected() {
        EXPECT_TRUE(start_private_ws(shell.app()));
        EXPECT_TRUE(shell.wait_for_event([](const shell::RecordedEvent& e) {
            return e.name == "ws:status" && e.payload == R"({"private":"connected"})";
        }, kWait));
        EXPECT_TRUE(eventually([&] { return fake.stream().subscriptions().size() == 3; }));
        const auto opened = stream.openings();
        return opened.empty() || !opened.back().listen_key ? std::string() : *opened.back().listen_key;
    }

    std::shared_ptr<shell::ManualClock> clock = std::make_shared<shell::ManualClock>();
    std::shared_ptr<store::MemoryDeviceKeyBackend> device_keys = std::make_shared<store::MemoryDeviceKeyBackend>();
    test::TempDir dir;
    mutable FakeExchange fake;
    fake::PrivateStream stream{fake};
    shell::HeadlessShell shell{dir.path()};
    mutable std::mutex log_mu;
    std::vector<test::LoggedLine> logs;
};

TEST_F(PrivateStreamTest, ObtainsAKeySubscribesAndTurnsPushesIntoEvents) {
    const std::string key = start_connected();
    ASSERT_FALSE(key.empty());
    // No key to list yet: one is created.
    EXPECT_EQ(stream_methods(), (std::vector<std::string>{"GET", "POST"}));
    EXPECT_EQ(fake.listen_keys(), std::set<std::string>{key});
    ASSERT_EQ(stream.openings().size(), 1u);
    EXPECT_TRUE(stream.openings()[0].accepted);
    EXPECT_EQ(client_texts(), std::vector<std::string>{kSubscription});
    EXPECT_EQ(log_count(log::Level::Info, "WS privado conectado"), 1u);

    fake::OrderFields order;
    order.trade_type = 2;
    order.order_type = 100;
    order.status = 4;
    EXPECT_EQ(stream.push(fake::private_order_push(order)), 1u);
    fake::DealFields deal;
    deal.trade_type = 2;
    deal.is_maker = true;
    EXPECT_EQ(stream.push(fake::private_deal_push(deal)), 1u);
    EXPECT_EQ(stream.push(fake::private_account_push("USDT", "21.94210356", "0.5")), 1u);
    order.symbol.clear();
    EXPECT_EQ(stream.push(fake::private_order_push(order)), 1u);

    ASSERT_TRUE(eventually([&] { return events_named("ws:order").size() == 2; }));
    ASSERT_TRUE(eventually([&] { return events_named("ws:fill").size() == 1 && events_named("ws:account").size() == 1; }));
    std::vector<std::string> order_of_events;
    for (const auto& e : shell.events())
        if (e.name == "ws:order" || e.name == "ws:fill" || e.name == "ws:account") order_of_events.push_back(e.name);
    EXPECT_EQ(order_of_events, (std::vector<std::string>{"ws:order", "ws:fill", "ws:account", "ws:order"}));

    EXPECT_EQ(events_named("ws:order")[0].payload,
              R"({"symbol":"BTCUSDT","orderId":"C02__443776347957968896088","side":"SELL",)"
              R"("orderType":"STOP_LOSS_TAKE_PROFIT","price":"65000.5","origQty":"0.0015","executedQty":"0.001",)"
              R"("status":"CANCELED","transactTime":1767312000123,"cumulativeQuoteQty":"65.0005",)"
              R"("updateTime":1767312000123})");
    EXPECT_EQ(nlohmann::json::parse(events_named("ws:order")[1].payload).at("symbol"), "");
    EXPECT_EQ(events_named("ws:fill")[0].payload,
              R"({"symbol":"BTCUSDT","id":"505979017439002624X1","orderId":"C02__443776347957968896088",)"
              R"("price":"65000.5","qty":"0.001","quoteQty":"65.0005","commission":"0.065","commissionAsset":"USDT",)"
              R"("time":1767312001456,"isBuyer":false,"isMaker":true})");
    EXPECT_EQ(events_named("ws:account")[0].payload,
              R"({"balances":[{"asset":"USDT","free":"21.94210356","locked":"0.5"}]})");

    EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});
    EXPECT_FALSE(logged_anywhere(key));
}

TEST_F(PrivateStreamTest, PingAndKeepAliveRunOnTheTestClock) {
    const std::string key = start_connected();
    ASSERT_TRUE(wait_sleepers(2));  // the PING and keep-alive intervals
    advance(19s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client_texts().size(), 1u);
    advance(1s);
    ASSERT_TRUE(wait_texts(2));
    EXPECT_EQ(client_texts()[1], R"({"method":"PING"})");
    EXPECT_TRUE(stream_requests("PUT").empty());

    // The keep-alive at 1800 s: signed, with the key, announced as "connected".
    ASSERT_TRUE(wait_sleepers(2));
    advance(1780s);
    ASSERT_TRUE(wait_log(log::Level::Info, "WS privado: listenKey renovado"));
    const auto puts = stream_requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].param("listenKey"), key);
    EXPECT_TRUE(wait_statuses({"connected", "connected"}));

    // A refused keep-alive: a warning, no status, the connection goes on.
    fake.script(kUserStreamPath, fake::error_reply(400, 730706, "listenKey not exist"));
    ASSERT_TRUE(wait_sleepers(2));
    advance(1800s);
    ASSERT_TRUE(wait_log(log::Level::Warn, "WS privado: no se pudo renovar el listenKey: listenKey not exist"));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"connected", "connected"}));
    EXPECT_EQ(fake.stream().open_connections(), 1u);
    EXPECT_EQ(stream_methods(), (std::vector<std::string>{"GET", "POST", "PUT", "PUT"}));
    EXPECT_FALSE(logged_anywhere(key));
}

TEST_F(PrivateStreamTest, ACachedKeyIsReusedAfterALongSessionAndListedAgainAfterAShortOne) {
    const std::string key = start_connected();
    ASSERT_TRUE(wait_sleepers(2));
    advance(10s);
    fake.stream().drop();
    ASSERT_TRUE(wait_statuses({"connected", "disconnected", "reconnecting"}));
    // The back-off, and the ended connection's two intervals.
    ASSERT_TRUE(wait_sleepers(3));
    advance(1s);
    ASSERT_TRUE(wait_statuses({"connected", "disconnected", "reconnecting", "connected"}));
    EXPECT_EQ(stream_methods(), (std::vector<std::string>{"GET", "POST"}));  // no REST call
    EXPECT_EQ(log_count_starting(log::Level::Warn, "WS privado desconectado: "), 1u);
    EXPECT_EQ(log_count(log::Level::Warn, "WS privado: sesión muy corta, se pedirá otro listenKey"), 0u);

    // A session of less than 10 s: the key is listed again, and reused.
    // Dropped once it has subscribed and its two intervals run beside the
    // ended connection's (an accepted socket alone may not have got there).
    ASSERT_TRUE(eventually([&] { return fake.stream().open_connections() == 1; }));
    ASSERT_TRUE(wait_sleepers(4));
    fake.stream().drop();
    ASSERT_TRUE(wait_log(log::Level::Warn, "WS privado: sesión muy corta, se pedirá otro listenKey"));
    ASSERT_TRUE(wait_sleepers(5));
    advance(1s);
    ASSERT_TRUE(wait_log(log::Level::Info, "WS privado: reutilizando un listenKey válido del UID"));
    ASSERT_TRUE(eventually([&] { return statuses().size() == 7; }));
    EXPECT_EQ(stream_methods(), (std::vector<std::string>{"GET", "POST", "GET"}));
    const auto openings = stream.openings();
    ASSERT_EQ(openings.size(), 3u);
    for (const auto& o : openings) EXPECT_EQ(o.listen_key, key);

    // A stop during the back-off ends the task at once and closes the key.
    ASSERT_TRUE(eventually([&] { return fake.stream().open_connections() == 1; }));
    fake.stream().drop();
    ASSERT_TRUE(eventually([&] { return statuses().size() == 9; }));
    const auto before = statuses();
    stop_private_ws();
    ASSERT_TRUE(wait_log(log::Level::Info, "WS privado: listenKey cerrado"));
    EXPECT_EQ(stream_methods(), (std::vector<std::string>{"GET", "POST", "GET", "DELETE"}));
    EXPECT_TRUE(fake.listen_keys().empty());
    advance(60s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(statuses(), before);
    EXPECT_EQ(stream.openings().size(), 3u);
    EXPECT_FALSE(logged_anywhere(key));
}

TEST_F(PrivateStreamTest, ARejectionOfTheCredentialsEndsTheTask) {
    fake.set_credentials("another-api-key", "another-api-secret");
    ASSERT_TRUE(start_private_ws(shell.app()));
    ASSERT_TRUE(wait_statuses({"invalid_credentials"}));
    EXPECT_EQ(log_count(log::Level::Error, "WS privado: credenciales rechazadas, se detiene el task (Api key info invalid)"),
              1u);
    EXPECT_EQ(private_ws_status(), "invalid_credentials");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stream_methods(), std::vector<std::string>{"GET"});  // no create, no retry
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_TRUE(stream.openings().empty());

    // The ended task's entry is still taken; no key was obtained, none closed.
    stop_private_ws();
    EXPECT_EQ(log_count(log::Level::Info, "WS privado: task detenido"), 1u);
    stop_private_ws();
    EXPECT_EQ(log_count(log::Level::Info, "WS privado: task detenido"), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stream_methods(), std::vector<std::string>{"GET"});
    EXPECT_EQ(statuses(), std::vector<std::string>{"invalid_credentials"});
}

TEST_F(PrivateStreamTest, AKeyWithAForbiddenCharacterNeverReachesTheStreamAddress) {
    const std::vector<std::string> bad_keys = {
        "two words", "k&listenKey=other", "k\r\nHost: evil.example", "k/../admin", "k%41", std::string(129, 'k'),
    };
    std::size_t round = 0;
    for (const auto& bad : bad_keys) {
        SCOPED_TRACE(bad);
        ++round;
        const nlohmann::json listed{{"listenKey", nlohmann::json::array({bad})}};
        const nlohmann::json created{{"listenKey", bad}};
        fake.script(kUserStreamPath, fake::json_reply(200, listed.dump()));
        fake.script(kUserStreamPath, fake::json_reply(200, created.dump()));
        ASSERT_TRUE(start_private_ws(shell.app()));
        ASSERT_TRUE(wait_log(log::Level::Warn, "WS privado: respuesta sin listenKey", round));
        ASSERT_TRUE(eventually([&] { return statuses().size() == round; }));
        EXPECT_EQ(statuses().back(), "reconnecting");
        stop_private_ws();
        advance(1s);  // a fresh second of the request window
        EXPECT_FALSE(logged_anywhere(bad));
    }
    EXPECT_EQ(stream_requests("GET").size(), bad_keys.size());
    EXPECT_EQ(stream_requests("POST").size(), bad_keys.size());
    EXPECT_TRUE(stream_requests("DELETE").empty());
    EXPECT_TRUE(stream.openings().empty());
    EXPECT_EQ(fake.stream().connections(), 0u);
}

TEST_F(PrivateStreamTest, AKeyTheExchangeNoLongerKnowsIsRefusedAtTheOpeningAndReplaced) {
    const std::string first = start_connected();
    ASSERT_TRUE(wait_sleepers(2));
    advance(10s);
    // Closed at the exchange behind the stream's back.
    {
        boost::asio::io_context io;
        bool closed = false;
        boost::asio::co_spawn(io, close_at_exchange(first), [&](std::exception_ptr e, bool ok) { closed = !e && ok; });
        io.run();
        ASSERT_TRUE(closed);
    }
    fake.stream().drop();
    ASSERT_TRUE(wait_sleepers(3));
    advance(1s);
    // The cached key is refused at the opening and dropped.
    ASSERT_TRUE(wait_log(log::Level::Warn,
                         "WS privado: no se pudo conectar: el servidor rechazó la apertura del WebSocket (503)"));
    ASSERT_TRUE(wait_sleepers(3));
    advance(2s);
    ASSERT_TRUE(eventually([&] { return stream.openings().size() == 3; }));
    ASSERT_TRUE(eventually([&] { return statuses().size() == 6; }));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"connected", "disconnected", "reconnecting", "disconnected",
                                                    "reconnecting", "connected"}));
    const auto openings = stream.openings();
    EXPECT_EQ(openings[1].listen_key, first);
    EXPECT_FALSE(openings[1].accepted);
    ASSERT_TRUE(openings[2].listen_key);
    EXPECT_NE(*openings[2].listen_key, first);
    EXPECT_TRUE(openings[2].accepted);
    EXPECT_EQ(stream_methods(), (std::vector<std::string>{"GET", "POST", "DELETE", "GET", "POST"}));
    EXPECT_FALSE(logged_anywhere(first));
    EXPECT_FALSE(logged_anywhere(*openings[2].listen_key));
}

// The stored pair goes away (deleted, or replaced by another account's)
// before the stream is stopped: the key is still closed, signed with the
// pair that obtained it, which the fake verifies.
TEST_F(PrivateStreamTest, StoppingClosesTheKeyWithThePairThatObtainedIt) {
    struct Case {
        std::string name;
        std::function<void(const shell::AppHandle&)> replace_and_stop;
        std::string status_after;
    };
    const std::vector<Case> cases = {
        {"deleted",
         [](const shell::AppHandle& app) {
             ASSERT_TRUE(store::delete_stored_credentials());
             set_private_status(app, "no_credentials");
             stop_private_ws();
         },
         "no_credentials"},
        {"another account's saved",
         [](const shell::AppHandle& app) {
             ASSERT_TRUE(store::store_api_keys("other-api-key", "other-api-secret"));
             ASSERT_TRUE(start_private_ws(app));
         },
         "invalid_credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store::store_api_keys("fake-api-key", "fake-api-secret"));
        fake.clear_requests();
        shell.clear_events();
        const std::string key = start_connected();
        ASSERT_FALSE(key.empty());

        c.replace_and_stop(shell.app());
        ASSERT_TRUE(eventually([&] { return !stream_requests("DELETE").empty(); }));
        const auto deletes = stream_requests("DELETE");
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0].param("listenKey"), key);
        ASSERT_NE(deletes[0].header("x-quon-apikey"), nullptr);
        EXPECT_EQ(*deletes[0].header("x-quon-apikey"), "fake-api-key");
        ASSERT_TRUE(wait_log(log::Level::Info, "WS privado: listenKey cerrado"));
        EXPECT_FALSE(fake.listen_keys().contains(key));
        ASSERT_TRUE(eventually([&] { return private_ws_status() == c.status_after; }));

        // Nothing more to stop or close.
        stop_private_ws();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(stream_requests("DELETE").size(), 1u);
        EXPECT_FALSE(logged_anywhere(key));
        advance(1s);
        std::lock_guard lock(log_mu);
        logs.clear();
    }
}

TEST_F(PrivateStreamTest, WithoutReadableCredentialsNothingStarts) {
    // None stored: one line, one status, no request.
    ASSERT_TRUE(store::delete_stored_credentials());
    ASSERT_TRUE(start_private_ws(shell.app()));
    EXPECT_EQ(log_count(log::Level::Info, "WS privado: no se arranca, no hay credenciales configuradas"), 1u);
    EXPECT_EQ(statuses(), std::vector<std::string>{"no_credentials"});
    EXPECT_EQ(private_ws_status(), "no_credentials");

    // Stored but unreadable, while a stream runs: the error text, nothing
    // else; the running stream is not touched.
    ASSERT_TRUE(store::store_api_keys("fake-api-key", "fake-api-secret"));
    start_connected();
    // The running stream's own line may follow its status event.
    ASSERT_TRUE(wait_log(log::Level::Info, "WS privado conectado"));
    const auto lines_before = lines().size();
    const auto statuses_before = statuses();
    device_keys->fail_read("el llavero no responde");
    auto started = start_private_ws(shell.app());
    device_keys->fail_read(std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("el llavero no responde"), std::string::npos);
    // The running stream may still deliver its own events; the failed start
    // changes no status.
    EXPECT_EQ(statuses(), statuses_before);
    // The failed start writes nothing of the stream's own; the running
    // stream may still note the exchange's answers at debug level.
    for (std::size_t i = lines_before; i < lines().size(); ++i) {
        if (lines()[i].level <= log::Level::Info) {
            EXPECT_NE(lines()[i].target, kPrivateWsLogTarget);
        }
    }
    EXPECT_EQ(fake.stream().open_connections(), 1u);
    EXPECT_EQ(log_count(log::Level::Info, "WS privado: task detenido"), 0u);
    EXPECT_EQ(stream_methods(), (std::vector<std::string>{"GET", "POST"}));
}

TEST_F(PrivateStreamTest, SuppressedEventsAreHeldBackWhileTheConnectionStays) {
    bool suppressed = true;
    std::mutex mu;
    set_private_events_suppressed([&] {
        std::lock_guard lock(mu);
        return suppressed;
    });
    start_connected();
    stream.push(fake::private_order_push({}));
    stream.push(fake::private_account_push("BTC", "1", "0"));
    ASSERT_TRUE(eventually([&] {
        std::size_t held = 0;
        for (const auto& l : lines())
            if (l.level == log::Level::Debug && l.message.find("retenido") != std::string::npos) ++held;
        return held == 2;
    }));
    {
        std::lock_guard lock(mu);
        suppressed = false;
    }
    stream.push(fake::private_deal_push({}));
    ASSERT_TRUE(eventually([&] { return events_named("ws:fill").size() == 1; }));
    EXPECT_TRUE(events_named("ws:order").empty());
    EXPECT_TRUE(events_named("ws:account").empty());
    EXPECT_EQ(fake.stream().open_connections(), 1u);
    EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});
}

// Every restart closes the connection it replaces, although the task that
// owned it was cancelled: the exchange holds one connection, and no socket
// of ours outlives its peer at the fake (a socket the fake closed but we kept
// would show as a descriptor without its server-side twin).
TEST_F(PrivateStreamTest, RestartsLeaveOneConnectionAndNoSocketBehind) {
    start_connected();
    // Descriptors that are not loopback sockets to the fake.
    auto others = [&] { return static_cast<long>(open_fds()) - 2 * static_cast<long>(fake.open_sockets()); };
    const long baseline = others();
    for (int i = 0; i < 5; ++i) {
        // The stop closes the key in the background; the next start waits
        // for that, so that it does not list the key being closed.
        const std::size_t closed = log_count(log::Level::Info, "WS privado: listenKey cerrado");
        stop_private_ws();
        ASSERT_TRUE(wait_log(log::Level::Info, "WS privado: listenKey cerrado", closed + 1));
        advance(1s);  // a fresh second of the request window
        shell.clear_events();
        start_connected();
        EXPECT_TRUE(eventually([&] { return fake.stream().open_connections() == 1; })) << "restart " << i;
    }
    EXPECT_EQ(fake.stream().connections(), 6u);
    EXPECT_TRUE(eventually([&] { return others() == baseline; })) << others() << " vs " << baseline;

    stop_private_ws();
    EXPECT_TRUE(eventually([&] { return fake.stream().open_connections() == 0; }));
    EXPECT_TRUE(eventually([&] { return others() == baseline; })) << others() << " vs " << baseline;
}

// An exchange that echoes the listen key in its error texts and stream
// messages: the key reaches neither the log file nor any log line.
TEST_F(PrivateStreamTest, AnEchoedListenKeyNeverReachesTheLogFile) {
    const auto log_dir = dir.path() / "logs";
    shell::install_logging(log_dir, {});
    const std::string key = start_connected();
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(wait_sleepers(2));

    fake.script(kUserStreamPath,
                fake::error_reply(400, 730706, "listenKey " + key + " does not exist (listenKey=" + key + ")"));
    advance(1800s);
    ASSERT_TRUE(eventually([&] {
        return log_count_starting(log::Level::Warn, "WS privado: no se pudo renovar el listenKey: ") == 1;
    }));
    fake.stream().send_text(R"({"code":0,"msg":"listenKey )" + key + R"( expired"})");
    ASSERT_TRUE(eventually([&] { return logged_anywhere("expired"); }));

    std::ifstream in(log_dir / shell::kLogFileName);
    std::stringstream file;
    file << in.rdbuf();
    const std::string text = file.str();
    EXPECT_NE(text.find("listenKey *** does not exist (listenKey=***)"), std::string::npos) << text;
    EXPECT_TRUE(logged_anywhere("listenKey *** expired"));  // a debug line
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_FALSE(logged_anywhere(key));
}

}  // namespace
