/*
 * Fetches public market data (klines, exchange info, a 24-hour ticker, order book depth) over
 * HTTPS and turns the JSON bodies into typed records. Klines, exchange info and depth go through
 * public_get_record, which waits for a rate-limit slot, builds the URL, sends the request and
 * hands the body to a reader function. The ticker is instead fetched as plain JSON, because its
 * gaps must be filled before the strict reader sees it. Failures travel as Result values up to the
 * caller. Writers back to JSON and the start of the trading day are plain functions without
 * network access.
 */
#include "quon/rest/market.hpp"

#include "common/text.hpp"
#include "quon/rest/rest_common.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace halvorix::quon::rest {

using json::Json;
using json::JsonRef;
using json::ObjectReader;
using json::ObjectWriter;
using nlohmann::ordered_json;

namespace {

// Total requests, not extra ones: with 2, the first failure leads to one more try and the second
// is returned.
constexpr int kExchangeInfoAttempts = 2;
// Cells 0 to 6 are read, so 7 is the shortest row that can be indexed; longer rows pass and their
// further cells are ignored.
constexpr std::size_t kKlineMinCells = 7;

// The ticker's text members, then its two times, in the order they are
// completed and read.
constexpr std::array<std::string_view, 7> kTickerTexts = {
    "symbol", "lastPrice", "priceChangePercent", "volume", "highPrice", "lowPrice", "quoteVolume"};
// Kept apart from the texts because a missing time is filled with the number 0, a missing text
// with the string "0".
constexpr std::array<std::string_view, 2> kTickerTimes = {"openTime", "closeTime"};

// Adapter: the list reader passes each element as a JsonRef, while read_text works on the bare
// Json.
Result<std::string> read_text_ref(JsonRef v) { return json::read_text(v.json()); }

// Takes exactly two cells. A level such as ["1.5","2","3"] fails with "invalid length 3, expected
// a price level [price, quantity]", and so does a longer array whose first two cells are fine.
Result<records::Level> read_level(JsonRef value) {
    constexpr std::string_view expected = "a price level [price, quantity]";
    const Json& v = value.json();
    // The type is checked before the length, since size() also answers for values that are no
    // array (1 for a string, 0 for null).
    if (!v.is_array()) return err(json::invalid_type(v, expected));
    if (v.size() != 2) return err(fmt::format("invalid length {}, expected {}", v.size(), expected));
    auto price = json::read_text(v[0]);
    if (!price) return err(price.error());
    auto quantity = json::read_text(v[1]);
    if (!quantity) return err(quantity.error());
    return records::Level{std::move(price).value(), std::move(quantity).value()};
}

// Both branches are wrapped in ordered_json because a string and nullptr have no common type for
// the conditional. An absent value thus becomes an explicit null.
ordered_json optional_text_json(const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// An integer cell in the i64 range, else 0.
std::int64_t time_cell(const Json& cell) {
    // Failure is folded into 0 here, so a caller cannot tell an unreadable cell from a real 0.
    auto v = json::read_integer<std::int64_t>(cell);
    return v ? v.value() : 0;
}

// A text cell, else the empty text.
std::string text_cell(const Json& cell) { return cell.is_string() ? cell.get<std::string>() : std::string(); }

std::string get_key(std::string_view path) { return fmt::format("GET {}", path); }

// One public GET whose body is read straight into its record, by the common
// reading steps (an unreadable body is logged and answered with the
// "respuesta inesperada" text).
template <class T>
boost::asio::awaitable<Result<T>> public_get_record(std::shared_ptr<const net::HttpsClient> client, std::string path,
                                                   Params params, Result<T> (*read)(JsonRef)) {
    // The slot comes first, so a request that gets none within kRequestMaxWait is never sent and
    // the caller receives the slot's error.
    auto slot = co_await rate_limit::acquire_request_slot(rate_limit::kRequestMaxWait);
    if (!slot) co_return err(slot.error());
    net::HttpRequest request;
    request.method = net::HttpMethod::Get;
    request.url = rest_base_url() + path;
    // The "?" is added only with parameters; exchange info passes none and keeps the bare path.
    if (!params.empty()) request.url += "?" + encode_query(params);
    // Built from the path without the query, so requests for different symbols on one endpoint
    // share the same key.
    std::string key = get_key(path);
    auto response = co_await send_request(std::move(client), std::move(request), std::move(key));
    if (!response) co_return err(response.error());
    co_return read_json_response_as<T>(response.value(), read);
}

}  // namespace

// --- readers and writers ---

Result<SymbolInfo> read_symbol_info(JsonRef value) {
    // The field reads below are not checked one by one; their outcome comes out of
    // finish_or_error, so its result must be the one returned. This holds for the other object
    // readers here too.
    ObjectReader r(value, "struct SymbolInfo");
    SymbolInfo s;
    s.symbol = r.text("symbol");
    s.baseAsset = r.text("baseAsset");
    s.quoteAsset = r.text("quoteAsset");
    s.status = r.text("status");
    s.orderTypes = r.list<std::string>("orderTypes", read_text_ref);
    s.quoteOrderQtyMarketAllowed = r.boolean_or("quoteOrderQtyMarketAllowed", false);
    s.baseAssetPrecision = r.integer<std::uint32_t>("baseAssetPrecision");
    s.quoteAssetPrecision = r.integer<std::uint32_t>("quoteAssetPrecision");
    // The three precision texts from here on may be absent; they stay optional in the record, and
    // to_json writes them as null.
    s.baseSizePrecision = r.optional_text("baseSizePrecision");
    s.quoteAmountPrecision = r.optional_text("quoteAmountPrecision");
    s.quoteAmountPrecisionMarket = r.optional_text("quoteAmountPrecisionMarket");
    return r.finish_or_error(std::move(s));
}

Result<ExchangeInfo> read_exchange_info(JsonRef value) {
    ObjectReader r(value, "struct ExchangeInfo");
    ExchangeInfo info;
    info.symbols = r.list<SymbolInfo>("symbols", read_symbol_info);
    return r.finish_or_error(std::move(info));
}

// The timestamp falls back to 0 when the body has none, and to_depth_snapshot passes that 0 on as
// cts. The update id has no such fallback.
Result<DepthResponse> read_depth_response(JsonRef value) {
    ObjectReader r(value, "struct DepthResponse");
    DepthResponse d;
    d.lastUpdateId = r.u64("lastUpdateId");
    d.bids = r.list<records::Level>("bids", read_level);
    d.asks = r.list<records::Level>("asks", read_level);
    d.timestamp = r.i64_or("timestamp", 0);
    return r.finish_or_error(std::move(d));
}

// The strict half of ticker reading: no member has a default here. Bodies with gaps have to pass
// through fill_ticker_defaults first, as read_filled_ticker does.
Result<WsTicker> read_ws_ticker(JsonRef value) {
    ObjectReader r(value, "struct WsTicker");
    WsTicker t;
    t.symbol = r.text("symbol");
    t.lastPrice = r.text("lastPrice");
    t.priceChangePercent = r.text("priceChangePercent");
    t.volume = r.text("volume");
    t.highPrice = r.text("highPrice");
    t.lowPrice = r.text("lowPrice");
    t.quoteVolume = r.text("quoteVolume");
    t.openTime = r.i64("openTime");
    t.closeTime = r.i64("closeTime");
    return r.finish_or_error(std::move(t));
}

// ordered_json keeps insertion order, so the order of the add calls is the order of the members in
// the output.
ordered_json to_json(const SymbolInfo& v) {
    return ObjectWriter()
        .add("symbol", v.symbol)
        .add("baseAsset", v.baseAsset)
        .add("quoteAsset", v.quoteAsset)
        .add("status", v.status)
        .add("orderTypes", ordered_json(v.orderTypes))
        .add("quoteOrderQtyMarketAllowed", v.quoteOrderQtyMarketAllowed)
        .add("baseAssetPrecision", static_cast<std::uint64_t>(v.baseAssetPrecision))
        .add("quoteAssetPrecision", static_cast<std::uint64_t>(v.quoteAssetPrecision))
        .add("baseSizePrecision", optional_text_json(v.baseSizePrecision))
        .add("quoteAmountPrecision", optional_text_json(v.quoteAmountPrecision))
        .add("quoteAmountPrecisionMarket", optional_text_json(v.quoteAmountPrecisionMarket))
        .take();
}

ordered_json to_json(const ExchangeInfo& v) { return ObjectWriter().add("symbols", to_json(v.symbols)).take(); }

ordered_json to_json(const WsTicker& v) {
    return ObjectWriter()
        .add("symbol", v.symbol)
        .add("lastPrice", v.lastPrice)
        .add("priceChangePercent", v.priceChangePercent)
        .add("volume", v.volume)
        .add("highPrice", v.highPrice)
        .add("lowPrice", v.lowPrice)
        .add("quoteVolume", v.quoteVolume)
        .add("openTime", v.openTime)
        .add("closeTime", v.closeTime)
        .take();
}

ordered_json to_json(const std::vector<SymbolInfo>& list) { return json::write_list(list); }
ordered_json to_json(const std::vector<WsTicker>& list) { return json::write_list(list); }

// Works on its own copy and returns it. Given {"symbol":"ABC","volume":null}, volume becomes "0",
// as do the absent texts, and both times become 0. A present value of the wrong type is left
// alone, so that the strict reader still reports it.
Json fill_ticker_defaults(Json value) {
    // Returned as it came, because indexing a non-object by key would throw; the reader then
    // reports the wrong type.
    if (!value.is_object()) return value;
    for (std::string_view key : kTickerTexts) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) value[std::string(key)] = "0";
    }
    for (std::string_view key : kTickerTimes) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) value[std::string(key)] = 0;
    }
    return value;
}

