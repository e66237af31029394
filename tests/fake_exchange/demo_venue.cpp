/*
 * Plays a spot exchange for tests: REST routes on a FakeExchange, backed by a scripted market on
 * its stream and an account kept in memory. The route handlers and both stream callbacks share one
 * State. Public answers combine an invented history before the start with the stream's trades
 * after it. Signed orders change balances, orders and trades under State::mu and push each change
 * to the private stream, while market ticks fill the resting ones. The constructor sets the start
 * second, routes and callbacks before it starts the market; the destructor detaches the callbacks
 * and then stops it.
 */
#include "fake_exchange/demo_venue.hpp"

#include "common/text.hpp"
#include "fake_exchange/market_routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace halvorix::fake {
namespace {

using nlohmann::json;

constexpr double kSpreadFraction = 0.0002;  // as the scripted market quotes
// Taken from what the trade yields: the base asset for a buy, USDT for a sell.
constexpr double kFeeRate = 0.001;

// Text that is not a number gives 0, which the callers that read a limit then clamp to 1.
std::int64_t to_i64(const std::string& s) { return static_cast<std::int64_t>(std::strtoll(s.c_str(), nullptr, 10)); }

std::string px(double v) { return text::format_fixed(v, 2); }
// Cuts to six decimals instead of rounding, so a quantity is not shown larger than it is:
// 1.2345678 becomes 1.234567. The 1e-9 keeps a product that lands a hair under a whole number from
// losing its last digit.
std::string qty_text(double v) { return text::format_shortest(std::floor(v * 1e6 + 1e-9) / 1e6); }
std::string amount_text(double v) { return text::format_shortest(std::round(v * 1e8) / 1e8); }

// Candle length of an interval by its REST or its stream name.
std::int64_t interval_seconds(std::string_view name) {
    if (name == "1m" || name == "Min1") return 60;
    if (name == "5m" || name == "Min5") return 300;
    if (name == "15m" || name == "Min15") return 900;
    if (name == "30m" || name == "Min30") return 1800;
    if (name == "60m" || name == "Min60") return 3600;
    if (name == "4h" || name == "Hour4") return 14400;
    if (name == "8h" || name == "Hour8") return 28800;
    if (name == "1d" || name == "Day1") return 86400;
    if (name == "1W" || name == "Week1") return 604800;
    // Zero means an unknown name. Callers must test for it before they divide by the length.
    return 0;
}

// A deterministic hash in [0, 1) of a pair and a number.
double unit_hash(const std::string& symbol, std::int64_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : symbol) h = (h ^ c) * 1099511628211ull;
    // Mixes the number into the pair's hash, so one pair gives unrelated values for different
    // numbers while the same call repeats its result.
    h ^= static_cast<std::uint64_t>(n) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    // The top 53 bits, as many as a double holds exactly, divided by 2^53; the result therefore
    // stays below 1.
    return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// The history's shape: slow waves and a little noise around 1, equal to 1 at
// `anchor_s`, so candles meet the live mid at the present.
double shape(const std::string& symbol, std::int64_t t_s, std::int64_t anchor_s) {
    // Three waves with periods of about 4.8 days, 12.6 hours and 94 minutes, plus noise that
    // changes once a minute. The amplitudes add up to about 0.052, so the returned factor stays
    // between roughly 0.90 and 1.11.
    auto f = [&](std::int64_t t) {
        const double x = static_cast<double>(t);
        const double phase = unit_hash(symbol, 7) * 6.283;
        return 0.035 * std::sin(x / 86400.0 * 1.3 + phase) + 0.012 * std::sin(x / 7200.0 + 2 * phase) +
               0.004 * std::sin(x / 900.0 + 3 * phase) + 0.0015 * (unit_hash(symbol, t / 60) - 0.5);
    };
    // The difference is 0 at the anchor, which makes the factor exactly 1 there, and the
    // exponential keeps prices positive.
    return std::exp(f(t_s) - f(anchor_s));
}

// One order in two forms: the JSON given to clients, with rounded texts, and the full numbers used
// for the balance arithmetic. Both must change together, since pushes and look-ups read the
// record.
struct Order {
    json record;  // the exchange's look-up form
    double price = 0;
    double quantity = 0;
    bool buy = true;
    // True while the order's funds sit in the locked balance. fill and cancel_locked both end it,
    // and fill reads it to know whether to take from locked or free.
    bool resting = false;
};

}  // namespace

// Held by shared_ptr in the route handlers and stream callbacks. The exchange and the private
// stream are raw pointers and must outlive their use here.
struct DemoVenue::State {
    FakeExchange* exchange = nullptr;
    PrivateStream* priv = nullptr;
    VenueOptions options;
    // The second the venue started. Prices before it come from history_price, prices from it on
    // come from the stream's trades.
    std::int64_t anchor_s = 0;

