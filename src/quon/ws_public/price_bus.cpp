#include "quon/ws_public/price_bus.hpp"

#include "common/text.hpp"

#include <cmath>
#include <optional>
#include <utility>

namespace halvorix::quon::ws_public {

namespace {

bool usable(double price) { return std::isfinite(price) && price > 0; }

std::optional<double> read_price(std::string_view text) {
    auto v = text::parse_f64(text::trim_unicode(text));
    if (!v || !usable(*v)) return std::nullopt;
    return v;
}

}  // namespace

const shell::Broadcast<PriceTick>& price_bus() {
    // Created without a receiver; the static keeps the sending end for the
    // life of the process, so receivers never see Closed while it runs.
    static const shell::Broadcast<PriceTick> bus = shell::make_broadcast<PriceTick>(kPriceBusCapacity);
    return bus;
}

PriceReceiver subscribe_prices() { return price_bus().subscribe(); }

bool publish_price(PriceTick tick) {
    if (!usable(tick.bid) || !usable(tick.ask)) return false;
    price_bus().send(std::move(tick));
    return true;
}

bool publish_book_ticker_prices(std::string_view symbol, std::string_view bid_price,
                                std::string_view ask_price) {
    const auto bid = read_price(bid_price);
    if (!bid) return false;
    const auto ask = read_price(ask_price);
    if (!ask) return false;
    return publish_price(PriceTick{text::normalize_symbol(symbol), *bid, *ask});
}

}  // namespace halvorix::quon::ws_public