// Fills a copy of the ticker, then reads it strictly. Both get_ticker_24h and parse_tickers_24h
// come through here, so single and listed tickers get the same defaults.
Result<WsTicker> read_filled_ticker(JsonRef value) {
    const Json& original = value.json();
    Json filled = fill_ticker_defaults(original);
    // The completed copy is a new object: carry over which of the ticker's
    // keys the exchange gave twice, so that they still fail.
    json::DuplicateIndex repeated;
    // get_ref throws when the value is no object, hence the type check; the index pointer may be
    // null, and then there is nothing to carry over.
    if (original.is_object() && value.duplicates()) {
        // Repeated keys are recorded against the address of the object that holds them: look-ups
        // use the original's address, new entries the copy's. The copy must therefore stay in
        // place until it has been read.
        const auto* from = &original.get_ref<const Json::object_t&>();
        const auto* to = &filled.get_ref<const Json::object_t&>();
        for (std::string_view key : kTickerTexts)
            if (value.duplicates()->contains(from, key)) repeated.add(to, std::string(key));
        for (std::string_view key : kTickerTimes)
            if (value.duplicates()->contains(from, key)) repeated.add(to, std::string(key));
    }
    return read_ws_ticker(JsonRef(filled, &repeated));
}

Result<std::vector<WsTicker>> parse_tickers_24h(JsonRef list) {
    return json::read_list<WsTicker>(list, read_filled_ticker);
}

