// The market-data calls, order placement, the symbol catalogue and the key
// probe against the fake exchange over real HTTPS.

#include "fake_exchange/fake_exchange.hpp"
#include "fake_exchange/market_routes.hpp"

#include "quon/net/https_client.hpp"
#include "quon/rest/market.hpp"
#include "quon/rest/orders.hpp"
#include "quon/rest/permissions.hpp"
#include "quon/rest/rest_common.hpp"
#include "rate_limit/rate_limit.hpp"
#include "store/credential_store.hpp"
#include "store/device_key.hpp"
#include "unit/test_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace halvorix {
namespace {

namespace asio = boost::asio;
using fake::FakeExchange;
using fake::FakeReply;
using fake::MarketRoutes;
using namespace std::chrono_literals;

// The full text given back when a request itself draws a 429. Two tests compare it whole, so the
// wording and the 60 s must match what the client produces. The key probe words its pause
// differently, and its test spells those texts out.
const std::string kCooldown429 =
    "Quon ha limitado las peticiones de esta cuenta (HTTP 429 Too Many Requests): no se enviará nada más durante 60 s.";

// Keeps what an operation answered (co_spawn wants a default-constructible
// result, which Result is not).
template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
    // If the operation throws, the next line is not reached and the slot stays empty; the
    // exception goes on to the completion handler in start().
    auto value = co_await std::move(op);
    out->emplace(std::move(value));
}

// Queues an operation on io without running it, so several can be started before one io.run(). The
// slot is empty until then. Caller and coroutine share ownership of it, so neither has to outlive
// the other.
template <class T>
std::shared_ptr<std::optional<T>> start(asio::io_context& io, asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    // Rethrowing in the completion handler makes an exception come out of io.run(), so the test
    // fails there and does not go on to read an empty slot.
    asio::co_spawn(io, keep_result(std::move(op), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    return out;
}

// Runs one operation to its end on a fresh io_context.
template <class T>
T run(asio::awaitable<T> op) {
    asio::io_context io;
    auto out = start(io, std::move(op));
    io.run();
    // Two dereferences, first the shared pointer and then the optional. An operation that threw
    // has already left through io.run(), so it does not get this far.
    return std::move(**out);
}

// Counts whole-line matches, not prefixes, so callers can check that a message was logged exactly
// once.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Returns copies in the order the exchange lists them. The path is compared without its query,
// which FakeRequest keeps apart, so "/api/v3/depth" matches whatever parameters were sent.
std::vector<fake::FakeRequest> requests_to(const FakeExchange& ex, const std::string& method, const std::string& path) {
    std::vector<fake::FakeRequest> out;
    for (auto& r : ex.requests())
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

// Keeps the order of the parameters, so a comparison with a list checks their sequence as well as
// their presence.
std::vector<std::string> param_names(const fake::FakeRequest& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.params) names.push_back(name);
    return names;
}

FakeReply dropped_connection() {
    FakeReply r;
    r.raw = "";
    return r;
}

// Each test gets its own exchange, routes, key backend and temporary app directory, while the base
// URL, limiter, catalogue and credential store are global to the process. SetUp points those
// globals at the members and TearDown puts them back, so nothing carries over to the next test.
class MarketOrdersAgainstFake : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the first client exists: the clients are built once.
        static std::once_flag once;
        // call_once keeps the certificate from being added again if the suite set-up runs more
        // than once in a process, as it does under --gtest_repeat.
        std::call_once(once, [] { quon::net::add_trusted_ca_for_testing(FakeExchange::pki().ca.cert_pem); });
    }

    // The key backend and the app handle are in place before the credentials are stored. A failed
    // ASSERT here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override {
        quon::rest::set_rest_base_url_for_testing(exchange_.origin());
        rate_limit::reset_for_tests();
        quon::rest::reset_symbol_catalogue_for_testing();
        store::set_device_key_backend(device_keys_);
        store::reset_store_app_handle_for_tests();
        ASSERT_TRUE(store::set_store_app_handle(app_.handle()));
        ASSERT_TRUE(store::store_api_keys("fake-api-key", "fake-api-secret"));
    }

    // Compares for equality, so a test that expects refused signatures must state their exact
    // number.
    void TearDown() override {
        // Every signed request of every test must verify at the exchange.
        EXPECT_EQ(routes_.signature_failures(), allowed_signature_failures_);
        // The look-up test raises the level to Debug; this puts it back for whatever runs next.
        log::set_max_level(log::Level::Info);
        store::reset_store_app_handle_for_tests();
        store::set_device_key_backend(nullptr);
        quon::rest::reset_symbol_catalogue_for_testing();
        rate_limit::reset_for_tests();
        quon::rest::set_rest_base_url_for_testing("");
    }

    // Takes the first three letters as the base asset, so "BTCUSDT" is listed as BTC against USDT.
    // A longer base would be cut: "DOGEUSDT" would come out as "DOG". Pass only pairs with a
    // three-letter base quoted in USDT.
    void set_catalogue(const std::vector<std::string>& symbols) {
        nlohmann::json body{{"timezone", "CST"}, {"serverTime", 0}, {"symbols", nlohmann::json::array()}};
        for (const auto& s : symbols) body["symbols"].push_back(MarketRoutes::symbol_entry(s, s.substr(0, 3), "USDT"));
        routes_.set_exchange_info_body(body.dump());
    }

    // Stays 0 except in the test that signs with a wrong secret.
    std::size_t allowed_signature_failures_ = 0;
    FakeExchange exchange_;
    // Built from exchange_, so it must be declared after it. Members are destroyed in reverse,
    // which also means the routes go before the exchange they refer to.
    MarketRoutes routes_{exchange_};
    std::shared_ptr<store::MemoryDeviceKeyBackend> device_keys_ = std::make_shared<store::MemoryDeviceKeyBackend>();
    test::TempDir dir_;
    // Takes its path from dir_, so it has to follow it; it is then destroyed while the directory
    // object still exists.
    test::TestApp app_{dir_.path()};
};

