// The private stream's pure parts: names of the order codes, pushes turned
// into records and events, the listen-key check, the subscription frame and
// the status cell.

#include "quon/ws_private/private_ws.hpp"
#include "quon/ws_public/push_decode.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace halvorix;
using namespace halvorix::quon::ws_private;
using halvorix::quon::ws_public::PushDataV3ApiWrapper;

// Checks how the private stream turns protobuf pushes into app events, and the small rules around
// it. The builders order_push, deal_push and account_push fill a wrapper, event_of sends it
// through serialisation and decode_push_frame into private_event_from_push, and the tests compare
// the dumped payload as text, so key order and number formatting count as well. The remaining
// tests cover code names, usable listen keys and the status cell, which is process-wide and keeps
// its value from one test to the next.
constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

TEST(PrivateWsNames, EveryCodeAndItsNeighboursAreNamed) {
    struct Case {
        std::int32_t code;
        std::string side, type, status;
    };
    // Each row looks up one code in three independent tables, so a number can be known in one and
    // unknown in another: 3 is no side, but is IMMEDIATE_OR_CANCEL as a type and PARTIALLY_FILLED
    // as a status. Rows 99 and 101 cover the gap around the lone type 100, and the negative rows
    // would break a lookup by raw index.
    const std::vector<Case> cases = {
        {0, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
        {1, "BUY", "LIMIT", "NEW"},
        {2, "SELL", "POST_ONLY", "FILLED"},
        {3, "UNKNOWN", "IMMEDIATE_OR_CANCEL", "PARTIALLY_FILLED"},
        {4, "UNKNOWN", "FILL_OR_KILL", "CANCELED"},
        {5, "UNKNOWN", "MARKET", "PARTIALLY_CANCELED"},
        {6, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
        {99, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
        {100, "UNKNOWN", "STOP_LOSS_TAKE_PROFIT", "UNKNOWN"},
        {101, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
        {-1, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
        {kMinI32, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
        {kMaxI32, "UNKNOWN", "UNKNOWN", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(side_name(c.code), c.side);
        EXPECT_EQ(order_type_name(c.code), c.type);
        EXPECT_EQ(order_status_name(c.code), c.status);
    }
}

// The side travels in the field trade_type and the type in order_type. The ordered, remaining and
// cumulative quantities differ (0.0015, 0.0005 and 0.001), which makes a mix-up between them
// visible in the payload.
PushDataV3ApiWrapper order_push(std::int32_t side, std::int32_t type, std::int32_t status) {
    PushDataV3ApiWrapper w;
    w.set_channel("q.private.orders");
    w.set_symbol("BTCUSDT");
    auto* o = w.mutable_private_orders();
    o->set_id("C02__443776347957968896088");
    o->set_client_id("client-1");
    o->set_price("65000.5");
    o->set_quantity("0.0015");
    o->set_amount("97.5");
    o->set_avg_price("64999");
    o->set_order_type(type);
    o->set_trade_type(side);
    o->set_remain_amount("1");
    o->set_remain_quantity("0.0005");
    o->set_cumulative_quantity("0.001");
    o->set_cumulative_amount("65.0005");
    o->set_status(status);
    o->set_create_time(1767312000123);
    o->set_market("BTCUSDT");
    o->set_trigger_price("1");
    return w;
}

// Also sets fields that the fill payload leaves out, such as is_self_trade and client_order_id, so
// the exact text comparison would show them leaking in.
PushDataV3ApiWrapper deal_push(std::int32_t side, bool maker) {
    PushDataV3ApiWrapper w;
    w.set_channel("q.private.deals");
    w.set_symbol("ETHUSDT");
    auto* d = w.mutable_private_deals();
    d->set_price("3200.1");
    d->set_quantity("0.5");
    d->set_amount("1600.05");
    d->set_trade_type(side);
    d->set_is_maker(maker);
    d->set_is_self_trade(true);
    d->set_trade_id("505979017439002624X1");
    d->set_client_order_id("client-2");
    d->set_order_id("C02__505979017439002624115");
    d->set_fee_amount("0.0016");
    d->set_fee_currency("USDT");
    d->set_time(1767312001456);
    return w;
}

// No symbol is set, since the balance is identified by its coin. The two change fields carry
// values of their own, so taking one for the balance or the frozen amount would show.
PushDataV3ApiWrapper account_push() {
    PushDataV3ApiWrapper w;
    w.set_channel("q.private.account");
    auto* a = w.mutable_private_account();
    a->set_vcoin_name("USDT");
    a->set_coin_id("128f589271cb4951b03e71e6323eb7be");
    a->set_balance_amount("21.94210356004384");
    a->set_balance_amount_change("10");
    a->set_frozen_amount("0.5");
    a->set_frozen_amount_change("-0.5");
    a->set_account_type("SPOT");
    a->set_time(1767312002789);
    return w;
}

// Through the wire: serialised, decoded as the stream decodes a frame.
std::optional<PrivateEvent> event_of(const PushDataV3ApiWrapper& push) {
    auto decoded = quon::ws_public::decode_push_frame(push.SerializeAsString());
    // A frame that fails to decode is recorded as a test failure as well as giving nullopt.
    // Otherwise the tests that expect no event would pass on a broken decode. The streamed error()
    // is evaluated only when the expectation fails.
    EXPECT_TRUE(decoded.ok()) << decoded.error();
    if (!decoded) return std::nullopt;
    return private_event_from_push(decoded.value());
}

TEST(PrivateWsPushes, OrderPushBecomesWsOrder) {
    // Codes 1, 1 and 3 become BUY, LIMIT and PARTIALLY_FILLED. The push has a single create time,
    // which fills both transactTime and updateTime; executedQty comes from cumulative_quantity,
    // 0.001, not from the ordered 0.0015.
    auto event = event_of(order_push(1, 1, 3));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "ws:order");
    EXPECT_EQ(event->payload.dump(),
              R"({"symbol":"BTCUSDT","orderId":"C02__443776347957968896088","side":"BUY","orderType":"LIMIT",)"
              R"("price":"65000.5","origQty":"0.0015","executedQty":"0.001","status":"PARTIALLY_FILLED",)"
              R"("transactTime":1767312000123,"cumulativeQuoteQty":"65.0005","updateTime":1767312000123})");
}

TEST(PrivateWsPushes, OrderCodesOutsideTheTablesAreUnknown) {
    const auto record = order_update_from_push("BTCUSDT", order_push(3, 100, 0).private_orders());
    EXPECT_EQ(record.side, "UNKNOWN");
    EXPECT_EQ(record.orderType, "STOP_LOSS_TAKE_PROFIT");
    EXPECT_EQ(record.status, "UNKNOWN");
    EXPECT_EQ(record.transactTime, 1767312000123);
    EXPECT_EQ(record.updateTime, 1767312000123);
}

TEST(PrivateWsPushes, DealPushBecomesWsFill) {
    auto event = event_of(deal_push(1, true));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "ws:fill");
    EXPECT_EQ(event->payload.dump(),
              R"({"symbol":"ETHUSDT","id":"505979017439002624X1","orderId":"C02__505979017439002624115",)"
              R"("price":"3200.1","qty":"0.5","quoteQty":"1600.05","commission":"0.0016","commissionAsset":"USDT",)"
              R"("time":1767312001456,"isBuyer":true,"isMaker":true})");
}

TEST(PrivateWsPushes, OnlyTradeTypeOneIsABuyer) {
    struct Case {
        std::int32_t trade_type;
        bool buyer;
    };
    for (const auto& c : std::vector<Case>{{1, true}, {2, false}, {0, false}, {3, false}, {-1, false}}) {
        SCOPED_TRACE(c.trade_type);
        const auto fill = fill_from_push("ETHUSDT", deal_push(c.trade_type, false).private_deals());
        EXPECT_EQ(fill.isBuyer, c.buyer);
        EXPECT_FALSE(fill.isMaker);
    }
}

TEST(PrivateWsPushes, AccountPushBecomesOneBalance) {
    auto event = event_of(account_push());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "ws:account");
    // The field free takes balance_amount and locked takes frozen_amount, both as the received
    // text, so all the decimals survive.
    EXPECT_EQ(event->payload.dump(), R"({"balances":[{"asset":"USDT","free":"21.94210356004384","locked":"0.5"}]})");
}

TEST(PrivateWsPushes, MissingSymbolAndEmptyBodiesGiveEmptyTexts) {
    auto order = order_push(2, 5, 2);
    // The symbol sits on the wrapper rather than in the order or deal body, so clearing it there
    // is enough to give an empty text.
    order.clear_symbol();
    auto deal = deal_push(2, false);
    deal.clear_symbol();
    for (const auto* push : {&order, &deal}) {
        auto event = event_of(*push);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->payload["symbol"], "");
    }

    // Every field absent: texts empty, times 0, codes unknown.
    PushDataV3ApiWrapper bare;
    // Calling the mutable accessor marks the orders body as present with no field set. That alone
    // selects the order event, even without a channel name; the reverse case, a channel without a
    // body, gives no event in the next test.
    bare.mutable_private_orders();
    auto event = event_of(bare);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload.dump(),
              R"({"symbol":"","orderId":"","side":"UNKNOWN","orderType":"UNKNOWN","price":"","origQty":"",)"
              R"("executedQty":"","status":"UNKNOWN","transactTime":0,"cumulativeQuoteQty":"","updateTime":0})");
}

TEST(PrivateWsPushes, OtherBodiesAndNoBodyGiveNoEvent) {
    PushDataV3ApiWrapper none;
    none.set_channel("q.private.orders");
    none.set_symbol("BTCUSDT");
    PushDataV3ApiWrapper ticker;
    ticker.set_symbol("BTCUSDT");
    ticker.mutable_public_aggre_book_ticker()->set_bid_price("1");
    PushDataV3ApiWrapper mini;
    mini.mutable_public_mini_ticker()->set_price("1");
    for (const auto* push : {&none, &ticker, &mini}) EXPECT_FALSE(event_of(*push));
}

TEST(PrivateWsListenKey, OnlyPlainKeysOfSaneLengthAreUsable) {
    const std::string longest(kMaxListenKeyLength, 'a');
    struct Case {
        std::string key;
        bool usable;
    };
    // Letters, digits, '-' and '_' pass, with a length from 1 to kMaxListenKeyLength inclusive.
    // The key with a NUL is built with an explicit length of 3, because from a bare literal the
    // string would stop at "a", which is usable.
    const std::vector<Case> cases = {
        {"pqia91ma19a5s61cv6a81va65sdf19v8a65a1a5s61cv6a81va65sdf19v8a65a1", true},
        {"Ab-_09", true},
        {"k", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"a b", false},
        {"a&listenKey=b", false},
        {"a?b", false},
        {"a#b", false},
        {"a/b", false},
        {"a%20b", false},
        {"a.b", false},
        {"a\r\nHost: evil", false},
        {std::string("a\0b", 3), false},
        {"cl\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(is_usable_listen_key(c.key), c.usable);
    }
}

TEST(PrivateWsSubscription, OneCompactFrameWithTheThreeChannelsInOrder) {
    EXPECT_EQ(private_subscription_message(),
              R"({"method":"SUBSCRIPTION","params":["q.private.orders","q.private.deals","q.private.account"]})");
}

TEST(PrivateWsStatus, StoresKnownTextsAndAnnouncesEveryCall) {
    test::TempDir dir;
    test::TestApp app(dir.path());
    struct Case {
        std::string given, stored;
    };
    // An unknown text is announced but not stored: after "Connected" with a capital, and after the
    // empty text, the cell still holds no_credentials. Repeating "connected" is not folded either,
    // so eight calls give eight events.
    const std::vector<Case> cases = {
        {"connected", "connected"},
        {"connected", "connected"},
        {"disconnected", "disconnected"},
        {"reconnecting", "reconnecting"},
        {"invalid_credentials", "invalid_credentials"},
        {"no_credentials", "no_credentials"},
        {"Connected", "no_credentials"},
        {"", "no_credentials"},
    };
    for (const auto& c : cases) set_private_status(app.handle(), c.given);
    const auto events = app.backend.emitted();
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(events[i].name, "ws:status");
        EXPECT_EQ(events[i].payload, nlohmann::json({{"private", cases[i].given}}).dump());
    }
    EXPECT_EQ(private_ws_status(), "no_credentials");
    set_private_status(app.handle(), "reconnecting");
    EXPECT_EQ(private_ws_status(), "reconnecting");
}

TEST(PrivateWsStatus, AFailedAnnouncementKeepsTheStatusAndWarns) {
    test::TempDir dir;
    test::TestApp app(dir.path());
    test::LogCapture logs;
    // Makes the backend's emit fail with this text. The status must be stored regardless, and the
    // failure surfaces as a single warning ending in this text, not as an error to the caller.
    app.backend.emit_error = "sin vistas";
    set_private_status(app.handle(), "invalid_credentials");
    EXPECT_EQ(private_ws_status(), "invalid_credentials");
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, kPrivateWsLogTarget);
    EXPECT_EQ(lines[0].message, "WS privado: no se pudo emitir ws:status: sin vistas");
}

}  // namespace
