#include "quon/rest/orders.hpp"

#include "common/text.hpp"
#include "quon/rest/rest_common.hpp"
#include "shell/log.hpp"
#include "shell/runtime/async_mutex.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <array>
#include <limits>
#include <locale.h>
#include <vector>

namespace halvorix::quon::rest {

using json::Json;
using json::JsonRef;
using json::ObjectReader;
using json::ObjectWriter;
using records::WsOrderUpdate;

namespace {

constexpr std::size_t kSymbolMinLength = 5;
constexpr std::size_t kSymbolMaxLength = 24;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string trimmed_upper(std::string_view s) { return text::to_upper_unicode(text::trim_unicode(s)); }

bool has_content(const std::optional<std::string>& v) { return v && !text::trim_unicode(*v).empty(); }

bool valid_symbol_shape(std::string_view s) {
    if (s.size() < kSymbolMinLength || s.size() > kSymbolMaxLength) return false;
    bool letter = false;
    for (char c : s) {
        if (is_ascii_letter(c)) letter = true;
        else if (!is_ascii_digit(c)) return false;
    }
    return letter;
}

// The amount a branch needs: present, not blank, and a valid decimal.
Status require_amount(const std::optional<std::string>& value, std::string_view field, std::string_view missing_text) {
    if (!has_content(value)) return err(std::string(missing_text));
    auto number = validate_decimal_field(*value, field);
    if (!number) return err(number.error());
    return {};
}

// Reads a number that matched the decimal syntax but lies outside the double
// range: strtod gives the right infinity or zero. The C locale is named
// explicitly so that the process locale's decimal point never matters.
double out_of_range_value(const std::string& s) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (!c_locale) return 0.0;
    return ::strtod_l(s.c_str(), nullptr, c_locale);
}

struct Catalogue {
    shell::AsyncMutex mutex;
    std::optional<std::vector<SymbolInfo>> symbols;  // guarded by `mutex`
};

Catalogue& symbol_catalogue() {
    static Catalogue catalogue;
    return catalogue;
}

// The value of a field that the exchange may name in several ways. Giving it
// twice, under one key or two, fails naming the field by its first key.
using FieldKeys = std::array<std::string_view, 3>;  // unused places stay empty

Result<const Json*> find_field(const Json::object_t& object, const json::DuplicateIndex* dups, const FieldKeys& keys) {
    const Json* found = nullptr;
    for (std::string_view key : keys) {
        if (key.empty()) break;
        const auto it = object.find(std::string(key));
        if (it == object.end()) continue;
        if (found || (dups && dups->contains(&object, key)))
            return err(fmt::format("duplicate field `{}`", keys.front()));
        found = &it->second;
    }
    return found;
}

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

}  // namespace

// --- the request record ---

Result<PlaceOrderParams> read_place_order_params(JsonRef value) {
    ObjectReader r(value, "struct PlaceOrderParams");
    PlaceOrderParams p;
    p.symbol = r.text("symbol");
    p.side = r.text("side");
    p.orderType = r.text("orderType");
    p.quantity = r.optional_text("quantity");
    p.quoteOrderQty = r.optional_text("quoteOrderQty");
    p.price = r.optional_text("price");
    p.timeInForce = r.optional_text("timeInForce");
    p.clientOrderId = r.optional_text("clientOrderId");
    return r.finish_or_error(std::move(p));
}

nlohmann::ordered_json to_json(const PlaceOrderParams& v) {
    auto opt = [](const std::optional<std::string>& s) {
        return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
    };
    return ObjectWriter()
        .add("symbol", v.symbol)
        .add("side", v.side)
        .add("orderType", v.orderType)
        .add("quantity", opt(v.quantity))
        .add("quoteOrderQty", opt(v.quoteOrderQty))
        .add("price", opt(v.price))
        .add("timeInForce", opt(v.timeInForce))
        .add("clientOrderId", opt(v.clientOrderId))
        .take();
}

// --- checks ---

Result<double> validate_decimal_field(std::string_view value, std::string_view field) {
    const std::string_view v = text::trim_unicode(value);
    std::size_t points = 0;
    std::size_t digits = 0;
    for (char c : v) {
        if (c == '.') ++points;
        else if (is_ascii_digit(c)) ++digits;
        else return err(fmt::format("{} no es un número válido: {}", field, value));
    }
    if (digits == 0 || points > 1) return err(fmt::format("{} no es un número válido: {}", field, value));

    // Only digits and one point are left, so a failed read can only be a
    // value beyond the double range, which is refused as not above 0 either way.
    const auto parsed = text::parse_f64(v);
    const double number = parsed ? *parsed : std::numeric_limits<double>::infinity();
    if (!std::isfinite(number) || !(number > 0)) return err(fmt::format("{} debe ser mayor que 0: {}", field, value));

    const auto point = v.find('.');
    const std::size_t decimals = point == std::string_view::npos ? 0 : v.size() - point - 1;
    if (decimals > kAmountMaxDecimals)
        return err(fmt::format("{} tiene más de {} decimales: {}", field, kAmountMaxDecimals, value));
    return number;
}

