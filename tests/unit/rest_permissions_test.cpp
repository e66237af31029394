/*
 * Follows an API key from the account answer to the final verdict: reading the account JSON,
 * sorting a failed probe into denied or failed, and combining the account with three probe
 * outcomes into flags, a withdrawal status and notes. Sorting a probe error may also write to the
 * log, so that test captures messages; the others only compare return values.
 */
#include "quon/rest/permissions.hpp"

#include "unit/test_app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvorix {
namespace {

using quon::rest::KeyPermissions;
using quon::rest::PermissionsResponse;
using quon::rest::ProbeOutcome;
using quon::rest::WithdrawStatus;
using Kind = ProbeOutcome::Kind;

const ProbeOutcome kOk{Kind::Ok, ""};

// An empty object is a valid answer and equals a default record. Absent and null differ: a known
// key may be left out, but null in its place is refused.
TEST(PermissionsAnswer, EveryKeyOptionalButNeverNull) {
    struct Case {
        std::string body;
        std::optional<PermissionsResponse> expected;
    };
    // `updateTime` may be null because the record does not read it, while `canTrade` may not.
    // Element types are checked too, so a number inside `permissions` or as a balance's `free`
    // fails the whole body.
    const std::vector<Case> cases = {
        {"{}", PermissionsResponse{}},
        {R"({"permissions":["SPOT"],"canTrade":true,"canWithdraw":false,"canDeposit":true,"accountType":"SPOT",)"
         R"("balances":[{"asset":"USDT","free":"1.5","locked":"0"}],"updateTime":null})",
         PermissionsResponse{{"SPOT"}, true, false, true, {{"USDT", "1.5", "0"}}}},
        {R"({"canTrade":null})", std::nullopt},
        {R"({"permissions":null})", std::nullopt},
        {R"({"permissions":[1]})", std::nullopt},
        {R"({"balances":[{"asset":"USDT","free":1,"locked":"0"}]})", std::nullopt},
        {R"({"canTrade":true,"canTrade":false})", std::nullopt},
        {R"("SPOT")", std::nullopt},
        {"42", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json::parse_strict(c.body);
        ASSERT_TRUE(value) << c.body;
        auto account = quon::rest::read_permissions_response(json::JsonRef(value.value()));
        if (c.expected) {
            ASSERT_TRUE(account) << c.body << ": " << account.error();
            EXPECT_EQ(account.value(), *c.expected) << c.body;
        } else {
            EXPECT_FALSE(account) << c.body;
        }
    }
}

// Denied is a definite answer about the key and is not logged; Failed means that the probe decided
// nothing and leaves a warning.
TEST(ProbeErrors, DeniedOnlyForLackOfPermission) {
    struct Case {
        unsigned status;
        std::string body;
        ProbeOutcome expected;
        bool warned;
    };
    // The status alone does not decide, since 400 appears with both results. The numeric code
    // 700007 is enough without a message, but the text "700007" is not. Otherwise the message has
    // to contain a phrase such as "access denied", in any case. A denial carries the message, or
    // the HTTP status line when there is none; a failure carries the status line followed by any
    // message.
    const std::vector<Case> cases = {
        {403, R"({"code":700007,"msg":"No permission to access the endpoint."})",
         {Kind::Denied, "No permission to access the endpoint."}, false},
        {400, R"({"code":700007})", {Kind::Denied, "HTTP 400 Bad Request"}, false},
        {400, R"({"code":1,"msg":"ACCESS DENIED for this key"})", {Kind::Denied, "ACCESS DENIED for this key"}, false},
        {401, R"({"msg":"no authority"})", {Kind::Denied, "no authority"}, false},
        {500, R"({"code":-1001,"msg":"busy"})", {Kind::Failed, "HTTP 500 Internal Server Error: busy"}, true},
        {503, "", {Kind::Failed, "HTTP 503 Service Unavailable"}, true},
        {400, R"({"code":"700007","msg":"x"})", {Kind::Failed, "HTTP 400 Bad Request: x"}, true},
    };
    for (const auto& c : cases) {
        // Created anew for each case and before the call, so a warning from an earlier case cannot
        // satisfy a later one.
        test::LogCapture logs;
        EXPECT_EQ(quon::rest::classify_probe_error(c.status, c.body), c.expected) << c.body;
        const auto messages = logs.messages();
        // find compares whole messages, so the logged line must be exactly the prefix plus the
        // text that the outcome carries.
        const bool warned = std::find(messages.begin(), messages.end(), "sondeo de permisos: " + c.expected.text) !=
                            messages.end();
        EXPECT_EQ(warned, c.warned) << c.body;
    }
}

// A note does not by itself mean refusal, and a refusal can come without a note, as with the empty
// account.
TEST(KeyVerdict, AcceptsOnlyTradingSpotKeysThatCannotWithdraw) {
    const PermissionsResponse spot_trader{{"SPOT"}, true, false, false, {}};
    struct Case {
        std::string name;
        PermissionsResponse account;
        ProbeOutcome orders, trades, withdrawals;
        bool acceptable;
        WithdrawStatus withdraw;
        std::vector<std::string> notes;
    };
    // Only a withdrawal probe that succeeded rules a key out on that ground; an undecided one
    // leaves it acceptable with status Unknown and a note. Unreadable orders rule it out,
    // unreadable trades only add a note. Spot must match a whole entry in any case, so "SPOTS"
    // does not count. Notes come in the order orders, trades, withdrawals, Spot, whichever of them
    // apply.
    const std::vector<Case> cases = {
        {"all good", spot_trader, kOk, kOk, {Kind::Denied, "nope"}, true, WithdrawStatus::Denied, {}},
        {"empty account", PermissionsResponse{}, kOk, kOk, {Kind::Denied, "nope"}, false, WithdrawStatus::Denied, {}},
        {"spot in any case", {{"spot"}, true, false, false, {}}, kOk, kOk, {Kind::Denied, "x"}, true,
         WithdrawStatus::Denied, {}},
        {"no spot", {{"MARGIN", "ETF"}, true, false, false, {}}, kOk, kOk, {Kind::Denied, "x"}, false,
         WithdrawStatus::Denied, {"la key no declara permiso de Spot (permisos: MARGIN, ETF)"}},
        {"spot as part of a word", {{"SPOTS"}, true, false, false, {}}, kOk, kOk, {Kind::Denied, "x"}, false,
         WithdrawStatus::Denied, {"la key no declara permiso de Spot (permisos: SPOTS)"}},
        {"withdrawals allowed", spot_trader, kOk, kOk, kOk, false, WithdrawStatus::Allowed, {}},
        {"withdrawals undecided", spot_trader, kOk, kOk, {Kind::Failed, "HTTP 500 Internal Server Error: busy"}, true,
         WithdrawStatus::Unknown,
         {"no se pudo comprobar el permiso de retiros (HTTP 500 Internal Server Error: busy)"}},
        {"orders denied", spot_trader, {Kind::Denied, "no permission"}, kOk, {Kind::Denied, "x"}, false,
         WithdrawStatus::Denied, {"Quon no permite consultar órdenes con esta key (no permission)"}},
        {"trades do not count", spot_trader, kOk, {Kind::Denied, "no authority"}, {Kind::Denied, "x"}, true,
         WithdrawStatus::Denied, {"Quon no permite ver el histórico de operaciones (no authority)"}},
        {"notes in step order", {{"MARGIN"}, true, false, false, {}}, {Kind::Failed, "t1"}, {Kind::Failed, "t2"},
         {Kind::Failed, "t3"}, false, WithdrawStatus::Unknown,
         {"no se pudo comprobar la lectura de órdenes (t1)", "no se pudo comprobar el histórico de operaciones (t2)",
          "no se pudo comprobar el permiso de retiros (t3)", "la key no declara permiso de Spot (permisos: MARGIN)"}},
    };
    for (const auto& c : cases) {
        const KeyPermissions k = quon::rest::decide_key_permissions(c.account, c.orders, c.trades, c.withdrawals);
        EXPECT_EQ(k.acceptable, c.acceptable) << c.name;
        EXPECT_EQ(k.withdrawStatus, c.withdraw) << c.name;
        EXPECT_EQ(k.notes, c.notes) << c.name;
        // True in every case, because the verdict starts from an account answer that was already
        // read.
        EXPECT_TRUE(k.canReadAccount) << c.name;
        // Denied and Failed both give false here; only the notes tell them apart.
        EXPECT_EQ(k.canReadOrders, c.orders.kind == Kind::Ok) << c.name;
        EXPECT_EQ(k.canReadTrades, c.trades.kind == Kind::Ok) << c.name;
    }
}

// The account says that it can withdraw, yet the key is acceptable: the verdict follows the
// withdrawal probe, which was denied, and the account's own flag is merely passed on.
TEST(KeyVerdict, WrittenInTheRecordsOrder) {
    const KeyPermissions k = quon::rest::decide_key_permissions({{"SPOT"}, true, true, false, {}}, kOk,
                                                                {Kind::Denied, "x"}, {Kind::Denied, "y"});
    // The last literal uses the delimiter `j` because the note ends in a parenthesis followed by a
    // quote, which would close a plain raw string too early.
    EXPECT_EQ(json::dump_compact(quon::rest::to_json(k)),
              R"({"permissions":["SPOT"],"canTrade":true,"canWithdraw":true,"canDeposit":false,)"
              R"("canReadAccount":true,"canReadOrders":true,"canReadTrades":false,"withdrawStatus":"denied",)"
              R"j("acceptable":true,"notes":["Quon no permite ver el histórico de operaciones (x)"]})j");
}

}  // namespace
}  // namespace halvorix
