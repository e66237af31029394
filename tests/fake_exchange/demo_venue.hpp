#pragma once
// A whole trading venue on top of the fake exchange, for the demo and the
// end-to-end runs of the real window: a catalogue of a few USDT pairs, candle
// history and 24-hour tickers that agree with the scripted market's live mid,
// order-book snapshots that join its increments, and an account that trades:
// MARKET orders fill at once at the touch, LIMIT orders rest and fill when the
// mid crosses them, cancels release what they locked. Every change reaches the
// private stream as the exchange pushes it (order, deal, balance).
//
// Default options keep the demo's calm market (six pairs, a tick every
// 250 ms, increments that move one 100-level book with the mid);
// load_options() is the benchmarks' market.
//
// A small control surface on the same origin lets a test steer it:
//   POST /__fake/mid?symbol=S&price=P   the pair's mid moves to P at the next tick
//   GET  /__fake/requests               the exchange requests received, as JSON
//                                       ({method, path, params, signed}); signature,
//                                       timestamp and recvWindow left out
//   GET  /__fake/orders                 every order the venue accepted
//   POST /__fake/hold?symbol=S&on=1|0   the pair's mid stops (or resumes) walking
//   GET  /__fake/book?symbol=S&levels=N the pair's books of the last 240 ticks,
//                                       [{version, bids, asks}], oldest first
//   GET  /__fake/trades?symbol=S        the pair's last 300 public trades pushed
//   GET  /__fake/subscriptions          the public channels subscribed now

#include "fake_exchange/fake_exchange.hpp"
#include "fake_exchange/private_stream.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace halvorix::fake {

struct VenueOptions {
    MarketOptions market;
    // Starting balances of the account (free amounts).
    std::map<std::string, double> balances = {{"USDT", 10000.0}};
};

class DemoVenue {
public:
    // Installs its routes on `exchange` and starts the scripted market; both
    // arguments must outlive this object.
    DemoVenue(FakeExchange& exchange, PrivateStream& private_stream, VenueOptions options = {});
    ~DemoVenue();
    DemoVenue(const DemoVenue&) = delete;
    DemoVenue& operator=(const DemoVenue&) = delete;

    static VenueOptions default_options();
    // The load of the window benchmarks: the default pairs and `extra_pairs`
    // synthetic ones (LOAD01USDT, LOAD02USDT, ...), every pair ticking 10 times
    // a second (best bid/ask, a trade, the running candles and a depth
    // increment per tick, each to the connections subscribed to it), books
    // 100 levels deep a side whose increments rewrite all of them.
    static VenueOptions load_options(std::size_t extra_pairs);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace halvorix::fake
