/*
 * Serves canned market data and keeps a small order book-keeping of its own for client tests. The
 * constructor installs handlers on the exchange, and they answer from a shared state that the
 * setters change, so a new body counts from the next request on. Signed routes pass through a
 * wrapper that checks the request first and counts refusals. Placing an order stores it in the
 * form that the look-up later returns, which is how a test can find an order whose answer was
 * lost. One mutex guards the state between the handlers and the test.
 */
#include "fake_exchange/market_routes.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace halvorix::fake {

// The defaults are valid JSON, so a test sets just the bodies it cares about. Texts are stored as
// given and never parsed here, which lets a test serve malformed JSON too.
struct MarketRoutes::State {
    mutable std::mutex mu;
    std::string klines = "[]";
    std::string exchange_info = R"({"timezone":"CST","serverTime":0,"rateLimits":[],"exchangeFilters":[],"symbols":[]})";
    std::chrono::milliseconds exchange_info_delay{0};
    std::map<std::string, std::string> tickers;
    std::string all_tickers = "[]";
    std::string depth = R"({"lastUpdateId":1,"bids":[],"asks":[]})";
    std::string account = R"({"makerCommission":0,"takerCommission":0,"buyerCommission":0,"sellerCommission":0,)"
                          R"("canTrade":true,"canWithdraw":false,"canDeposit":false,"updateTime":null,)"
                          R"("accountType":"SPOT","balances":[{"asset":"USDT","free":"100.5","locked":"0"}],)"
                          R"("permissions":["SPOT"]})";
    // Keyed by route path. A path with no entry answers 200 with an empty list.
    std::map<std::string, FakeReply> probes;
    PlaceFailure place_failure = PlaceFailure::None;
    std::vector<nlohmann::json> orders;  // look-up form
    std::uint64_t next_order_id = 1;
    std::size_t signature_failures = 0;
};

namespace {

std::string param_or(const FakeRequest& r, std::string_view name, std::string fallback) {
    auto v = r.param(name);
    return v ? *v : fallback;
}

}  // namespace

