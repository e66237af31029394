// Trading by hand: placing, cancelling and listing orders (real or, in paper
// mode, simulated) and the test order that checks a stored key can trade.

#include "commands/classify.hpp"
#include "commands/command_util.hpp"
#include "common/text.hpp"
#include "paper/paper.hpp"
#include "paper/paper_fill.hpp"
#include "quon/rest/permissions.hpp"
#include "quon/rest/orders.hpp"
#include "quon/rest/rest_common.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/log.hpp"
#include "store/credential_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace halvorix::commands {
namespace {

using boost::asio::awaitable;
namespace rest = quon::rest;
using quon::net::HttpMethod;

inline constexpr std::string_view kOrderTestPath = "/api/v3/order/test";

// The length test makes the shared index valid for both texts. Only A to Z are folded, so "Limit"
// equals "LIMIT" while accented letters must match byte for byte.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A catalogue text read as it stands (no trimming); 0 when absent or unreadable.
double catalogue_number(const std::optional<std::string>& v) {
    if (!v) return 0;
    // An unreadable text counts as 0, and check_against_catalogue treats a minimum of 0 as no
    // minimum, so a bad catalogue entry skips its check instead of blocking the order.
    return text::parse_f64(*v).value_or(0);
}

// Builds the list of permitted types in the refusal text: {"LIMIT", "MARKET"} with ", " gives
// "LIMIT, MARKET", and no items give an empty text.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i]);
    }
    return out;
}

// The catalogue checks of a live order, in order; the first refusal.
Status check_against_catalogue(const rest::PlaceOrderParams& p, const rest::SymbolInfo& info) {
    // Normalised once, because both the allowed-type test and the exact comparison with "LIMIT"
    // further down depend on it.
    const std::string type = text::normalize_symbol(p.orderType);
    // Two spellings of an enabled pair are accepted: the text "1", or "enabled" in any letter
    // case.
    if (info.status != "1" && !iequals_ascii(info.status, "enabled"))
        return err(fmt::format("El par {} no está habilitado en Quon", info.symbol));
    const bool allowed = std::any_of(info.orderTypes.begin(), info.orderTypes.end(),
                                     [&](const std::string& t) { return iequals_ascii(t, type); });
    if (!allowed)
        return err(fmt::format("Quon no permite órdenes {} en {} (permitidas: {})", type, info.symbol,
                               join(info.orderTypes, ", ")));
    // A quantity that is absent reads as 0 and skips this check, as an order sized by its quote
    // amount needs. With a minimum of "0.01", a quantity of 0.005 is refused and 0.01 itself
    // passes.
    const double q = rest::parse_f64_or_zero(p.quantity);
    const double m = catalogue_number(info.baseSizePrecision);
    if (q > 0 && m > 0 && q < m)
        return err(fmt::format("La cantidad {} es menor que el mínimo del par ({} {})", text::format_shortest(q),
                               text::format_shortest(m), info.baseAsset));
    // The market figure is used only when the general one is absent. A general figure that is
    // present but zero or unreadable gives 0 and turns the amount check off.
    const double k = catalogue_number(info.quoteAmountPrecision ? info.quoteAmountPrecision
                                                                : info.quoteAmountPrecisionMarket);
    // The order's value is known in two cases: a LIMIT order of either side, as quantity times
    // price, and a BUY of another type, as its quote amount. Other sells stay empty and are not
    // checked, since their value depends on the price they get. With a minimum of 5, a limit order
    // of 2 at 1.5 is worth 3 and is refused.
    std::optional<double> notional;
    if (type == "LIMIT") notional = q * rest::parse_f64_or_zero(p.price);
    else if (text::normalize_symbol(p.side) == "BUY") notional = rest::parse_f64_or_zero(p.quoteOrderQty);
    if (notional && *notional > 0 && k > 0 && *notional < k)
        return err(fmt::format("El importe {} {} es menor que el mínimo del par ({})", text::format_fixed(*notional, 8),
                               info.quoteAsset, text::format_shortest(k)));
    return {};
}

// A failed step of the test order with where it failed.
struct TestFailure {
    std::string text;
    // Kept apart from the text because the classifier needs both: similar words mean different
    // things from the limiter, the connection or the exchange.
    FailureOrigin origin;
    // Status and error code of the reply; left empty for failures that happen before a response
    // exists.
    ExchangeAnswer answer;
};

// send_test_order reports these two statuses as limiter failures, the same origin as a slot that
// could not be obtained, so that throttling is not read as a verdict on the key.
bool is_rate_limit_status(unsigned status) { return status == 429 || status == 418; }