Status validate_order_request(const PlaceOrderParams& params) {
    if (text::trim_unicode(params.symbol).empty()) return err("symbol es obligatorio");
    if (!valid_symbol_shape(text::normalize_symbol(params.symbol)))
        return err(fmt::format("símbolo con formato inválido: {}", params.symbol));

    const std::string type = trimmed_upper(params.orderType);
    if (type == "LIMIT") {
        // The side is not examined here: the exchange (or the simulated
        // account) decides what an unknown side means for a LIMIT order.
        if (!has_content(params.quantity)) return err("LIMIT requiere quantity");
        if (!has_content(params.price)) return err("LIMIT requiere price");
        if (auto q = validate_decimal_field(*params.quantity, "quantity"); !q) return err(q.error());
        if (auto p = validate_decimal_field(*params.price, "price"); !p) return err(p.error());
        return {};
    }
    if (type != "MARKET") return err(fmt::format("tipo de orden no soportado: {} (solo LIMIT o MARKET)", type));

    const std::string side = trimmed_upper(params.side);
    Status amount;
    if (side == "BUY") amount = require_amount(params.quoteOrderQty, "quoteOrderQty", "MARKET BUY requiere quoteOrderQty");
    else if (side == "SELL") amount = require_amount(params.quantity, "quantity", "MARKET SELL requiere quantity");
    else return err(fmt::format("side no soportado: {} (solo BUY o SELL)", side));
    if (!amount) return amount;
    // A MARKET order needs no price, but one that is given is sent and logged
    // as it stands: it is held to the same rule as every other amount.
    if (params.price)
        if (auto p = validate_decimal_field(*params.price, "price"); !p) return err(p.error());
    return {};
}

// --- client order ids ---

std::string sanitize_client_order_id(std::string_view id) {
    std::string out;
    for (char c : id) {
        if (out.size() >= kClientOrderIdMaxLength) break;
        if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_') out.push_back(c);
    }
    return out;
}

