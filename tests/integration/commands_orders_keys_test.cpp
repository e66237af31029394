// Order and API-key commands against the fake exchange.

#include "integration/commands_fixture.hpp"

#include "commands/classify.hpp"
#include "quon/ws_private/private_ws.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "shell/clock.hpp"
#include "state_store/state_store.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>

namespace halvorix::test {
namespace {

using fake::error_reply;
using fake::FakeReply;
using fake::json_reply;
using namespace std::chrono_literals;

// Unlike a helper that cuts the base out of the symbol, this one takes it as an argument, so bases
// of any length work, such as NONE in NONEUSDT.
nlohmann::json entry(const std::string& symbol, const std::string& base) {
    return fake::MarketRoutes::symbol_entry(symbol, base, "USDT");
}

class OrderCommands : public CommandsFixture {
protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        // The public stream takes its address from a process-wide setting, which has to point at
        // the fake before a test starts that stream.
        quon::ws_public::set_ws_base_url_for_testing(exchange_.ws_url());
        // The exchange's test endpoint and cancellation, checked like every
        // signed route.
        for (const char* method : {"POST", "DELETE"}) {
            // The POST goes to the test endpoint, the DELETE to the real order path. Both routes
            // draw from the same reply queue.
            const std::string path = std::string(method) == "POST" ? "/api/v3/order/test" : "/api/v3/order";
            exchange_.route(method, path, [this](const fake::FakeRequest& r) {
                // The signature is checked before the queue is touched, so a badly signed request
                // leaves the prepared reply for the next one.
                if (auto refused = exchange_.check_signed(r)) return *refused;
                std::lock_guard lk(mu_);
                if (!next_.empty()) {
                    auto reply = next_.front();
                    next_.pop_front();
                    return reply;
                }
                // With nothing queued the request succeeds, so a test only has to prepare the
                // replies that differ from success.
                return json_reply(200, "{}");
            });
        }
    }
    void TearDown() override {
        quon::ws_public::set_ws_base_url_for_testing("");
        CommandsFixture::TearDown();
    }
    // Each queued reply serves one request, first in, first out, whichever of the two routes asks.
    void answer_next(FakeReply r) {
        std::lock_guard lk(mu_);
        next_.push_back(std::move(r));
    }

    std::mutex mu_;
    std::deque<FakeReply> next_;
};

// Builds the argument text of api_place_order. Every field is present, and those not given stay
// null, so the checks see "no quantity" and not a missing key.
std::string order(const std::string& symbol, const std::string& side, const std::string& type,
                  std::optional<std::string> qty, std::optional<std::string> price,
                  std::optional<std::string> quote = std::nullopt) {
    nlohmann::json p{{"symbol", symbol}, {"side", side}, {"orderType", type}, {"quantity", nullptr},
                     {"quoteOrderQty", nullptr}, {"price", nullptr}, {"timeInForce", nullptr}, {"clientOrderId", "hlx-t"}};
    // Amounts are passed as text, so "0.001" reaches the program digit for digit.
    if (qty) p["quantity"] = *qty;
    if (price) p["price"] = *price;
    if (quote) p["quoteOrderQty"] = *quote;
    return nlohmann::json{{"params", p}}.dump();
}

// Runs orders through the catalogue checks and looks at two things each time: the answer, and
// whether anything was posted to the order endpoint.
TEST_F(OrderCommands, CatalogueChecksOfALiveOrder) {
    store_keys();
    auto btc = entry("BTCUSDT", "BTC");
    // BTCUSDT carries the word "ENABLED" and ETHUSDT keeps the helper's own status; orders for
    // both get through below, so both spellings have to count as enabled.
    btc["status"] = "ENABLED";
    btc["orderTypes"] = {"LIMIT", "MARKET"};
    btc["baseSizePrecision"] = "1";
    btc["quoteAmountPrecision"] = "5";
    auto eth = entry("ETHUSDT", "ETH");
    eth["baseSizePrecision"] = "0.0001";
    // Without quoteAmountPrecision the minimum amount has to come from quoteAmountPrecisionMarket,
    // which is 5 here, and the ETHUSDT limit order below is measured against it as well.
    eth.erase("quoteAmountPrecision");
    eth["quoteAmountPrecisionMarket"] = "5";
    auto off = entry("OFFUSDT", "OFF");
    off["status"] = "2";
    auto none = entry("NONEUSDT", "NONE");
    // An empty list permits no type at all; it does not mean "unrestricted".
    none["orderTypes"] = nlohmann::json::array();
    set_catalogue({btc, eth, off, none});

    struct Case {
        std::string params;
        std::string refusal;  // empty: the order reaches the exchange
    };
    // Each refused row fails at one check: existence, status, order type, minimum quantity,
    // minimum amount. For instance 0.5 BTC at 100 is worth 50, well above the minimum amount of 5,
    // so only the quantity can refuse it; 0.001 ETH at 1000 is worth 1, below 5.
    const std::vector<Case> cases = {
        {order(" zzzusdt", "BUY", "LIMIT", "1", "10"), "El par ZZZUSDT no existe en el catálogo de Quon"},
        {order("OFFUSDT", "BUY", "LIMIT", "1", "10"), "El par OFFUSDT no está habilitado en Quon"},
        {order("NONEUSDT", "BUY", "LIMIT", "1", "10"), "Quon no permite órdenes LIMIT en NONEUSDT (permitidas: )"},
        {order("BTCUSDT", "BUY", "STOP", "1", "10"), "Quon no permite órdenes STOP en BTCUSDT (permitidas: LIMIT, MARKET)"},
        {order("BTCUSDT", "BUY", " limit ", "0.5", "100"), "La cantidad 0.5 es menor que el mínimo del par (1 BTC)"},
        {order("ETHUSDT", "BUY", "LIMIT", "0.001", "1000"), "El importe 1.00000000 USDT es menor que el mínimo del par (5)"},
        {order("ETHUSDT", "BUY", "MARKET", std::nullopt, std::nullopt, "4.99"),
         "El importe 4.99000000 USDT es menor que el mínimo del par (5)"},
        // A MARKET buy without quoteOrderQty skips the notional check (the
        // request's own check refuses it later); a MARKET sell never has one.
        {order("ETHUSDT", "BUY", "MARKET", "0.001", std::nullopt), "MARKET BUY requiere quoteOrderQty"},
        {order("ETHUSDT", "SELL", "MARKET", "0.001", std::nullopt), ""},
        {order("BTCUSDT", "BUY", "LIMIT", "1", "5"), ""},  // both minimums exactly
    };
    for (const auto& c : cases) {
        // There are ten cases and the order gate lets five through per second, so without this
        // reset the later ones would be refused by the gate.
        rate_limit::reset_for_tests();
        exchange_.clear_requests();
        auto r = call("api_place_order", c.params);
        // Taken after the call has answered, so an order the program sent is already recorded.
        const auto placed = requests_to("POST", "/api/v3/order");
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.ok) << c.params << " " << r.text;
            EXPECT_EQ(placed.size(), 1u) << c.params;
        } else {
            // The text alone would not be enough: a refusal must also leave the order endpoint
            // untouched.
            EXPECT_EQ(ok_text(r), "rejected " + c.refusal) << c.params;
            EXPECT_TRUE(placed.empty()) << c.params;
        }
    }
    EXPECT_EQ(requests_to("GET", "/api/v3/exchangeInfo").size(), 0u);  // loaded once, before the clear
}

