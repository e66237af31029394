#pragma once
// The fake exchange's stream side, behind the WebSocket path of the fake's
// HTTPS port: answers SUBSCRIPTION, UNSUBSCRIPTION and PING text frames as
// the exchange does, records every client frame with its time, and sends
// protobuf pushes (push.proto) for the subscribed channels, on demand or
// from a scripted market (a seeded random walk per pair). It can also be
// told to misbehave: malformed bytes, non-JSON text, ping frames, a close, an
// abrupt drop, refused or stalled openings, refused channels.

#include "fake_exchange/https_server.hpp"

#include "push.pb.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvorix::fake {

using quon::ws_public::PushDataV3ApiWrapper;

// One frame a client sent.
struct StreamFrame {
    std::uint64_t connection = 0;
    WsInKind kind = WsInKind::Text;
    std::string data;
    std::chrono::steady_clock::time_point at;
    std::int64_t unix_ms = 0;
};

// A book as the scripted market's increments built it: [price, quantity]
// texts, best first.
struct MarketBook {
    std::uint64_t version = 0;
    std::vector<std::pair<std::string, std::string>> bids;
    std::vector<std::pair<std::string, std::string>> asks;
};

// One candle of the scripted market's own trades.
struct MarketBar {
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double volume = 0;
};

// A candle as the kline channel pushes it.
struct KlineBar {
    std::int64_t window_start = 0;  // seconds
    std::int64_t window_end = 0;
    std::string open, high, low, close, volume;
};

struct TradeSpec {
    std::string price;
    std::string quantity;
    std::int32_t trade_type = 1;
    std::int64_t time = 0;
    std::string trade_id;
};

struct MarketOptions {
    std::uint64_t seed = 1;
    // Pairs and their first mid prices.
    std::map<std::string, double> pairs = {{"BTCUSDT", 65000.0}, {"ETHUSDT", 3200.0}, {"SOLUSDT", 150.0}};
    std::chrono::milliseconds period{100};
    // Standard deviation of the walk's log step per tick.
    double step = 0.0008;
    // 0: one book of 100 levels a side on the pair's price grid follows the
    // mid, and each tick's depth increment is its change (market_book).
    // N: each increment writes the N best levels a side of a full book on the
    // pair's price grid (full_book_levels) and clears those of the previous
    // increment that are no longer among them, so a client's book stays
    // exactly N levels deep; the venue's snapshots answer the same book.
    std::size_t book_levels = 0;
    // A market that stands still: the first tick sets the books, candles and
    // trades the REST answers hold, then nothing moves and nothing is pushed
    // (the idle benchmarks' connected case).
    bool still = false;
};

// The price grid of a full book (MarketOptions::book_levels): its tick, from
// the pair's first mid.
double full_book_tick(double first_mid);
// Grid indices of the best bid and best ask of a full book around `mid`.
std::pair<std::int64_t, std::int64_t> full_book_touch(double mid, double tick);
// The `levels` best levels a side, best first, of the full book at `mid` and
// `version`: prices on the grid, quantities that change on about a fifth of
// the levels from one increment to the next.
struct FullBook {
    std::vector<std::pair<std::string, std::string>> bids;
    std::vector<std::pair<std::string, std::string>> asks;
};
FullBook full_book_levels(const std::string& symbol, double mid, double tick, std::size_t levels, std::uint64_t version);
// The increment that takes a full book from its window at the touch `before`
// (full_book_touch) to the book at `mid` and `version`: every level of the
// new window, then a zero quantity for each level of the old window left out.
FullBook full_book_increment(const std::string& symbol, double mid, double tick, std::size_t levels, std::uint64_t version,
                             std::pair<std::int64_t, std::int64_t> before);

class FakeStream {
public:
    FakeStream();
    ~FakeStream();
    FakeStream(const FakeStream&) = delete;
    FakeStream& operator=(const FakeStream&) = delete;

    // For the HTTPS server.
    WsHooks hooks();

    // --- behaviour ---
    // A frozen exchange keeps its connections open but answers nothing
    // (no PONG, no subscription answer); what a test pushes still goes out.
    void set_frozen(bool on);
    void set_refuse_upgrades(bool on);
    void set_stall_upgrades(bool on);
    // Channels answered with "Not Subscribed successfully" (and not added).
    void refuse_channel(std::string channel);
    // Asked for every opening the two switches above let through, with the
    // opening's target (path and query); its answer stands. Null: accept.
    void set_opening_check(std::function<WsUpgrade(std::string_view target)> check);
    // A channel accepted beyond the public ones (the private channels).
    void accept_channel(std::string channel);

    // --- recording ---
    std::vector<StreamFrame> frames() const;
    // Client text frames only, in order.
    std::vector<std::string> texts() const;
    void clear_frames();
    // Waits until `pred` holds for the frames recorded so far.
    bool wait_until(const std::function<bool(const std::vector<StreamFrame>&)>& pred,
                    std::chrono::milliseconds timeout) const;
    // WebSocket connections opened so far / open now.
    std::size_t connections() const;
    std::size_t open_connections() const;
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for_open(std::size_t n, std::chrono::milliseconds timeout) const;
    // The channels subscribed on the open connections.
    std::set<std::string> subscriptions() const;

