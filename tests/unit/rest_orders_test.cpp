/*
 * Checks how an order request is read, validated and given a client id, and how order records and
 * decimal texts from JSON bodies are turned into values. The tests share no state, and the request
 * builder only shortens the tables. Validation errors are compared in full because their exact
 * wording is expected, while errors from the JSON readers are matched by a part. In both kinds of
 * table an absent expectation or an empty error text selects which branch of the loop runs.
 */
#include "quon/rest/orders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace halvorix {
namespace {

using quon::rest::PlaceOrderParams;
using records::WsOrderUpdate;

// Quantity, quote quantity and price are neighbours of the same type, so swapping two of them
// compiles and silently tests something else. The time in force and the client id are not set
// here; a test that needs one assigns it afterwards.
PlaceOrderParams request(std::string symbol, std::string side, std::string type, std::optional<std::string> quantity,
                         std::optional<std::string> quote_qty, std::optional<std::string> price) {
    PlaceOrderParams p;
    p.symbol = std::move(symbol);
    p.side = std::move(side);
    p.orderType = std::move(type);
    p.quantity = std::move(quantity);
    p.quoteOrderQty = std::move(quote_qty);
    p.price = std::move(price);
    return p;
}

// Several requests have more than one fault, and the expected text fixes which is reported. A
// LIMIT order without quantity and price is told about the quantity, and a MARKET SELL without
// quantity is told so before its junk price is looked at. Moving a check in the validator
// therefore changes results here.
TEST(ValidateOrderRequest, FirstFaultDecidesTheText) {
    const auto none = std::nullopt;
    struct Case {
        PlaceOrderParams params;
        std::string error;  // empty: accepted
    };
    // Symbol, type and side are trimmed and compared without regard to case, yet the symbol error
    // repeats the raw text, spaces included. Side matters only for MARKET, so HOLD passes with
    // LIMIT; a MARKET BUY needs the quote quantity and ignores a junk quantity. Numbers may have
    // outer spaces, "1." and ".5", but no sign, exponent or comma. Decimals are counted as
    // written, so 1.100000000 has nine and fails, while 0.000000000 is reported as not positive,
    // which puts that check first. 400 nines overflow a double and get the same "mayor que 0"
    // text.
    const std::vector<Case> cases = {
        {request(" \t", "BUY", "LIMIT", "1", none, "1"), "symbol es obligatorio"},
        {request("BTC", "BUY", "LIMIT", "1", none, "1"), "símbolo con formato inválido: BTC"},
        {request(" 12345 ", "BUY", "LIMIT", "1", none, "1"), "símbolo con formato inválido:  12345 "},
        {request("BTC-USDT", "BUY", "LIMIT", "1", none, "1"), "símbolo con formato inválido: BTC-USDT"},
        {request(std::string(25, 'A'), "BUY", "LIMIT", "1", none, "1"),
         "símbolo con formato inválido: " + std::string(25, 'A')},
        {request(" btcusdt ", "BUY", "limit", "1", none, "1"), ""},
        {request("BTCUSDT", "BUY", "stop", "1", none, "1"), "tipo de orden no soportado: STOP (solo LIMIT o MARKET)"},
        {request("BTCUSDT", "BUY", "LIMIT", "1", none, none), "LIMIT requiere price"},
        {request("BTCUSDT", "BUY", "LIMIT", none, none, none), "LIMIT requiere quantity"},
        {request("BTCUSDT", "BUY", "LIMIT", " ", none, "1"), "LIMIT requiere quantity"},
        {request("BTCUSDT", "HOLD", "LIMIT", "1", none, "1"), ""},
        {request("BTCUSDT", "hold", "MARKET", "1", "1", none), "side no soportado: HOLD (solo BUY o SELL)"},
        {request("BTCUSDT", "buy", "MARKET", "1", none, none), "MARKET BUY requiere quoteOrderQty"},
        {request("BTCUSDT", "SELL", "MARKET", none, "5", none), "MARKET SELL requiere quantity"},
        // A MARKET order's price is not needed, but one that is given is checked.
        {request("BTCUSDT", " Sell ", "market", "0.5", none, "junk"), "price no es un número válido: junk"},
        {request("BTCUSDT", "BUY", "MARKET", none, "10", "1\n[2026-01-01][00:00:00][halvorix][INFO] x"),
         "price no es un número válido: 1\n[2026-01-01][00:00:00][halvorix][INFO] x"},
        {request("BTCUSDT", "SELL", "MARKET", "0.5", none, "0"), "price debe ser mayor que 0: 0"},
        {request("BTCUSDT", "SELL", "MARKET", "0.5", none, " 30000.5 "), ""},
        {request("BTCUSDT", "SELL", "MARKET", none, none, "junk"), "MARKET SELL requiere quantity"},
        {request("BTCUSDT", "BUY", "MARKET", "junk", "10", none), ""},
        {request("BTCUSDT", "BUY", "LIMIT", "-1", none, "1"), "quantity no es un número válido: -1"},
        {request("BTCUSDT", "BUY", "LIMIT", "1e3", none, "1"), "quantity no es un número válido: 1e3"},
        {request("BTCUSDT", "BUY", "LIMIT", "1,5", none, "1"), "quantity no es un número válido: 1,5"},
        {request("BTCUSDT", "BUY", "LIMIT", "1 5", none, "1"), "quantity no es un número válido: 1 5"},
        {request("BTCUSDT", "BUY", "LIMIT", ".", none, "1"), "quantity no es un número válido: ."},
        {request("BTCUSDT", "BUY", "LIMIT", "1.2.3", none, "1"), "quantity no es un número válido: 1.2.3"},
        {request("BTCUSDT", "BUY", "LIMIT", "0", none, "1"), "quantity debe ser mayor que 0: 0"},
        {request("BTCUSDT", "BUY", "LIMIT", "1.123456789", none, "1"),
         "quantity tiene más de 8 decimales: 1.123456789"},
        {request("BTCUSDT", "BUY", "LIMIT", "1.100000000", none, "1"),
         "quantity tiene más de 8 decimales: 1.100000000"},
        {request("BTCUSDT", "BUY", "LIMIT", " 1.12345678 ", none, ".5"), ""},
        {request("BTCUSDT", "BUY", "LIMIT", "1.", none, "1"), ""},
        {request("BTCUSDT", "BUY", "LIMIT", "1", none, "0.000000000"), "price debe ser mayor que 0: 0.000000000"},
        {request("BTCUSDT", "BUY", "LIMIT", std::string(400, '9'), none, "1"),
         "quantity debe ser mayor que 0: " + std::string(400, '9')},
        {request("BTCUSDT", "BUY", "MARKET", none, "0", none), "quoteOrderQty debe ser mayor que 0: 0"},
    };
    for (const auto& c : cases) {
        const auto status = quon::rest::validate_order_request(c.params);
        // Names the case by symbol, side and type only. Rows that differ just in an amount share a
        // label and are told apart by the error text in the failure output.
        const std::string label = c.params.symbol + "/" + c.params.side + "/" + c.params.orderType;
        // The EXPECT macros contain an if/else of their own but are built to be used unbraced, so
        // the following else still belongs to this if.
        if (c.error.empty()) EXPECT_TRUE(status) << label << ": " << status.error();
        else EXPECT_EQ(status.ok() ? std::string("(accepted)") : status.error(), c.error) << label;
    }
}

// Success carries the parsed number, not the text, so a caller need not parse again. The input has
// exactly eight decimals, the most that validation lets through, which makes 1e-8 the smallest
// positive amount it can answer.
TEST(ValidateDecimalField, AnswersTheNumber) {
    auto v = quon::rest::validate_decimal_field(" 0.00000001 ", "quantity");
    ASSERT_TRUE(v) << v.error();
    EXPECT_DOUBLE_EQ(v.value(), 1e-8);
}

// Unwanted characters are dropped, not replaced, and the result is then cut, so different inputs
// can end up as the same id.
TEST(ClientOrderId, SanitizeKeepsTheAllowedCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // What survives in these cases is letters, digits, '-' and '_', up to 32 characters. An
    // accented letter takes several bytes in UTF-8 and all of them go. In the last case the prefix
    // has 10 characters and the tail 36, so 32 - 10 = 22 characters of the tail remain and ids
    // that differ only after that point would collide. The result may be empty, which
    // make_client_order_id has to cope with.
    const std::vector<Case> cases = {
        {"hlx-lq3k9z-a1b2c3", "hlx-lq3k9z-a1b2c3"},
        {" my order #1 ", "myorder1"},
        {"a.b_c-dñé", "ab_c-d"},
        {"#. ", ""},
        {std::string(40, 'x'), std::string(32, 'x')},
        {"hlx-sched-" + std::string("0b0d7b8e-5c1e-4b7a-9f1e-2a7c9d3e4f50"), "hlx-sched-0b0d7b8e-5c1e-4b7a-9f1"},
    };
    for (const auto& c : cases) EXPECT_EQ(quon::rest::sanitize_client_order_id(c.in), c.out) << c.in;
}

// A caller's id is cleaned and used; a new one is generated when there is none or when cleaning
// leaves nothing.
TEST(ClientOrderId, UsesTheCallersIdOrGeneratesOne) {
    PlaceOrderParams p = request("BTCUSDT", "BUY", "LIMIT", "1", std::nullopt, "1");
    p.clientOrderId = "mine #7";
    EXPECT_EQ(quon::rest::make_client_order_id(p), "mine7");
    // Two calls with the same caller's id agree, so nothing variable may be mixed into it.
    EXPECT_EQ(quon::rest::make_client_order_id(p), quon::rest::make_client_order_id(p));

    // regex_match needs the whole string to fit. The longest match is 4 + 16 + 5 = 25 characters,
    // which stays below the 32 at which ids are cut.
    const std::regex generated("hlx-[0-9]{16}[0-9]{1,5}");
    // The second id holds only characters that cleaning drops, so it takes the same path as no id
    // at all.
    for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("#!? .")}) {
        p.clientOrderId = id;
        const std::string made = quon::rest::make_client_order_id(p);
        EXPECT_TRUE(std::regex_match(made, generated)) << made;
        EXPECT_LE(made.size(), 25u);
    }
}