    // Guards the balances, orders, trades and both counters. It is not recursive, so helpers such
    // as fill, find and cancel_locked expect it held and do not lock it. The stream's market
    // queries are made without it.
    std::mutex mu;
    std::map<std::string, std::pair<double, double>> balances;  // free, locked
    // Filled and cancelled orders stay in the list, so they can still be looked up.
    std::vector<Order> orders;
    std::vector<json> trades;
    std::uint64_t next_order = 1;
    std::uint64_t next_trade = 1;

    // The stream's present mid, or the configured first mid while the stream has no point for the
    // pair. An unlisted pair gives 0.
    double mid(const std::string& symbol) const {
        if (auto p = exchange->stream().market_point(symbol)) return p->mid;
        auto it = options.market.pairs.find(symbol);
        return it == options.market.pairs.end() ? 0 : it->second;
    }
    bool listed(const std::string& symbol) const { return options.market.pairs.contains(symbol); }
    // Drops the last four characters, so pairs must end in a four-letter quote: BTCUSDT gives BTC.
    static std::string base_of(const std::string& symbol) { return symbol.substr(0, symbol.size() - 4); }

    // --- public data ---
    json catalogue() const {
        json symbols = json::array();
        for (const auto& [symbol, _] : options.market.pairs)
            symbols.push_back(MarketRoutes::symbol_entry(symbol, base_of(symbol), "USDT"));
        return json{{"timezone", "CST"}, {"serverTime", exchange->now_ms()}, {"symbols", symbols}};
    }

    // The history before the venue started: waves around the pair's first
    // mid, which it meets at the start. From the start on, candles are made of
    // the trades the scripted market pushed, so a closed candle never changes
    // and the kline channel pushes the same candle the REST answer holds.
    double history_price(const std::string& symbol, std::int64_t t_s) const {
        // at() throws for an unlisted pair, so callers check listed() or take the pair from the
        // options.
        return options.market.pairs.at(symbol) * shape(symbol, t_s, anchor_s);
    }

    // The candle [open_s, open_s + len_s) as of now; none when no trade fell
    // in a bucket that began after the start.
    std::optional<MarketBar> candle_bar(const std::string& symbol, std::int64_t open_s, std::int64_t len_s) const {
        std::optional<MarketBar> bar;
        // A bucket may lie before the start, after it or across it. With the start at 1000, the
        // candle from 960 to 1020 takes 960 to 1000 from the history and 1000 to 1020 from the
        // stream.
        if (open_s < anchor_s) {
            const std::int64_t end_s = std::min(open_s + len_s, anchor_s);
            const double o = history_price(symbol, open_s);
            const double c = history_price(symbol, end_s);
            // The wicks grow with the square root of the length in minutes: 0.15 % at most for one
            // minute, 0.3 % for four.
            const double wiggle = 0.0015 * std::sqrt(static_cast<double>(end_s - open_s) / 60.0);
            const double first = options.market.pairs.at(symbol);
            // The three seeds, open_s * 3 plus 1, 2 and 3, give high, low and volume separate
            // values that do not recur for another open time. They depend on nothing else, so
            // asking again gives the same candle.
            bar = MarketBar{o, std::max(o, c) * (1 + wiggle * unit_hash(symbol, open_s * 3 + 1)),
                            std::min(o, c) * (1 - wiggle * unit_hash(symbol, open_s * 3 + 2)), c,
                            (0.5 + unit_hash(symbol, open_s * 3 + 3) * 4) * static_cast<double>(end_s - open_s) / 60.0 *
                                (20000.0 / std::max(1.0, first))};
        }
        if (open_s + len_s > anchor_s) {
            if (auto live = exchange->stream().market_bar(symbol, std::max(open_s, anchor_s), open_s + len_s)) {
                // No historical part, so the stream's bar is the whole candle.
                if (!bar) return live;
                // Joins the two parts: the open stays the historical one, the close is the live
                // one, and volumes add up.
                bar->high = std::max(bar->high, live->high);
                bar->low = std::min(bar->low, live->low);
                bar->close = live->close;
                bar->volume += live->volume;
            }
        }
        return bar;
    }

    // The close time is the last millisecond of the bucket: a minute opened at 60 s gives 60000
    // and 119999. The last field, the quote volume, is estimated from the mean of open and close.
    static json candle_row(const MarketBar& b, std::int64_t open_s, std::int64_t len_s) {
        return json::array({open_s * 1000, px(b.open), px(b.high), px(b.low), px(b.close), amount_text(b.volume),
                            (open_s + len_s) * 1000 - 1, amount_text(b.volume * (b.open + b.close) / 2)});
    }

    // The price at t: the history before the start, the last trade up to t after it.
    double price_at(const std::string& symbol, std::int64_t t_s) const {
        if (t_s < anchor_s) return history_price(symbol, t_s);
        // The end passed is t_s + 1, so that trades within second t_s count.
        if (auto b = exchange->stream().market_bar(symbol, anchor_s, t_s + 1)) return b->close;
        // No trade yet: the first mid, which is also where the history ends.
        return options.market.pairs.at(symbol);
    }