// The response carries no symbol, so the caller supplies it. Taking the response by value lets
// both level lists be moved instead of copied.
records::DepthSnapshot to_depth_snapshot(std::string symbol, DepthResponse response) {
    records::DepthSnapshot s;
    s.symbol = std::move(symbol);
    s.bids = std::move(response.bids);
    s.asks = std::move(response.asks);
    s.version = response.lastUpdateId;
    s.cts = response.timestamp;
    return s;
}

// --- klines ---

Result<std::vector<KlineRow>> read_kline_rows(JsonRef value) {
    // Checks only that each row is an array and copies its cells out, so the rows do not depend on
    // the parsed body. Row length and cell types are left to parse_kline_rows.
    return json::read_list<KlineRow>(value, [](JsonRef row) -> Result<KlineRow> {
        if (!row.json().is_array()) return err(json::invalid_type(row.json(), "a kline row (sequence)"));
        return row.json().get_ref<const Json::array_t&>();
    });
}

// A short row fails the whole list, while an unreadable cell only leaves an empty text or a 0 in
// its kline. No rows give an empty list.
Result<std::vector<records::Kline>> parse_kline_rows(const std::vector<KlineRow>& rows, std::string_view symbol,
                                                     std::string_view interval) {
    std::vector<records::Kline> out;
    out.reserve(rows.size());
    for (const KlineRow& row : rows) {
        if (row.size() < kKlineMinCells) return err(fmt::format("fila de kline inesperada: {} campos", row.size()));
        records::Kline k;
        k.symbol = std::string(symbol);
        k.interval = std::string(interval);
        k.openTime = time_cell(row[0]);
        k.open = text_cell(row[1]);
        k.high = text_cell(row[2]);
        k.low = text_cell(row[3]);
        k.close = text_cell(row[4]);
        k.volume = text_cell(row[5]);
        const std::int64_t close_time = time_cell(row[6]);
        // The closing instant itself counts as closed: with a close time of 1000, a clock at 999
        // gives false and at 1000 true. An unreadable close time is 0 and so reads as closed on
        // any clock at or after the epoch.
        k.isClosed = shell::clock().wall_ms() >= close_time;
        out.push_back(std::move(k));
    }
    return out;
}

