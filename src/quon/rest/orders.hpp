#pragma once
// An order request before and while it reaches the exchange: the request
// record and its check, client order ids, the cached catalogue of pairs, the
// signed placement with its look-up when the send fails, and the reader of
// the exchange's order objects.
//
// place_order does not look at the catalogue, at paper mode or at the order
// window: callers that need those checks make them first.

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "quon/net/https_client.hpp"
#include "quon/rest/market.hpp"
#include "records/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::quon::rest {

inline constexpr std::string_view kOrderPath = "/api/v3/order";
inline constexpr std::size_t kClientOrderIdMaxLength = 32;
inline constexpr std::size_t kAmountMaxDecimals = 8;

// An order request as the interface sends it (camelCase JSON, texts) or as the
// scheduled-order executor builds it.
struct PlaceOrderParams {
    std::string symbol;     // trimmed and upper-cased wherever it is used
    std::string side;       // BUY or SELL, any case
    std::string orderType;  // LIMIT or MARKET, any case
    std::optional<std::string> quantity;
    std::optional<std::string> quoteOrderQty;
    std::optional<std::string> price;
    std::optional<std::string> timeInForce;  // sent unchanged when given; no default
    std::optional<std::string> clientOrderId;
    bool operator==(const PlaceOrderParams&) const = default;
};

// symbol, side and orderType are required (looked for in that order); the
// optional keys may be missing or null; other keys are skipped.
Result<PlaceOrderParams> read_place_order_params(json::JsonRef value);
// All eight members in declaration order, absent ones as null.
nlohmann::ordered_json to_json(const PlaceOrderParams& v);

// The request's own consistency, with a Spanish text for the first fault:
// symbol shape, order type, the amounts each type and side needs.
Status validate_order_request(const PlaceOrderParams& params);

// A positive decimal of plain digits and at most one point, with at most 8
// digits after it; the error text begins with `field`.
Result<double> validate_decimal_field(std::string_view value, std::string_view field);

// ASCII letters, digits, '-' and '_' of `id`, in order, at most 32.
std::string sanitize_client_order_id(std::string_view id);

// The request's clientOrderId cleaned, or when nothing is left of it a new
// "hlx-{µs}{n}" id from the clock and the process id.
std::string make_client_order_id(const PlaceOrderParams& params);

// The trimmed text as a double (any standard decimal form, also "inf" and
// "nan"); 0 when absent or unreadable. May be NaN or infinite: callers that
// compare amounts check std::isfinite.
double parse_f64_or_zero(const std::optional<std::string>& value);

// The catalogue entry of a pair (compared trimmed and upper-cased). The
// exchange's catalogue is loaded on the first call and kept for the life of
// the process; concurrent first callers wait for one load, and after a
// failed load the next caller tries again. None when the pair is not listed.
boost::asio::awaitable<Result<std::optional<SymbolInfo>>> get_symbol_info(std::string symbol);
// Forgets the loaded catalogue (tests only).
void reset_symbol_catalogue_for_testing();

// One order object of the exchange's REST answers (placement, look-up, the
// open-orders list), with its other key names: id, type, quantity,
// cumulativeQuantity, time, cummulativeQuoteQty and cumulativeAmount.
Result<records::WsOrderUpdate> parse_rest_order(json::JsonRef value);

// An order answer by the common reading steps, with parse_rest_order as the
// body's reader.
Result<records::WsOrderUpdate> read_order_response(const net::HttpResponse& response);

// Checks the request, signs and sends POST /api/v3/order. When that fails in
// any way, looks the order up by its client order id and, when the exchange
// knows it, answers it as sent; otherwise answers the send's error.
boost::asio::awaitable<Result<records::WsOrderUpdate>> place_order(PlaceOrderParams params);

}  // namespace halvorix::quon::rest
