/*
 * Pins the JSON form of the exchange records and the exact error texts of their readers. Records
 * are built by position, turned into JSON by the to_json overloads and compared byte for byte, so
 * member order and number formatting are part of the contract. In the other direction, text goes
 * through parse_strict first and the parsed document is handed to a read_ function, which yields
 * the record or an error string. The sample fill and its JSON text describe the same record and
 * must change together.
 */
#include "records/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace halvorix;
using namespace halvorix::records;
using json::dump_compact;
using json::parse_strict;

// Shared expected value for the writing, round-trip and list-reading tests. The initialiser is
// positional, so reordering the fields of WsFill changes what each value means here. The two flags
// differ, which exposes a swap of isBuyer and isMaker, and the negative time shows that the field
// is signed.
WsFill sample_fill() {
    return WsFill{"BTCUSDT", "t-1", "o-9",  "65000.5", "0.001", "65.0005",
                  "0.01",    "USDT", -1700000000000, true, false};
}

// Exact compact text of sample_fill(), with no spaces and with members in writing order. Decimal
// amounts are quoted strings, so "0.001" keeps its digits, while the time and the flags are bare
// JSON values.
const char* const kFillJson =
    R"({"symbol":"BTCUSDT","id":"t-1","orderId":"o-9","price":"65000.5","qty":"0.001",)"
    R"("quoteQty":"65.0005","commission":"0.01","commissionAsset":"USDT",)"
    R"("time":-1700000000000,"isBuyer":true,"isMaker":false})";

TEST(Records, GoldenJson) {
    // Each price level becomes a two-element array of strings instead of an object with names, so
    // {"65000.1", "0.5"} is written as ["65000.1","0.5"]. Levels keep the order given; nothing is
    // sorted or merged.
    const DepthSnapshot depth{"BTCUSDT", {{"65000.1", "0.5"}, {"64999", "2"}}, {{"65001", "1"}}, 42, 1700000000123};
    EXPECT_EQ(dump_compact(to_json(depth)),
              R"({"symbol":"BTCUSDT","bids":[["65000.1","0.5"],["64999","2"]],"asks":[["65001","1"]],)"
              R"("version":42,"cts":1700000000123})");

    const Kline kline{"ETHUSDT", "Min1", 1700000040000, "1", "2", "0.5", "1.5", "10", true};
    EXPECT_EQ(dump_compact(to_json(kline)),
              R"({"symbol":"ETHUSDT","interval":"Min1","openTime":1700000040000,"open":"1",)"
              R"("high":"2","low":"0.5","close":"1.5","volume":"10","isClosed":true})");

    const AccountBalances account{{{"USDT", "10.5", "0"}, {"BTC", "0.1", "0.05"}}};
    EXPECT_EQ(dump_compact(to_json(account)),
              R"({"balances":[{"asset":"USDT","free":"10.5","locked":"0"},)"
              R"({"asset":"BTC","free":"0.1","locked":"0.05"}]})");

    const WsOrderUpdate order{"BTCUSDT", "123", "BUY", "LIMIT", "60000", "0.01", "0", "NEW", 1700000000000,
                              "0", 1700000000001};
    EXPECT_EQ(dump_compact(to_json(order)),
              R"({"symbol":"BTCUSDT","orderId":"123","side":"BUY","orderType":"LIMIT","price":"60000",)"
              R"("origQty":"0.01","executedQty":"0","status":"NEW","transactTime":1700000000000,)"
              R"("cumulativeQuoteQty":"0","updateTime":1700000000001})");

    EXPECT_EQ(dump_compact(to_json(sample_fill())), kFillJson);
    // A vector is written as a plain array of the same objects, and an empty vector gives "[]",
    // not null.
    EXPECT_EQ(dump_compact(to_json(std::vector<WsFill>{sample_fill(), sample_fill()})),
              std::string("[") + kFillJson + "," + kFillJson + "]");
    EXPECT_EQ(dump_compact(to_json(std::vector<Kline>{})), "[]");
}

TEST(Records, EmptyDepthAndWideVersion) {
    EXPECT_EQ(dump_compact(to_json(DepthSnapshot{"X", {}, {}, 0, 0})),
              R"({"symbol":"X","bids":[],"asks":[],"version":0,"cts":0})");
    // The version is unsigned 64-bit: 9223372036854775808 is one more than the largest signed
    // value, so passing it through a signed integer would print a negative number. The time beside
    // it is signed and keeps its -1.
    EXPECT_EQ(dump_compact(to_json(DepthSnapshot{"X", {}, {}, 9223372036854775808ULL, -1})),
              R"({"symbol":"X","bids":[],"asks":[],"version":9223372036854775808,"cts":-1})");
    EXPECT_EQ(dump_compact(to_json(DepthSnapshot{"X", {}, {}, UINT64_MAX, 0})),
              R"({"symbol":"X","bids":[],"asks":[],"version":18446744073709551615,"cts":0})");
}

