// The user's balances and own trades: from the simulated account in paper
// mode (no credentials, no request), otherwise one signed GET each.

#include "commands/command_util.hpp"
#include "common/text.hpp"
#include "paper/paper.hpp"
#include "quon/rest/permissions.hpp"
#include "quon/rest/rest_common.hpp"
#include "records/records.hpp"

#include <algorithm>

namespace halvorix::commands {
namespace {

using boost::asio::awaitable;
namespace rest = quon::rest;

std::string decimal(std::int64_t v) { return std::to_string(v); }

}  // namespace

// The command takes no arguments, so both parameters are unnamed. Both modes fill the same
// AccountBalances record before converting it to JSON, which gives the caller one answer shape
// whichever mode is active.
awaitable<Answer> api_get_account(shell::AppHandle, Args) {
    if (paper::is_paper_mode()) {
        records::AccountBalances balances{paper::paper_account_snapshot()};
        co_return nlohmann::ordered_json(records::to_json(balances));
    }
    std::string path(rest::kAccountPath);
    rest::Params params;
    auto response = co_await rest::send_signed(quon::net::HttpMethod::Get, std::move(path), std::move(params));
    if (!response) co_return err(response.error());
    // The answer is read into a PermissionsResponse, but just its balances are moved out and
    // returned; the rest of that record is dropped here.
    auto account = rest::read_json_response_as<rest::PermissionsResponse>(response.value(),
                                                                          rest::read_permissions_response);
    if (!account) co_return err(account.error());
    records::AccountBalances balances{std::move(account.value().balances)};
    co_return nlohmann::ordered_json(records::to_json(balances));
}

awaitable<Answer> api_get_my_trades(shell::AppHandle, Args args) {
    // The four arguments are read before the mode is looked at, so a malformed one is refused in
    // paper mode too. The times may be absent or null, while symbol and limit must be present.
    HLX_CO_ARG(symbol, args.text("symbol"));
    HLX_CO_ARG(start_time, args.optional_i64("startTime"));
    HLX_CO_ARG(end_time, args.optional_i64("endTime"));
    HLX_CO_ARG(limit, args.count_u32("limit"));
    // One normalised form serves both as the comparison key for the simulated fills and as the
    // request's symbol parameter.
    const std::string key = text::normalize_symbol(symbol);

    if (paper::is_paper_mode()) {
        // The window of times is the exchange's business; the simulated
        // fills are cut to the pair and the limit only.
        auto fills = paper::with_paper_account([](const paper::PaperSnapshot& a) { return a.fills; });
        // fills is this coroutine's own copy, made by the lambda's return by value, so moving
        // elements out of it leaves the paper account untouched.
        std::vector<records::WsFill> out;
        for (auto& f : fills) {
            // The size is tested before a fill is added, so a limit of 0 gives an empty list. With
            // limit 2 and three matching fills, the first two in stored order are returned.
            if (out.size() >= limit) break;
            if (f.symbol == key) out.push_back(std::move(f));
        }
        co_return nlohmann::ordered_json(records::to_json(out));
    }

    rest::Params params{{"symbol", key}};
    // A time that was not given adds no parameter at all, rather than an empty or zero one.
    if (start_time) params.emplace_back("startTime", decimal(*start_time));
    if (end_time) params.emplace_back("endTime", decimal(*end_time));
    params.emplace_back("limit", std::to_string(limit));
    std::string path(rest::kMyTradesPath);
    auto response = co_await rest::send_signed(quon::net::HttpMethod::Get, std::move(path), std::move(params));
    if (!response) co_return err(response.error());
    auto trades = rest::read_json_response_as<std::vector<records::WsFill>>(response.value(), records::read_ws_fills);
    if (!trades) co_return err(trades.error());
    co_return nlohmann::ordered_json(records::to_json(trades.value()));
}

}  // namespace halvorix::commands
