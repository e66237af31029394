/*
 * Feeds JSON texts to the market-data readers and compares the outcome with whole expected records
 * or with error text. A body passes through a strict parse and a typed read; candles and order
 * books then take a second step that converts them into `records` types. Candle conversion also
 * depends on the shared clock, so its tests run in a fixture that pins the time, while the other
 * tests depend on their input alone. The table-driven loops label each check with the case's name,
 * body or input, which is how a failure is traced back to its row.
 */
#include "quon/rest/market.hpp"

#include "shell/clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvorix {
namespace {

using quon::rest::KlineRow;
using records::Kline;

// Milliseconds since the Unix epoch, 10'800'000 ms (3 hours) after the midnight used in the
// TradingDay test. A fixed instant lets a case put a close time exactly on it or one millisecond
// past it.
constexpr std::int64_t kNow = 1'767'322'800'000;

// Parses a body as the exchange would send it and reads it with `read`.
template <class T>
Result<T> read_text_as(const std::string& body, Result<T> (*read)(json::JsonRef)) {
    // A parse failure comes back through the same Result as a reader's failure, so a test that
    // expects an error should look at the text to know which step refused the body.
    auto value = json::parse_strict(body);
    if (!value) return err(value.error());
    // The parsed value is local and dies when this function returns, so T has to own its data. A
    // reader whose result kept a view into the JSON would hand the test dangling references.
    return read(json::JsonRef(value.value()));
}

// A candle counts as closed by comparing its close time with the clock, so conversion tests need a
// clock that stands still. KlineAnswer does without the fixture because reading rows involves no
// conversion.
class KlineRows : public ::testing::Test {
protected:
    void SetUp() override { shell::set_clock(std::make_shared<shell::ManualClock>(kNow)); }
    // GoogleTest runs this even after a failed ASSERT in the test body, so the manual clock does
    // not stay installed for tests that follow.
    void TearDown() override { shell::set_clock(nullptr); }
};

// The candle is built from cells by position: cell 0 is the open time, cells 1 to 5 are texts kept
// as they stand, and cell 6 is the close time, which is reduced to the closed flag.
TEST_F(KlineRows, ConvertsRowsByCellKind) {
    struct Case {
        std::string name;
        std::string rows;
        std::optional<Kline> expected;  // the first candle
        // Compared in full, unlike the partial error texts of the other tables here, because the
        // message also reports how many cells the bad row had.
        std::string error;
    };
    const std::string now = std::to_string(kNow);
    // One millisecond in the future is the smallest step that leaves a candle open. With the close
    // time equal to kNow it is already closed, so the comparison includes equality.
    const std::string later = std::to_string(kNow + 1);
    // A cell of the wrong kind does not fail the row: a text becomes "" and a time becomes 0. A
    // close time of 0 lies before kNow, so the candle then counts as closed; "99999999999999" in
    // quotes gives closed although that number would be in the future. 9223372036854775808 is one
    // more than the largest signed 64-bit value and also turns into 0. Cells after the seventh are
    // ignored, but fewer than seven is an error for the whole list, even when an earlier row was
    // good.
    const std::vector<Case> cases = {
        {"plain row", R"([[1000,"1.5","2","1","1.8","10.25",)" + later + "]]",
         Kline{"BTCUSDT", "60m", 1000, "1.5", "2", "1", "1.8", "10.25", false}, ""},
        {"close time now counts as closed", R"([[1000,"1","1","1","1","1",)" + now + "]]",
         Kline{"BTCUSDT", "60m", 1000, "1", "1", "1", "1", "1", true}, ""},
        {"numbers where texts go", R"([[1000,1.5,2,1,1.8,10,)" + later + "]]",
         Kline{"BTCUSDT", "60m", 1000, "", "", "", "", "", false}, ""},
        {"times of other kinds count as 0", R"([["1000","1","1","1","1","1","99999999999999"]])",
         Kline{"BTCUSDT", "60m", 0, "1", "1", "1", "1", "1", true}, ""},
        {"fraction, null and u64 beyond i64 are 0", R"([[1000.0,"1","1","1","1","1",null]])",
         Kline{"BTCUSDT", "60m", 0, "1", "1", "1", "1", "1", true}, ""},
        {"open time past i64", R"([[9223372036854775808,"1","1","1","1","1",)" + later + "]]",
         Kline{"BTCUSDT", "60m", 0, "1", "1", "1", "1", "1", false}, ""},
        {"twelve cells read like seven", R"([[5,"1","1","1","1","1",)" + later + R"(,"x",1,2,3,"y"]])",
         Kline{"BTCUSDT", "60m", 5, "1", "1", "1", "1", "1", false}, ""},
        {"six cells stop everything", R"([[5,"1","1","1","1","1",0],[5,"1","1","1","1","1"]])", std::nullopt,
         "fila de kline inesperada: 6 campos"},
        {"an empty row", "[[]]", std::nullopt, "fila de kline inesperada: 0 campos"},
    };
    for (const auto& c : cases) {
        auto rows = read_text_as<std::vector<KlineRow>>(c.rows, quon::rest::read_kline_rows);
        // Short rows must get through this step as well, so that their error is known to come from
        // the conversion. The streamed error() is evaluated only when the assertion fails, which
        // is why it may stand here for a successful result.
        ASSERT_TRUE(rows) << c.name << ": " << rows.error();
        auto klines = quon::rest::parse_kline_rows(rows.value(), "BTCUSDT", "60m");
        if (c.expected) {
            ASSERT_TRUE(klines) << c.name << ": " << klines.error();
            // front() on an empty vector is undefined, so the test has to stop here when no candle
            // came out.
            ASSERT_FALSE(klines->empty()) << c.name;
            EXPECT_EQ(klines->front(), *c.expected) << c.name;
        } else {
            ASSERT_FALSE(klines) << c.name;
            EXPECT_EQ(klines.error(), c.error) << c.name;
        }
    }
}

// Checks only the outer shape: an array whose elements are all arrays. The last case has a good
// first element and still fails, so the check does not end with the first row.
TEST(KlineAnswer, ShapeOfTheBody) {
    struct Case {
        std::string body;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"[]", true},
        {"[[1],[]]", true},  // short rows are parse_kline_rows' concern
        {"{}", false},
        {"[1]", false},
        {"[[1],{}]", false},
    };
    for (const auto& c : cases) {
        auto rows = read_text_as<std::vector<KlineRow>>(c.body, quon::rest::read_kline_rows);
        // Compares just success or failure, since the table says nothing about the wording of the
        // error.
        EXPECT_EQ(rows.ok(), c.readable) << c.body;
    }
}