    FakeReply klines(const FakeRequest& r) const {
        const std::string symbol = r.param("symbol").value_or("");
        const std::int64_t len = interval_seconds(r.param("interval").value_or(""));
        if (!listed(symbol)) return error_reply(400, -1121, "Invalid symbol.");
        if (len == 0) return error_reply(400, -1120, "Invalid interval.");
        std::int64_t limit = 500;
        // A limit outside 1 to 1000 is pulled to the nearer bound instead of refused.
        if (auto l = r.param("limit")) limit = std::clamp<std::int64_t>(to_i64(*l), 1, 1000);
        const std::int64_t now_s = exchange->now_ms() / 1000;
        // Rounds down to a multiple of the length, so the newest row is the candle still in
        // progress.
        std::int64_t last = now_s / len * len;
        // endTime can only bring the end earlier; one in the future changes nothing.
        if (auto e = r.param("endTime")) last = std::min(last, to_i64(*e) / 1000 / len * len);
        std::int64_t first = last - (limit - 1) * len;
        if (auto s = r.param("startTime")) {
            // Rounded up, so a bucket already under way at the start time is left out: 61 s with
            // one-minute candles gives 120. A start after the last bucket gives an empty list.
            first = std::max(first, (to_i64(*s) / 1000 + len - 1) / len * len);
            last = std::min(last, first + (limit - 1) * len);
        }
        json rows = json::array();
        // Buckets without a bar are skipped, so the answer may hold fewer rows than the limit.
        for (std::int64_t t = first; t <= last; t += len)
            if (auto b = candle_bar(symbol, t, len)) rows.push_back(candle_row(*b, t, len));
        return json_reply(200, rows.dump());
    }

    json ticker(const std::string& symbol) const {
        const double last = mid(symbol);
        const std::int64_t now_s = exchange->now_ms() / 1000;
        const double open = price_at(symbol, now_s - 86400);
        // Seeding both with open and last guarantees that the range contains them.
        double hi = std::max(open, last), lo = std::min(open, last);
        // Samples the day at 48 points half an hour apart, so an extreme between two samples can
        // be missed.
        for (std::int64_t t = now_s - 86400; t < now_s; t += 1800) {
            const double p = price_at(symbol, t);
            hi = std::max(hi, p);
            lo = std::min(lo, p);
        }
        // Invented, not summed from candles: at a price of 65000 it lies between about 443 and 886
        // and keeps the pair's own fixed factor.
        const double volume = 48 * 30 * (20000.0 / std::max(1.0, last)) * (1 + unit_hash(symbol, 11));
        // priceChangePercent is a fraction despite its name: a rise of 2.5 % is sent as 0.0250.
        return json{{"symbol", symbol},
                    {"priceChange", px(last - open)},
                    {"priceChangePercent", text::format_fixed((last - open) / open, 4)},
                    {"prevClosePrice", px(open)},
                    {"lastPrice", px(last)},
                    {"bidPrice", px(last * (1 - kSpreadFraction / 2))},
                    {"askPrice", px(last * (1 + kSpreadFraction / 2))},
                    {"openPrice", px(open)},
                    {"highPrice", px(hi)},
                    {"lowPrice", px(lo)},
                    {"volume", amount_text(volume)},
                    {"quoteVolume", amount_text(volume * (open + last) / 2)},
                    {"openTime", (now_s - 86400) * 1000},
                    {"closeTime", now_s * 1000},
                    {"count", nullptr}};
    }

    // The scripted market's book, which its depth increments change.
    FakeReply depth(const FakeRequest& r) const {
        const std::string symbol = r.param("symbol").value_or("");
        if (!listed(symbol)) return error_reply(400, -1121, "Invalid symbol.");
        std::int64_t limit = 100;
        if (auto l = r.param("limit")) limit = std::clamp<std::int64_t>(to_i64(*l), 1, 5000);
        // Read once, so the mid and the version in the answer belong to the same moment.
        const auto point = exchange->stream().market_point(symbol);
        const double m = point ? point->mid : mid(symbol);
        // With book_levels set, the book is computed from mid, tick and version; otherwise it is
        // the one the stream holds. The tick comes from the first mid, so the price grid stays put
        // as the market moves.
        if (const std::size_t n = options.market.book_levels; n > 0) {
            // The book the stream's increments keep: the same grid and sizes.
            const double tick = full_book_tick(options.market.pairs.at(symbol));
            const std::uint64_t version = point ? point->version : 1000;
            // The depth is the smaller of the configured levels and the requested limit.
            const FullBook book = full_book_levels(symbol, m, tick, std::min<std::size_t>(n, static_cast<std::size_t>(limit)), version);
            json bids = json::array(), asks = json::array();
            for (const auto& [p, q] : book.bids) bids.push_back(json::array({p, q}));
            for (const auto& [p, q] : book.asks) asks.push_back(json::array({p, q}));
            return json_reply(200, json{{"lastUpdateId", version}, {"bids", bids}, {"asks", asks}}.dump());
        }
        const auto book = exchange->stream().market_book(symbol, static_cast<std::size_t>(limit));
        // The stream may have no book for the pair yet; the client is told so instead of being
        // given an empty one.
        if (!book) return error_reply(503, -1, "Book not ready.");
        return json_reply(200, json{{"lastUpdateId", book->version},
                                    {"bids", book_sides(book->bids)},
                                    {"asks", book_sides(book->asks)}}
                                   .dump());
    }

