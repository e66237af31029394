// Market-data and account commands against the fake exchange, counting the
// requests that reach it.

#include "integration/commands_fixture.hpp"

#include "commands/commands.hpp"
#include "shell/clock.hpp"

namespace halvorix::test {
namespace {

using fake::FakeReply;
using fake::json_reply;

class MarketCommands : public CommandsFixture {
protected:
    void SetUp() override {
        CommandsFixture::SetUp();
        // The cached opens outlive a test, so without this reset an earlier test's price could
        // answer and no request would be counted.
        commands::reset_day_open_cache_for_testing();
    }
    void TearDown() override {
        // The manual clock is process-wide too; dropping it here keeps a frozen time out of the
        // tests that follow.
        shell::set_clock(nullptr);
        CommandsFixture::TearDown();
    }
};

// The base asset is the first three characters, as BTC in BTCUSDT, so this helper suits only pairs
// with a three-letter base.
nlohmann::json entry(const std::string& symbol, const std::string& status) {
    auto e = fake::MarketRoutes::symbol_entry(symbol, symbol.substr(0, 3), "USDT");
    e["status"] = status;
    return e;
}

constexpr std::int64_t kDayStart = 1767283200000;  // 2026-01-02 00:00 UTC+8 = 2026-01-01 16:00 UTC
constexpr std::int64_t kHourMs = 3600000;

TEST_F(MarketCommands, DayOpenCacheAndItsTradingDay) {
    // This is 08:30 of the trading day in UTC+8: eight hours plus 1,800,000 ms after its midnight.
    auto clock = std::make_shared<shell::ManualClock>(kDayStart + 8 * kHourMs + 1800000);
    shell::set_clock(clock);
    // The klines route answers from a queue; every request is recorded.
    auto replies = std::make_shared<std::deque<FakeReply>>();
    // The route handler stays registered in exchange_, which outlives this test body, so it shares
    // ownership of the queue and its mutex instead of referring to locals.
    auto mu = std::make_shared<std::mutex>();
    exchange_.route("GET", "/api/v3/klines", [replies, mu](const fake::FakeRequest&) {
        std::lock_guard lk(*mu);
        // An empty queue means "no candle", so a step that pushes nothing sees an empty list on
        // every request.
        if (replies->empty()) return json_reply(200, "[]");
        auto r = replies->front();
        replies->pop_front();
        return r;
    });
    // The open is the second element of the row; the other values are fixed because the checks
    // below look only at the open.
    auto candle = [](const std::string& open) {
        return json_reply(200, R"([[1767283200000,")" + open + R"(","2","1","1.5","10",1767286799999,"15"]])");
    };
    auto push = [&](std::vector<FakeReply> rs) {
        std::lock_guard lk(*mu);
        for (auto& r : rs) replies->push_back(std::move(r));
    };
    auto klines = [&] { return requests_to("GET", "/api/v3/klines"); };
    // The request window runs on this clock too: a few seconds between steps.
    auto settle = [&] { clock->advance(std::chrono::seconds(2)); };

    // First call of the day: one request for the first hour.
    push({candle("42000.5"), candle("1")});
    // The padded lower-case symbol must be trimmed and upper-cased before it is sent. The spare
    // candle("1") would show up as the answer if a second request replaced the first.
    EXPECT_EQ(ok_text(call("api_get_day_open", R"({"symbol":"  btcusdt "})")), "ok 42000.5");
    ASSERT_EQ(klines().size(), 1u);
    const auto first = klines()[0];
    // The window is the first hour, both ends included: 1767283200000 + 3600000 - 1 =
    // 1767286799999.
    EXPECT_EQ(first.query, "symbol=BTCUSDT&interval=60m&limit=1&startTime=1767283200000&endTime=1767286799999");
    // The same day again: from memory, no request.
    clock->advance(std::chrono::hours(15));
    // 08:30 plus 15 hours is 23:30, still the same trading day. The hit also shows that the entry
    // made from "  btcusdt " is filed under the normalised symbol.
    EXPECT_EQ(ok_text(call("api_get_day_open", R"({"symbol":"BTCUSDT"})")), "ok 42000.5");
    EXPECT_EQ(klines().size(), 1u);

    // 00:00:00.000 UTC+8 of the next day: the entry no longer counts. No
    // candle in the first hour: the first candle of the day so far.
    { std::lock_guard lk(*mu); replies->clear(); }
    // The queue had to be emptied first, because the unused candle("1") would otherwise be the
    // first reply of the new day.
    clock->set_wall_ms(kDayStart + 24 * kHourMs);
    push({json_reply(200, "[]"), candle("43000")});
    // The open is parsed to a number and written back as one, so the text "43000" returns as
    // 43000.0.
    EXPECT_EQ(ok_text(call("api_get_day_open", R"({"symbol":"BTCUSDT"})")), "ok 43000.0");
    // One request from the previous day plus two now: the empty first hour and the wider window.
    ASSERT_EQ(klines().size(), 3u);
    // The second window runs from midnight to the present moment, and the clock stands exactly at
    // midnight, so both ends are the same value.
    EXPECT_EQ(klines()[2].query, "symbol=BTCUSDT&interval=60m&limit=1&startTime=" + std::to_string(kDayStart + 24 * kHourMs) +
                                     "&endTime=" + std::to_string(kDayStart + 24 * kHourMs));

    // A first candle whose open is not a price: the error at once, no second
    // request, nothing cached.
    for (const std::string open : {"0", "", "abc"}) {
        settle();
        exchange_.clear_requests();
        // The good candle("5") is bait: a second request would pick it up and turn the expected
        // rejection into a price.
        push({candle(open), candle("5")});
        EXPECT_EQ(ok_text(call("api_get_day_open", R"({"symbol":"ethusdt"})")),
                  "rejected Quon no devolvió la vela de apertura del día para ETHUSDT")
            << open;
        EXPECT_EQ(klines().size(), 1u) << open;
        // The bait was not consumed, so it is removed before the next round, which would otherwise
        // receive it as its first reply.
        std::lock_guard lk(*mu);
        replies->clear();
    }
    // Neither request has a candle.
    settle();
    exchange_.clear_requests();
    EXPECT_EQ(ok_text(call("api_get_day_open", R"({"symbol":"ethusdt"})")),
              "rejected Quon no devolvió la vela de apertura del día para ETHUSDT");
    // With the queue empty both the first-hour and the whole-day request get an empty list, and
    // only then does the command give up.
    EXPECT_EQ(klines().size(), 2u);
    // A failing first request: its text, no second request, nothing cached.
    settle();
    exchange_.clear_requests();
    // The candle behind the error stays queued on purpose: it serves the last call of this test,
    // which succeeds only if the failure was not cached.
    push({fake::error_reply(400, -1121, "Invalid symbol."), candle("5")});
    EXPECT_EQ(ok_text(call("api_get_day_open", R"({"symbol":"ethusdt"})")), "rejected Invalid symbol. (código -1121)");
    EXPECT_EQ(klines().size(), 1u);
    settle();
    exchange_.clear_requests();
    EXPECT_EQ(ok_text(call("api_get_day_open", R"({"symbol":"ethusdt"})")), "ok 5.0");
    EXPECT_EQ(klines().size(), 1u);
}

TEST_F(MarketCommands, TickersSymbolsDepthAndKlines) {
    struct Case {
        std::string body;
        std::string answer;
    };
    // An object in place of the list is refused, an empty list is valid, and in an entry the
    // missing text fields become "0" and a missing time becomes 0.
    const std::vector<Case> tickers = {
        {"{}", "rejected respuesta inesperada de Quon"},
        {"[]", "ok []"},
        {R"([{"symbol":"BTCUSDT","lastPrice":"1.5","openTime":7}])",
         R"(ok [{"symbol":"BTCUSDT","lastPrice":"1.5","priceChangePercent":"0","volume":"0","highPrice":"0","lowPrice":"0","quoteVolume":"0","openTime":7,"closeTime":0}])"},
    };
    for (const auto& c : tickers) {
        routes_.set_all_tickers_body(c.body);
        EXPECT_EQ(ok_text(call("api_get_tickers_24h")), c.answer) << c.body;
    }
    routes_.set_all_tickers_body(R"([{"symbol":"A"},{"symbol":"B","lastPrice":2}])");
    // The entry for A is acceptable by itself, but the numeric lastPrice of B rejects the whole
    // list. Only the start of the message is compared, which leaves the rest of the parser's
    // wording free.
    auto bad = call("api_get_tickers_24h");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text.rfind("invalid type: integer `2`", 0), 0u) << bad.text;
    EXPECT_EQ(requests_to("GET", "/api/v3/ticker/24hr").back().query, "");