// One unreadable pair makes the whole answer unreadable; pairs are not skipped one by one.
TEST(ExchangeInfoAnswer, ReadsPairsAndRefusesBadOnes) {
    // Carries every key the record knows plus some it does not, such as `filters` and
    // `makerCommission`, to show that unknown keys are passed over.
    const std::string full =
        R"({"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT","status":"1","orderTypes":["LIMIT","MARKET"],)"
        R"("quoteOrderQtyMarketAllowed":true,"baseAssetPrecision":6,"quoteAssetPrecision":2,)"
        R"("baseSizePrecision":"0.000001","quoteAmountPrecision":"5","quoteAmountPrecisionMarket":"5",)"
        R"("filters":[],"permissions":["SPOT"],"makerCommission":"0"})";
    // Leaves out the optional keys or sets them to null, and puts the precisions at both ends of
    // their range: 0 and 4294967295, the largest unsigned 32-bit value.
    const std::string bare =
        R"({"symbol":"ETHUSDT","baseAsset":"ETH","quoteAsset":"USDT","status":"2","orderTypes":[],)"
        R"("baseAssetPrecision":4294967295,"quoteAssetPrecision":0,"baseSizePrecision":null})";
    struct Case {
        std::string name;
        std::string body;
        std::string error;  // a part of the error text; empty when readable
    };
    // The limits are tested from both sides: 4294967295 reads in the bare pair, while 4294967296
    // and -1 are refused. Null is accepted for an optional text but not for the flag, which may
    // only be absent. In the missing-key case both `symbol` and `status` are absent and the error
    // names `symbol`. The text-precision case puts a good pair first, so its error has to come
    // from the second element.
    const std::vector<Case> cases = {
        {"full and bare pairs", R"({"symbols":[)" + full + "," + bare + "]}", ""},
        {"no pairs", R"({"symbols":[]})", ""},
        {"no symbols key", R"({"timezone":"CST"})", "missing field `symbols`"},
        {"precision as text", R"({"symbols":[)" + full + R"(,{"symbol":"X","baseAsset":"X","quoteAsset":"Y",)"
                              R"("status":"1","orderTypes":[],"baseAssetPrecision":"6","quoteAssetPrecision":2}]})",
         "invalid type: string"},
        {"negative precision", R"({"symbols":[{"symbol":"X","baseAsset":"X","quoteAsset":"Y","status":"1",)"
                               R"("orderTypes":[],"baseAssetPrecision":-1,"quoteAssetPrecision":2}]})",
         "u32"},
        {"precision beyond u32", R"({"symbols":[{"symbol":"X","baseAsset":"X","quoteAsset":"Y","status":"1",)"
                                 R"("orderTypes":[],"baseAssetPrecision":4294967296,"quoteAssetPrecision":2}]})",
         "u32"},
        {"first missing key is named", R"({"symbols":[{"baseAsset":"X","quoteAsset":"Y","orderTypes":[],)"
                                       R"("baseAssetPrecision":1,"quoteAssetPrecision":2}]})",
         "missing field `symbol`"},
        {"null flag", R"({"symbols":[{"symbol":"X","baseAsset":"X","quoteAsset":"Y","status":"1","orderTypes":[],)"
                      R"("quoteOrderQtyMarketAllowed":null,"baseAssetPrecision":1,"quoteAssetPrecision":2}]})",
         "invalid type: null"},
        {"optional text as number", R"({"symbols":[{"symbol":"X","baseAsset":"X","quoteAsset":"Y","status":"1",)"
                                    R"("orderTypes":[],"baseAssetPrecision":1,"quoteAssetPrecision":2,)"
                                    R"("quoteAmountPrecision":5}]})",
         "invalid type: integer"},
        {"repeated key", R"({"symbols":[{"symbol":"X","symbol":"Y","baseAsset":"X","quoteAsset":"Y","status":"1",)"
                         R"("orderTypes":[],"baseAssetPrecision":1,"quoteAssetPrecision":2}]})",
         "duplicate field `symbol`"},
    };
    for (const auto& c : cases) {
        auto info = read_text_as<quon::rest::ExchangeInfo>(c.body, quon::rest::read_exchange_info);
        // An empty expected text marks a readable body. It could not be used for a failure,
        // because find("") succeeds in any string and would check nothing.
        if (c.error.empty()) {
            EXPECT_TRUE(info) << c.name << ": " << info.error();
        } else {
            ASSERT_FALSE(info) << c.name;
            EXPECT_NE(info.error().find(c.error), std::string::npos) << c.name << ": " << info.error();
        }
    }
}