    static json book_sides(const std::vector<std::pair<std::string, std::string>>& side) {
        json out = json::array();
        for (const auto& [p, q] : side) out.push_back(json::array({p, q}));
        return out;
    }

    // --- the account (mu held) ---
    double& free_of(const std::string& asset) { return balances[asset].first; }
    // Like free_of, it creates a zero entry for an asset not seen before. account() leaves such
    // entries out.
    double& locked_of(const std::string& asset) { return balances[asset].second; }

    // Sends the absolute amounts, not the change, so it must come after the balance has been
    // moved.
    void push_balance(const std::string& asset) {
        const auto& b = balances[asset];
        priv->push(private_account_push(asset, amount_text(b.first), amount_text(b.second)));
    }

    // Built from the record, so status, executed quantity and update time must be set before the
    // call.
    void push_order(const Order& o) {
        OrderFields f;
        f.symbol = o.record["symbol"];
        f.id = o.record["orderId"];
        f.price = o.record["price"];
        f.quantity = o.record["origQty"];
        f.cumulative_quantity = o.record["executedQty"];
        f.cumulative_amount = o.record["cummulativeQuoteQty"];
        f.trade_type = o.buy ? 1 : 2;
        f.order_type = o.record["type"] == "MARKET" ? 5 : 1;
        const std::string status = o.record["status"];
        // NEW, FILLED and CANCELED are the statuses set in this venue; any other text would go out
        // as 1.
        f.status = status == "NEW" ? 1 : status == "FILLED" ? 2 : status == "CANCELED" ? 4 : 1;
        f.create_time = o.record["updateTime"];
        priv->push(private_order_push(f));
    }

    // Fills `o` completely at `price`: balances, the trade, the pushes.
    void fill(Order& o, double price, bool maker) {
        const std::string symbol = o.record["symbol"];
        const std::string base = base_of(symbol);
        const double notional = o.quantity * price;
        const std::int64_t now = exchange->now_ms();
        double fee = 0;
        std::string fee_asset;
        if (o.buy) {
            // A resting buy paid into locked when it was placed, an immediate one pays from free
            // now. Buying 2 at 100 costs 200 USDT and credits 1.998 of the base after the fee.
            if (o.resting) locked_of("USDT") -= o.quantity * o.price;
            else free_of("USDT") -= notional;
            // Releases what the limit price reserved beyond the real cost. It is zero when on_tick
            // fills, because that passes the limit price itself.
            if (o.resting) free_of("USDT") += o.quantity * o.price - notional;  // price improvement back
            fee = o.quantity * kFeeRate;
            fee_asset = base;
            free_of(base) += o.quantity - fee;
        } else {
            if (o.resting) locked_of(base) -= o.quantity;
            else free_of(base) -= o.quantity;
            // Selling 2 at 100 gives a notional of 200, a fee of 0.2 and 199.8 USDT credited.
            fee = notional * kFeeRate;
            fee_asset = "USDT";
            free_of("USDT") += notional - fee;
        }
        // Cleared after the balance branches, which still need it. From here on a tick cannot fill
        // the order again and a cancel is refused.
        o.resting = false;
        o.record["status"] = "FILLED";
        o.record["executedQty"] = qty_text(o.quantity);
        o.record["cummulativeQuoteQty"] = amount_text(notional);
        o.record["updateTime"] = now;
        o.record["isWorking"] = false;
        // The counter starts at 1, so the first trade is T700000001.
        const std::string trade_id = "T" + std::to_string(700000000 + next_trade++);
        trades.push_back(json{{"symbol", symbol},
                              {"id", trade_id},
                              {"orderId", o.record["orderId"]},
                              {"orderListId", -1},
                              {"price", px(price)},
                              {"qty", qty_text(o.quantity)},
                              {"quoteQty", amount_text(notional)},
                              {"commission", amount_text(fee)},
                              {"commissionAsset", fee_asset},
                              {"time", now},
                              {"isBuyer", o.buy},
                              {"isMaker", maker},
                              {"isBestMatch", true},
                              {"isSelfTrade", false},
                              {"clientOrderId", o.record["clientOrderId"]}});
        // The pushes go out once balances, record and trade are final: first the order, then the
        // deal, then both assets.
        push_order(o);
        DealFields d;
        d.symbol = symbol;
        d.trade_id = trade_id;
        d.order_id = o.record["orderId"];
        d.price = px(price);
        d.quantity = qty_text(o.quantity);
        d.amount = amount_text(notional);
        d.fee_amount = amount_text(fee);
        d.fee_currency = fee_asset;
        d.trade_type = o.buy ? 1 : 2;
        d.is_maker = maker;
        d.time = now;
        priv->push(private_deal_push(d));
        push_balance("USDT");
        push_balance(base);
    }