// Shows that the gate counts attempts before they are validated: four orders for an unknown pair
// and one blank cancellation use up the five places, and the sixth call is turned away.
TEST_F(OrderCommands, RefusedOrdersStillCountAtTheGate) {
    // The order window's second runs on this clock, whatever the requests cost.
    shell::set_clock(std::make_shared<shell::ManualClock>());
    store_keys();
    set_catalogue({entry("BTCUSDT", "BTC")});
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ok_text(call("api_place_order", order("ZZZUSDT", "BUY", "LIMIT", "1", "1"))),
                  "rejected El par ZZZUSDT no existe en el catálogo de Quon");
    // Cancellations share the window with orders, so this refused one takes the fifth place.
    EXPECT_EQ(ok_text(call("api_cancel_order", R"({"symbol":"BTCUSDT","orderId":"  "})")),
              "rejected symbol y orderId son obligatorios");
    // This pair is in the catalogue, so the refusal text can only come from the gate.
    EXPECT_EQ(ok_text(call("api_place_order", order("BTCUSDT", "BUY", "LIMIT", "1", "10"))),
              "rejected Demasiadas órdenes seguidas (máximo 5 por segundo). Espera un momento.");
    EXPECT_TRUE(requests_to("POST", "/api/v3/order").empty());
    EXPECT_TRUE(requests_to("DELETE", "/api/v3/order").empty());
    // OrderCommands::TearDown does not touch the clock, so the default one is put back here for
    // the tests that follow.
    shell::set_clock(nullptr);
}

// When the catalogue cannot be loaded the order goes out unchecked with a warning, and the failed
// load is not remembered: the next order asks again.
TEST_F(OrderCommands, UnreachableCatalogueSendsUncheckedAndTriesAgain) {
    store_keys();
    // The capture has to exist before the call whose warning it is meant to hold.
    LogCapture logs;
    // Two scripted failures are used up before the route returns to its normal answer.
    exchange_.script("/api/v3/exchangeInfo", error_reply(500, -1, "down"), 2);
    auto r = call("api_place_order", order("BTCUSDT", "BUY", "LIMIT", "1", "10"));
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(requests_to("POST", "/api/v3/order").size(), 1u);
    bool warned = false;
    for (const auto& m : logs.messages()) warned |= m == "no se pudo comprobar el catálogo para BTCUSDT: down (código -1)";
    EXPECT_TRUE(warned);
    // Now the catalogue loads but is empty, so the same order that went through a moment ago must
    // be refused. That can happen only if it was fetched again.
    set_catalogue({});
    EXPECT_EQ(ok_text(call("api_place_order", order("BTCUSDT", "BUY", "LIMIT", "1", "10"))),
              "rejected El par BTCUSDT no existe en el catálogo de Quon");
    // The two failures and the one successful load; the second order adds no further fetch.
    EXPECT_EQ(requests_to("GET", "/api/v3/exchangeInfo").size(), 3u);
}