// The input lists its keys in a different order and omits some, so the output shows what the
// writer itself decides: a fixed key order, false for an absent flag, and null both for a text
// that was null and for one that was absent.
TEST(ExchangeInfoAnswer, WritesEveryMemberInOrderWithNullForAbsentTexts) {
    auto info = read_text_as<quon::rest::ExchangeInfo>(
        R"({"symbols":[{"quoteAssetPrecision":2,"symbol":"ETHUSDT","baseAsset":"ETH","quoteAsset":"USDT",)"
        R"("status":"1","orderTypes":["LIMIT"],"baseAssetPrecision":4,"baseSizePrecision":null,)"
        R"("quoteAmountPrecisionMarket":"5"}]})",
        quon::rest::read_exchange_info);
    ASSERT_TRUE(info) << info.error();
    // Compares serialized text because the order of keys is part of what is checked; comparing
    // parsed objects could let a changed order through.
    EXPECT_EQ(json::dump_compact(quon::rest::to_json(info->symbols)),
              R"([{"symbol":"ETHUSDT","baseAsset":"ETH","quoteAsset":"USDT","status":"1","orderTypes":["LIMIT"],)"
              R"("quoteOrderQtyMarketAllowed":false,"baseAssetPrecision":4,"quoteAssetPrecision":2,)"
              R"("baseSizePrecision":null,"quoteAmountPrecision":null,"quoteAmountPrecisionMarket":"5"}])");
}