// --- market data ---

TEST_F(MarketOrdersAgainstFake, KlinesSendTheNormalisedSymbolAndOnlyPositiveTimes) {
    // One candle whose close time is 3,599,999 ms after its open time, the span of a single 60m
    // interval.
    routes_.set_klines_body(R"([[1767312000000,"1.5","2","1","1.8","10",1767315599999,"17","x"]])");
    struct Case {
        std::optional<std::int64_t> start, end;
        std::vector<std::string> names;
    };
    // A time that is zero or negative must be left out just like a missing one, so the second case
    // expects the same names as the first. Only the third, with 1 and 2, adds startTime and
    // endTime.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {"symbol", "interval", "limit"}},
        {0, -5, {"symbol", "interval", "limit"}},
        {1, 2, {"symbol", "interval", "limit", "startTime", "endTime"}},
    };
    for (const auto& c : cases) {
        // Without this the requests of earlier cases would still be listed and the count of one
        // below would fail from the second case on.
        exchange_.clear_requests();
        auto klines = run(quon::rest::get_klines(" btcusdt ", "60m", 0, c.start, c.end));
        ASSERT_TRUE(klines) << klines.error();
        ASSERT_EQ(klines->size(), 1u);
        EXPECT_EQ(klines->front().symbol, "BTCUSDT");
        EXPECT_EQ(klines->front().interval, "60m");
        EXPECT_TRUE(klines->front().isClosed);
        const auto sent = requests_to(exchange_, "GET", "/api/v3/klines");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(param_names(sent[0]), c.names);
        EXPECT_EQ(sent[0].param("symbol"), "BTCUSDT");
        // A limit of 0 is passed on unchanged; the client does not replace it with a default.
        EXPECT_EQ(sent[0].param("limit"), "0");
        // Holds only for the third case: an empty optional never equals 1, and the second case
        // starts at 0. The whole query is compared there to fix the order and the form of the
        // parameters.
        if (c.start == 1) {
            EXPECT_EQ(sent[0].query, "symbol=BTCUSDT&interval=60m&limit=0&startTime=1&endTime=2");
        }
    }
}