// The signed POST of the test order, each step reporting where it failed.
// It passes only on a JSON object without an error code: the test endpoint
// answers "{}" once signature, time and permission were checked.
awaitable<std::optional<TestFailure>> send_test_order(rest::Params params) {
    auto credentials = store::load_credentials();
    if (!credentials) co_return TestFailure{credentials.error(), FailureOrigin::Credentials, {}};
    if (!credentials.value())
        co_return TestFailure{std::string(rest::kNoCredentialsText), FailureOrigin::Credentials, {}};
    // The slot is awaited before the URL is signed, so time spent queueing does not add to the age
    // of the signature.
    auto slot = co_await rate_limit::acquire_request_slot(rate_limit::kRequestMaxWait);
    if (!slot) co_return TestFailure{slot.error(), FailureOrigin::Limiter, {}};
    quon::net::HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = rest::build_signed_url(kOrderTestPath, credentials.value()->apiSecret, std::move(params));
    // The secret has signed the URL and the key goes into the header; both uses must come before
    // the reset below, which empties the optional they are read from.
    rest::set_api_key_header(request, credentials.value()->apiKey);
    credentials->reset();  // signed: the pair is wiped before the request goes out
    std::string throttle_key = fmt::format("POST {}", kOrderTestPath);
    auto response = co_await rest::send_request(std::move(request), std::move(throttle_key));
    if (!response) co_return TestFailure{response.error(), FailureOrigin::Transport, {}};
    // Taken before the body is interpreted, so each later outcome, including a body that cannot be
    // read as JSON, carries the status and any error code.
    const ExchangeAnswer answer{response->status, rest::error_body_code(response->body)};
    auto value = rest::read_json_response(response.value());
    if (value) {
        // Valid JSON of another shape, such as a list, is not accepted as a pass.
        if (!value->json().is_object())
            co_return TestFailure{"respuesta inesperada de Quon: " + json::invalid_type(value->json(), "an object"),
                                  FailureOrigin::Exchange, answer};
        // A 2xx that carries the exchange's error object is a refusal (0 and
        // 200 are the codes some of its answers use for success).
        if (!answer.code || *answer.code == 0 || *answer.code == 200) co_return std::nullopt;
        // The exchange's message is preferred, with the code added: code 1234 with message "x"
        // gives "x (código 1234)", and without a message only "código 1234".
        std::string msg = rest::error_body_msg(response->body);
        co_return TestFailure{msg.empty() ? fmt::format("código {}", *answer.code)
                                          : fmt::format("{} (código {})", msg, *answer.code),
                              FailureOrigin::Exchange, answer};
    }
    // The rate-limit status is looked at first, so a throttled reply whose body also broke off
    // still counts as a limiter failure. A broken body under another status is a transport
    // failure, and the remaining cases are put down to the exchange.
    FailureOrigin origin = FailureOrigin::Exchange;
    if (is_rate_limit_status(response->status)) origin = FailureOrigin::Limiter;
    else if (response->body_error) origin = FailureOrigin::Transport;
    co_return TestFailure{value.error(), origin, answer};
}

// A failed check is still a successful command: the interface receives ok=false with a kind and a
// message, not a command error.
nlohmann::ordered_json test_result(bool ok, std::string kind, std::string message) {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j["kind"] = std::move(kind);
    j["message"] = std::move(message);
    return j;
}

// The open-orders answer: an array of the exchange's order objects.
Result<std::vector<records::WsOrderUpdate>> read_open_orders(json::JsonRef value) {
    // One unreadable order fails the whole answer, so the interface does not get a list that
    // silently lacks an open order.
    if (!value.json().is_array()) return err(json::invalid_type(value.json(), "a sequence"));
    std::vector<records::WsOrderUpdate> out;
    out.reserve(value.json().size());
    for (const auto& element : value.json()) {
        auto order = rest::parse_rest_order(value.child(element));
        if (!order) return err(order.error());
        out.push_back(std::move(order.value()));
    }
    return out;
}

}  // namespace