// Covers both steps for an order book: reading the body, then joining it with a symbol, which the
// body does not contain.
TEST(DepthAnswer, ReadsLevelsAndTheOptionalTimestamp) {
    struct Case {
        std::string body;
        std::optional<records::DepthSnapshot> expected;
    };
    // The first id is the largest unsigned 64-bit value, which a signed or floating-point read
    // would spoil. An absent timestamp becomes 0, but an explicit null is refused. A level must be
    // exactly two texts, so one cell, three cells or bare numbers fail the whole body, as do a
    // negative id and a missing side.
    const std::vector<Case> cases = {
        {R"({"lastUpdateId":18446744073709551615,"bids":[["1.5","2"]],"asks":[["1.6","0.1"],["1.7","3"]],)"
         R"("timestamp":1767322800123})",
         records::DepthSnapshot{"BTCUSDT", {{"1.5", "2"}}, {{"1.6", "0.1"}, {"1.7", "3"}}, 18446744073709551615ull,
                                1767322800123}},
        {R"({"lastUpdateId":7,"bids":[],"asks":[]})", records::DepthSnapshot{"BTCUSDT", {}, {}, 7, 0}},
        {R"({"lastUpdateId":7,"bids":[],"asks":[],"timestamp":null})", std::nullopt},
        {R"({"lastUpdateId":7,"bids":[["1","2","3"]],"asks":[]})", std::nullopt},
        {R"({"lastUpdateId":7,"bids":[["1"]],"asks":[]})", std::nullopt},
        {R"({"lastUpdateId":7,"bids":[[1,2]],"asks":[]})", std::nullopt},
        {R"({"lastUpdateId":-7,"bids":[],"asks":[]})", std::nullopt},
        {R"({"lastUpdateId":7,"bids":[]})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto depth = read_text_as<quon::rest::DepthResponse>(c.body, quon::rest::read_depth_response);
        if (!c.expected) {
            EXPECT_FALSE(depth) << c.body;
            continue;
        }
        ASSERT_TRUE(depth) << c.body << ": " << depth.error();
        // The response is moved into the conversion, so `depth` must not be read after this line.
        EXPECT_EQ(quon::rest::to_depth_snapshot("BTCUSDT", std::move(depth).value()), *c.expected) << c.body;
    }
}

// Guards against a cap on the number of levels: the count shows that nothing was dropped, and the
// last price shows that the tail is the right one.
TEST(DepthAnswer, KeepsEveryLevelOfADeepBook) {
    nlohmann::json body{{"lastUpdateId", 1}, {"bids", nlohmann::json::array()}, {"asks", nlohmann::json::array()}};
    for (int i = 0; i < 5000; ++i) {
        // `bids` is already an array, so the braces append a two-element array of price and
        // amount. On an object the same call would insert a key with its value.
        body["bids"].push_back({std::to_string(100000 - i), "1"});
        body["asks"].push_back({std::to_string(100001 + i), "1"});
    }
    auto depth = read_text_as<quon::rest::DepthResponse>(body.dump(), quon::rest::read_depth_response);
    ASSERT_TRUE(depth) << depth.error();
    EXPECT_EQ(depth->bids.size(), 5000u);
    // The loop ends at i = 4999, so the last ask is 100001 + 4999 = 105000.
    EXPECT_EQ(depth->asks.back()[0], "105000");
}

// Runs the two steps together: keys that are absent or null are filled in first, and the strict
// read comes after. Filling does not replace values of a wrong type, so those still fail in the
// read.
TEST(TickerAnswer, CompletesThenReads) {
    // Has no enclosing braces, so a case can append further keys before it closes the object.
    const std::string complete = R"("symbol":"BTCUSDT","lastPrice":"1","priceChangePercent":"0.01","volume":"2",)"
                                 R"("highPrice":"3","lowPrice":"0.5","quoteVolume":"4","openTime":10,"closeTime":20)";
    struct Case {
        std::string name;
        std::string body;
        std::optional<quon::rest::WsTicker> expected;
        std::string error;  // a part of the error text
    };
    // The filler is the text "0" for texts, `symbol` included, and the number 0 for times, so an
    // empty object reads successfully. A lone null is not treated as an empty object: filling
    // works on members, and null has none. Repeating a key is an error, even though either value
    // alone would be valid.
    const std::vector<Case> cases = {
        {"complete, extra keys skipped", "{" + complete + R"(,"count":null,"prevClosePrice":"1"})",
         quon::rest::WsTicker{"BTCUSDT", "1", "0.01", "2", "3", "0.5", "4", 10, 20}, ""},
        {"empty object", "{}", quon::rest::WsTicker{"0", "0", "0", "0", "0", "0", "0", 0, 0}, ""},
        {"nulls are filled", R"({"symbol":"ETHUSDT","lastPrice":null,"openTime":null,"closeTime":5})",
         quon::rest::WsTicker{"ETHUSDT", "0", "0", "0", "0", "0", "0", 0, 5}, ""},
        {"price as a number", R"({"lastPrice":1.5})", std::nullopt, "invalid type: floating point"},
        {"time as a text", R"({"openTime":"10"})", std::nullopt, "invalid type: string"},
        {"time as a fraction", R"({"closeTime":1.5})", std::nullopt, "invalid type: floating point"},
        {"repeated key", R"({"lastPrice":"1","lastPrice":"2"})", std::nullopt, "duplicate field `lastPrice`"},
        {"not an object", "null", std::nullopt, "expected struct WsTicker"},
        {"a text", R"("BTCUSDT")", std::nullopt, "expected struct WsTicker"},
    };
    for (const auto& c : cases) {
        auto ticker = read_text_as<quon::rest::WsTicker>(c.body, quon::rest::read_filled_ticker);
        if (c.expected) {
            ASSERT_TRUE(ticker) << c.name << ": " << ticker.error();
            EXPECT_EQ(ticker.value(), *c.expected) << c.name;
        } else {
            ASSERT_FALSE(ticker) << c.name;
            EXPECT_NE(ticker.error().find(c.error), std::string::npos) << c.name << ": " << ticker.error();
            // The reader gives the bare type error; this phrase must not already be part of it.
            EXPECT_EQ(ticker.error().find("respuesta inesperada"), std::string::npos) << c.name;
        }
    }
}

// Looks at the filling step alone. Values that are not objects come back unchanged, and present
// members keep their value whatever its type, which leaves refusing them to the reader.
TEST(TickerAnswer, DefaultsLeaveWrongTypesAndNonObjectsAlone) {
    using json::Json;
    EXPECT_EQ(quon::rest::fill_ticker_defaults(Json(5)), Json(5));
    EXPECT_EQ(quon::rest::fill_ticker_defaults(Json::array()), Json::array());
    // Each inner brace is a pair that starts with a text, so the JSON library builds an object
    // from them, not an array of arrays.
    const Json filled = quon::rest::fill_ticker_defaults(Json{{"lastPrice", 7}, {"closeTime", "x"}});
    EXPECT_EQ(filled["lastPrice"], 7);
    EXPECT_EQ(filled["closeTime"], "x");
    EXPECT_EQ(filled["volume"], "0");
    EXPECT_EQ(filled["openTime"], 0);
}

// Each list element is filled and read as a single ticker would be, so B1USDT gets a last price of
// "0". There is no partial result when an element fails.
TEST(TickerAnswer, AllPairsListFailsOnItsFirstBadElement) {
    auto list = read_text_as<std::vector<quon::rest::WsTicker>>(
        R"([{"symbol":"A1USDT","lastPrice":"1"},{"symbol":"B1USDT"}])", quon::rest::parse_tickers_24h);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(1).lastPrice, "0");
    EXPECT_EQ(json::dump_compact(quon::rest::to_json(list->front())),
              R"({"symbol":"A1USDT","lastPrice":"1","priceChangePercent":"0","volume":"0","highPrice":"0",)"
              R"("lowPrice":"0","quoteVolume":"0","openTime":0,"closeTime":0})");

    // The third element would fail as well, but with an integer as its wrong type. Finding null in
    // the error shows that reading stopped at the second.
    auto bad = read_text_as<std::vector<quon::rest::WsTicker>>(R"([{"symbol":"A1USDT"},null,{"lastPrice":2}])",
                                                               quon::rest::parse_tickers_24h);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("invalid type: null"), std::string::npos) << bad.error();
}