TEST_F(MarketOrdersAgainstFake, KlineAnswersThatDoNotRead) {
    // Created before the call, so that the message logged during it is captured.
    test::LogCapture logs;
    routes_.set_klines_body("{}");
    auto object = run(quon::rest::get_klines("BTCUSDT", "1m", 10, std::nullopt, std::nullopt));
    ASSERT_FALSE(object);
    // rfind with position 0 can only match at the start, so comparing with 0 is a "starts with"
    // test. The rest of the text is the parser's own detail and is left open.
    EXPECT_EQ(object.error().rfind("respuesta inesperada de Quon: ", 0), 0u) << object.error();
    EXPECT_EQ(count_of(logs.messages(), object.error()), 1u);

    // The first row has seven fields and the second six. The error names 6, so seven are enough,
    // and one short row fails the whole answer rather than being skipped.
    routes_.set_klines_body(R"([[1,"1","1","1","1","1",2],[1,"1","1","1","1","1"]])");
    auto short_row = run(quon::rest::get_klines("BTCUSDT", "1m", 10, std::nullopt, std::nullopt));
    ASSERT_FALSE(short_row);
    EXPECT_EQ(short_row.error(), "fila de kline inesperada: 6 campos");
}

TEST_F(MarketOrdersAgainstFake, TickerAndDepth) {
    // lastPrice is null and several other fields are absent. Both read as "0" for text fields, and
    // a missing time reads as 0, while volume "3" and openTime 1 come through as sent.
    routes_.set_ticker_body("ETHUSDT", R"({"symbol":"ETHUSDT","lastPrice":null,"volume":"3","openTime":1})");
    auto ticker = run(quon::rest::get_ticker_24h(" ethusdt"));
    ASSERT_TRUE(ticker) << ticker.error();
    EXPECT_EQ(ticker.value(), (quon::rest::WsTicker{"ETHUSDT", "0", "0", "3", "0", "0", "0", 1, 0}));

    // No ticker body was set for this pair, so the routes answer with an exchange error. The
    // client gives back the message with the code added in brackets.
    auto unknown = run(quon::rest::get_ticker_24h("NOPEUSDT"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Invalid symbol. (código -1121)");

    // Prices must arrive as JSON strings. A bare number such as 1.5 is refused, although null in
    // the same field was accepted above.
    routes_.set_ticker_body("BADUSDT", R"({"lastPrice":1.5})");
    auto bad = run(quon::rest::get_ticker_24h("BADUSDT"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("invalid type: floating point", 0), 0u) << bad.error();

    routes_.set_depth_body(R"({"lastUpdateId":42,"bids":[["1.0","2"]],"asks":[["1.1","3"]]})");
    auto depth = run(quon::rest::get_depth_snapshot("btcusdt", 0));
    ASSERT_TRUE(depth) << depth.error();
    // The body carries no symbol, so the snapshot takes the normalised one from the request. The
    // last field has no source in the body either and stays 0.
    EXPECT_EQ(depth.value(), (records::DepthSnapshot{"BTCUSDT", {{"1.0", "2"}}, {{"1.1", "3"}}, 42, 0}));
    EXPECT_EQ(requests_to(exchange_, "GET", "/api/v3/depth").at(0).query, "symbol=BTCUSDT&limit=0");
}

TEST_F(MarketOrdersAgainstFake, ExchangeInfoTriesOnceMoreUnlessACoolDownRuns) {
    set_catalogue({"BTCUSDT"});
    struct Case {
        std::string name;
        std::vector<FakeReply> scripted;  // replies of the first attempts, in order
        std::size_t attempts;
        std::vector<int> warned;  // attempt numbers with a warning
        std::string error;        // empty: the call succeeds
    };
    // Scripted replies are used up first, then the catalogue body set above answers. With two
    // failures the second error is the one reported. A 429 starts a pause and ends the call after
    // one attempt. A 200 without "symbols" counts as a failed attempt and is tried again.
    const std::vector<Case> cases = {
        {"first attempt dropped", {dropped_connection()}, 2, {1}, ""},
        {"both attempts fail", {fake::error_reply(500, -1, "busy"), fake::error_reply(503, -1, "still busy")}, 2,
         {1, 2}, "still busy (código -1)"},
        {"rate limited", {fake::error_reply(429, -1003, "Too many requests")}, 1, {1}, kCooldown429},
        {"unreadable answer", {fake::json_reply(200, R"({"timezone":"CST"})")}, 2, {1}, ""},
    };
    for (const auto& c : cases) {
        // Clears the pause left by the 429 case, which would otherwise refuse the next case before
        // it reached the exchange.
        rate_limit::reset_for_tests();
        exchange_.clear_requests();
        for (const auto& reply : c.scripted) exchange_.script("/api/v3/exchangeInfo", reply);
        test::LogCapture logs;
        auto info = run(quon::rest::get_exchange_info());
        EXPECT_EQ(requests_to(exchange_, "GET", "/api/v3/exchangeInfo").size(), c.attempts) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(info) << c.name << ": " << info.error();
            EXPECT_EQ(info->symbols.size(), 1u);
        } else {
            ASSERT_FALSE(info) << c.name;
            EXPECT_EQ(info.error(), c.error) << c.name;
        }
        std::vector<std::string> attempt_warnings;
        // Picks out the warnings by their opening words, so other lines logged during the call do
        // not disturb the count.
        for (const auto& line : logs.lines())
            if (line.message.rfind("exchangeInfo: intento ", 0) == 0) attempt_warnings.push_back(line.message);
        ASSERT_EQ(attempt_warnings.size(), c.warned.size()) << c.name;
        for (std::size_t i = 0; i < c.warned.size(); ++i)
            EXPECT_EQ(attempt_warnings[i].rfind(fmt::format("exchangeInfo: intento {}/2 fallido: ", c.warned[i]), 0), 0u)
                << c.name << ": " << attempt_warnings[i];
    }
}

// --- the catalogue ---

TEST_F(MarketOrdersAgainstFake, ConcurrentFirstUsersShareOneCatalogueLoad) {
    set_catalogue({"BTCUSDT", "ETHUSDT"});
    // Holds the first load open long enough for the other lookups to arrive while it is still in
    // flight, which is the situation under test.
    routes_.set_exchange_info_delay(150ms);
    asio::io_context io;
    std::vector<std::shared_ptr<std::optional<Result<std::optional<quon::rest::SymbolInfo>>>>> lookups;
    // All four are queued before the context runs. They mix case and spaces, repeat one pair and
    // include one that is not listed.
    for (const char* symbol : {"btcusdt", " ETHUSDT ", "BTCUSDT", "XRPUSDT"})
        lookups.push_back(start(io, quon::rest::get_symbol_info(symbol)));
    io.run();
    std::vector<std::optional<std::string>> found;
    for (auto& f : lookups) {
        ASSERT_TRUE(*f);
        // Three layers: the slot is filled, the Result inside it succeeded, and the optional
        // inside that says whether the pair is listed. An unlisted pair is a success with an empty
        // value, not an error.
        auto& r = **f;
        ASSERT_TRUE(r) << r.error();
        found.push_back(r.value() ? std::optional<std::string>(r.value()->symbol) : std::nullopt);
    }
    EXPECT_EQ(found, (std::vector<std::optional<std::string>>{"BTCUSDT", "ETHUSDT", "BTCUSDT", std::nullopt}));
    EXPECT_EQ(requests_to(exchange_, "GET", "/api/v3/exchangeInfo").size(), 1u);

    // Loaded: an unlisted pair costs no request either.
    auto again = run(quon::rest::get_symbol_info("DOGEUSDT"));
    // This lookup ran on a new io_context, so the loaded catalogue does not depend on the context
    // that fetched it.
    ASSERT_TRUE(again);
    EXPECT_FALSE(again.value());
    EXPECT_EQ(requests_to(exchange_, "GET", "/api/v3/exchangeInfo").size(), 1u);
}

TEST_F(MarketOrdersAgainstFake, AFailedCatalogueLoadIsTriedAgainByTheNextCaller) {
    set_catalogue({"BTCUSDT"});
    // Scripted twice because one load makes two attempts; a single failure would be hidden by the
    // second.
    exchange_.script("/api/v3/exchangeInfo", fake::error_reply(500, -1, "busy"), 2);
    auto failed = run(quon::rest::get_symbol_info("BTCUSDT"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "busy (código -1)");

    auto loaded = run(quon::rest::get_symbol_info("BTCUSDT"));
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded.value());
    EXPECT_EQ(loaded.value()->baseSizePrecision, "0.000001");
    // Two requests from the failed load and one from the load that worked.
    EXPECT_EQ(requests_to(exchange_, "GET", "/api/v3/exchangeInfo").size(), 3u);
}

// --- orders ---

quon::rest::PlaceOrderParams limit_buy() {
    // The spaces and the odd letter case are deliberate: tests expect "BTCUSDT", "BUY" and "LIMIT"
    // to come out. The price keeps its trailing zero because amounts are text and must reach the
    // log as written.
    quon::rest::PlaceOrderParams p;
    p.symbol = " btcusdt ";
    p.side = "buy";
    p.orderType = "Limit";
    p.quantity = "0.5";
    p.price = "30000.10";
    p.timeInForce = "GTC";
    p.clientOrderId = "hlx-lq3k9z-a1b2c3";
    return p;
}

TEST_F(MarketOrdersAgainstFake, PlacedOrderIsSentSignedInTheListedOrder) {
    test::LogCapture logs;
    auto order = run(quon::rest::place_order(limit_buy()));
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(order->symbol, "BTCUSDT");
    EXPECT_EQ(order->origQty, "0.5");
    EXPECT_EQ(order->orderType, "LIMIT");

    const auto posts = requests_to(exchange_, "POST", "/api/v3/order");
    ASSERT_EQ(posts.size(), 1u);
    // Checks the exact sequence: the order's own fields first, then recvWindow and timestamp, with
    // the signature at the end.
    EXPECT_EQ(param_names(posts[0]), (std::vector<std::string>{"symbol", "side", "type", "quantity", "price",
                                                               "timeInForce", "newClientOrderId", "recvWindow",
                                                               "timestamp", "signature"}));
    EXPECT_EQ(posts[0].param("side"), "BUY");
    // A send that succeeds must not trigger the look-up that follows a failed one.
    EXPECT_TRUE(requests_to(exchange_, "GET", "/api/v3/order").empty());
    EXPECT_EQ(count_of(logs.messages(), "orden LIMIT BUY enviada: BTCUSDT cantidad=0.5 precio=30000.10 "
                                        "cliente=hlx-lq3k9z-a1b2c3 id=" + order->orderId),
              1u);
}

TEST_F(MarketOrdersAgainstFake, AFailedSendIsLookedUpByItsClientOrderId) {
    // Lets Debug messages through as well, since the checks below rely on the messages of the
    // look-up path. TearDown restores Info.
    log::set_max_level(log::Level::Debug);
    struct Case {
        MarketRoutes::PlaceFailure failure;
        bool found;
        std::string error;  // part of the error when not found
    };
    // In the first two cases the exchange keeps the order but the client sees a failure, so the
    // look-up has to turn the error into a success. In the third nothing was kept, and the caller
    // gets the error of the send, not that of the look-up.
    const std::vector<Case> cases = {
        {MarketRoutes::PlaceFailure::Http500AfterRecording, true, ""},
        {MarketRoutes::PlaceFailure::DropAfterRecording, true, ""},
        {MarketRoutes::PlaceFailure::RejectWithoutRecording, false, "Insufficient position (código 30004)"},
    };
    for (const auto& c : cases) {
        exchange_.clear_requests();
        rate_limit::reset_for_tests();
        routes_.set_place_failure(c.failure);
        quon::rest::PlaceOrderParams params = limit_buy();
        params.clientOrderId.reset();  // a generated id, different for every case
        test::LogCapture logs;
        auto order = run(quon::rest::place_order(params));

        const auto posts = requests_to(exchange_, "POST", "/api/v3/order");
        const auto lookups = requests_to(exchange_, "GET", "/api/v3/order");
        ASSERT_EQ(posts.size(), 1u);
        ASSERT_EQ(lookups.size(), 1u);
        const auto client_id = posts[0].param("newClientOrderId");
        // Must hold before the id is dereferenced in the log check below.
        ASSERT_TRUE(client_id);
        // The look-up has to ask for the very id that was sent; with a different one, an order
        // that was accepted would be reported as failed.
        EXPECT_EQ(lookups[0].param("origClientOrderId"), client_id);
        EXPECT_EQ(lookups[0].param("symbol"), "BTCUSDT");

        const auto messages = logs.messages();
        auto logged = [&](const std::string& prefix) {
            return std::any_of(messages.begin(), messages.end(),
                               [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
        };
        if (c.found) {
            ASSERT_TRUE(order) << order.error();
            // Orders pile up in the routes across cases, so the newest entry is the one this case
            // placed.
            const auto kept = routes_.orders().back();
            EXPECT_EQ(order->orderId, kept["orderId"]);
            EXPECT_EQ(order->transactTime, kept["time"]);  // the look-up's "time" key
            EXPECT_EQ(order->cumulativeQuoteQty, "0");
            EXPECT_EQ(order->status, "NEW");
            EXPECT_TRUE(logged("el envío falló ("));
            EXPECT_TRUE(logged("orden LIMIT BUY enviada: BTCUSDT "));
        } else {
            ASSERT_FALSE(order);
            // The look-up's own "Order does not exist." goes only to the log, as the next check
            // shows.
            EXPECT_EQ(order.error(), c.error);
            EXPECT_TRUE(logged("reconciliación: la orden " + *client_id + " no aparece (Order does not exist."));
        }
    }
}

TEST_F(MarketOrdersAgainstFake, OrderChecksAndMissingCredentialsSendNothingUseful) {
    quon::rest::PlaceOrderParams bad = limit_buy();
    // A LIMIT order without a price is refused before a request is made, hence the count of 0.
    bad.price.reset();
    auto refused = run(quon::rest::place_order(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "LIMIT requiere price");
    EXPECT_EQ(exchange_.request_count(), 0u);

    // Removes what SetUp stored, so the order itself is valid and only the keys are missing. The
    // count is still 0 afterwards.
    ASSERT_TRUE(store::delete_stored_credentials());
    auto no_keys = run(quon::rest::place_order(limit_buy()));
    ASSERT_FALSE(no_keys);
    EXPECT_EQ(no_keys.error(), "API keys no configuradas");
    EXPECT_EQ(exchange_.request_count(), 0u);
}

// An exchange message and an order field with a line break each give one
// log line, the break written out as "\\n".
TEST_F(MarketOrdersAgainstFake, OutsideTextWithALineBreakStaysOneLogLine) {
    // Shaped like a complete log record, so a raw line break in front of it would leave a second
    // line that reads as genuine.
    const std::string forged = "[2026-01-01][00:00:00][halvorix::store][INFO] FORGED LINE";
    std::vector<std::string> lines;
    std::mutex mu;
    // Collects r.line, the finished line with its prefix, because the checks below are about the
    // written form and not just the message.
    log::add_output([&](const log::Record& r) {
        std::lock_guard lk(mu);
        lines.emplace_back(r.line);
    });
    set_catalogue({"BTCUSDT"});
    exchange_.script("/api/v3/exchangeInfo", fake::error_reply(500, -1, "busy\n" + forged));
    // Succeeds on its second attempt, but the first one's error text, break included, has already
    // gone into a warning.
    ASSERT_TRUE(run(quon::rest::get_exchange_info()));

    quon::rest::PlaceOrderParams market;
    market.symbol = "BTCUSDT";
    market.side = "BUY";
    market.orderType = "MARKET";
    market.quoteOrderQty = "10";
    // The break travels in the quantity, which the success line quotes as "cantidad=".
    market.quantity = "1\n" + forged;
    market.clientOrderId = "hlx-forge";
    auto order = run(quon::rest::place_order(market));
    ASSERT_TRUE(order) << order.error();
    log::clear_outputs();

    std::lock_guard lk(mu);
    std::size_t escaped = 0;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // Adds 1 for each line that holds the break as a backslash and an "n" followed by the
        // forged text.
        escaped += line.find("\\n" + forged) != std::string::npos;
    }
    EXPECT_GE(escaped, 2u);  // the two below, and whatever else quotes them
    // Matches the end of the line, so nothing may follow the quoted exchange message and its code.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.ends_with("[halvorix::quon::rest][WARN] exchangeInfo: intento 1/2 fallido: "
                                                   "busy\\n" + forged + " (código -1)");
                            }),
              1);
    // Uses find because the line goes on after the client id. A MARKET order has no price, and the
    // log shows "-" in its place.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.find("orden MARKET BUY enviada: BTCUSDT cantidad=1\\n" + forged +
                                              " precio=- cliente=hlx-forge") != std::string::npos;
                            }),
              1);
}