// The same command takes one of two paths: with paper mode on it changes the simulated account and
// emits events, with paper mode off it sends a signed DELETE.
TEST_F(OrderCommands, PaperCancellationAndLiveCancellation) {
    paper::set_paper_enabled(true, 10000);
    paper::with_paper_account([](paper::PaperSnapshot& a) {
        // The sell order below is for 2 ETH while only 1.5 is locked, to show how a mismatch is
        // settled: free becomes 1 + 2 = 3 and locked stops at 0 instead of going to -0.5.
        a.balances["ETH"] = {1, 1.5};
        a.openOrders.push_back({"p-sell", "ETHUSDT", "SELL", "LIMIT", 3000, 2, 6000, "NEW", 1});
    });
    // Remembered so that the waits below accept only events emitted by this cancellation.
    const auto before = shell_.event_count();
    // In paper mode the order is found by its id alone; the symbol does not have to match.
    EXPECT_EQ(ok_text(call("api_cancel_order", R"({"symbol":"whatever","orderId":"p-sell"})")), "ok null");
    const auto eth = paper::paper_snapshot().balances.at("ETH");
    EXPECT_EQ(eth.locked, 0);
    EXPECT_EQ(eth.free, 3);  // the whole amount, though only 1.5 was locked
    // Both an order event and an account event are expected, because the page shows the order and
    // the freed balance separately.
    auto cancelled = shell_.wait_for_event("ws:order", 2s, before);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(nlohmann::json::parse(cancelled->payload)["status"], "CANCELED");
    EXPECT_TRUE(shell_.wait_for_event("ws:account", 2s, before));
    // The first cancellation removed the order, so repeating it is an error and not a silent
    // success.
    EXPECT_EQ(ok_text(call("api_cancel_order", R"({"symbol":"ETHUSDT","orderId":"p-sell"})")),
              "rejected la orden p-sell no está abierta en el modo paper");

    // From here the command takes the live path, where the missing key pair is what it reports
    // first.
    paper::set_paper_enabled(false, 10000);
    EXPECT_EQ(ok_text(call("api_cancel_order", R"({"symbol":"BTCUSDT","orderId":"1"})")),
              "rejected API keys no configuradas");
    store_keys();
    // Both arguments are trimmed and the symbol is upper-cased before signing; the parameters the
    // exchange received confirm it below.
    EXPECT_EQ(ok_text(call("api_cancel_order", R"({"symbol":" btcusdt ","orderId":" 77 "})")), "ok null");
    const auto sent = requests_to("DELETE", "/api/v3/order");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("symbol"), "BTCUSDT");
    EXPECT_EQ(sent[0].param("orderId"), "77");
    // The exchange's refusal has to reach the page with its own words and its code appended.
    answer_next(error_reply(400, -2011, "Unknown order sent."));
    EXPECT_EQ(ok_text(call("api_cancel_order", R"({"symbol":"BTCUSDT","orderId":"78"})")),
              "rejected Unknown order sent. (código -2011)");
}