MarketRoutes::MarketRoutes(FakeExchange& exchange) : state_(std::make_shared<State>()) {
    auto st = state_;
    // A plain pointer is enough because the handlers using it are installed in that exchange's own
    // route table.
    FakeExchange* ex = &exchange;

    // A signed route: the exchange's own refusal when the request does not
    // verify, else the handler's answer.
    auto signed_route = [st, ex](auto handler) {
        // The lock is taken just for the counter and never around handler(r): the handlers lock
        // the same non-recursive mutex themselves and would deadlock.
        return [st, ex, handler](const FakeRequest& r) -> FakeReply {
            if (auto refused = ex->check_signed(r)) {
                std::lock_guard lock(st->mu);
                ++st->signature_failures;
                return *refused;
            }
            return handler(r);
        };
    };

    // The query is ignored: whatever pair or interval is asked for, the same body comes back.
    // Depth behaves likewise.
    exchange.route("GET", "/api/v3/klines", [st](const FakeRequest&) {
        std::lock_guard lock(st->mu);
        return json_reply(200, st->klines);
    });
    exchange.route("GET", "/api/v3/exchangeInfo", [st](const FakeRequest&) {
        std::lock_guard lock(st->mu);
        FakeReply reply = json_reply(200, st->exchange_info);
        // The wait travels with the reply instead of being slept here, so the mutex is not held
        // meanwhile.
        reply.delay = st->exchange_info_delay;
        return reply;
    });
    exchange.route("GET", "/api/v3/ticker/24hr", [st](const FakeRequest& r) {
        std::lock_guard lock(st->mu);
        // The single-pair bodies and the all-pairs body are stored apart; setting one does not
        // change the other, so a test that needs them to agree sets both.
        const auto symbol = r.param("symbol");
        if (!symbol) return json_reply(200, st->all_tickers);
        if (auto it = st->tickers.find(*symbol); it != st->tickers.end()) return json_reply(200, it->second);
        return error_reply(400, -1121, "Invalid symbol.");
    });
    exchange.route("GET", "/api/v3/depth", [st](const FakeRequest&) {
        std::lock_guard lock(st->mu);
        return json_reply(200, st->depth);
    });

    exchange.route("POST", "/api/v3/order", signed_route([st, ex](const FakeRequest& r) {
        std::lock_guard lock(st->mu);
        // Checked before an id is drawn or anything stored, so a rejected placement leaves no
        // trace and the next accepted order gets the following number.
        if (st->place_failure == PlaceFailure::RejectWithoutRecording)
            return error_reply(400, 30004, "Insufficient position");
        // The counter starts at 1, so the first order is "C02__400000000000000001" and the second
        // ends in 2. Ids are unique within one MarketRoutes.
        const std::string order_id = "C02__" + std::to_string(400000000000000000ull + st->next_order_id++);
        // Read once, so time and updateTime in the stored order equal transactTime in the answer.
        const std::int64_t now = ex->now_ms();
        const std::string type = param_or(r, "type", "");
        const std::string price = param_or(r, "price", "0");
        const std::string quantity = param_or(r, "quantity", "0");
        // Stored before the failure switch, so an order answered with 500 or a dropped connection
        // is still found by its client id. It stays "NEW" with nothing executed, as no code here
        // fills or cancels it. A quantity or price left out is recorded as "0", as for a market
        // order placed by quoteOrderQty.
        st->orders.push_back(nlohmann::json{
            {"symbol", param_or(r, "symbol", "")},
            {"orderId", order_id},
            {"orderListId", -1},
            {"clientOrderId", param_or(r, "newClientOrderId", "")},
            {"price", price},
            {"origQty", quantity},
            {"executedQty", "0"},
            {"cummulativeQuoteQty", "0"},
            {"status", "NEW"},
            {"timeInForce", param_or(r, "timeInForce", "")},
            {"type", type},
            {"side", param_or(r, "side", "")},
            {"stopPrice", nullptr},
            {"icebergQty", nullptr},
            {"time", now},
            {"updateTime", now},
            {"isWorking", true},
            {"origQuoteOrderQty", param_or(r, "quoteOrderQty", "0")},
        });
        switch (st->place_failure) {
            case PlaceFailure::Http500AfterRecording: return error_reply(500, -1001, "Internal error");
            case PlaceFailure::DropAfterRecording: {
                // raw takes the place of a formed answer, so the client gets no status to tell
                // whether the order went in.
                FakeReply dropped;
                dropped.raw = "";
                return dropped;
            }
            default: break;
        }
        // The placement's own answer: fewer members than the look-up's.
        return json_reply(200, nlohmann::json{{"symbol", param_or(r, "symbol", "")},
                                              {"orderId", order_id},
                                              {"orderListId", -1},
                                              {"price", price},
                                              {"origQty", quantity},
                                              {"type", type},
                                              {"side", param_or(r, "side", "")},
                                              {"transactTime", now}}
                                   .dump());
    }));
    exchange.route("GET", "/api/v3/order", signed_route([st](const FakeRequest& r) {
        std::lock_guard lock(st->mu);
        const auto id = r.param("origClientOrderId");
        const auto symbol = r.param("symbol");
        // Both parameters must match. Orders are scanned in the order they were accepted, so if a
        // client id was reused for a pair, the oldest is returned. A missing parameter gives the
        // same error as an unknown order.
        for (const auto& order : st->orders)
            if (id && symbol && order["clientOrderId"] == *id && order["symbol"] == *symbol)
                return json_reply(200, order.dump());
        return error_reply(400, -2013, "Order does not exist.");
    }));

    exchange.route("GET", "/api/v3/account", signed_route([st](const FakeRequest&) {
        std::lock_guard lock(st->mu);
        return json_reply(200, st->account);
    }));
    for (const char* path : {"/api/v3/openOrders", "/api/v3/myTrades", "/api/v3/capital/withdraw/history"}) {
        // Each handler owns its path as a string and uses it as the key into probes, so
        // set_probe_reply must be given exactly the same text.
        exchange.route("GET", path, signed_route([st, p = std::string(path)](const FakeRequest&) {
            std::lock_guard lock(st->mu);
            if (auto it = st->probes.find(p); it != st->probes.end()) return it->second;
            return json_reply(200, "[]");
        }));
    }
}