    auto disabled = entry("XYZUSDT", "2");
    // The three removed fields must come back as explicit nulls instead of vanishing from the
    // answer.
    disabled.erase("baseSizePrecision");
    disabled.erase("quoteAmountPrecision");
    disabled.erase("quoteAmountPrecisionMarket");
    set_catalogue({entry("BTCUSDT", "1"), disabled});
    auto symbols = call("api_get_symbols");
    ASSERT_TRUE(symbols.ok) << symbols.text;
    // An ordered parse keeps the keys as they were sent, so the dump below also pins their order.
    // The pair with status "2" is expected in the list: this command does not filter by status.
    auto list = nlohmann::ordered_json::parse(symbols.text);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].dump(),
              R"({"symbol":"XYZUSDT","baseAsset":"XYZ","quoteAsset":"USDT","status":"2","orderTypes":["LIMIT","MARKET","LIMIT_MAKER"],"quoteOrderQtyMarketAllowed":false,"baseAssetPrecision":6,"quoteAssetPrecision":2,"baseSizePrecision":null,"quoteAmountPrecision":null,"quoteAmountPrecisionMarket":null})");

    routes_.set_depth_body(R"({"lastUpdateId":42,"bids":[["1.0","2"]],"asks":[["1.1","3"]],"timestamp":9})");
    // The answer is reshaped: version comes from lastUpdateId (42), cts from timestamp (9), and
    // the symbol is the upper-cased one from the request.
    EXPECT_EQ(ok_text(call("api_get_depth", R"({"symbol":"btcusdt","limit":0})")),
              R"(ok {"symbol":"BTCUSDT","bids":[["1.0","2"]],"asks":[["1.1","3"]],"version":42,"cts":9})");
    routes_.set_ticker_body("ETHUSDT", R"({"symbol":"ETHUSDT","lastPrice":"3"})");
    EXPECT_EQ(ok_text(call("api_get_ticker_24h", R"({"symbol":"NOPEUSDT"})")),
              "rejected Invalid symbol. (código -1121)");

    // Start and end times of 0 or below are not sent; the limit goes as it is.
    routes_.set_klines_body("[]");
    // Klines are counted from here, so at(0) below is this call's request, and it throws if none
    // was sent.
    exchange_.clear_requests();
    EXPECT_TRUE(call("api_get_klines", R"({"symbol":"BTCUSDT","interval":"1m","limit":0,"startTime":0,"endTime":-5})").ok);
    EXPECT_EQ(requests_to("GET", "/api/v3/klines").at(0).query, "symbol=BTCUSDT&interval=1m&limit=0");
}

