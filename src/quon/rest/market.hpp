#pragma once
// The exchange's public market data over REST: candles, the catalogue of
// trading pairs, 24-hour tickers and order-book snapshots, with the records
// their answers are read into.
//
// Every call is one unsigned GET through the common steps of rest_common
// (request slot, cool-down after 429/418, Spanish error texts). Nothing here
// keeps state between calls; the order checks' cached catalogue lives in
// orders.hpp.

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "records/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::quon::rest {

inline constexpr std::string_view kKlinesPath = "/api/v3/klines";
inline constexpr std::string_view kExchangeInfoPath = "/api/v3/exchangeInfo";
inline constexpr std::string_view kTicker24hPath = "/api/v3/ticker/24hr";
inline constexpr std::string_view kDepthPath = "/api/v3/depth";

// One trading pair of the catalogue. Written with the members in this order;
// an absent optional text is written as null.
struct SymbolInfo {
    std::string symbol;
    std::string baseAsset;
    std::string quoteAsset;
    std::string status;
    std::vector<std::string> orderTypes;
    bool quoteOrderQtyMarketAllowed = false;   // false when the exchange leaves it out
    std::uint32_t baseAssetPrecision = 0;
    std::uint32_t quoteAssetPrecision = 0;
    std::optional<std::string> baseSizePrecision;           // minimum quantity and its step
    std::optional<std::string> quoteAmountPrecision;        // minimum order value
    std::optional<std::string> quoteAmountPrecisionMarket;  // minimum value of a MARKET order
    bool operator==(const SymbolInfo&) const = default;
};

struct ExchangeInfo {
    std::vector<SymbolInfo> symbols;
    bool operator==(const ExchangeInfo&) const = default;
};

// The order book as the depth endpoint answers it.
struct DepthResponse {
    std::uint64_t lastUpdateId = 0;
    std::vector<records::Level> bids;
    std::vector<records::Level> asks;
    std::int64_t timestamp = 0;  // 0 when absent
};

// The 24-hour ticker of one pair. Decimals stay texts; the symbol is the
// answer's own.
struct WsTicker {
    std::string symbol;
    std::string lastPrice;
    std::string priceChangePercent;
    std::string volume;
    std::string highPrice;
    std::string lowPrice;
    std::string quoteVolume;
    std::int64_t openTime = 0;
    std::int64_t closeTime = 0;
    bool operator==(const WsTicker&) const = default;
};

// --- readers and writers ---

Result<SymbolInfo> read_symbol_info(json::JsonRef value);
Result<ExchangeInfo> read_exchange_info(json::JsonRef value);
Result<DepthResponse> read_depth_response(json::JsonRef value);
// Reads a ticker as it stands, without completing it first (see
// read_filled_ticker for the answers of the exchange).
Result<WsTicker> read_ws_ticker(json::JsonRef value);

nlohmann::ordered_json to_json(const SymbolInfo& v);
nlohmann::ordered_json to_json(const ExchangeInfo& v);
nlohmann::ordered_json to_json(const WsTicker& v);
nlohmann::ordered_json to_json(const std::vector<SymbolInfo>& list);
nlohmann::ordered_json to_json(const std::vector<WsTicker>& list);

// A ticker object with every missing or null text member set to "0" and every
// missing or null time set to 0. A present value of the wrong type is left
// for the reader to refuse; anything but an object comes back unchanged.
json::Json fill_ticker_defaults(json::Json value);

// fill_ticker_defaults, then read_ws_ticker. A key the exchange gave twice
// still fails as a repeated key. The error is the reader's text alone.
Result<WsTicker> read_filled_ticker(json::JsonRef value);

// Every element of the all-pairs ticker list through read_filled_ticker, in
// order; the first element that does not read fails the whole list.
Result<std::vector<WsTicker>> parse_tickers_24h(json::JsonRef list);

// The snapshot handed on: the request's symbol, the levels as received,
// version = lastUpdateId, cts = timestamp.
records::DepthSnapshot to_depth_snapshot(std::string symbol, DepthResponse response);

// --- klines ---

// One row of the klines answer: a JSON array of cells of any kind.
using KlineRow = json::Json::array_t;

// The rows of one klines answer as candles of `symbol` (already normalised)
// and `interval` (as the caller gave it), in order. Fails with
// "fila de kline inesperada: {n} campos" at the first row of fewer than 7
// cells. isClosed compares each row's close time with the clock, read once per
// row.
Result<std::vector<records::Kline>> parse_kline_rows(const std::vector<KlineRow>& rows, std::string_view symbol,
                                                     std::string_view interval);

// Reads the answer's body shape: an array of arrays.
Result<std::vector<KlineRow>> read_kline_rows(json::JsonRef value);

// --- the calls ---

// Candles of one pair; startTime and endTime are sent only when above 0.
boost::asio::awaitable<Result<std::vector<records::Kline>>> get_klines(std::string symbol, std::string interval,
                                                                        std::uint32_t limit,
                                                                        std::optional<std::int64_t> start_time,
                                                                        std::optional<std::int64_t> end_time);

// The catalogue of every pair (30 s client). A failed attempt is logged and
// tried once more at once, unless an account cool-down runs.
boost::asio::awaitable<Result<ExchangeInfo>> get_exchange_info();

// The 24-hour ticker of one pair.
boost::asio::awaitable<Result<WsTicker>> get_ticker_24h(std::string symbol);

// The order book of one pair with `limit` levels per side.
boost::asio::awaitable<Result<records::DepthSnapshot>> get_depth_snapshot(std::string symbol, std::uint32_t limit);

// --- the trading day ---

inline constexpr std::int64_t kTradingDayOffsetMs = 8LL * 3600 * 1000;  // the day runs in UTC+8
inline constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

// Unix ms of 00:00 UTC+8 of the UTC+8 day that holds `unix_ms` (16:00 UTC of
// the UTC day before), also for times before 1970.
std::int64_t trading_day_start_ms(std::int64_t unix_ms);

}  // namespace halvorix::quon::rest