// Null is accepted for the optional texts and refused for the required ones. With several required
// keys absent, the first in the order symbol, side, orderType is named.
TEST(PlaceOrderParamsRecord, ReadsRequiredThenOptionalKeys) {
    struct Case {
        std::string body;
        std::string error;  // empty: readable
    };
    const std::vector<Case> cases = {
        {R"({"symbol":"BTCUSDT","side":"BUY","orderType":"LIMIT","quantity":"1","quoteOrderQty":null,)"
         R"("price":"2","timeInForce":null,"clientOrderId":null,"extra":5})",
         ""},
        {R"({"orderType":"LIMIT"})", "missing field `symbol`"},
        {R"({"symbol":"BTCUSDT","orderType":"LIMIT"})", "missing field `side`"},
        {R"({"symbol":"BTCUSDT","side":"BUY"})", "missing field `orderType`"},
        {R"({"symbol":"BTCUSDT","side":"BUY","orderType":"LIMIT","price":2})", "invalid type: integer"},
        {R"({"symbol":null,"side":"BUY","orderType":"LIMIT"})", "invalid type: null"},
    };
    for (const auto& c : cases) {
        auto value = json::parse_strict(c.body);
        // The body has to be valid JSON in every case, so that a later failure is known to come
        // from the reader.
        ASSERT_TRUE(value) << c.body;
        auto p = quon::rest::read_place_order_params(json::JsonRef(value.value()));
        if (c.error.empty()) {
            ASSERT_TRUE(p) << p.error();
            // Writing the record back shows that the unknown key `extra` was dropped and that
            // unset optional members are written as null, not left out.
            EXPECT_EQ(json::dump_compact(quon::rest::to_json(p.value())),
                      R"({"symbol":"BTCUSDT","side":"BUY","orderType":"LIMIT","quantity":"1","quoteOrderQty":null,)"
                      R"("price":"2","timeInForce":null,"clientOrderId":null})");
        } else {
            ASSERT_FALSE(p) << c.body;
            EXPECT_NE(p.error().find(c.error), std::string::npos) << c.body << ": " << p.error();
        }
    }
}

