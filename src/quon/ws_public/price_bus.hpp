#pragma once
// The market-data bus: live best bid/ask prices from the public stream to the
// local engines (paper fill task, scheduled-order triggers, price alerts).
//
// One process-wide broadcast channel with room for kPriceBusCapacity ticks,
// created on first use (first subscription or first publication, whichever
// comes first; a race between the two still creates exactly one) and never
// closed. Publishing never waits; with no receiver the tick is dropped
// silently. Each receiver reads every tick published after its subscription,
// in order; one that falls more than kPriceBusCapacity ticks behind gets
// Lagged{n} (n ticks lost) and then the oldest tick still held.

#include "shell/runtime/broadcast.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace halvorix::quon::ws_public {

// One best bid and ask of one pair.
struct PriceTick {
    std::string symbol;  // trimmed and upper-cased ("BTCUSDT")
    double bid = 0;      // finite, > 0
    double ask = 0;      // finite, > 0

    friend bool operator==(const PriceTick&, const PriceTick&) = default;
};

inline constexpr std::size_t kPriceBusCapacity = 1024;

using PriceReceiver = shell::BroadcastReceiver<PriceTick>;

// The sending end of the bus (created on first use).
const shell::Broadcast<PriceTick>& price_bus();

// A new receiver that sees only ticks published after this call.
PriceReceiver subscribe_prices();

// Publishes `tick` when both prices are finite and greater than 0 (what every
// subscriber relies on); answers whether it was valid. Whether anybody
// receives it is not reported.
bool publish_price(PriceTick tick);

// The public stream's rule for one aggregated best-bid/ask push: the two
// price texts, trimmed of white space, must read as finite numbers greater
// than 0; the tick then carries the push's symbol trimmed and upper-cased.
// Answers whether a tick was published.
bool publish_book_ticker_prices(std::string_view symbol, std::string_view bid_price,
                                std::string_view ask_price);

}  // namespace halvorix::quon::ws_public