    // Checks the parameters, then reserves or spends the funds and stores the order, all under one
    // lock. An order fills whole or rests whole; there are no partial fills.
    FakeReply place(const FakeRequest& r, bool test_only) {
        const std::string symbol = r.param("symbol").value_or("");
        const std::string side = r.param("side").value_or("");
        const std::string type = r.param("type").value_or("");
        if (!listed(symbol)) return error_reply(400, -1121, "Invalid symbol.");
        if (side != "BUY" && side != "SELL") return error_reply(400, 700004, "Param 'side' is invalid");
        if (type != "LIMIT" && type != "MARKET") return error_reply(400, 700004, "Param 'type' is invalid");
        const double m = mid(symbol);
        const bool buy = side == "BUY";
        // Half the spread from the mid: at 65000 a buy meets 65006.5 and a sell 64993.5.
        const double touch = buy ? m * (1 + kSpreadFraction / 2) : m * (1 - kSpreadFraction / 2);
        const double price = type == "LIMIT" ? std::atof(r.param("price").value_or("0").c_str()) : touch;
        double quantity = std::atof(r.param("quantity").value_or("0").c_str());
        const double quote = std::atof(r.param("quoteOrderQty").value_or("0").c_str());
        // A market order may name the USDT to spend instead of a quantity. It is cut to six
        // decimals so the cost stays within that sum: 100 USDT at 65006.5 buys 0.001538.
        if (type == "MARKET" && quantity <= 0 && quote > 0) quantity = std::floor(quote / touch * 1e6) / 1e6;
        // Written as negations so that NaN, which atof can return, is refused along with zero and
        // negative values.
        if (!(price > 0) || !(quantity > 0)) return error_reply(400, 700004, "Param 'quantity' is invalid");
        if (quantity * price < 1) return error_reply(400, 30002, "Minimum transaction volume cannot be less than 1 USDT");
        // A test order ends here, before the balance check, so it is accepted even when the
        // account could not pay for it.
        if (test_only) return json_reply(200, "{}");

        // Held from the balance check until the order is stored, so two requests cannot spend the
        // same funds and a tick cannot come in between.
        std::lock_guard lock(mu);
        const std::string base = base_of(symbol);
        // The small allowances let an order use a whole balance despite rounding in the stored
        // doubles.
        if (buy ? free_of("USDT") + 1e-9 < quantity * price : free_of(base) + 1e-12 < quantity)
            return error_reply(400, 30004, "Insufficient position");
        const std::int64_t now = exchange->now_ms();
        Order o;
        o.buy = buy;
        o.price = price;
        o.quantity = quantity;
        // The texts are rounded for display, price to two decimals and quantity to six; o.price
        // and o.quantity keep the exact values for the balances.
        o.record = json{{"symbol", symbol},
                        {"orderId", "C02__" + std::to_string(500000000000000000ull + next_order++)},
                        {"orderListId", -1},
                        {"clientOrderId", r.param("newClientOrderId").value_or("")},
                        {"price", px(price)},
                        {"origQty", qty_text(quantity)},
                        {"executedQty", "0"},
                        {"cummulativeQuoteQty", "0"},
                        {"status", "NEW"},
                        {"timeInForce", r.param("timeInForce").value_or("")},
                        {"type", type},
                        {"side", side},
                        {"stopPrice", nullptr},
                        {"icebergQty", nullptr},
                        {"time", now},
                        {"updateTime", now},
                        {"isWorking", true},
                        {"origQuoteOrderQty", r.param("quoteOrderQty").value_or("0")}};
        // A limit order that reaches the other side of the spread trades at once: with the touch
        // at 65006.5, a buy at 65010 does and one at 65000 rests.
        const bool marketable = type == "MARKET" || (buy ? price >= touch : price <= touch);
        if (marketable) {
            // `resting` is still false, so fill takes from the free balance. A limit order trades
            // at its own price, the amount the balance check covered.
            fill(o, type == "MARKET" ? touch : price, false);
        } else {
            // Moves the full cost from free to locked, so later orders cannot use it. fill or
            // cancel_locked takes the same product out again.
            o.resting = true;
            if (buy) {
                free_of("USDT") -= quantity * price;
                locked_of("USDT") += quantity * price;
            } else {
                free_of(base) -= quantity;
                locked_of(base) += quantity;
            }
            push_order(o);
            push_balance(buy ? "USDT" : base);
        }
        // Stored last, as a copy, so the list holds the record as it stands after a fill.
        orders.push_back(o);
        // The reply carries no status; a client learns whether the order filled from the private
        // stream or a look-up.
        return json_reply(200, json{{"symbol", symbol},
                                    {"orderId", o.record["orderId"]},
                                    {"orderListId", -1},
                                    {"price", o.record["price"]},
                                    {"origQty", o.record["origQty"]},
                                    {"type", type},
                                    {"side", side},
                                    {"transactTime", now}}
                                   .dump());
    }