TEST_F(MarketOrdersAgainstFake, RateLimitedSendLeavesTheLookUpToTheLimiter) {
    exchange_.script("/api/v3/order", fake::error_reply(429, -1003, "Too many requests"));
    auto order = run(quon::rest::place_order(limit_buy()));
    ASSERT_FALSE(order);
    // This is the answer to the send. The refusal of the look-up by the limiter does not replace
    // it.
    EXPECT_EQ(order.error(), kCooldown429);
    EXPECT_EQ(exchange_.request_count(), 1u);  // the look-up was refused locally
}

// --- the key probe ---

TEST_F(MarketOrdersAgainstFake, ProbeReadsTheAccountThenThreeSignedReads) {
    // Being refused the withdrawal history is the good outcome here: it gives Denied, and the key
    // is acceptable.
    routes_.set_probe_reply("/api/v3/capital/withdraw/history",
                            fake::error_reply(403, 700007, "No permission to access the endpoint."));
    // A pasted key with a line feed still signs and verifies.
    auto verdict = run(quon::rest::probe_key_permissions("fake-api-key\n", "fake-api-secret"));
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_TRUE(verdict->acceptable);
    EXPECT_EQ(verdict->withdrawStatus, quon::rest::WithdrawStatus::Denied);
    EXPECT_TRUE(verdict->notes.empty());

    // Joins each path with its symbol or coin, so one comparison covers the order of the calls and
    // their parameters. The account and open-orders entries end in "?" because they send neither.
    std::vector<std::string> order;
    for (const auto& r : exchange_.requests()) order.push_back(r.path + "?" + r.param("symbol").value_or("") +
                                                               r.param("coin").value_or(""));
    EXPECT_EQ(order, (std::vector<std::string>{"/api/v3/account?", "/api/v3/openOrders?", "/api/v3/myTrades?BTCUSDT",
                                               "/api/v3/capital/withdraw/history?USDT"}));
    // The header is compared without the line feed that was passed in, so the key is trimmed
    // before it is sent.
    for (const auto& r : exchange_.requests()) EXPECT_EQ(*r.header("x-quon-apikey"), "fake-api-key");
}

