/*
 * Works out what an API key may do by sending signed GETs with it and judging the answers.
 * probe_key_permissions reads the account first and gives up if that fails; then it probes open
 * orders, trades and withdrawal history one by one. Each probe is reduced to Ok, Denied or Failed,
 * so a probe that goes wrong becomes a finding and not an error. decide_key_permissions then
 * combines the account's flags with the three outcomes into one verdict with Spanish notes.
 */
#include "quon/rest/permissions.hpp"

#include "common/text.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvorix::quon::rest {

using json::JsonRef;
using json::ObjectReader;
using json::ObjectWriter;

namespace {

// Lower-cased markers of an error message that refuses for lack of permission.
constexpr std::string_view kDeniedMarkers[] = {"no permission to access the endpoint", "no authority", "access denied",
                                               "no permission"};

// The trades probe needs a pair to ask about. Only the status of a successful answer counts, so a
// key whose account never traded this pair still gives Ok.
constexpr std::string_view kTradesProbeSymbol = "BTCUSDT";
constexpr std::string_view kWithdrawProbeCoin = "USDT";

bool is_rate_limit_status(unsigned status) { return status == 429 || status == 418; }
bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Folds only A to Z, so other bytes must match exactly: "SPOT" equals "spot". The size check comes
// first because the loop indexes b by the length of a.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

ProbeOutcome ok() { return {ProbeOutcome::Kind::Ok, {}}; }
ProbeOutcome failed(std::string text) { return {ProbeOutcome::Kind::Failed, std::move(text)}; }

// A signed GET with the given credentials up to the answer: request slot,
// signed address, API-key header (trimmed by set_api_key_header), send.
boost::asio::awaitable<Result<net::HttpResponse>> send_signed_get(std::string path, Params params,
                                                                  store::SecretText api_key,
                                                                  store::SecretText api_secret) {
    // A refused slot returns here, before anything is signed or sent.
    auto slot = co_await rate_limit::acquire_request_slot(rate_limit::kRequestMaxWait);
    if (!slot) co_return err(slot.error());
    net::HttpRequest request;
    request.method = net::HttpMethod::Get;
    request.url = build_signed_url(path, api_secret, std::move(params));
    set_api_key_header(request, api_key);
    api_key.wipe();  // signed: the pair is wiped before the request goes out
    api_secret.wipe();
    // The key holds the method and the bare path, not the signed address, so parameters and
    // signature stay out of it. The path was not moved into build_signed_url because it is still
    // needed here.
    std::string key = fmt::format("GET {}", path);
    co_return co_await send_request(std::move(request), std::move(key));
}

Result<std::string> read_text_ref(JsonRef v) { return json::read_text(v.json()); }

}  // namespace

// Both lists and all three flags may be missing: lists stay empty and flags read as false, so an
// answer without canTrade ends as a key that is not acceptable. A list that is present but does
// not read is recorded with r.fail, and finish_or_error reports it.
Result<PermissionsResponse> read_permissions_response(JsonRef value) {
    ObjectReader r(value, "struct PermissionsResponse");
    PermissionsResponse p;
    if (auto list = r.member("permissions", false)) {
        auto texts = json::read_list<std::string>(*list, read_text_ref);
        if (texts) p.permissions = std::move(texts).value();
        else r.fail(texts.error());
    }
    p.canTrade = r.boolean_or("canTrade", false);
    p.canWithdraw = r.boolean_or("canWithdraw", false);
    p.canDeposit = r.boolean_or("canDeposit", false);
    if (auto list = r.member("balances", false)) {
        auto balances = records::read_balances(*list);
        if (balances) p.balances = std::move(balances).value();
        else r.fail(balances.error());
    }
    return r.finish_or_error(std::move(p));
}

// The lower-case form is the one to_json writes. Unknown leaves the switch to share the final
// return, which also covers a value outside the enum.
std::string_view withdraw_status_json(WithdrawStatus s) {
    switch (s) {
        case WithdrawStatus::Allowed: return "allowed";
        case WithdrawStatus::Denied: return "denied";
        case WithdrawStatus::Unknown: break;
    }
    return "unknown";
}