    // Gives the earliest order that matches either id, finished ones included, or nullptr when
    // neither id matches. The pointer goes into `orders`, so it is good only while mu is held and
    // nothing is appended.
    Order* find(const FakeRequest& r) {
        const auto symbol = r.param("symbol");
        const auto id = r.param("orderId");
        const auto client = r.param("origClientOrderId");
        for (auto& o : orders) {
            if (symbol && o.record["symbol"] != *symbol) continue;
            if ((id && o.record["orderId"] == *id) || (client && o.record["clientOrderId"] == *client)) return &o;
        }
        return nullptr;
    }

    // Needs mu held and a resting order, otherwise it would take funds out of locked that are not
    // there. Since orders fill whole, the entire reservation goes back to free.
    void cancel_locked(Order& o) {
        const std::string symbol = o.record["symbol"];
        const std::string base = base_of(symbol);
        if (o.buy) {
            locked_of("USDT") -= o.quantity * o.price;
            free_of("USDT") += o.quantity * o.price;
        } else {
            locked_of(base) -= o.quantity;
            free_of(base) += o.quantity;
        }
        o.resting = false;
        o.record["status"] = "CANCELED";
        o.record["isWorking"] = false;
        o.record["updateTime"] = exchange->now_ms();
        push_order(o);
        push_balance(o.buy ? "USDT" : base);
    }

    FakeReply cancel(const FakeRequest& r) {
        std::lock_guard lock(mu);
        Order* o = find(r);
        if (!o) return error_reply(400, -2011, "Unknown order sent.");
        // The order exists but was filled or cancelled earlier; its funds are no longer locked.
        if (!o->resting) return error_reply(400, -2011, "Order cannot be canceled.");
        cancel_locked(*o);
        return json_reply(200, o->record.dump());
    }

    FakeReply cancel_all(const FakeRequest& r) {
        const std::string symbol = r.param("symbol").value_or("");
        std::lock_guard lock(mu);
        json out = json::array();
        for (auto& o : orders)
            if (o.resting && o.record["symbol"] == symbol) {
                // Cancelled before the record is copied, so the answer shows the final status.
                cancel_locked(o);
                out.push_back(o.record);
            }
        return json_reply(200, out.dump());
    }

    // The stream calls this with each new mid. A resting buy at 64000 fills as maker once the mid
    // is 64000 or lower, a sell once the mid is at or above its price.
    void on_tick(const std::string& symbol, double m) {
        std::lock_guard lock(mu);
        for (auto& o : orders)
            if (o.resting && o.record["symbol"] == symbol && (o.buy ? m <= o.price : m >= o.price)) fill(o, o.price, true);
    }

    FakeReply account() {
        std::lock_guard lock(mu);
        json list = json::array();
        // Assets with nothing free and nothing locked are left out, among them entries made by a
        // mere balance check.
        for (const auto& [asset, b] : balances)
            if (b.first > 0 || b.second > 0)
                list.push_back(json{{"asset", asset}, {"free", amount_text(b.first)}, {"locked", amount_text(b.second)}});
        return json_reply(200, json{{"makerCommission", 0},
                                    {"takerCommission", 0},
                                    {"buyerCommission", 0},
                                    {"sellerCommission", 0},
                                    {"canTrade", true},
                                    {"canWithdraw", false},
                                    {"canDeposit", true},
                                    {"updateTime", nullptr},
                                    {"accountType", "SPOT"},
                                    {"balances", list},
                                    {"permissions", {"SPOT"}}}
                                   .dump());
    }

    FakeReply open_orders(const FakeRequest& r) {
        const auto symbol = r.param("symbol");
        std::lock_guard lock(mu);
        json out = json::array();
        // Without a symbol the resting orders of all pairs are listed, in the order they were
        // placed.
        for (const auto& o : orders)
            if (o.resting && (!symbol || o.record["symbol"] == *symbol)) out.push_back(o.record);
        return json_reply(200, out.dump());
    }

    FakeReply my_trades(const FakeRequest& r) {
        const auto symbol = r.param("symbol");
        std::lock_guard lock(mu);
        json out = json::array();
        // Trades come out in the order they were filled, for every pair when no symbol is given.
        for (const auto& t : trades)
            if (!symbol || t["symbol"] == *symbol) out.push_back(t);
        return json_reply(200, out.dump());
    }

