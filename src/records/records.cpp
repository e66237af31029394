/*
 * Converts market and account records to JSON objects and reads fills and balances back. Writers
 * chain their members through an ObjectWriter; readers pull members by the same names through an
 * ObjectReader and let finish_or_error settle the outcome. A name changed in a writer must
 * therefore change in its reader too. Lists go through write_list and read_list, the latter being
 * handed the reader for one element.
 */
#include "records/records.hpp"

namespace halvorix::records {

using json::ObjectReader;
using json::ObjectWriter;
using nlohmann::ordered_json;

namespace {

// Writes each level as a two-element array, giving [[l[0], l[1]], ...]. Starting from array()
// makes an empty side come out as [] rather than null.
ordered_json levels_json(const std::vector<Level>& levels) {
    ordered_json out = ordered_json::array();
    // Reaches the underlying vector to reserve room once, as the JSON type has no reserve of its
    // own. get_ref throws on a type mismatch, so `out` must already be an array.
    auto& array = out.get_ref<ordered_json::array_t&>();
    array.reserve(levels.size());
    for (const Level& l : levels) array.push_back(ordered_json::array({l[0], l[1]}));
    return out;
}

}  // namespace

// ordered_json keeps insertion order, so the sequence of add calls decides the order of keys in
// the output.
ordered_json to_json(const DepthSnapshot& v) {
    return ObjectWriter()
        .add("symbol", v.symbol)
        .add("bids", levels_json(v.bids))
        .add("asks", levels_json(v.asks))
        .add("version", v.version)
        .add("cts", v.cts)
        .take();
}

ordered_json to_json(const Kline& v) {
    return ObjectWriter()
        .add("symbol", v.symbol)
        .add("interval", v.interval)
        .add("openTime", v.openTime)
        .add("open", v.open)
        .add("high", v.high)
        .add("low", v.low)
        .add("close", v.close)
        .add("volume", v.volume)
        .add("isClosed", v.isClosed)
        .take();
}

ordered_json to_json(const Balance& v) {
    return ObjectWriter().add("asset", v.asset).add("free", v.free).add("locked", v.locked).take();
}

// Wraps the list in an object under "balances", unlike the vector overloads below, which return
// the list without an enclosing object.
ordered_json to_json(const AccountBalances& v) {
    return ObjectWriter().add("balances", json::write_list(v.balances)).take();
}

ordered_json to_json(const WsOrderUpdate& v) {
    return ObjectWriter()
        .add("symbol", v.symbol)
        .add("orderId", v.orderId)
        .add("side", v.side)
        .add("orderType", v.orderType)
        .add("price", v.price)
        .add("origQty", v.origQty)
        .add("executedQty", v.executedQty)
        .add("status", v.status)
        .add("transactTime", v.transactTime)
        .add("cumulativeQuoteQty", v.cumulativeQuoteQty)
        .add("updateTime", v.updateTime)
        .take();
}

ordered_json to_json(const WsFill& v) {
    return ObjectWriter()
        .add("symbol", v.symbol)
        .add("id", v.id)
        .add("orderId", v.orderId)
        .add("price", v.price)
        .add("qty", v.qty)
        .add("quoteQty", v.quoteQty)
        .add("commission", v.commission)
        .add("commissionAsset", v.commissionAsset)
        .add("time", v.time)
        .add("isBuyer", v.isBuyer)
        .add("isMaker", v.isMaker)
        .take();
}

ordered_json to_json(const std::vector<Kline>& list) { return json::write_list(list); }
ordered_json to_json(const std::vector<WsOrderUpdate>& list) { return json::write_list(list); }
ordered_json to_json(const std::vector<WsFill>& list) { return json::write_list(list); }

// Fields are read without a check after each one; `f` may be incomplete until finish_or_error
// decides between the record and an error. Prices and quantities stay text, so no digits are lost
// to floating point.
Result<WsFill> read_ws_fill(json::JsonRef value) {
    ObjectReader r(value, "struct WsFill");
    WsFill f;
    f.symbol = r.text("symbol");
    f.id = r.text("id");
    f.orderId = r.text("orderId");
    f.price = r.text("price");
    f.qty = r.text("qty");
    f.quoteQty = r.text("quoteQty");
    f.commission = r.text("commission");
    f.commissionAsset = r.text("commissionAsset");
    f.time = r.i64("time");
    f.isBuyer = r.boolean("isBuyer");
    f.isMaker = r.boolean("isMaker");
    return r.finish_or_error(std::move(f));
}

Result<std::vector<WsFill>> read_ws_fills(json::JsonRef value) {
    return json::read_list<WsFill>(value, read_ws_fill);
}

// Follows the same pattern as read_ws_fill: nothing uses `b` before finish_or_error has judged the
// reads.
Result<Balance> read_balance(json::JsonRef value) {
    ObjectReader r(value, "struct Balance");
    Balance b;
    b.asset = r.text("asset");
    b.free = r.text("free");
    b.locked = r.text("locked");
    return r.finish_or_error(std::move(b));
}

// Expects the list itself, so for the object written from AccountBalances the caller passes the
// value under "balances".
Result<std::vector<Balance>> read_balances(json::JsonRef value) {
    return json::read_list<Balance>(value, read_balance);
}

}  // namespace halvorix::records