std::string_view withdraw_status_name(WithdrawStatus s) {
    switch (s) {
        case WithdrawStatus::Allowed: return "Allowed";
        case WithdrawStatus::Denied: return "Denied";
        case WithdrawStatus::Unknown: break;
    }
    return "Unknown";
}

// readOrdersDenied is not written, so only C++ callers see the difference between a refused and an
// undecided order probe.
nlohmann::ordered_json to_json(const KeyPermissions& v) {
    return ObjectWriter()
        .add("permissions", nlohmann::ordered_json(v.permissions))
        .add("canTrade", v.canTrade)
        .add("canWithdraw", v.canWithdraw)
        .add("canDeposit", v.canDeposit)
        .add("canReadAccount", v.canReadAccount)
        .add("canReadOrders", v.canReadOrders)
        .add("canReadTrades", v.canReadTrades)
        .add("withdrawStatus", std::string(withdraw_status_json(v.withdrawStatus)))
        .add("acceptable", v.acceptable)
        .add("notes", nlohmann::ordered_json(v.notes))
        .take();
}

// Decides between Denied and Failed by the body's code or message, never by the status alone: a
// 403 whose body has neither the code nor a marker gives Failed. Markers match anywhere in the
// lower-cased message, so "Access Denied for this key" counts as Denied.
ProbeOutcome classify_probe_error(unsigned status, std::string_view body) {
    const std::string msg = error_body_msg(body);
    const auto code = error_body_code(body);
    const std::string lower = text::to_lower_unicode(msg);
    bool denied = code && *code == kNoPermissionCode;
    for (std::string_view marker : kDeniedMarkers) denied = denied || lower.find(marker) != std::string::npos;
    if (denied) {
        // The message can be empty when the code alone decided, and the status then stands in for
        // it.
        return {ProbeOutcome::Kind::Denied, msg.empty() ? fmt::format("HTTP {}", net::status_text(status)) : msg};
    }
    std::string text = msg.empty() ? fmt::format("HTTP {}", net::status_text(status))
                                   : fmt::format("HTTP {}: {}", net::status_text(status), msg);
    log::warn(kLogTarget, "sondeo de permisos: {}", text);
    return failed(std::move(text));
}

// Sends nothing and depends only on its arguments. For example, canTrade true, permissions
// {"SPOT"}, orders Ok, trades Denied and withdrawals Failed give an acceptable key with two notes.
KeyPermissions decide_key_permissions(const PermissionsResponse& account, const ProbeOutcome& open_orders,
                                      const ProbeOutcome& trades, const ProbeOutcome& withdrawals) {
    using Kind = ProbeOutcome::Kind;
    KeyPermissions k;
    k.permissions = account.permissions;
    k.canTrade = account.canTrade;
    k.canWithdraw = account.canWithdraw;
    k.canDeposit = account.canDeposit;
    // The account answer passed in is itself the proof that the key can read the account.
    k.canReadAccount = true;

    // When both flags are false, the probe failed without showing whether the key has the right.
    k.canReadOrders = open_orders.kind == Kind::Ok;
    k.readOrdersDenied = open_orders.kind == Kind::Denied;
    if (open_orders.kind == Kind::Denied)
        k.notes.push_back(fmt::format("Quon no permite consultar órdenes con esta key ({})", open_orders.text));
    else if (open_orders.kind == Kind::Failed)
        k.notes.push_back(fmt::format("no se pudo comprobar la lectura de órdenes ({})", open_orders.text));

    // Reading trades is reported and noted but has no part in acceptable.
    k.canReadTrades = trades.kind == Kind::Ok;
    if (trades.kind == Kind::Denied)
        k.notes.push_back(fmt::format("Quon no permite ver el histórico de operaciones ({})", trades.text));
    else if (trades.kind == Kind::Failed)
        k.notes.push_back(fmt::format("no se pudo comprobar el histórico de operaciones ({})", trades.text));

    // The verdict rests on this probed status; the account's canWithdraw flag is only passed on.
    // Only an undecided probe adds a note.
    switch (withdrawals.kind) {
        case Kind::Ok: k.withdrawStatus = WithdrawStatus::Allowed; break;
        case Kind::Denied: k.withdrawStatus = WithdrawStatus::Denied; break;
        case Kind::Failed:
            k.withdrawStatus = WithdrawStatus::Unknown;
            k.notes.push_back(fmt::format("no se pudo comprobar el permiso de retiros ({})", withdrawals.text));
            break;
    }

    // No list at all counts as a spot key: the exchange does not always send one.
    bool spot = account.permissions.empty();
    for (const auto& p : account.permissions) spot = spot || equals_ascii_ignoring_case(p, "spot");
    if (!spot)
        k.notes.push_back(
            fmt::format("la key no declara permiso de Spot (permisos: {})", fmt::join(account.permissions, ", ")));

    // A key that can withdraw is never accepted; one whose withdrawal probe
    // could not be decided is.
    k.acceptable = k.canTrade && spot && k.withdrawStatus != WithdrawStatus::Allowed && k.canReadOrders;
    return k;
}