    FakeReply requests_log() const {
        json out = json::array();
        for (const auto& r : exchange->requests()) {
            // Keeps paths that begin with /api/, so the tests' own /__fake/ calls do not show up
            // in the log.
            if (r.path.rfind("/api/", 0) != 0) continue;
            json params = json::object();
            bool is_signed = false;
            for (const auto& [k, v] : r.params) {
                // The flag must be set before the next line skips the parameter. It says that a
                // signature was sent, not that it was accepted.
                if (k == "signature") is_signed = true;
                if (k == "signature" || k == "timestamp" || k == "recvWindow") continue;
                params[k] = v;
            }
            out.push_back(json{{"method", r.method}, {"path", r.path}, {"params", params}, {"signed", is_signed}});
        }
        return json_reply(200, out.dump());
    }
};

VenueOptions DemoVenue::default_options() {
    VenueOptions o;
    o.market.pairs = {{"BTCUSDT", 65000.0}, {"ETHUSDT", 3200.0}, {"SOLUSDT", 150.0},
                      {"BNBUSDT", 590.0},   {"AVAXUSDT", 28.0},  {"LINKUSDT", 14.5}};
    o.market.period = std::chrono::milliseconds(250);
    return o;
}

// The default pairs plus `extra_pairs` generated ones, with faster pushes and a computed book 100
// levels deep.
VenueOptions DemoVenue::load_options(std::size_t extra_pairs) {
    VenueOptions o = default_options();
    o.market.period = std::chrono::milliseconds(100);
    o.market.book_levels = 100;
    // About a tick of BTCUSDT's book per push: a busy pair, not a crash.
    o.market.step = 0.00001;
    for (std::size_t i = 1; i <= extra_pairs; ++i) {
        const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
        // Each price is 31 % above the one before, rounded to cents: LOAD02USDT starts at 0.86 and
        // LOAD10USDT at 7.44.
        o.market.pairs["LOAD" + number + "USDT"] = std::round(0.5 * std::pow(1.31, static_cast<double>(i)) * 100) / 100;
    }
    return o;
}