// Needs no fixture, because the classifier works only on its three arguments: the text, the stage
// where the failure arose, and the exchange's status and code.
TEST(TestOrderClassification, TextsAndStages) {
    using commands::ExchangeAnswer;
    using commands::FailureOrigin;
    struct Case {
        std::string text;
        FailureOrigin origin;
        std::string kind;
        // Stays at its default in rows where the failure did not come from an exchange reply.
        ExchangeAnswer answer{};
    };
    // A 400 whose body carried no exchange code, as an HTML error page would.
    const ExchangeAnswer html400{400, std::nullopt};
    auto coded = [](std::int64_t code, unsigned status = 400) { return ExchangeAnswer{status, code}; };
    // The stage decides first. Credentials, limiter, local check and transport each map to one
    // kind whatever the text says: the "602 s" wait is a network matter although 602 is also a
    // credential code. Only exchange answers are judged by status, code and wording. There a 5xx
    // status outranks the code (30004 with 502 is network), and the same code can differ by text:
    // 700007 with "key expired" is credentials, otherwise permissions.
    const std::vector<Case> cases = {
        {"API keys no configuradas", FailureOrigin::Credentials, "credentials"},
        {"no se pudo descifrar la credencial", FailureOrigin::Credentials, "credentials"},
        {"Quon ha limitado temporalmente las peticiones de esta cuenta: espera 602 s antes de volver a intentarlo.",
         FailureOrigin::Limiter, "network"},
        {"Quon ha limitado las peticiones de esta cuenta (HTTP 429 Too Many Requests): no se enviará nada más durante 60 s.",
         FailureOrigin::Limiter, "network"},
        {"MARKET SELL requiere quantity", FailureOrigin::LocalCheck, "invalid"},
        {"no se pudo conectar con 127.0.0.1: Connection refused", FailureOrigin::Transport, "network"},
        {"la petición HTTP superó el tiempo límite (10000 ms)", FailureOrigin::Transport, "network"},
        {"no se pudo resolver el servidor api.example: Host not found", FailureOrigin::Transport, "network"},
        {"falló la conexión TLS: certificate has expired", FailureOrigin::Transport, "network"},
        // The exchange's own answers go through the marker table.
        {"Api key info invalid (código 700002)", FailureOrigin::Exchange, "credentials", coded(700002)},
        {"Signature for this request is not valid. (código 602)", FailureOrigin::Exchange, "credentials", coded(602)},
        {"Request ip is not in the whitelist (código 10072)", FailureOrigin::Exchange, "credentials", coded(10072)},
        {"key expired and no permission (código 700007)", FailureOrigin::Exchange, "credentials", coded(700007)},
        {"Ip non white list (código 700006)", FailureOrigin::Exchange, "permissions", coded(700006)},
        {"No permission to access the endpoint. (código 700007)", FailureOrigin::Exchange, "permissions",
         coded(700007)},
        {"gateway timed out", FailureOrigin::Exchange, "network", html400},
        {"Invalid symbol. (código -1121)", FailureOrigin::Exchange, "invalid", coded(-1121)},
        {"Timestamp for this request is outside of the recvWindow. (código 700003)", FailureOrigin::Exchange, "clock",
         coded(700003)},
        {"Timestamp for this request was 1000ms ahead of the server's time. (código -1021)", FailureOrigin::Exchange,
         "clock", coded(-1021)},
        {"Signature for this request is not valid. (código -1022)", FailureOrigin::Exchange, "credentials",
         coded(-1022)},
        // Only the exchange's own refusal of the order itself passes as "order".
        // Digits inside other text are not a code.
        {"Order price 602 is too low (código 30004)", FailureOrigin::Exchange, "order", coded(30004)},
        {"Insufficient balance (código 30005)", FailureOrigin::Exchange, "order", coded(30005)},
        {"Insufficient balance (código 30005)", FailureOrigin::Exchange, "order", coded(30005, 200)},
        {"<html>error 10072</html>", FailureOrigin::Exchange, "network", html400},
        // Server faults and pages that are not the exchange's answer say
        // nothing about the key.
        {"HTTP 503 Service Unavailable", FailureOrigin::Exchange, "network", {503, std::nullopt}},
        {"Internal error; unable to process your request. (código -1001)", FailureOrigin::Exchange, "network",
         coded(-1001, 500)},
        {"An unknown error occurred. (código -1000)", FailureOrigin::Exchange, "network", coded(-1000)},
        {"Service busy (código 30004)", FailureOrigin::Exchange, "network", coded(30004, 502)},
        {"HTTP 401 Unauthorized", FailureOrigin::Exchange, "credentials", {401, std::nullopt}},
        {"<html>403 Forbidden</html>", FailureOrigin::Exchange, "permissions", {403, std::nullopt}},
        {"respuesta inesperada de Quon: syntax error", FailureOrigin::Exchange, "network", {200, std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commands::classify_test_order_failure(c.text, c.origin, c.answer), c.kind)
            << c.text << " " << c.answer.status;
    // A code counts only when it closes the text; with anything after the bracket, as in the next
    // line, there is none.
    EXPECT_EQ(commands::quoted_exchange_code("x (código -1121)"), "-1121");
    EXPECT_FALSE(commands::quoted_exchange_code("x (código 12) y"));
    // The bare number in a waiting time must not be mistaken for the credential code 602.
    EXPECT_FALSE(commands::is_credential_rejection("espera 602 s"));
}

// Follows api_test_order from the reference price to the exchange's verdict. A failed check is
// still a successful command whose JSON says ok false and names a kind; only an unreadable
// reference price rejects the command itself.
TEST_F(OrderCommands, TestOrderAgainstTheExchange) {
    // A rejected command comes back as a JSON string of its text, so a comparison prints that text
    // instead of failing inside the parser.
    auto parsed = [](const shell::InvokeResult& r) {
        return r.ok ? nlohmann::ordered_json::parse(r.text) : nlohmann::ordered_json(r.text);
    };
    routes_.set_ticker_body("BTCUSDT", R"({"symbol":"BTCUSDT","lastPrice":"100"})");
    routes_.set_ticker_body("ZEROUSDT", R"({"symbol":"ZEROUSDT","lastPrice":"0"})");
    set_catalogue({entry("BTCUSDT", "BTC")});
    // The page sends neither price nor quantity; the program has to choose both.
    const std::string limit_buy = R"({"symbol":"BTCUSDT","side":"BUY","orderType":"LIMIT"})";

    // No stored pair: a failure of the credentials, not a working key.
    EXPECT_EQ(parsed(call("api_test_order", limit_buy)).dump(),
              R"({"ok":false,"kind":"credentials","message":"API keys no configuradas"})");
    store_keys();
    EXPECT_EQ(parsed(call("api_test_order", limit_buy)).dump(), R"({"ok":true,"kind":"ok","message":""})");
    auto sent = requests_to("POST", "/api/v3/order/test");
    ASSERT_EQ(sent.size(), 1u);
    // The check price lies 2 % under the last one for a buy: 100 x 0.98 = 98, written with two
    // decimals.
    EXPECT_EQ(sent[0].param("price"), "98.00");  // the pair's 2 quote decimals
    // One unit of the sixth decimal, the smallest step with the pair's base precision of 6.
    EXPECT_EQ(sent[0].param("quantity"), "0.000001");
    EXPECT_EQ(sent[0].param("type"), "LIMIT");
    const auto id = sent[0].param("newClientOrderId").value_or("");
    // The fixed prefix "hlx-check-" takes 10 of the 32 characters, which leaves 22 for the rest of
    // the id.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.rfind("hlx-check-", 0), 0u);

    routes_.set_ticker_body("NEWUSDT", R"({"symbol":"NEWUSDT","lastPrice":"0.123456789"})");
    // NEWUSDT is not in the catalogue, so eight decimals are used instead of the pair's own:
    // 0.123456789 x 0.98 = 0.12098765322, written as 0.12098765. The lower-case order type is
    // accepted as well.
    EXPECT_TRUE(parsed(call("api_test_order", R"({"symbol":"NEWUSDT","side":"BUY","orderType":"limit"})"))["ok"]);
    sent = requests_to("POST", "/api/v3/order/test");
    EXPECT_EQ(sent.back().param("price"), "0.12098765");
    EXPECT_EQ(sent.back().param("quantity"), "0.00000001");

    EXPECT_EQ(ok_text(call("api_test_order", R"({"symbol":"ZEROUSDT","side":"BUY","orderType":"LIMIT"})")),
              "rejected no se pudo leer el precio de referencia del par");
    // A local refusal is "invalid", never a working key.
    EXPECT_EQ(parsed(call("api_test_order", R"({"symbol":"BTCUSDT","side":"SELL","orderType":"MARKET"})")).dump(),
              R"({"ok":false,"kind":"invalid","message":"MARKET SELL requiere quantity"})");
    // Still the two limit orders from above: neither the zero price nor the refused market sell
    // led to a request.
    EXPECT_EQ(requests_to("POST", "/api/v3/order/test").size(), 2u);

    struct Answered {
        FakeReply reply;
        std::string kind;
    };
    // Builds replies as a proxy or a maintenance page would send them, with no Content-Type header
    // at all when the type is empty.
    auto page = [](unsigned status, std::string type, std::string body) {
        FakeReply r;
        r.status = status;
        if (!type.empty()) r.headers.emplace_back("Content-Type", std::move(type));
        r.body = std::move(body);
        return r;
    };
    // What these rows share is that none may read as a working key. A 200 status is not enough: an
    // HTML page or a list in the body is network, and an exchange code inside a 200 is still a
    // refusal.
    const std::vector<Answered> answers = {
        {error_reply(400, 700002, "Signature for this request is not valid."), "credentials"},
        {error_reply(400, 30004, "Order price 602 is too low"), "order"},
        {error_reply(400, 700007, "No permission to access the endpoint."), "permissions"},
        {json_reply(429, "{}"), "network"},
        // Answers that show nothing was checked never read as a working key.
        {page(503, "", ""), "network"},
        {page(502, "text/html", "<html><body>502 Bad Gateway</body></html>"), "network"},
        {error_reply(500, -1001, "Internal error; unable to process your request. Please try again."), "network"},
        {page(403, "text/html", "<html><body>403 Forbidden</body></html>"), "permissions"},
        {page(401, "", ""), "credentials"},
        {error_reply(400, 700003, "Timestamp for this request is outside of the recvWindow."), "clock"},
        {page(200, "text/html", "<html>maintenance</html>"), "network"},
        {json_reply(200, "[]"), "network"},
        {error_reply(200, 30005, "Oversold"), "order"},
    };
    for (const auto& a : answers) {
        // The 429 row starts a cool-down that would otherwise refuse every row after it before
        // sending.
        rate_limit::reset_for_tests();
        // Queued before the call, since the route takes its reply from the queue the moment the
        // request arrives.
        answer_next(a.reply);
        auto r = parsed(call("api_test_order", R"({"symbol":"BTCUSDT","side":"BUY","orderType":"MARKET"})"));
        EXPECT_EQ(r["kind"], a.kind) << r.dump();
        EXPECT_EQ(r["ok"], false) << r.dump();
        // Whatever the reply looked like, even with an empty body, the page needs something to
        // show.
        EXPECT_FALSE(r["message"].get<std::string>().empty()) << r.dump();
    }
    // The exchange's own words reach the settings.
    rate_limit::reset_for_tests();
    // Compares the complete answer once, where the loop above looked only at the kind.
    answer_next(error_reply(400, 700003, "Timestamp for this request is outside of the recvWindow."));
    // The delimiter x is needed because the text contains a closing bracket followed by a quote,
    // which would end a plain raw string early.
    EXPECT_EQ(parsed(call("api_test_order", R"({"symbol":"BTCUSDT","side":"BUY","orderType":"MARKET"})")).dump(),
              R"x({"ok":false,"kind":"clock","message":"Timestamp for this request is outside of the recvWindow. (código 700003)"})x");
    rate_limit::reset_for_tests();
    // The cool-down after the 429: refused before anything is sent.
    answer_next(json_reply(429, "{}"));
    (void)call("api_test_order", R"({"symbol":"BTCUSDT","side":"BUY","orderType":"MARKET"})");
    // No reply is queued for this call, so a request that got through would receive {} and read as
    // a working key. "network" therefore shows that it was stopped by the cool-down.
    auto cooled = parsed(call("api_test_order", R"({"symbol":"BTCUSDT","side":"BUY","orderType":"MARKET"})"));
    EXPECT_EQ(cooled["kind"], "network") << cooled.dump();
}

// Covers the two failures in which no HTTP answer exists at all: a connection that is refused and
// one that is accepted but never answered.
TEST_F(OrderCommands, TestOrderTransportFailuresAreNetwork) {
    store_keys();
    // A refused connection: a port nobody listens on.
    std::uint16_t closed_port = 0;
    {
        // Port 0 lets the system pick a free port. Leaving this scope closes the acceptor, so the
        // number is known but nothing listens there any more.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    quon::rest::set_rest_base_url_for_testing("https://127.0.0.1:" + std::to_string(closed_port));
    // The reply is parsed without looking at its ok flag, because a transport failure is reported
    // inside the JSON and not as a rejected command. The wait is raised to 45 s so that it
    // outlasts the client's own deadlines.
    auto refused = nlohmann::json::parse(
        call("api_test_order", R"({"symbol":"BTCUSDT","side":"BUY","orderType":"MARKET"})", 45).text);
    EXPECT_EQ(refused["kind"], "network") << refused.dump();
    // A time-out: the exchange reads the request and never answers.
    quon::rest::set_rest_base_url_for_testing(exchange_.origin());
    exchange_.set_stall_requests(true);
    // The clock measurement and the test order each wait out the client's
    // 10 s deadline.
    auto stalled = nlohmann::json::parse(
        call("api_test_order", R"({"symbol":"BTCUSDT","side":"BUY","orderType":"MARKET"})", 45).text);
    // Switched off before the check, so the exchange answers normally again even when the
    // expectation fails.
    exchange_.set_stall_requests(false);
    EXPECT_EQ(stalled["kind"], "network") << stalled.dump();
}

// Starts each test from a pair that passes every probe of save_api_keys, so a test has to change
// just the one answer it is about.
class KeyCommands : public OrderCommands {
protected:
    void SetUp() override {
        OrderCommands::SetUp();
        // A key the program accepts: withdrawals refused, reads allowed.
        routes_.set_probe_reply("/api/v3/capital/withdraw/history",
                                error_reply(400, 700007, "No permission to access the endpoint."));
        // Trading allowed and SPOT among the permissions are the two things the account probe
        // looks for.
        routes_.set_account_body(R"({"canTrade":true,"permissions":["SPOT"],"balances":[]})");
        routes_.set_probe_reply("/api/v3/openOrders", json_reply(200, "[]"));
    }
    // Two layers: the outer value says that loading worked, the inner one that a pair is present.
    bool stored() { return store::load_credentials().value().has_value(); }
    // The defaults are the pair whose signatures the fake exchange accepts.
    std::string save(const std::string& key = "fake-api-key", const std::string& secret = "fake-api-secret") {
        return ok_text(call("save_api_keys", nlohmann::json{{"apiKey", key}, {"apiSecret", secret}}.dump()));
    }
};

// Each case spoils one probe answer and expects the matching explanation, with nothing left in the
// store.
TEST_F(KeyCommands, RefusedPairsAreNotStored) {
    struct Case {
        std::function<void()> setup;
        std::string answer;
    };
    const std::string ok = "ok null";
    // The permission name is compared exactly, so " spot" is not SPOT and is quoted back with its
    // blank. The three scripted account errors get different advice by code: 700002 asks to check
    // the pair, 10072 to create a new key, 700006 to add the IP address.
    const std::vector<Case> cases = {
        {[&] { routes_.set_probe_reply("/api/v3/capital/withdraw/history", json_reply(200, "[]")); },
         "rejected Esta API key SÍ tiene permiso de RETIROS: Quon ha aceptado una consulta de retiros con ella. "
         "Regénerala en Quon activando solo «Leer» y «Spot Trading», sin retiros."},
        {[&] { routes_.set_probe_reply("/api/v3/openOrders", error_reply(400, 700007, "No permission")); },
         "rejected Esta API key no puede ver las órdenes. Actívale los permisos de lectura necesarios en Quon para "
         "que Halvorix pueda mostrar tus órdenes abiertas."},
        {[&] { routes_.set_account_body(R"({"canTrade":false,"permissions":["SPOT"]})"); },
         "rejected Esta API key no tiene permiso de trading (Spot Trading). Actívalo en Quon para poder operar."},
        {[&] { routes_.set_account_body(R"({"canTrade":true,"permissions":["MARGIN"]})"); },
         "rejected Esta API key no es de Spot (permisos: MARGIN). Halvorix solo opera Spot."},
        {[&] { routes_.set_account_body(R"({"canTrade":true,"permissions":["MARGIN","FUTURES"]})"); },
         "rejected Esta API key no es de Spot (permisos: MARGIN, FUTURES). Halvorix solo opera Spot."},
        {[&] { routes_.set_account_body(R"({"canTrade":true,"permissions":[" spot"]})"); },
         "rejected Esta API key no es de Spot (permisos:  spot). Halvorix solo opera Spot."},
        {[&] { exchange_.script("/api/v3/account", error_reply(400, 700002, "Signature for this request is not valid.")); },
         "rejected Quon rechazó estas credenciales: Signature for this request is not valid. (código 700002). Revisa "
         "que la API Key y el Secret correspondan a la misma clave y que no esté revocada."},
        {[&] { exchange_.script("/api/v3/account", error_reply(400, 10072, "Api key expired")); },
         "rejected Esta API key ha CADUCADO: Api key expired (código 10072). Las keys sin IP vinculada caducan a los 90 "
         "días. Créala de nuevo en Quon (perfil → API Management) y vuelve a guardarla."},
        {[&] { exchange_.script("/api/v3/account", error_reply(400, 700006, "Ip non white list")); },
         "rejected Quon no reconoce esta IP: Ip non white list (código 700006). Añade la IP de este equipo a la lista "
         "blanca de la API Key en Quon (o desactiva la restricción de IP) y vuelve a intentarlo."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        rate_limit::reset_for_tests();
        // Running SetUp again restores the accepting answers, so a case does not inherit what the
        // previous one spoiled.
        SetUp();
        cases[i].setup();
        // The index is printed because the cases have no name.
        EXPECT_EQ(save(), cases[i].answer) << i;
        EXPECT_FALSE(stored()) << i;
    }
    // Refused before any request: empty, or not visible ASCII.
    exchange_.clear_requests();
    // Both parts are trimmed first, so blanks and a line break count as empty.
    EXPECT_EQ(save(" \n", "x"), "rejected La API key y el API secret son obligatorios");
    // The blank inside the key survives trimming and is refused as a character; the accented
    // letter in the secret below is refused by the same rule.
    EXPECT_EQ(save("fake api-key", "x"),
              "rejected La API key y el API secret solo pueden contener letras, cifras y signos ASCII visibles (sin "
              "espacios ni acentos)");
    EXPECT_EQ(save("fake-api-key", "sécret"),
              "rejected La API key y el API secret solo pueden contener letras, cifras y signos ASCII visibles (sin "
              "espacios ni acentos)");
    // The format check comes before the probes, so none of the three attempts cost a request.
    EXPECT_EQ(exchange_.request_count(), 0u);
    EXPECT_FALSE(stored());
}

// Only a permission refusal of the open-orders probe refuses the pair. A
// refusal that says nothing about the key (timestamp outside recvWindow under
// load, a server error, a rate limit) keeps it, and the log says what happened.
TEST_F(KeyCommands, OpenOrdersProbeFailuresThatAreNoPermissionRefusalKeepThePair) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string reason;  // what the logged note quotes
    };
    // The replies cover an exchange code unrelated to permissions, a server error with a body, one
    // without a body, and a rate limit. The last is quoted in the program's own words and not as
    // "slow down".
    const std::vector<Case> cases = {
        {"timestamp", error_reply(400, 700003, "Timestamp for this request is outside of the recvWindow."),
         "Timestamp for this request is outside of the recvWindow."},
        {"server error", error_reply(500, 0, "busy"), "busy"},
        {"unavailable", json_reply(503, ""), "HTTP 503"},
        {"rate limited", error_reply(429, -1003, "slow down"), "Quon ha limitado las peticiones (HTTP 429"},
    };
    for (const auto& c : cases) {
        rate_limit::reset_for_tests();
        SetUp();
        // Removes whatever the previous round stored, so stored() below can be true only because
        // of this save.
        ASSERT_TRUE(store::delete_stored_credentials());
        routes_.set_probe_reply("/api/v3/openOrders", c.reply);
        LogCapture logs;
        EXPECT_EQ(save(), "ok null") << c.name;
        EXPECT_TRUE(stored()) << c.name;
        bool noted = false;
        for (const auto& m : logs.messages()) {
            // The permission text must not appear in the log either, since the probe did not
            // establish a lack of permission.
            EXPECT_EQ(m.find("no puede ver las órdenes"), std::string::npos) << c.name << ": " << m;
            // Both parts have to be in one message: the fixed introduction at its start and this
            // case's reason somewhere in it.
            noted |= m.rfind("verificación de la API key: no se pudo comprobar la lectura de órdenes (", 0) == 0 &&
                     m.find(c.reason) != std::string::npos;
        }
        EXPECT_TRUE(noted) << c.name;
        // The stream the save started goes with the pair.
        EXPECT_EQ(ok_text(call("delete_api_keys")), "ok null");
    }
}

// Covers the two ways a save succeeds: all probes passed, or the exchange could not be asked.
TEST_F(KeyCommands, AcceptedPairsAreStoredTrimmedAndUnreachableOnesUnverified) {
    LogCapture logs;
    // Blanks, tabs and line ends around either part are what a paste may bring along.
    EXPECT_EQ(save(" fake-api-key\n", "\tfake-api-secret \r\n"), "ok null");
    ASSERT_TRUE(stored());
    EXPECT_EQ(store::load_credentials().value()->apiKey, "fake-api-key");
    // Shows that the secret was trimmed as well: signing with the stray characters included would
    // not match what the fake computes.
    EXPECT_EQ(routes_.signature_failures(), 0u);
    // The save reports its progress in the log, and the secret must not be in any of those
    // messages.
    for (const auto& m : logs.messages()) {
        EXPECT_EQ(m.find("fake-api-secret"), std::string::npos) << m;
    }
    // The exchange cannot be reached: stored anyway, with the warning.
    ASSERT_TRUE(store::delete_stored_credentials());
    FakeReply dropped;
    // An empty raw reply sends no HTTP answer at all, so the client sees a lost connection and not
    // a status.
    dropped.raw = "";
    // Twice: a request that dies on a kept connection is sent once more on a
    // fresh one.
    exchange_.script("/api/v3/account", dropped, 2);
    (void)save();
    EXPECT_TRUE(stored());
    bool warned = false;
    // Only the fixed introduction is compared; what follows is the transport error, whose wording
    // can vary.
    for (const auto& m : logs.messages()) warned |= m.rfind("no se pudieron comprobar los permisos de la API key: ", 0) == 0;
    EXPECT_TRUE(warned);
}

// Walks one key through its life: none stored, stored and displayed, refused by the exchange,
// accepted, and deleted twice.
TEST_F(KeyCommands, InfoPermissionsDeleteAndStatus) {
    EXPECT_EQ(ok_text(call("api_get_key_info")), R"(ok {"maskedKey":null,"savedAt":null})");
    // The private stream reports why it is idle, while the public one is merely disconnected
    // because this test does not start it.
    EXPECT_EQ(ok_text(call("api_get_ws_status")), R"(ok {"private":"no_credentials","public":"disconnected"})");
    EXPECT_EQ(ok_text(call("api_get_time_offset")), "ok 0");
    const auto events_before = shell_.event_count();
    EXPECT_EQ(ok_text(call("api_get_key_permissions")), "rejected API keys no configuradas");
    // A missing pair must not be announced as a refused one, so the permission query emits no
    // event here.
    EXPECT_EQ(shell_.event_count(), events_before);  // the stream status is left alone

    ASSERT_TRUE(store::store_api_keys("abcdefghijkl", "s"));
    auto info = call("api_get_key_info");
    auto j = nlohmann::json::parse(info.text);
    // Four dots and the last four characters: "abcdefghijkl" shows as the dots plus "ijkl".
    EXPECT_EQ(j["maskedKey"], "\u2022\u2022\u2022\u2022ijkl");
    EXPECT_TRUE(j["savedAt"].is_number_integer());
    // With a key shorter than four characters, what there is follows the dots.
    ASSERT_TRUE(store::store_api_keys("abc", "s"));
    auto settings = shell_.app().stores().open("settings.json").value();
    // The saved time has to be an integer: 1.5 reads as null, just like the missing value tested
    // below.
    settings->set("quon_key_saved_at", 1.5);
    EXPECT_EQ(ok_text(call("api_get_key_info")), "ok {\"maskedKey\":\"\u2022\u2022\u2022\u2022abc\",\"savedAt\":null}");
    settings->remove("quon_key_saved_at");
    EXPECT_EQ(ok_text(call("api_get_key_info")), "ok {\"maskedKey\":\"\u2022\u2022\u2022\u2022abc\",\"savedAt\":null}");

    // A stored pair the exchange refuses: invalid_credentials, announced.
    ASSERT_TRUE(store::store_api_keys("fake-api-key", "wrong-secret"));
    // The stored secret does not match the key, so the fake refuses the signature, and the program
    // treats that as the key no longer being accepted.
    EXPECT_EQ(ok_text(call("api_get_key_permissions")).rfind("rejected Quon ya no acepta esta API key", 0), 0u);
    EXPECT_EQ(quon::ws_private::private_ws_status(), "invalid_credentials");
    // Looks for the exact payload, since other ws:status events may be recorded too.
    EXPECT_TRUE(shell_.wait_for_event([](const shell::RecordedEvent& e) {
        return e.name == "ws:status" && e.payload == R"({"private":"invalid_credentials"})";
    }, 2s));
    ASSERT_TRUE(store::store_api_keys("fake-api-key", "fake-api-secret"));
    auto perms = call("api_get_key_permissions");
    ASSERT_TRUE(perms.ok) << perms.text;
    // The withdrawal probe is the one SetUp answers with a permission refusal, and that refusal is
    // the good outcome here.
    EXPECT_EQ(nlohmann::json::parse(perms.text)["withdrawStatus"], "denied");

    LogCapture logs;
    // Deleting is repeatable: the second call finds nothing and still succeeds, and the log tells
    // the two apart with 3 and 0 values.
    EXPECT_EQ(ok_text(call("delete_api_keys")), "ok null");
    EXPECT_EQ(ok_text(call("delete_api_keys")), "ok null");
    std::vector<std::string> deleted;
    for (const auto& m : logs.messages())
        if (m.rfind("API keys eliminadas", 0) == 0) deleted.push_back(m);
    EXPECT_EQ(deleted, (std::vector<std::string>{"API keys eliminadas por el usuario (3 valores)",
                                                 "API keys eliminadas por el usuario (0 valores)"}));
    // After the earlier invalid_credentials the status has to return to no_credentials, because
    // the refused pair is no longer there.
    EXPECT_EQ(quon::ws_private::private_ws_status(), "no_credentials");
    EXPECT_FALSE(stored());
}

// The texts that decrypt, under the device key now in use, from every run of
// hex digits long enough to be a stored credential in any file under `dir`.
std::vector<std::string> decryptable_texts(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    auto key = store::device_key();
    // Returned as an entry and not as an empty list, because a caller that expects "nothing
    // decrypts" would otherwise pass without having tested anything.
    if (!key) return {"(no device key: " + key.error() + ")"};
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = read_file(entry.path());
        // The loop has no step of its own: it advances by one over other characters and jumps to
        // the end of each run of hex digits.
        for (std::size_t i = 0; i < bytes.size();) {
            if (!is_hex(bytes[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < bytes.size() && is_hex(bytes[j])) ++j;
            // Two digits per byte, for the nonce, the tag and at least one byte of text; a shorter
            // run cannot hold a credential and is not tried.
            if (j - i >= 2 * (store::kNonceBytes + store::kTagBytes + 1))
                if (auto plain = store::decrypt_credential(*key, std::string_view(bytes).substr(i, j - i)))
                    out.push_back(entry.path().filename().string() + ": " + plain->str());
            // A run is tried once, from its first digit to its last, and then skipped whole.
            i = j;
        }
    }
    return out;
}

// After the pair is deleted (alone or with everything else), no file under the
// data folder decrypts to it, and a damaged "settings.json" restored from its
// last good copy at the next start brings no pair back.
TEST_F(KeyCommands, DeletedKeysDecryptNowhereAndAreNotRestored) {
    const auto data_dir = shell_.app().app_data_dir();
    ASSERT_TRUE(data_dir);
    const std::filesystem::path settings = *data_dir / "settings.json";
    // Both commands have to leave the same result, so the whole sequence runs for each.
    for (const char* name : {"delete_api_keys", "reset_all"}) {
        const std::string command = name;
        // The texts name the command, so a failure shows which round a surviving credential came
        // from.
        ASSERT_TRUE(store::store_api_keys("key-of-" + command, "secret-of-" + command + "-0123456789"));
        // A start keeps the last good copy; an earlier one set a copy aside.
        repair_store_files(*data_dir);
        // The second round may find the file from the first, and without overwrite_existing the
        // copy would then throw.
        std::filesystem::copy_file(settings, *data_dir / "settings.json.corrupto",
                                   std::filesystem::copy_options::overwrite_existing);
        // Two texts, key and secret, in each of three files: the settings, their last good copy
        // and the copy set aside. Without this check the empty result below could mean that the
        // search finds nothing at all.
        ASSERT_EQ(decryptable_texts(*data_dir).size(), 6u) << command;  // the pair in three files

        EXPECT_EQ(ok_text(call(command)), "ok null");
        EXPECT_EQ(decryptable_texts(*data_dir), std::vector<std::string>{}) << command;
        EXPECT_FALSE(stored()) << command;

        // The next start finds "settings.json" damaged and restores the copy.
        write_file(settings, "{\"quon_api_key\":");
        // The text just written stops after a colon and cannot be parsed, so this run has to fall
        // back on the last good copy, and that copy must no longer hold the pair.
        repair_store_files(*data_dir);
        (*shell_.app().stores().open("settings.json"))->reload();
        auto loaded = store::load_credentials();
        // Loading has to succeed with no pair in it; an error would mean that the restored
        // settings are unusable.
        ASSERT_TRUE(loaded) << command << ": " << loaded.error();
        EXPECT_FALSE(loaded->has_value()) << command;
    }
}

// Without the stream task a valid subscription is refused; once it is started, only the arguments
// decide.
TEST_F(OrderCommands, SubscriptionsBeforeAndAfterTheStreamTask) {
    EXPECT_EQ(ok_text(call("subscribe_ticker", R"({"symbol":"BTCUSDT"})")),
              "rejected El WebSocket público todavía no está inicializado");
    // The symbol is checked before the stream: the task is still not running, yet the blank symbol
    // is what gets reported.
    EXPECT_EQ(ok_text(call("subscribe_ticker", R"({"symbol":"   "})")), "rejected El símbolo no puede estar vacío");
    ASSERT_TRUE(quon::ws_public::spawn_public_ws(shell_.app()));
    struct Case {
        std::string name, args, answer;
    };
    // Unsubscribing from something that was not subscribed is no error. An empty interval is
    // refused by the command itself, a missing one by the argument reader with its own text. The
    // \t in the last row is a JSON escape, so the symbol is a tab and trims to nothing.
    const std::vector<Case> cases = {
        {"subscribe_ticker", R"({"symbol":" btcusdt "})", "ok null"},
        {"unsubscribe_depth", R"({"symbol":"NEVERUSDT"})", "ok null"},
        {"subscribe_kline", R"({"symbol":"BTCUSDT","interval":""})",
         "rejected El intervalo es obligatorio para las velas"},
        {"subscribe_kline", R"({"symbol":"BTCUSDT"})",
         "rejected invalid args `interval` for command `subscribe_kline`: command subscribe_kline missing required key "
         "interval"},
        {"subscribe_kline", R"({"symbol":"BTCUSDT","interval":"min1"})", "ok null"},
        {"subscribe_trades", R"({"symbol":"\t"})", "rejected El símbolo no puede estar vacío"},
    };
    for (const auto& c : cases) EXPECT_EQ(ok_text(call(c.name, c.args)), c.answer) << c.name << c.args;
}

}  // namespace
}  // namespace halvorix::test