// --- the calls ---

boost::asio::awaitable<Result<std::vector<records::Kline>>> get_klines(std::string symbol, std::string interval,
                                                                        std::uint32_t limit,
                                                                        std::optional<std::int64_t> start_time,
                                                                        std::optional<std::int64_t> end_time) {
    // The normalized symbol goes both into the query and into every returned kline, so records may
    // spell it differently from the caller's argument.
    const std::string pair = text::normalize_symbol(symbol);
    Params params{{"symbol", pair}, {"interval", interval}, {"limit", std::to_string(limit)}};
    // A start of zero or below is dropped as if none had been given; the end time is treated
    // alike.
    if (start_time && *start_time > 0) params.emplace_back("startTime", std::to_string(*start_time));
    if (end_time && *end_time > 0) params.emplace_back("endTime", std::to_string(*end_time));
    auto client = rest_http_client();
    std::string path(kKlinesPath);
    auto rows = co_await public_get_record<std::vector<KlineRow>>(std::move(client), std::move(path),
                                                                  std::move(params), read_kline_rows);
    if (!rows) co_return err(rows.error());
    co_return parse_kline_rows(rows.value(), pair, interval);
}

boost::asio::awaitable<Result<ExchangeInfo>> get_exchange_info() {
    // The loop has no condition of its own: it ends by returning the first success, or the last
    // error once the attempts are used up or a cooldown is running.
    for (int attempt = 1;; ++attempt) {
        // Fetched anew each round, because the previous client was moved into its request. Each
        // round also waits for its own rate-limit slot.
        auto client = catalogue_http_client();
        std::string path(kExchangeInfoPath);
        Params params;
        auto info = co_await public_get_record<ExchangeInfo>(std::move(client), std::move(path), std::move(params),
                                                             read_exchange_info);
        if (info) co_return info;
        log::warn(kLogTarget, "exchangeInfo: intento {}/{} fallido: {}", attempt, kExchangeInfoAttempts,
                  info.error());
        // After a 429/418 the account pauses: asking again now would only be
        // refused (or make the pause longer).
        if (attempt >= kExchangeInfoAttempts || rate_limit::cooldown_remaining()) co_return err(info.error());
    }
}

boost::asio::awaitable<Result<WsTicker>> get_ticker_24h(std::string symbol) {
    std::string path(kTicker24hPath);
    Params params{{"symbol", text::normalize_symbol(symbol)}};
    auto value = co_await public_get_json(std::move(path), std::move(params));
    if (!value) co_return err(value.error());
    // The parsed body stays in the local `value` while the JsonRef points into it.
    co_return read_filled_ticker(JsonRef(value.value()));
}

boost::asio::awaitable<Result<records::DepthSnapshot>> get_depth_snapshot(std::string symbol, std::uint32_t limit) {
    std::string pair = text::normalize_symbol(symbol);
    Params params{{"symbol", pair}, {"limit", std::to_string(limit)}};
    auto client = rest_http_client();
    std::string path(kDepthPath);
    auto depth = co_await public_get_record<DepthResponse>(std::move(client), std::move(path), std::move(params),
                                                           read_depth_response);
    if (!depth) co_return err(depth.error());
    // The name was copied into the query parameters earlier, so it can be moved into the snapshot
    // now.
    co_return to_depth_snapshot(std::move(pair), std::move(depth).value());
}

// --- the trading day ---

std::int64_t trading_day_start_ms(std::int64_t unix_ms) {
    const std::int64_t shifted = unix_ms + kTradingDayOffsetMs;
    std::int64_t days = shifted / kDayMs;
    // With shifted = -1 the division gives 0 and the remainder is -1, so days becomes -1, the day
    // that contains it. At exactly -kDayMs the remainder is 0 and the quotient -1 already stands.
    if (shifted % kDayMs < 0) --days;  // '/' truncates toward zero; the day must round down
    return days * kDayMs - kTradingDayOffsetMs;
}

}  // namespace halvorix::quon::rest