std::string make_client_order_id(const PlaceOrderParams& params) {
    if (params.clientOrderId) {
        std::string cleaned = sanitize_client_order_id(*params.clientOrderId);
        if (!cleaned.empty()) return cleaned;
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t signed_us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    const std::uint64_t us = signed_us > 0 ? static_cast<std::uint64_t>(signed_us) : 0;
    const auto pid = static_cast<std::uint64_t>(::getpid());
    // Two processes started in the same microsecond still differ in n.
    const std::uint64_t n = (us + 7 * pid) % 65535;
    return sanitize_client_order_id(fmt::format("hlx-{}{}", us, n));
}

double parse_f64_or_zero(const std::optional<std::string>& value) {
    if (!value) return 0.0;
    std::string_view v = text::trim_unicode(*value);
    // The standard syntax allows one leading '+'; from_chars does not.
    if (v.size() > 1 && v.front() == '+' && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
    if (v.empty()) return 0.0;
    if (auto number = text::parse_f64(v)) return *number;
    // A number beyond the double's range still reads, as an infinity or a zero.
    double ignored = 0.0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ignored);
    if (ec == std::errc::result_out_of_range && end == v.data() + v.size()) return out_of_range_value(std::string(v));
    return 0.0;
}

// --- the catalogue ---

boost::asio::awaitable<Result<std::optional<SymbolInfo>>> get_symbol_info(std::string symbol) {
    const std::string wanted = text::normalize_symbol(symbol);
    Catalogue& catalogue = symbol_catalogue();
    // Held across the load, so that concurrent first users wait for it
    // instead of each asking the exchange.
    auto guard = co_await catalogue.mutex.lock();
    if (!catalogue.symbols) {
        auto info = co_await get_exchange_info();
        if (!info) co_return err(info.error());
        catalogue.symbols = std::move(info.value().symbols);
    }
    for (const SymbolInfo& entry : *catalogue.symbols)
        if (entry.symbol == wanted) co_return std::optional<SymbolInfo>(entry);
    co_return std::optional<SymbolInfo>();
}

void reset_symbol_catalogue_for_testing() { symbol_catalogue().symbols.reset(); }

// --- order answers ---

Result<WsOrderUpdate> parse_rest_order(JsonRef value) {
    const Json& v = value.json();
    if (!v.is_object()) return err(json::invalid_type(v, "struct WsOrderUpdate"));
    const auto& object = v.get_ref<const Json::object_t&>();
    const json::DuplicateIndex* dups = value.duplicates();

    WsOrderUpdate order;
    struct TextField {
        std::string WsOrderUpdate::*member;
        FieldKeys keys;
        bool required;
    };
    const TextField texts[] = {
        {&WsOrderUpdate::symbol, {"symbol"}, true},
        {&WsOrderUpdate::orderId, {"orderId", "id"}, true},
        {&WsOrderUpdate::side, {"side"}, true},
        {&WsOrderUpdate::orderType, {"orderType", "type"}, true},
        {&WsOrderUpdate::price, {"price"}, true},
        {&WsOrderUpdate::origQty, {"origQty", "quantity"}, true},
        {&WsOrderUpdate::executedQty, {"executedQty", "cumulativeQuantity"}, false},
        {&WsOrderUpdate::status, {"status"}, false},
        {&WsOrderUpdate::cumulativeQuoteQty, {"cumulativeQuoteQty", "cummulativeQuoteQty", "cumulativeAmount"}, false},
    };
    struct TimeField {
        std::int64_t WsOrderUpdate::*member;
        FieldKeys keys;
    };
    const TimeField times[] = {
        {&WsOrderUpdate::transactTime, {"transactTime", "time"}},
        {&WsOrderUpdate::updateTime, {"updateTime"}},
    };

    std::optional<std::string_view> missing;
    for (const TextField& field : texts) {
        auto found = find_field(object, dups, field.keys);
        if (!found) return err(found.error());
        if (!found.value()) {
            if (field.required && !missing) missing = field.keys.front();
            continue;
        }
        auto text = json::read_text(*found.value());
        if (!text) return err(text.error());
        order.*field.member = std::move(text).value();
    }
    for (const TimeField& field : times) {
        auto found = find_field(object, dups, field.keys);
        if (!found) return err(found.error());
        if (!found.value()) continue;
        auto time = json::read_integer<std::int64_t>(*found.value());
        if (!time) return err(time.error());
        order.*field.member = time.value();
    }
    if (missing) return err(fmt::format("missing field `{}`", *missing));
    return order;
}

Result<WsOrderUpdate> read_order_response(const net::HttpResponse& response) {
    return read_json_response_as<WsOrderUpdate>(response, parse_rest_order);
}

// --- placement ---

boost::asio::awaitable<Result<WsOrderUpdate>> place_order(PlaceOrderParams params) {
    if (auto valid = validate_order_request(params); !valid) co_return err(valid.error());

    const std::string client_id = make_client_order_id(params);
    const std::string symbol = text::normalize_symbol(params.symbol);
    const std::string side = trimmed_upper(params.side);
    const std::string type = trimmed_upper(params.orderType);

    // Optional amounts go out exactly as given, whatever the order type.
    Params query{{"symbol", symbol}, {"side", side}, {"type", type}};
    if (params.quantity) query.emplace_back("quantity", *params.quantity);
    if (params.quoteOrderQty) query.emplace_back("quoteOrderQty", *params.quoteOrderQty);
    if (params.price) query.emplace_back("price", *params.price);
    if (params.timeInForce) query.emplace_back("timeInForce", *params.timeInForce);
    query.emplace_back("newClientOrderId", client_id);

    auto log_sent = [&](const WsOrderUpdate& order) {
        log::info(kLogTarget, "orden {} {} enviada: {} cantidad={} precio={} cliente={} id={}", type, side, symbol,
                  or_dash(params.quantity), or_dash(params.price), client_id, order.orderId);
    };

    std::string send_path(kOrderPath);
    auto sent = co_await send_signed(net::HttpMethod::Post, std::move(send_path), std::move(query));
    std::string send_error;
    if (sent) {
        auto order = read_order_response(sent.value());
        if (order) {
            log_sent(order.value());
            co_return order;
        }
        send_error = order.error();
    } else {
        send_error = sent.error();
    }

    // The exchange may have taken the order although we never saw its answer
    // (a time-out, a dropped connection, an error after the fact): ask for it
    // by the id we sent before reporting a failure.
    Params lookup{{"symbol", symbol}, {"origClientOrderId", client_id}};
    std::string lookup_path(kOrderPath);
    auto answered = co_await send_signed(net::HttpMethod::Get, std::move(lookup_path), std::move(lookup));
    std::string lookup_error;
    if (answered) {
        auto found = read_order_response(answered.value());
        if (found) {
            log::warn(kLogTarget, "el envío falló ({}) pero la orden {} existe en Quon: se da por enviada (id={})",
                      send_error, client_id, found.value().orderId);
            log_sent(found.value());
            co_return found;
        }
        lookup_error = found.error();
    } else {
        lookup_error = answered.error();
    }
    log::debug(kLogTarget, "reconciliación: la orden {} no aparece ({})", client_id, lookup_error);
    co_return err(std::move(send_error));
}

}  // namespace halvorix::quon::rest