// Reads the order, counts it against the manual limit, then takes one of two routes: simulation in
// paper mode, or the catalogue check followed by real placement.
awaitable<Answer> api_place_order(shell::AppHandle app, Args args) {
    HLX_CO_ARG(raw, args.object("params"));
    auto read = rest::read_place_order_params(json::JsonRef(*raw));
    if (!read) co_return err(args.invalid("params", read.error()));
    rest::PlaceOrderParams params = std::move(read.value());

    // Counted in the order window even when a later step refuses the order.
    if (auto gate = rate_limit::check_manual_order_rate(); !gate) co_return err(gate.error());

    // This branch returns on success and on failure alike, so a paper order cannot fall through to
    // the live placement below. It also skips the catalogue check.
    if (paper::is_paper_mode()) {
        auto simulated = paper::simulate_order(app, std::move(params));
        if (!simulated) co_return err(simulated.error());
        co_return nlohmann::ordered_json(records::to_json(simulated.value()));
    }

    std::string lookup = params.symbol;
    auto info = co_await rest::get_symbol_info(std::move(lookup));
    // The lookup has three outcomes. A failed lookup is only logged and the order goes on, leaving
    // the verdict to the exchange; a catalogue that answers without the pair refuses the order; a
    // found pair goes through the checks.
    if (!info) {
        log::warn(kLogTarget, "no se pudo comprobar el catálogo para {}: {}", log_safe(params.symbol),
                  log_safe(info.error()));
    } else if (!info.value()) {
        co_return err(fmt::format("El par {} no existe en el catálogo de Quon", text::normalize_symbol(params.symbol)));
    } else if (auto checked = check_against_catalogue(params, *info.value()); !checked) {
        co_return err(checked.error());
    }

    auto placed = co_await rest::place_order(std::move(params));
    if (!placed) co_return err(placed.error());
    co_return nlohmann::ordered_json(records::to_json(placed.value()));
}

awaitable<Answer> api_cancel_order(shell::AppHandle app, Args args) {
    HLX_CO_ARG(symbol, args.text("symbol"));
    HLX_CO_ARG(order_id, args.text("orderId"));

    // The gate comes before the blank check and the paper branch, so a cancellation counts in the
    // window whichever way it ends.
    if (auto gate = rate_limit::check_manual_order_rate(); !gate) co_return err(gate.error());

    if (paper::is_paper_mode()) {
        // Paper orders are found by id alone; the symbol is required as an argument but not used
        // on this route.
        auto cancelled = paper::cancel_paper_order(app, order_id);
        if (!cancelled) co_return err(cancelled.error());
        co_return null_answer();
    }

    const std::string s = text::normalize_symbol(symbol);
    const std::string id(text::trim_unicode(order_id));
    // Checked after normalising and trimming, so blanks count as missing and no request is signed
    // for them.
    if (s.empty() || id.empty()) co_return err(std::string("symbol y orderId son obligatorios"));
    rest::Params params{{"symbol", s}, {"orderId", id}};
    std::string path(rest::kOrderPath);
    auto answer = co_await rest::signed_request(HttpMethod::Delete, std::move(path), std::move(params));
    if (!answer) co_return err(answer.error());
    log::info(rest::kLogTarget, "orden cancelada: {} id={}", log_safe(s), log_safe(order_id));
    co_return null_answer();
}

