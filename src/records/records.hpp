#pragma once
// The market and account records that travel from the backend to the
// interface. Each has one JSON shape whatever built it (REST answer, stream
// push, simulated account): an object whose members stand in the order of
// the struct's members, every member always written. Exchange decimals stay
// texts, times are signed Unix milliseconds, flags are booleans.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace halvorix::records {

// One price level: {price, quantity}, both decimal texts.
using Level = std::array<std::string, 2>;

// The order book of one pair. Bids best (highest) first, asks best (lowest)
// first.
struct DepthSnapshot {
    std::string symbol;
    std::vector<Level> bids;
    std::vector<Level> asks;
    std::uint64_t version = 0;  // may exceed 2^63; written unsigned
    std::int64_t cts = 0;       // ms
    bool operator==(const DepthSnapshot&) const = default;
};

// One candle.
struct Kline {
    std::string symbol;
    std::string interval;  // stream name ("Min1") or REST name ("1m")
    std::int64_t openTime = 0;
    std::string open;
    std::string high;
    std::string low;
    std::string close;
    std::string volume;
    bool isClosed = false;
    bool operator==(const Kline&) const = default;
};

struct Balance {
    std::string asset;
    std::string free;
    std::string locked;
    bool operator==(const Balance&) const = default;
};

struct AccountBalances {
    std::vector<Balance> balances;
    bool operator==(const AccountBalances&) const = default;
};

// One order as the exchange or the simulated account reports it.
struct WsOrderUpdate {
    std::string symbol;
    std::string orderId;
    std::string side;
    std::string orderType;
    std::string price;
    std::string origQty;
    std::string executedQty;
    std::string status;
    std::int64_t transactTime = 0;
    std::string cumulativeQuoteQty;
    std::int64_t updateTime = 0;
    bool operator==(const WsOrderUpdate&) const = default;
};

// One trade of the user's orders.
struct WsFill {
    std::string symbol;
    std::string id;
    std::string orderId;
    std::string price;
    std::string qty;
    std::string quoteQty;
    std::string commission;
    std::string commissionAsset;
    std::int64_t time = 0;
    bool isBuyer = false;
    bool isMaker = false;
    bool operator==(const WsFill&) const = default;
};

nlohmann::ordered_json to_json(const DepthSnapshot& v);
nlohmann::ordered_json to_json(const Kline& v);
nlohmann::ordered_json to_json(const Balance& v);
nlohmann::ordered_json to_json(const AccountBalances& v);
nlohmann::ordered_json to_json(const WsOrderUpdate& v);
nlohmann::ordered_json to_json(const WsFill& v);

// JSON arrays of records, in list order.
nlohmann::ordered_json to_json(const std::vector<Kline>& list);
nlohmann::ordered_json to_json(const std::vector<WsOrderUpdate>& list);
nlohmann::ordered_json to_json(const std::vector<WsFill>& list);

// Readers: exact member names, all members required, other members
// skipped, a repeated or mistyped member fails (see common/json_reader.hpp).
// A list fails as a whole with the text of its first bad element.
Result<WsFill> read_ws_fill(json::JsonRef value);
Result<std::vector<WsFill>> read_ws_fills(json::JsonRef value);
Result<Balance> read_balance(json::JsonRef value);
Result<std::vector<Balance>> read_balances(json::JsonRef value);

}  // namespace halvorix::records
