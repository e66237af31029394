// The public stream's pure parts: channel names and the event payloads built
// from one push. The stream itself is tested against the fake exchange.

#include "quon/ws_public/public_ws.hpp"
#include "quon/ws_public/push_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using namespace halvorix::quon::ws_public;

// Checks the pure functions that shape what the public stream asks for and emits: topic_for names
// a channel, and book_ticker_json, public_trade_json and kline_from_push each turn one push into
// its outgoing form. Tables pair inputs with exact results, with the edges of the integer ranges
// among them. The last test needs a process in which the public stream was not started before it,
// since it expects the command to be refused.
TEST(PublicWsTopics, ChannelNamePerKind) {
    const struct {
        Subscription s;
        const char* topic;
    } cases[] = {
        {{SubscriptionKind::book_ticker, "BTCUSDT", std::nullopt}, "q.book_ticker@100ms@BTCUSDT"},
        {{SubscriptionKind::depth, "ETHUSDT", std::nullopt}, "q.depth@100ms@ETHUSDT"},
        {{SubscriptionKind::trades, "SOLUSDT", std::nullopt}, "q.trades@100ms@SOLUSDT"},
        {{SubscriptionKind::kline, "BTCUSDT", "Min15"}, "q.kline@BTCUSDT@Min15"},
        {{SubscriptionKind::kline, "BTCUSDT", std::nullopt}, "q.kline@BTCUSDT@Min1"},
    };
    for (const auto& c : cases) EXPECT_EQ(topic_for(c.s), c.topic);
}

TEST(PublicWsPayloads, BookTickerKeepsTheTextsAsReceived) {
    PublicAggreBookTickerV3Api push;
    push.set_bid_price("0.000123");
    push.set_bid_quantity("10.50");
    push.set_ask_price("0.000124");
    push.set_ask_quantity("7");
    push.set_version("999");
    push.set_last_order_create_time(-5);
    // The symbol keeps its leading space and lower case here, unlike in price ticks, where it is
    // trimmed and upper-cased. The version stays a quoted text, while lastOrderCreateTime is a
    // bare number and may be negative.
    EXPECT_EQ(book_ticker_json(" xrpusdt", push),
              R"({"symbol":" xrpusdt","bidPrice":"0.000123","bidQuantity":"10.50","askPrice":"0.000124",)"
              R"("askQuantity":"7","version":"999","lastOrderCreateTime":-5})");
    EXPECT_EQ(book_ticker_json("", PublicAggreBookTickerV3Api{}),
              R"({"symbol":"","bidPrice":"","bidQuantity":"","askPrice":"","askQuantity":"","version":"","lastOrderCreateTime":0})");
}

TEST(PublicWsPayloads, TradeTypeIsClampedToAByte) {
    // Values outside 0 to 255 move to the nearest end instead of wrapping: a plain cast to a byte
    // would turn 256 into 0 and -1 into 255, where clamping gives 255 and 0.
    const struct {
        std::int32_t in;
        int out;
    } cases[] = {{1, 1}, {2, 2}, {0, 0}, {255, 255}, {256, 255}, {300, 255}, {-1, 0},
                 {std::numeric_limits<std::int32_t>::max(), 255}, {std::numeric_limits<std::int32_t>::min(), 0}};
    for (const auto& c : cases) {
        PublicAggreDealsV3ApiItem item;
        item.set_price("1.5");
        item.set_quantity("2");
        item.set_time(1700000000000);
        item.set_trade_id("abc");
        item.set_trade_type(c.in);
        EXPECT_EQ(public_trade_json("BTCUSDT", item),
                  R"({"symbol":"BTCUSDT","price":"1.5","qty":"2","time":1700000000000,"tradeType":)" +
                      std::to_string(c.out) + R"(,"tradeId":"abc"})")
            << c.in;
    }
}

TEST(PublicWsPayloads, KlineOpenTimeSaturatesAndIsClosedComparesWithWindowEnd) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Window times are in seconds and the open time in milliseconds, so the product can overflow:
    // max / 1000 still fits, and one more saturates at max. A kline is closed once now reaches the
    // window end, so 1700000060 counts as closed and 1700000059 does not.
    const struct {
        std::int64_t window_start;
        std::int64_t window_end;
        std::int64_t now;
        std::int64_t open_time;
        bool closed;
    } cases[] = {
        {1700000000, 1700000060, 1700000059, 1700000000000, false},
        {1700000000, 1700000060, 1700000060, 1700000000000, true},
        {1700000000, 1700000060, 1800000000, 1700000000000, true},
        {max / 1000, 0, 0, max / 1000 * 1000, true},
        {max / 1000 + 1, 0, 0, max, true},
        {max, 0, 0, max, true},
        {min / 1000 - 1, 0, 0, min, true},
        {min, max, 0, min, false},
    };
    for (const auto& c : cases) {
        PublicSpotKlineV3Api push;
        push.set_interval("Min60");
        push.set_window_start(c.window_start);
        push.set_window_end(c.window_end);
        push.set_opening_price("1");
        push.set_highest_price("4");
        push.set_lowest_price("0.5");
        push.set_closing_price("2");
        push.set_volume("12");
        push.set_amount("99");
        const auto k = kline_from_push("ETHUSDT", push, c.now);
        // The record takes the volume, 12, and has no place for the amount, 99; its price texts
        // run open, high, low, close.
        EXPECT_EQ(k, (halvorix::records::Kline{"ETHUSDT", "Min60", c.open_time, "1", "4", "0.5", "2", "12", c.closed}))
            << c.window_start << " " << c.now;
    }
}

TEST(PublicWsCommands, QueueingBeforeTheStreamExistsFails) {
    auto sent = send_public_command(PublicWsCommand{PublicWsAction::subscribe, {SubscriptionKind::depth, "BTCUSDT", {}}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "El WebSocket público todavía no está inicializado");
}

}  // namespace