// Builds a small order, checks it locally and sends it to the test path. There is no paper-mode
// branch, so the key is tested against the exchange in either mode, and the manual order window is
// not consulted.
awaitable<Answer> api_test_order(shell::AppHandle, Args args) {
    HLX_CO_ARG(symbol, args.text("symbol"));
    HLX_CO_ARG(side, args.text("side"));
    HLX_CO_ARG(order_type, args.text("orderType"));

    // Measured first because the signed request that follows depends on the clock. A failed
    // measurement is logged and the test continues.
    auto offset = co_await rest::measure_clock_offset();
    if (!offset) log::warn(kLogTarget, "no se pudo medir el desfase del reloj con Quon: {}", log_safe(offset.error()));

    rest::PlaceOrderParams request;
    request.symbol = symbol;
    request.side = side;
    request.orderType = order_type;
    if (iequals_ascii(order_type, "limit")) {
        std::string ticker_symbol = symbol;
        auto ticker = co_await rest::get_ticker_24h(std::move(ticker_symbol));
        // Without a reference price there is nothing to test with, so this is a command error and
        // not an ok=false result, which would speak about the key.
        if (!ticker) co_return err(ticker.error());
        std::string info_symbol = symbol;
        auto info = co_await rest::get_symbol_info(std::move(info_symbol));
        // A failed lookup and an unknown pair both give a null entry and lead to the defaults
        // below. The pointer refers into `info`, which must outlive its uses.
        const rest::SymbolInfo* entry = info && info.value() ? &*info.value() : nullptr;
        // At most 8 decimals: the request check refuses more, and a refused
        // check would say nothing about the key.
        const int decimals = entry ? static_cast<int>(std::min<std::uint32_t>(entry->quoteAssetPrecision, 8)) : 8;
        const auto last = text::parse_f64(ticker->lastPrice);
        if (!last || !std::isfinite(*last) || *last <= 0)
            co_return err(std::string("no se pudo leer el precio de referencia del par"));
        // Two per cent under the last price, rounded to the pair's decimals: a last price of 100
        // gives 98.
        request.price = text::format_fixed(*last * 0.98, decimals);
        if (entry) {
            // The smallest size the catalogue names is used. When that figure is missing, zero or
            // not finite, the step comes from the asset's decimals, capped at 8: a precision of 4
            // gives 0.0001.
            double step = rest::parse_f64_or_zero(entry->baseSizePrecision);
            if (!(step > 0) || !std::isfinite(step))
                step = std::pow(10.0, -static_cast<double>(std::min<std::uint32_t>(entry->baseAssetPrecision, 8)));
            request.quantity = text::format_shortest(step);
        } else {
            request.quantity = "0.00000001";
        }
    } else {
        // Orders other than limit are sized by quote amount, so they need neither a price nor a
        // catalogue lookup.
        request.quoteOrderQty = "5";
    }
    // A new UUID gives each test its own client id, so repeated tests do not share one.
    request.clientOrderId = rest::sanitize_client_order_id("hlx-check-" + new_uuid_v4());

    // A request refused here is not sent. The LocalCheck origin tells the classifier that the
    // exchange gave no opinion.
    if (auto valid = rest::validate_order_request(request); !valid)
        co_return test_result(false, classify_test_order_failure(valid.error(), FailureOrigin::LocalCheck),
                              valid.error());

    rest::Params params{{"symbol", text::normalize_symbol(request.symbol)},
                        {"side", text::normalize_symbol(request.side)},
                        {"type", text::normalize_symbol(request.orderType)}};
    // Only the fields that were filled in are sent: a limit test carries quantity and price,
    // another type only the quote amount.
    if (request.quantity) params.emplace_back("quantity", *request.quantity);
    if (request.quoteOrderQty) params.emplace_back("quoteOrderQty", *request.quoteOrderQty);
    if (request.price) params.emplace_back("price", *request.price);
    if (request.timeInForce) params.emplace_back("timeInForce", *request.timeInForce);
    params.emplace_back("newClientOrderId", rest::make_client_order_id(request));

    // No failure means the test passed; otherwise text, origin and reply together decide the kind
    // reported.
    auto failure = co_await send_test_order(std::move(params));
    if (!failure) co_return test_result(true, "ok", "");
    co_return test_result(false, classify_test_order_failure(failure->text, failure->origin, failure->answer),
                          failure->text);
}

awaitable<Answer> api_get_open_orders(shell::AppHandle, Args args) {
    HLX_CO_ARG(symbol, args.optional_text("symbol"));
    // Empty means every pair: both a missing symbol and one that normalises to nothing leave the
    // list unfiltered.
    std::string wanted;
    if (symbol) wanted = text::normalize_symbol(*symbol);

    if (paper::is_paper_mode()) {
        // The orders are converted to separate records inside the callback, so filtering and JSON
        // building afterwards do not touch the account.
        auto orders = paper::with_paper_account([](const paper::PaperSnapshot& a) {
            std::vector<records::WsOrderUpdate> out;
            out.reserve(a.openOrders.size());
            for (const auto& o : a.openOrders) out.push_back(paper::paper_order_to_update(o));
            return out;
        });
        if (!wanted.empty())
            std::erase_if(orders, [&](const records::WsOrderUpdate& o) { return o.symbol != wanted; });
        co_return nlohmann::ordered_json(records::to_json(orders));
    }

    rest::Params params;
    // On the live route the exchange does the filtering; the parameter is left out entirely when
    // no pair was asked for.
    if (!wanted.empty()) params.emplace_back("symbol", wanted);
    std::string path(rest::kOpenOrdersPath);
    auto response = co_await rest::send_signed(HttpMethod::Get, std::move(path), std::move(params));
    if (!response) co_return err(response.error());
    // read_open_orders is passed in as the reader of the body, so its shape and element errors
    // come back through the same result as a failed response.
    auto orders = rest::read_json_response_as<std::vector<records::WsOrderUpdate>>(response.value(), read_open_orders);
    if (!orders) co_return err(orders.error());
    co_return nlohmann::ordered_json(records::to_json(orders.value()));
}

}  // namespace halvorix::commands
