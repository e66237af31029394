#pragma once
// What a pair of API credentials may do at the exchange: the account is read
// with them, then three signed reads that need different permissions are
// tried (open orders, own trades, withdrawal history). The verdict says
// whether the program accepts the key and carries Spanish notes for
// everything that stays unconfirmed.

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "quon/rest/rest_common.hpp"
#include "records/records.hpp"
#include "store/secret_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::quon::rest {

inline constexpr std::string_view kAccountPath = "/api/v3/account";
inline constexpr std::string_view kOpenOrdersPath = "/api/v3/openOrders";
inline constexpr std::string_view kMyTradesPath = "/api/v3/myTrades";
inline constexpr std::string_view kWithdrawHistoryPath = "/api/v3/capital/withdraw/history";
// The exchange's code for "no permission to access the endpoint".
inline constexpr std::int64_t kNoPermissionCode = 700007;

// The account answer as the program reads it. Every key is optional (missing
// lists are empty, missing flags false); null or another type is an error.
struct PermissionsResponse {
    std::vector<std::string> permissions;
    bool canTrade = false;
    bool canWithdraw = false;
    bool canDeposit = false;
    std::vector<records::Balance> balances;
    bool operator==(const PermissionsResponse&) const = default;
};

Result<PermissionsResponse> read_permissions_response(json::JsonRef value);

// The verdict of one probe request.
struct ProbeOutcome {
    enum class Kind { Ok, Denied, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // why, for Denied and Failed
    bool operator==(const ProbeOutcome&) const = default;
};

enum class WithdrawStatus { Allowed, Denied, Unknown };
// "allowed", "denied", "unknown" (the JSON form).
std::string_view withdraw_status_json(WithdrawStatus s);
// "Allowed", "Denied", "Unknown" (the form of log texts).
std::string_view withdraw_status_name(WithdrawStatus s);

struct KeyPermissions {
    std::vector<std::string> permissions;
    bool canTrade = false;
    bool canWithdraw = false;  // the account's own flag
    bool canDeposit = false;
    bool canReadAccount = true;
    bool canReadOrders = false;
    bool canReadTrades = false;
    WithdrawStatus withdrawStatus = WithdrawStatus::Unknown;
    bool acceptable = false;
    std::vector<std::string> notes;  // in the order they arose
    // The exchange refused the open-orders probe for lack of permission.
    // canReadOrders is false also when that probe merely failed (time-out,
    // timestamp outside recvWindow, HTTP 5xx, rate limit); only this says the
    // key really lacks the permission. Not part of the JSON form.
    bool readOrdersDenied = false;
    bool operator==(const KeyPermissions&) const = default;
};

nlohmann::ordered_json to_json(const KeyPermissions& v);

// The verdict of an error answer (status outside 2xx, not 429/418): Denied
// when the exchange refused for lack of permission, else Failed.
ProbeOutcome classify_probe_error(unsigned status, std::string_view body);

// The verdict from the account and the three probes (no requests).
KeyPermissions decide_key_permissions(const PermissionsResponse& account, const ProbeOutcome& open_orders,
                                      const ProbeOutcome& trades, const ProbeOutcome& withdrawals);

// One signed GET with the given credentials; never fails as a whole.
boost::asio::awaitable<ProbeOutcome> probe_signed_get(std::string path, Params params, std::string api_key,
                                                      std::string api_secret);

// The whole probe; fails only when the account itself cannot be read.
// `refused_by_exchange`, when given, tells after a failure whether the text
// is the exchange's own refusal of the account request (an error status
// other than 429/418 with a readable body) rather than a local, limiter or
// transport failure.
boost::asio::awaitable<Result<KeyPermissions>> probe_key_permissions(
    store::SecretText api_key, store::SecretText api_secret, std::shared_ptr<bool> refused_by_exchange = nullptr);

}  // namespace halvorix::quon::rest