class AccountCommands : public CommandsFixture {};

TEST_F(AccountCommands, PaperAnswersWithoutCredentialsOrRequests) {
    // No key pair is stored in this test, so an answer can come only from the paper account.
    paper::set_paper_enabled(true, 10000);
    paper::with_paper_account([](paper::PaperSnapshot& a) {
        a.balances["BTC"] = {0.5, 0.25};
        for (int i = 0; i < 5; ++i)
            a.fills.push_back(paper::build_paper_fill("o" + std::to_string(i), "ETHUSDT", "BUY", 1, 1, 1, 0, 100 - i));
        // The fills are now o0, o1, x, o2, o3, o4, newest first. With x third, a limit of 3
        // applied before the symbol filter would return just o0 and o1 for ETHUSDT.
        a.fills.insert(a.fills.begin() + 2, paper::build_paper_fill("x", "BTCUSDT", "BUY", 1, 1, 1, 0, 99));
    });
    // Amounts leave as text in their shortest form, 10000 and not 10000.0.
    EXPECT_EQ(ok_text(call("api_get_account")),
              R"(ok {"balances":[{"asset":"BTC","free":"0.5","locked":"0.25"},{"asset":"USDT","free":"10000","locked":"0"}]})");
    struct Case {
        std::string args;
        std::vector<std::string> order_ids;
    };
    // The paper path ignores the time range, even one whose start lies after its end, and a limit
    // of 0 gives an empty list, not an unlimited one.
    const std::vector<Case> cases = {
        {R"({"symbol":" ethusdt ","limit":3})", {"o0", "o1", "o2"}},
        {R"({"symbol":"ETHUSDT","limit":3,"startTime":999999999999,"endTime":1})", {"o0", "o1", "o2"}},
        {R"({"symbol":"ETHUSDT","limit":0})", {}},
        {R"({"symbol":"BTCUSDT","limit":10})", {"x"}},
    };
    for (const auto& c : cases) {
        auto r = call("api_get_my_trades", c.args);
        ASSERT_TRUE(r.ok) << r.text;
        std::vector<std::string> ids;
        for (const auto& f : nlohmann::json::parse(r.text)) ids.push_back(f["orderId"]);
        EXPECT_EQ(ids, c.order_ids) << c.args;
    }
    // Covers every call above, on any route.
    EXPECT_EQ(exchange_.request_count(), 0u);
}