TEST_F(MarketOrdersAgainstFake, ProbeOutcomes) {
    struct Case {
        std::string name;
        std::string account;
        std::optional<FakeReply> orders_reply;
        std::string error;  // the probe's failure, or empty
        bool acceptable;
        std::vector<std::string> notes;  // how each note begins
    };
    // An account answer that cannot be read ends the probe with an error, and a null canTrade
    // counts as unreadable. A later read that fails only adds a note. A key whose withdrawal
    // history can be read is not acceptable, and neither is one whose check was cut off by the
    // pause.
    const std::vector<Case> cases = {
        {"withdrawals allowed", R"({"canTrade":true,"permissions":["SPOT"]})", std::nullopt, "", false, {}},
        {"account as text", R"("SPOT")", std::nullopt, "respuesta inesperada de Quon al comprobar la key: ", false,
         {}},
        {"canTrade null", R"({"canTrade":null})", std::nullopt, "respuesta inesperada de Quon al comprobar la key: ",
         false, {}},
        {"rate limited on open orders", R"({"canTrade":true})", fake::error_reply(429, -1003, "slow down"), "", false,
         {"no se pudo comprobar la lectura de órdenes (Quon ha limitado las peticiones (HTTP 429 Too Many Requests): "
          "60 s de pausa)",
          // The pause that follows refuses the next two at once, quoting what remains of it.
          "no se pudo comprobar el histórico de operaciones (Quon ha limitado temporalmente las peticiones de esta "
          "cuenta: espera ",
          "no se pudo comprobar el permiso de retiros (Quon ha limitado temporalmente las peticiones de esta cuenta: "
          "espera "}},
    };
    for (const auto& c : cases) {
        // Keeps the cases independent of their order; a pause left by a 429 would otherwise stop
        // the next probe.
        rate_limit::reset_for_tests();
        routes_.set_account_body(c.account);
        // The routes keep a reply until it is replaced, so cases without one of their own set an
        // empty list explicitly.
        routes_.set_probe_reply("/api/v3/openOrders", c.orders_reply.value_or(fake::json_reply(200, "[]")));
        auto verdict = run(quon::rest::probe_key_permissions("fake-api-key", "fake-api-secret"));
        if (!c.error.empty()) {
            ASSERT_FALSE(verdict) << c.name;
            EXPECT_EQ(verdict.error().rfind(c.error, 0), 0u) << c.name << ": " << verdict.error();
            continue;
        }
        ASSERT_TRUE(verdict) << c.name << ": " << verdict.error();
        EXPECT_EQ(verdict->acceptable, c.acceptable) << c.name;
        // The sizes must agree before the loop indexes both lists. The notes are compared by
        // prefix because the remaining seconds vary.
        ASSERT_EQ(verdict->notes.size(), c.notes.size()) << c.name;
        for (std::size_t i = 0; i < c.notes.size(); ++i)
            EXPECT_EQ(verdict->notes[i].rfind(c.notes[i], 0), 0u) << c.name << ": " << verdict->notes[i];
    }
}

TEST_F(MarketOrdersAgainstFake, ProbeWithAWrongSecretFailsOnTheAccount) {
    // The error is the one for the account read, the probe's first request. The probe stops there,
    // so exactly one signature is refused.
    auto verdict = run(quon::rest::probe_key_permissions("fake-api-key", "other-secret"));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "Signature for this request is not valid. (código 700002)");
    // Sets the exact number TearDown expects, not an upper limit.
    allowed_signature_failures_ = 1;  // the one refused on purpose
}

}  // namespace
}  // namespace halvorix