// One field can arrive under several names, for example `orderId` or `id`, `origQty` or
// `quantity`, `transactTime` or `time`. All names of a field fill the same member, so two of them
// in one body count as a repeated key.
TEST(ParseRestOrder, ReadsAliasKeysAndRefusesTwoNamesForOneField) {
    struct Case {
        std::string body;
        std::optional<WsOrderUpdate> expected;
        std::string error;  // a part of the error text
    };
    // Absent optional texts become "" and absent times become 0, but null is refused for a known
    // key such as `updateTime`; `stopPrice` may be null because it is not read at all. Two names
    // for one field fail even when their values agree, as with `type` and `orderType` both "T".
    // Missing keys are judged after all present ones have been read, so the text in `time` is
    // reported before the absent `origQty`.
    const std::vector<Case> cases = {
        {R"({"symbol":"BTCUSDT","id":"C02__1","side":"BUY","type":"LIMIT","price":"1","quantity":"2","time":5})",
         WsOrderUpdate{"BTCUSDT", "C02__1", "BUY", "LIMIT", "1", "2", "", "", 5, "", 0}, ""},
        {R"({"symbol":"BTCUSDT","orderId":"9","side":"SELL","orderType":"MARKET","price":"0","origQty":"2",)"
         R"("executedQty":"1","status":"PARTIALLY_FILLED","transactTime":7,"cummulativeQuoteQty":"3",)"
         R"("updateTime":8,"isWorking":true,"stopPrice":null})",
         WsOrderUpdate{"BTCUSDT", "9", "SELL", "MARKET", "0", "2", "1", "PARTIALLY_FILLED", 7, "3", 8}, ""},
        {R"({"symbol":"X","orderId":"9","side":"S","type":"T","price":"0","origQty":"2",)"
         R"("cumulativeQuantity":"1","cumulativeAmount":"4"})",
         WsOrderUpdate{"X", "9", "S", "T", "0", "2", "1", "", 0, "4", 0}, ""},
        {R"({"symbol":"X","orderId":"9","side":"S","type":"T","price":"0","origQty":"2","time":1,"transactTime":2})",
         std::nullopt, "duplicate field `transactTime`"},
        {R"({"symbol":"X","orderId":"9","side":"S","type":"T","orderType":"T","price":"0","origQty":"2"})",
         std::nullopt, "duplicate field `orderType`"},
        {R"({"symbol":"X","orderId":"9","side":"S","type":"T","price":"0","origQty":"2",)"
         R"("cummulativeQuoteQty":"1","cumulativeQuoteQty":"1"})",
         std::nullopt, "duplicate field `cumulativeQuoteQty`"},
        {R"({"symbol":"X","symbol":"X","orderId":"9","side":"S","type":"T","price":"0","origQty":"2"})",
         std::nullopt, "duplicate field `symbol`"},
        {R"({"symbol":"X","orderId":9,"side":"S","type":"T","price":"0","origQty":"2"})", std::nullopt,
         "invalid type: integer"},
        {R"({"symbol":"X","orderId":"9","side":"S","type":"T","price":"0","origQty":"2","updateTime":null})",
         std::nullopt, "invalid type: null"},
        {R"({"side":"S","type":"T","price":"0"})", std::nullopt, "missing field `symbol`"},
        {R"({"symbol":"X","orderId":"9","side":"S","type":"T","price":"0","time":"1"})", std::nullopt,
         "invalid type: string"},  // a type error comes before the missing origQty
        {R"({"symbol":"X","orderId":"9","side":"S","type":"T","price":"0"})", std::nullopt,
         "missing field `origQty`"},
        {"[]", std::nullopt, "expected struct WsOrderUpdate"},
    };
    for (const auto& c : cases) {
        auto value = json::parse_strict(c.body);
        ASSERT_TRUE(value) << c.body;
        auto order = quon::rest::parse_rest_order(json::JsonRef(value.value()));
        if (c.expected) {
            ASSERT_TRUE(order) << c.body << ": " << order.error();
            // Compares the whole record, so a value that lands in the wrong member is caught as
            // well as a missing one.
            EXPECT_EQ(order.value(), *c.expected) << c.body;
        } else {
            ASSERT_FALSE(order) << c.body;
            EXPECT_NE(order.error().find(c.error), std::string::npos) << c.body << ": " << order.error();
        }
    }
}