void MarketRoutes::set_klines_body(std::string body) {
    std::lock_guard lock(state_->mu);
    state_->klines = std::move(body);
}

void MarketRoutes::set_exchange_info_body(std::string body) {
    std::lock_guard lock(state_->mu);
    state_->exchange_info = std::move(body);
}

void MarketRoutes::set_exchange_info_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mu);
    state_->exchange_info_delay = delay;
}

// A second body for the same symbol replaces the first.
void MarketRoutes::set_ticker_body(std::string symbol, std::string body) {
    std::lock_guard lock(state_->mu);
    state_->tickers[std::move(symbol)] = std::move(body);
}

void MarketRoutes::set_all_tickers_body(std::string body) {
    std::lock_guard lock(state_->mu);
    state_->all_tickers = std::move(body);
}

void MarketRoutes::set_depth_body(std::string body) {
    std::lock_guard lock(state_->mu);
    state_->depth = std::move(body);
}

void MarketRoutes::set_account_body(std::string body) {
    std::lock_guard lock(state_->mu);
    state_->account = std::move(body);
}

void MarketRoutes::set_probe_reply(std::string path, FakeReply reply) {
    std::lock_guard lock(state_->mu);
    state_->probes[std::move(path)] = std::move(reply);
}

// The mode is not used up by one order: it applies to each later placement until it is set back to
// None.
void MarketRoutes::set_place_failure(PlaceFailure failure) {
    std::lock_guard lock(state_->mu);
    state_->place_failure = failure;
}

// Returns a copy made under the lock, so a test can go through it while the server goes on
// accepting orders.
std::vector<nlohmann::json> MarketRoutes::orders() const {
    std::lock_guard lock(state_->mu);
    return state_->orders;
}

std::size_t MarketRoutes::signature_failures() const {
    std::lock_guard lock(state_->mu);
    return state_->signature_failures;
}

// The outer braces become a JSON object because each element is a pair that starts with a string.
// Numbers and numeric strings are mixed on purpose of the format: baseAssetPrecision is 6, while
// baseSizePrecision is "0.000001", the same six decimals written as a step.
nlohmann::json MarketRoutes::symbol_entry(const std::string& symbol, const std::string& base, const std::string& quote) {
    return nlohmann::json{
        {"symbol", symbol},
        {"status", "1"},
        {"baseAsset", base},
        {"baseAssetPrecision", 6},
        {"quoteAsset", quote},
        {"quotePrecision", 2},
        {"quoteAssetPrecision", 2},
        {"baseCommissionPrecision", 6},
        {"quoteCommissionPrecision", 2},
        {"orderTypes", {"LIMIT", "MARKET", "LIMIT_MAKER"}},
        {"isSpotTradingAllowed", true},
        {"isMarginTradingAllowed", false},
        {"quoteAmountPrecision", "1"},
        {"baseSizePrecision", "0.000001"},
        {"permissions", {"SPOT"}},
        {"filters", nlohmann::json::array()},
        {"maxQuoteAmount", "2000000"},
        {"makerCommission", "0"},
        {"takerCommission", "0.0005"},
        {"quoteAmountPrecisionMarket", "1"},
        {"maxQuoteAmountMarket", "100000"},
        {"fullName", base},
        {"tradeSideType", 1},
    };
}

}  // namespace halvorix::fake
