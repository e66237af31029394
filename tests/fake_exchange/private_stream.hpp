#pragma once
// The fake exchange's private user stream, on top of its stream side: an
// opening must carry a listen key the exchange handed out (an unknown or
// missing key is refused, as the exchange does), the three private channels
// can be subscribed, and order, deal and balance pushes can be sent to the
// connections that subscribed them. Every opening's listen key is recorded.

#include "fake_exchange/fake_exchange.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::fake {

inline constexpr std::string_view kPrivateOrdersChannel = "q.private.orders";
inline constexpr std::string_view kPrivateDealsChannel = "q.private.deals";
inline constexpr std::string_view kPrivateAccountChannel = "q.private.account";

// One opening of the stream with its listen key (none when the address had no
// "listenKey" parameter), and whether it was let through.
struct PrivateOpening {
    std::optional<std::string> listen_key;
    bool accepted = false;
};

class PrivateStream {
public:
    // Installs itself on `exchange`'s stream side, and uninstalls when
    // destroyed; must not outlive `exchange`.
    explicit PrivateStream(FakeExchange& exchange);
    ~PrivateStream();
    PrivateStream(const PrivateStream&) = delete;
    PrivateStream& operator=(const PrivateStream&) = delete;

    std::vector<PrivateOpening> openings() const;
    // A push to the connections subscribed to its channel; answers to how many.
    std::size_t push(const PushDataV3ApiWrapper& push);

private:
    WsUpgrade on_opening(std::string_view target);

    FakeExchange& exchange_;
    mutable std::mutex mu_;
    std::vector<PrivateOpening> openings_;
};

// Pushes as the exchange sends them; `symbol` empty: the wrapper carries none.
struct OrderFields {
    std::string symbol = "BTCUSDT";
    std::string id = "C02__443776347957968896088";
    std::string price = "65000.5";
    std::string quantity = "0.0015";
    std::string cumulative_quantity = "0.001";
    std::string cumulative_amount = "65.0005";
    std::int32_t trade_type = 1;
    std::int32_t order_type = 1;
    std::int32_t status = 1;
    std::int64_t create_time = 1767312000123;
};
PushDataV3ApiWrapper private_order_push(const OrderFields& f);

struct DealFields {
    std::string symbol = "BTCUSDT";
    std::string trade_id = "505979017439002624X1";
    std::string order_id = "C02__443776347957968896088";
    std::string price = "65000.5";
    std::string quantity = "0.001";
    std::string amount = "65.0005";
    std::string fee_amount = "0.065";
    std::string fee_currency = "USDT";
    std::int32_t trade_type = 1;
    bool is_maker = false;
    std::int64_t time = 1767312001456;
};
PushDataV3ApiWrapper private_deal_push(const DealFields& f);

PushDataV3ApiWrapper private_account_push(const std::string& asset, const std::string& free, const std::string& locked);

}  // namespace halvorix::fake