// Unlike the order validation, this reader takes signs and exponents and never reports an error:
// text that is not entirely a number gives 0, so a caller cannot tell junk from a real zero.
TEST(ParseF64OrZero, ReadsStandardDecimalsElseZero) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<std::string> in;
        double expected;
    };
    // "1e3" is 1000 here although validation refuses it. Magnitudes beyond a double become
    // infinity with the sign kept, and 1e-400 is too small for a double and becomes 0. Callers can
    // therefore receive infinities, not just ordinary numbers.
    const std::vector<Case> cases = {
        {std::nullopt, 0}, {"", 0},        {"abc", 0},     {" 1.5 ", 1.5}, {"+2", 2},       {"-0.25", -0.25},
        {"1e3", 1000},     {".5", 0.5},    {"1,5", 0},     {"++1", 0},     {"inf", inf},    {"-Infinity", -inf},
        {"1e400", inf},    {"-1e400", -inf}, {"1e-400", 0},
    };
    // Exact comparison works because the finite values, such as 1.5 and -0.25, have exact binary
    // forms.
    for (const auto& c : cases) EXPECT_EQ(quon::rest::parse_f64_or_zero(c.in), c.expected) << c.in.value_or("(none)");
    // NaN is not equal to itself, so it could not be checked through the table's comparison.
    EXPECT_TRUE(std::isnan(quon::rest::parse_f64_or_zero("NaN")));
}

}  // namespace
}  // namespace halvorix