TEST(Records, RoundTrip) {
    // Writing and then reading must give an equal record, which relies on the record's operator==.
    // The ASSERT before each dereference stops the test when there is no value to look at.
    auto fill = parse_strict(dump_compact(to_json(sample_fill())));
    ASSERT_TRUE(fill);
    auto f = read_ws_fill(*fill);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(*f, sample_fill());

    const Balance b{"BTC", "0.00000001", "12345678.9"};
    auto parsed = parse_strict(dump_compact(to_json(b)));
    ASSERT_TRUE(parsed);
    auto back = read_balance(*parsed);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, b);
}

// An element of the exchange's trade list as it arrives, with members the
// record does not have.
std::string trade_element(const std::string& replace_from = "", const std::string& replace_to = "") {
    std::string t =
        R"({"symbol":"BTCUSDT","id":"t-1","orderId":"o-9","orderListId":-1,"price":"65000.5",)"
        R"("qty":"0.001","quoteQty":"65.0005","commission":"0.01","commissionAsset":"USDT",)"
        R"("time":-1700000000000,"isBuyer":true,"isMaker":false,"isBestMatch":true,"clientOrderId":null})";
    if (!replace_from.empty()) {
        const auto at = t.find(replace_from);
        // EXPECT is used because ASSERT needs a function returning void. It catches a pattern that
        // no longer matches the template, which would leave a case without its intended defect.
        EXPECT_NE(at, std::string::npos) << replace_from;
        t.replace(at, replace_from.size(), replace_to);
    }
    return t;
}

TEST(Records, FillListReading) {
    struct Case {
        std::string bad_element;
        std::string error;  // "" = the list reads
    };
    // Each error names the type found, its value where there is one, and the type expected. No
    // conversion is attempted: a quoted number is no i64, 1.7e12 is refused although it is whole,
    // and 0 is no boolean. The repeated price must survive parsing for the reader to report it.
    const std::vector<Case> cases = {
        {trade_element(), ""},
        {trade_element(R"("id":"t-1")", R"("id":12)"), "invalid type: integer `12`, expected a string"},
        {trade_element(R"("orderId":"o-9")", R"("orderId":9)"), "invalid type: integer `9`, expected a string"},
        {trade_element(R"("time":-1700000000000)", R"("time":"1700000000000")"),
         "invalid type: string \"1700000000000\", expected i64"},
        {trade_element(R"("time":-1700000000000)", R"("time":1.7e12)"),
         "invalid type: floating point `1700000000000.0`, expected i64"},
        {trade_element(R"(,"commissionAsset":"USDT")", ""), "missing field `commissionAsset`"},
        {trade_element(R"("isMaker":false)", R"("isMaker":0)"), "invalid type: integer `0`, expected a boolean"},
        {trade_element(R"("price":"65000.5")", R"("price":"65000.5","price":"1")"), "duplicate field `price`"},
        {"[]", "invalid type: sequence, expected struct WsFill"},
    };
    for (const Case& c : cases) {
        // The element under test comes second, after a valid one, so a failure shows that the
        // reader checks past the first element and that one bad element fails the entire list.
        const std::string list = "[" + trade_element() + "," + c.bad_element + "]";
        auto parsed = parse_strict(list);
        ASSERT_TRUE(parsed) << parsed.error();
        auto fills = read_ws_fills(*parsed);
        if (c.error.empty()) {
            ASSERT_TRUE(fills) << fills.error();
            ASSERT_EQ(fills->size(), 2u);
            // Equality with the sample also proves that the extra members, such as orderListId and
            // the null clientOrderId, are skipped without affecting the known ones.
            EXPECT_EQ((*fills)[1], sample_fill());
        } else {
            ASSERT_FALSE(fills) << list;
            EXPECT_EQ(fills.error(), c.error) << list;
        }
    }
}

TEST(Records, BalanceListReading) {
    struct Case {
        std::string list;
        std::string error;
    };
    // The same strictness for balances: an unknown member may hold a nested object, an empty list
    // is a valid answer, and a single balance outside an array is refused.
    const std::vector<Case> cases = {
        {R"([{"asset":"USDT","free":"1","locked":"0","extra":{"a":1}}])", ""},
        {R"([{"asset":"USDT","free":"1","locked":"0"},{"asset":"BTC","free":0,"locked":"0"}])",
         "invalid type: integer `0`, expected a string"},
        {R"([{"asset":"USDT","free":"1"}])", "missing field `locked`"},
        {R"([{"asset":"USDT","free":"1","locked":"0","asset":"BTC"}])", "duplicate field `asset`"},
        {R"({"asset":"USDT","free":"1","locked":"0"})", "invalid type: map, expected a sequence"},
        {R"([])", ""},
    };
    for (const Case& c : cases) {
        auto parsed = parse_strict(c.list);
        ASSERT_TRUE(parsed) << parsed.error();
        auto r = read_balances(*parsed);
        // Success is folded into an empty string, so one comparison covers both outcomes and a
        // mismatch prints the unexpected error.
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.list;
    }
}

}  // namespace