DemoVenue::DemoVenue(FakeExchange& exchange, PrivateStream& private_stream, VenueOptions options)
    : state_(std::make_shared<State>()) {
    // Each handler captures this shared_ptr by value, so the State lives as long as any of them
    // does.
    auto st = state_;
    st->exchange = &exchange;
    st->priv = &private_stream;
    st->options = std::move(options);
    // Fixed before the market starts, so the stream's trades fall on the live side of the
    // boundary.
    st->anchor_s = exchange.now_ms() / 1000;
    for (const auto& [asset, amount] : st->options.balances) st->balances[asset] = {amount, 0.0};

    // Wraps a handler so that check_signed runs first; when it returns a refusal, that is the
    // reply and the handler does not run.
    auto signed_route = [st](auto handler) {
        return [st, handler](const FakeRequest& r) -> FakeReply {
            if (auto refused = st->exchange->check_signed(r)) return *refused;
            return handler(r);
        };
    };
    exchange.route("GET", "/api/v3/exchangeInfo", [st](const FakeRequest&) { return json_reply(200, st->catalogue().dump()); });
    exchange.route("GET", "/api/v3/klines", [st](const FakeRequest& r) { return st->klines(r); });
    exchange.route("GET", "/api/v3/ticker/24hr", [st](const FakeRequest& r) {
        // One symbol gives a single object, no symbol gives an array with all pairs.
        if (auto symbol = r.param("symbol")) {
            if (!st->listed(*symbol)) return error_reply(400, -1121, "Invalid symbol.");
            return json_reply(200, st->ticker(*symbol).dump());
        }
        json all = json::array();
        for (const auto& [symbol, _] : st->options.market.pairs) all.push_back(st->ticker(symbol));
        return json_reply(200, all.dump());
    });
    exchange.route("GET", "/api/v3/depth", [st](const FakeRequest& r) { return st->depth(r); });
    exchange.route("GET", "/api/v3/time", [st](const FakeRequest&) {
        return json_reply(200, json{{"serverTime", st->exchange->now_ms()}}.dump());
    });
    exchange.route("POST", "/api/v3/order", signed_route([st](const FakeRequest& r) { return st->place(r, false); }));
    exchange.route("POST", "/api/v3/order/test", signed_route([st](const FakeRequest& r) { return st->place(r, true); }));
    exchange.route("GET", "/api/v3/order", signed_route([st](const FakeRequest& r) {
        // The lock must cover the dump as well, since find returns a pointer into the shared list.
        std::lock_guard lock(st->mu);
        if (Order* o = st->find(r)) return json_reply(200, o->record.dump());
        return error_reply(400, -2013, "Order does not exist.");
    }));
    exchange.route("DELETE", "/api/v3/order", signed_route([st](const FakeRequest& r) { return st->cancel(r); }));
    exchange.route("DELETE", "/api/v3/openOrders", signed_route([st](const FakeRequest& r) { return st->cancel_all(r); }));
    exchange.route("GET", "/api/v3/openOrders", signed_route([st](const FakeRequest& r) { return st->open_orders(r); }));
    exchange.route("GET", "/api/v3/myTrades", signed_route([st](const FakeRequest& r) { return st->my_trades(r); }));
    exchange.route("GET", "/api/v3/account", signed_route([st](const FakeRequest&) { return st->account(); }));
    // The venue's key is a spot-trading key without withdrawals, the only
    // kind the program stores: the withdrawal history is refused to it.
    exchange.route("GET", "/api/v3/capital/withdraw/history", signed_route([](const FakeRequest&) {
        return error_reply(400, 700007, "No permission to access the endpoint.");
    }));

    // Lets a test set a pair's mid, for instance to bring the price to a resting order.
    exchange.route("POST", "/__fake/mid", [st](const FakeRequest& r) {
        const std::string symbol = r.param("symbol").value_or("");
        const double price = std::atof(r.param("price").value_or("0").c_str());
        if (!st->listed(symbol) || !(price > 0)) return error_reply(400, -1, "symbol and price wanted");
        st->exchange->stream().set_market_mid(symbol, price);
        return json_reply(200, "{}");
    });
    exchange.route("GET", "/__fake/requests", [st](const FakeRequest&) { return st->requests_log(); });
    exchange.route("POST", "/__fake/hold", [st](const FakeRequest& r) {
        const std::string symbol = r.param("symbol").value_or("");
        if (!st->listed(symbol)) return error_reply(400, -1, "symbol wanted");
        // Holding is the default: any value of `on` other than 0 holds the pair, and 0 lets it go.
        st->exchange->stream().hold_market(symbol, r.param("on").value_or("1") != "0");
        return json_reply(200, "{}");
    });
    exchange.route("GET", "/__fake/book", [st](const FakeRequest& r) {
        const std::string symbol = r.param("symbol").value_or("");
        if (!st->listed(symbol)) return error_reply(400, -1, "symbol wanted");
        std::size_t levels = 20;
        // Unlike the public depth route, this one is limited to 20 levels.
        if (auto l = r.param("levels")) levels = static_cast<std::size_t>(std::clamp<std::int64_t>(to_i64(*l), 1, 20));
        json out = json::array();
        for (const auto& b : st->exchange->stream().market_book_history(symbol, levels))
            out.push_back(json{{"version", b.version}, {"bids", State::book_sides(b.bids)}, {"asks", State::book_sides(b.asks)}});
        return json_reply(200, out.dump());
    });
    exchange.route("GET", "/__fake/trades", [st](const FakeRequest& r) {
        json out = json::array();
        // The market's own trades as the stream recorded them; the account's fills are served by
        // myTrades.
        for (const auto& t : st->exchange->stream().market_trades(r.param("symbol").value_or("")))
            out.push_back(json{{"tradeId", t.trade_id}, {"price", t.price}, {"qty", t.quantity}, {"tradeType", t.trade_type},
                               {"time", t.time}});
        return json_reply(200, out.dump());
    });
    exchange.route("GET", "/__fake/subscriptions", [st](const FakeRequest&) {
        json out = json::array();
        for (const auto& c : st->exchange->stream().subscriptions()) out.push_back(c);
        return json_reply(200, out.dump());
    });
    // Lists every order placed so far, finished ones included, whereas openOrders gives the
    // resting ones.
    exchange.route("GET", "/__fake/orders", [st](const FakeRequest&) {
        std::lock_guard lock(st->mu);
        json out = json::array();
        for (const auto& o : st->orders) out.push_back(o.record);
        return json_reply(200, out.dump());
    });

    // Both callbacks are set before start_market, so the first ticks already find them.
    exchange.stream().set_tick_listener([st](const std::string& symbol, double m) { st->on_tick(symbol, m); });
    exchange.stream().set_kline_source([st](const std::string& symbol, const std::string& interval,
                                            std::int64_t now_ms) -> std::optional<KlineBar> {
        const std::int64_t len = interval_seconds(interval);
        if (len == 0 || !st->listed(symbol)) return std::nullopt;
        // Rounds down to the start of the current bucket: at 125000 ms a one-minute candle opens
        // at 120.
        const std::int64_t open_s = now_ms / 1000 / len * len;
        const auto b = st->candle_bar(symbol, open_s, len);
        if (!b) return std::nullopt;
        // Times are in seconds here, while the REST rows carry milliseconds. Prices and volume are
        // formatted as in candle_row, so both channels show the same texts.
        return KlineBar{open_s, open_s + len, px(b->open), px(b->high), px(b->low), px(b->close), amount_text(b->volume)};
    });
    // Last on purpose: from this call on the handlers and callbacks can be fed by a moving market.
    exchange.stream().start_market(st->options.market);
}

// Detaches the callbacks before stopping the market, so the stream no longer reaches the account
// through them. The routes stay registered and keep the State alive through their own pointers.
DemoVenue::~DemoVenue() {
    state_->exchange->stream().set_tick_listener(nullptr);
    state_->exchange->stream().set_kline_source(nullptr);
    state_->exchange->stream().stop_market();
}

}  // namespace halvorix::fake