TEST_F(AccountCommands, LiveAccountAndTrades) {
    // Nothing stored: no request slot, no request.
    EXPECT_EQ(ok_text(call("api_get_account")), "rejected API keys no configuradas");
    EXPECT_EQ(ok_text(call("api_get_my_trades", R"({"symbol":"BTCUSDT","limit":5})")),
              "rejected API keys no configuradas");
    EXPECT_EQ(exchange_.request_count(), 0u);
    store_keys();

    // A missing balances list reads as empty. Zero balances are kept, the exchange's order is kept
    // (ZZZ before AAA), and the unknown field x is dropped.
    const std::vector<std::pair<std::string, std::string>> accounts = {
        {R"({"canTrade":true})", R"(ok {"balances":[]})"},
        {R"({"balances":[{"asset":"ZZZ","free":"0","locked":"0","x":1},{"asset":"AAA","free":"1","locked":"2"}]})",
         R"(ok {"balances":[{"asset":"ZZZ","free":"0","locked":"0"},{"asset":"AAA","free":"1","locked":"2"}]})"},
    };
    for (const auto& [body, answer] : accounts) {
        routes_.set_account_body(body);
        EXPECT_EQ(ok_text(call("api_get_account")), answer);
    }
    // Amounts have to be text: the number 1 in free fails the whole answer.
    routes_.set_account_body(R"({"balances":[{"asset":"BTC","free":1,"locked":"0"}]})");
    auto bad = call("api_get_account");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text.rfind("respuesta inesperada de Quon: ", 0), 0u) << bad.text;

    // The object is left without its closing brace, so the reply below can add an unknown field to
    // the first copy and close the second one as it is.
    const std::string trade =
        R"({"symbol":"BTCUSDT","id":"T","orderId":"O","price":"1","qty":"2","quoteQty":"2","commission":"0","commissionAsset":"USDT","time":5,"isBuyer":true,"isMaker":false)";
    routes_.set_probe_reply("/api/v3/myTrades",
                            json_reply(200, "[" + trade + R"(,"clientOrderId":"c"},)" + trade + "}]"));
    exchange_.clear_requests();
    // A start time of 0 is sent on this route, unlike the klines route, while a null end time is
    // left out.
    auto trades = call("api_get_my_trades", R"({"symbol":" btcusdt","startTime":0,"endTime":null,"limit":7})");
    ASSERT_TRUE(trades.ok) << trades.text;
    EXPECT_EQ(nlohmann::json::parse(trades.text).size(), 2u);
    auto sent = requests_to("GET", "/api/v3/myTrades");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("symbol"), "BTCUSDT");
    EXPECT_EQ(sent[0].param("startTime"), "0");
    EXPECT_FALSE(sent[0].param("endTime"));
    EXPECT_EQ(sent[0].param("limit"), "7");

    // Three ways to be malformed: isMaker missing, id given as a number, and an object where a
    // list belongs.
    for (const std::string broken : {R"([{"symbol":"BTCUSDT","id":"T","orderId":"O","price":"1","qty":"2","quoteQty":"2","commission":"0","commissionAsset":"USDT","time":5,"isBuyer":true}])",
                                     R"([{"symbol":"BTCUSDT","id":7,"orderId":"O","price":"1","qty":"2","quoteQty":"2","commission":"0","commissionAsset":"USDT","time":5,"isBuyer":true,"isMaker":false}])",
                                     R"({})"}) {
        routes_.set_probe_reply("/api/v3/myTrades", json_reply(200, broken));
        auto r = call("api_get_my_trades", R"({"symbol":"BTCUSDT","limit":7})");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text.rfind("respuesta inesperada de Quon: ", 0), 0u) << r.text;
    }
}

}  // namespace
}  // namespace halvorix::test