// Never returns an error: whatever goes wrong ends as a Failed or Denied outcome with its text.
boost::asio::awaitable<ProbeOutcome> probe_signed_get(std::string path, Params params, store::SecretText api_key,
                                                      store::SecretText api_secret) {
    auto sent = co_await send_signed_get(std::move(path), std::move(params), std::move(api_key), std::move(api_secret));
    if (!sent) co_return failed(sent.error());
    const net::HttpResponse& response = sent.value();

    std::optional<rate_limit::Duration> pause;
    // The cool-down is noted before the body is looked at, so a 429 with an unreadable body still
    // starts it.
    if (is_rate_limit_status(response.status)) pause = rate_limit::note_rate_limited(parse_retry_after(response.headers));
    if (response.body_error) co_return failed(fmt::format("no se pudo leer la respuesta de Quon: {}", *response.body_error));
    if (pause)
        co_return failed(user_stream_rate_limited_text(response.status, rate_limit::whole_seconds_at_least_one(*pause)));
    // A 2xx status is enough; the body is not parsed.
    if (is_success(response.status)) co_return ok();
    co_return classify_probe_error(response.status, response.body);
}

// refused_by_exchange may be null. It is written only when the account answer cannot be read as a
// success; after a failed send, an unexpected account object or a full run it keeps the caller's
// value.
boost::asio::awaitable<Result<KeyPermissions>> probe_key_permissions(store::SecretText api_key,
                                                                    store::SecretText api_secret,
                                                                    std::shared_ptr<bool> refused_by_exchange) {
    std::string account_path(kAccountPath);
    Params account_params;
    // The pair is passed by copy here and in the first probes because each send wipes the one it
    // receives.
    auto sent = co_await send_signed_get(std::move(account_path), std::move(account_params), api_key, api_secret);
    if (!sent) co_return err(sent.error());
    auto value = read_json_response(sent.value());
    if (!value) {
        const unsigned status = sent.value().status;
        // True only for a fully received refusal that is not a rate limit: 401 gives true, while
        // 429, or 200 with broken JSON, gives false.
        if (refused_by_exchange)
            *refused_by_exchange = !sent.value().body_error && status != 429 && status != 418 &&
                                   (status < 200 || status > 299);
        co_return err(value.error());
    }
    auto account = read_permissions_response(JsonRef(value.value()));
    if (!account) co_return err(fmt::format("respuesta inesperada de Quon al comprobar la key: {}", account.error()));

    // One after another: each takes its own request slot.
    std::string orders_path(kOpenOrdersPath);
    Params orders_params;
    const ProbeOutcome open_orders =
        co_await probe_signed_get(std::move(orders_path), std::move(orders_params), api_key, api_secret);
    std::string trades_path(kMyTradesPath);
    Params trades_params{{"symbol", std::string(kTradesProbeSymbol)}};
    const ProbeOutcome trades =
        co_await probe_signed_get(std::move(trades_path), std::move(trades_params), api_key, api_secret);
    std::string withdraw_path(kWithdrawHistoryPath);
    Params withdraw_params{{"coin", std::string(kWithdrawProbeCoin)}};
    const ProbeOutcome withdrawals =
        co_await probe_signed_get(std::move(withdraw_path), std::move(withdraw_params), api_key, api_secret);

    co_return decide_key_permissions(account.value(), open_orders, trades, withdrawals);
}

}  // namespace halvorix::quon::rest