// The expected starts follow from adding 8 hours, rounding down to a whole day and taking the 8
// hours off again.
TEST(TradingDay, StartsAt1600UtcOfThePreviousDate) {
    constexpr std::int64_t h = 3'600'000;
    constexpr std::int64_t jan2_2026 = 1'767'312'000'000;  // 2026-01-02 00:00:00 UTC
    struct Case {
        std::int64_t now;
        std::int64_t start;
    };
    // Times before the epoch need rounding down, not towards zero. For -8 h - 1 ms, adding 8 h
    // gives -1 ms, which belongs to day -1, so the start is -24 h - 8 h = -32 h; truncation would
    // give day 0 and -8 h. The last case does the same 3650 whole days before the epoch, with 5 ms
    // added to stay off the boundary.
    const std::vector<Case> cases = {
        {jan2_2026, jan2_2026 - 8 * h},                   // 00:00 UTC: the UTC+8 day began at 16:00 the day before
        {jan2_2026 + 16 * h - 1, jan2_2026 - 8 * h},      // 15:59:59.999
        {jan2_2026 + 16 * h, jan2_2026 + 16 * h},         // 16:00 begins a new day
        {jan2_2026 + 24 * h - 1, jan2_2026 + 16 * h},
        {0, -8 * h},                                      // 1970-01-01 00:00 UTC
        {-8 * h, -8 * h},                                 // 1969-12-31 16:00 UTC
        {-8 * h - 1, -32 * h},                            // a millisecond earlier: the day before
        {-86'400'000LL * 365 * 10 + 5, -86'400'000LL * 365 * 10 - 8 * h},
    };
    for (const auto& c : cases) EXPECT_EQ(quon::rest::trading_day_start_ms(c.now), c.start) << c.now;
}

}  // namespace
}  // namespace halvorix