    // --- sending, to every open connection ---
    // A push, to the connections subscribed to its channel; answers to how many.
    std::size_t push(const PushDataV3ApiWrapper& push);
    void send_binary(std::string bytes);
    void send_text(std::string text);
    void send_ping(std::string payload);
    void send_close();
    void drop();

    // --- the scripted market ---
    void start_market(MarketOptions options);
    void stop_market();
    // A pair's latest mid price and book version, once the market has ticked.
    struct MarketPoint {
        double mid = 0;
        std::uint64_t version = 0;
    };
    std::optional<MarketPoint> market_point(const std::string& symbol) const;
    // Moves a pair's mid to `mid` at the next tick (the walk goes on from there).
    void set_market_mid(const std::string& symbol, double mid);
    // Called on the market's thread after every tick of a pair, with its mid.
    void set_tick_listener(std::function<void(const std::string& symbol, double mid)> listener);
    // A held pair's mid stops walking (the pushes go on, the book's sizes
    // still change), so a test can compare figures with a known price.
    void hold_market(const std::string& symbol, bool on);
    // The pair's book (at most `levels` a side) with its version; none
    // before the market started. The book is 100 levels a side on a price
    // grid around the mid, and every depth increment pushed is its change.
    std::optional<MarketBook> market_book(const std::string& symbol, std::size_t levels) const;
    // The pair's books of the last 240 ticks (at most `levels` a side, at
    // most 20), oldest first.
    std::vector<MarketBook> market_book_history(const std::string& symbol, std::size_t levels) const;
    // The pair's last 300 public trades pushed, oldest first.
    std::vector<TradeSpec> market_trades(const std::string& symbol) const;
    // The candle of the pair's trades in whole minutes from floor(from_s) to
    // to_s (seconds); none without a trade there. The last 1500 minutes are kept.
    std::optional<MarketBar> market_bar(const std::string& symbol, std::int64_t from_s, std::int64_t to_s) const;
    // Makes the candle each kline channel pushes (by the channel's interval
    // name); without one, a channel gets the running one-minute candle.
    using KlineSource =
        std::function<std::optional<KlineBar>(const std::string& symbol, const std::string& interval, std::int64_t now_ms)>;
    void set_kline_source(KlineSource source);

    // Releases the connections (before the server's io_context goes).
    void forget_connections();

private:
    struct Connection {
        std::shared_ptr<WsPeer> peer;
        std::set<std::string> channels;
    };
    void on_open(std::shared_ptr<WsPeer> peer);
    void on_frame(const std::shared_ptr<WsPeer>& peer, WsInKind kind, std::string data);
    void on_closed(const std::shared_ptr<WsPeer>& peer);
    std::string answer(std::uint64_t id, const std::string& text);
    std::vector<std::shared_ptr<WsPeer>> peers() const;
    void market_loop(MarketOptions options);

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::map<std::uint64_t, Connection> open_;
    std::vector<StreamFrame> frames_;
    std::set<std::string> refused_;
    std::set<std::string> accepted_;
    std::function<WsUpgrade(std::string_view)> opening_check_;
    std::size_t opened_total_ = 0;
    bool refuse_upgrades_ = false;
    bool frozen_ = false;
    bool stall_upgrades_ = false;

    mutable std::mutex market_mu_;
    std::condition_variable market_cv_;
    std::map<std::string, MarketPoint> market_points_;
    std::map<std::string, double> mid_overrides_;
    std::function<void(const std::string&, double)> tick_listener_;
    KlineSource kline_source_;
    std::set<std::string> held_;
    std::map<std::string, MarketBook> books_;                        // full books
    std::map<std::string, std::vector<MarketBook>> book_history_;    // ring, top levels
    std::map<std::string, std::vector<TradeSpec>> recent_trades_;
    std::map<std::string, std::map<std::int64_t, MarketBar>> minutes_;
    bool market_stop_ = false;
    std::thread market_;
};

// --- push builders ---
PushDataV3ApiWrapper book_ticker_push(const std::string& symbol, const std::string& bid, const std::string& bid_qty,
                                      const std::string& ask, const std::string& ask_qty, const std::string& version,
                                      std::int64_t last_order_create_time);
PushDataV3ApiWrapper trades_push(const std::string& symbol, const std::vector<TradeSpec>& trades);
PushDataV3ApiWrapper kline_push(const std::string& symbol, const std::string& interval, std::int64_t window_start,
                                std::int64_t window_end, const std::string& open, const std::string& high,
                                const std::string& low, const std::string& close, const std::string& volume);
PushDataV3ApiWrapper depth_push(const std::string& symbol, const std::vector<std::pair<std::string, std::string>>& asks,
                                const std::vector<std::pair<std::string, std::string>>& bids,
                                const std::string& from_version, const std::string& to_version);

}  // namespace halvorix::fake
