#include "fake_exchange/fake_stream.hpp"

#include "common/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace halvorix::fake {

namespace {

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string answer_text(std::string_view msg) {
    return nlohmann::json{{"id", 0}, {"code", 0}, {"msg", msg}}.dump();
}

// The channel names the exchange knows: q.book_ticker@100ms@SYM,
// q.depth@100ms@SYM, q.trades@100ms@SYM, q.kline@SYM@INTERVAL.
bool known_channel(std::string_view c) {
    for (std::string_view prefix : {"q.book_ticker@100ms@", "q.depth@100ms@", "q.trades@100ms@"})
        if (c.size() > prefix.size() && c.substr(0, prefix.size()) == prefix &&
            c.find('@', prefix.size()) == std::string_view::npos)
            return true;
    constexpr std::string_view kline = "q.kline@";
    if (c.size() > kline.size() && c.substr(0, kline.size()) == kline) {
        const auto at = c.find('@', kline.size());
        return at != std::string_view::npos && at > kline.size() && at + 1 < c.size() &&
               c.find('@', at + 1) == std::string_view::npos;
    }
    return false;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += ',';
        out += i;
    }
    return out;
}

std::string price_text(double v, int decimals) { return text::format_fixed(v, decimals); }

// A deterministic hash in [0, 1) of a pair and a number.
double unit_hash(const std::string& symbol, std::int64_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : symbol) h = (h ^ c) * 1099511628211ull;
    h ^= static_cast<std::uint64_t>(n) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// The quantity of a full book's level `k` (grid index) at `version`: a size
// per level, redrawn every ten versions at a point of its own, so about a
// fifth of the levels change between two increments (1 to 3 versions apart).
std::string full_book_qty(const std::string& symbol, std::int64_t k, double tick, std::uint64_t version) {
    const double price = std::max(tick, static_cast<double>(k) * tick);
    const double size = (0.05 + unit_hash(symbol, k) * 3) * (k % 17 == 5 ? 7 : 1) * (2000.0 / price);
    const auto offset = static_cast<std::uint64_t>(unit_hash(symbol, k + 7) * 10);
    const double factor = 0.6 + 0.8 * unit_hash(symbol, k * 64 + static_cast<std::int64_t>((version + offset) / 10));
    return price_text(std::max(1e-6, size * factor), 6);
}

// A price of a full book's grid: index × tick, with the tick's decimals.
std::string grid_price(std::int64_t k, double tick) { return price_text(static_cast<double>(k) * tick, tick < 0.5 ? 2 : 1); }

}  // namespace

double full_book_tick(double first_mid) { return first_mid >= 1000 ? 0.5 : first_mid >= 100 ? 0.05 : 0.01; }

std::pair<std::int64_t, std::int64_t> full_book_touch(double mid, double tick) {
    const double half_spread = mid * 0.0001;
    const auto bid = static_cast<std::int64_t>(std::floor((mid - half_spread) / tick));
    const auto ask = std::max(bid + 1, static_cast<std::int64_t>(std::ceil((mid + half_spread) / tick)));
    return {bid, ask};
}

FullBook full_book_levels(const std::string& symbol, double mid, double tick, std::size_t levels, std::uint64_t version) {
    FullBook book;
    const auto [bid, ask] = full_book_touch(mid, tick);
    for (std::size_t i = 0; i < levels; ++i) {
        const auto b = bid - static_cast<std::int64_t>(i);
        const auto a = ask + static_cast<std::int64_t>(i);
        if (b > 0) book.bids.emplace_back(grid_price(b, tick), full_book_qty(symbol, b, tick, version));
        book.asks.emplace_back(grid_price(a, tick), full_book_qty(symbol, a, tick, version));
    }
    return book;
}

FakeStream::FakeStream() = default;

FakeStream::~FakeStream() {
    stop_market();
    forget_connections();
}

WsHooks FakeStream::hooks() {
    WsHooks h;
    h.upgrade = [this](std::string_view target) {
        std::function<WsUpgrade(std::string_view)> check;
        {
            std::lock_guard lock(mu_);
            if (stall_upgrades_) return WsUpgrade::Stall;
            if (refuse_upgrades_) return WsUpgrade::Refuse;
            check = opening_check_;
        }
        return check ? check(target) : WsUpgrade::Accept;
    };
    h.opened = [this](std::shared_ptr<WsPeer> p) { on_open(std::move(p)); };
    h.frame = [this](const std::shared_ptr<WsPeer>& p, WsInKind k, std::string d) { on_frame(p, k, std::move(d)); };
    h.closed = [this](const std::shared_ptr<WsPeer>& p) { on_closed(p); };
    return h;
}

void FakeStream::set_frozen(bool on) {
    std::lock_guard lock(mu_);
    frozen_ = on;
}

void FakeStream::set_refuse_upgrades(bool on) {
    std::lock_guard lock(mu_);
    refuse_upgrades_ = on;
}

void FakeStream::set_stall_upgrades(bool on) {
    std::lock_guard lock(mu_);
    stall_upgrades_ = on;
}

void FakeStream::set_opening_check(std::function<WsUpgrade(std::string_view target)> check) {
    std::lock_guard lock(mu_);
    opening_check_ = std::move(check);
}

void FakeStream::accept_channel(std::string channel) {
    std::lock_guard lock(mu_);
    accepted_.insert(std::move(channel));
}

void FakeStream::refuse_channel(std::string channel) {
    std::lock_guard lock(mu_);
    refused_.insert(std::move(channel));
}

void FakeStream::on_open(std::shared_ptr<WsPeer> peer) {
    std::lock_guard lock(mu_);
    const auto id = peer->id();
    open_[id] = Connection{std::move(peer), {}};
    ++opened_total_;
    changed_.notify_all();
}

void FakeStream::on_closed(const std::shared_ptr<WsPeer>& peer) {
    std::lock_guard lock(mu_);
    open_.erase(peer->id());
    changed_.notify_all();
}

void FakeStream::on_frame(const std::shared_ptr<WsPeer>& peer, WsInKind kind, std::string data) {
    std::string reply;
    {
        std::lock_guard lock(mu_);
        frames_.push_back(StreamFrame{peer->id(), kind, data, std::chrono::steady_clock::now(), system_ms()});
        if (kind == WsInKind::Text && !frozen_) reply = answer(peer->id(), data);
        changed_.notify_all();
    }
    if (!reply.empty()) peer->send_text(std::move(reply));
}

// The exchange's answer to one client text frame (mu_ held).
std::string FakeStream::answer(std::uint64_t id, const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("method") || !j["method"].is_string()) return answer_text("Wrong request");
    const std::string method = j["method"].get<std::string>();
    if (method == "PING") return answer_text("PONG");
    if (method != "SUBSCRIPTION" && method != "UNSUBSCRIPTION") return answer_text("Wrong request");

    std::vector<std::string> ok, refused;
    if (j.contains("params") && j["params"].is_array())
        for (const auto& p : j["params"]) {
            const std::string c = p.is_string() ? p.get<std::string>() : p.dump();
            ((known_channel(c) || accepted_.contains(c)) && !refused_.contains(c) ? ok : refused).push_back(c);
        }
    if (auto it = open_.find(id); it != open_.end())
        for (const auto& c : ok) {
            if (method == "SUBSCRIPTION") it->second.channels.insert(c);
            else it->second.channels.erase(c);
        }
    if (!refused.empty()) return answer_text("Not Subscribed successfully! [" + join(refused) + "].  Reason： Blocked! ");
    return answer_text(join(ok));
}

std::vector<StreamFrame> FakeStream::frames() const {
    std::lock_guard lock(mu_);
    return frames_;
}

std::vector<std::string> FakeStream::texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& f : frames_)
        if (f.kind == WsInKind::Text) out.push_back(f.data);
    return out;
}

void FakeStream::clear_frames() {
    std::lock_guard lock(mu_);
    frames_.clear();
}

bool FakeStream::wait_until(const std::function<bool(const std::vector<StreamFrame>&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return pred(frames_); });
}

std::size_t FakeStream::connections() const {
    std::lock_guard lock(mu_);
    return opened_total_;
}

std::size_t FakeStream::open_connections() const {
    std::lock_guard lock(mu_);
    return open_.size();
}

bool FakeStream::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return opened_total_ >= n; });
}

bool FakeStream::wait_for_open(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return open_.size() == n; });
}

std::set<std::string> FakeStream::subscriptions() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [id, c] : open_) out.insert(c.channels.begin(), c.channels.end());
    return out;
}

std::vector<std::shared_ptr<WsPeer>> FakeStream::peers() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<WsPeer>> out;
    for (const auto& [id, c] : open_) out.push_back(c.peer);
    return out;
}

std::size_t FakeStream::push(const PushDataV3ApiWrapper& push) {
    const std::string bytes = push.SerializeAsString();
    std::vector<std::shared_ptr<WsPeer>> targets;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, c] : open_)
            if (c.channels.contains(push.channel())) targets.push_back(c.peer);
    }
    for (const auto& p : targets) p->send_binary(bytes);
    return targets.size();
}

void FakeStream::send_binary(std::string bytes) {
    for (const auto& p : peers()) p->send_binary(bytes);
}
void FakeStream::send_text(std::string text) {
    for (const auto& p : peers()) p->send_text(text);
}
void FakeStream::send_ping(std::string payload) {
    for (const auto& p : peers()) p->send_ping(payload);
}
void FakeStream::send_close() {
    for (const auto& p : peers()) p->send_close();
}
void FakeStream::drop() {
    for (const auto& p : peers()) p->drop();
}

void FakeStream::forget_connections() {
    std::map<std::uint64_t, Connection> gone;
    {
        std::lock_guard lock(mu_);
        gone.swap(open_);
    }
}

void FakeStream::start_market(MarketOptions options) {
    stop_market();
    {
        std::lock_guard lock(market_mu_);
        market_stop_ = false;
    }
    market_ = std::thread([this, options = std::move(options)] { market_loop(options); });
}

std::optional<FakeStream::MarketPoint> FakeStream::market_point(const std::string& symbol) const {
    std::lock_guard lock(market_mu_);
    auto it = market_points_.find(symbol);
    if (it == market_points_.end()) return std::nullopt;
    return it->second;
}

void FakeStream::set_market_mid(const std::string& symbol, double mid) {
    std::lock_guard lock(market_mu_);
    mid_overrides_[symbol] = mid;
}

void FakeStream::set_tick_listener(std::function<void(const std::string&, double)> listener) {
    std::lock_guard lock(market_mu_);
    tick_listener_ = std::move(listener);
}

void FakeStream::stop_market() {
    {
        std::lock_guard lock(market_mu_);
        market_stop_ = true;
    }
    market_cv_.notify_all();
    if (market_.joinable()) market_.join();
}

// Every period, per pair: the mid moves by a small random step; a best
// bid/ask, one or two trades, the running candle of every subscribed
// interval and a depth increment go to the connections that asked for them.
void FakeStream::market_loop(MarketOptions options) {
    std::mt19937_64 rng(options.seed);
    std::normal_distribution<double> step(0.0, options.step);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct PairState {
        double mid;
        double open;
        double high;
        double low;
        double volume = 0;
        std::int64_t minute = 0;
        std::uint64_t version = 1000;
        std::uint64_t trade_id = 1;
        // Full-book mode: the grid and the touch of the last increment.
        double tick = 0;
        std::pair<std::int64_t, std::int64_t> touch{0, 0};
    };
    std::map<std::string, PairState> state;
    for (const auto& [symbol, mid] : options.pairs) {
        PairState& s = state[symbol] = PairState{mid, mid, mid, mid};
        s.tick = full_book_tick(mid);
        s.touch = full_book_touch(mid, s.tick);
    }

    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += options.period;
        std::function<void(const std::string&, double)> listener;
        {
            std::unique_lock lock(market_mu_);
            if (market_cv_.wait_until(lock, next, [&] { return market_stop_; })) return;
            for (const auto& [symbol, mid] : mid_overrides_)
                if (auto it = state.find(symbol); it != state.end()) it->second.mid = mid;
            mid_overrides_.clear();
            listener = tick_listener_;
        }
        const std::int64_t now_ms = system_ms();
        const std::set<std::string> subscribed = subscriptions();
        for (auto& [symbol, s] : state) {
            s.mid *= std::exp(step(rng));
            const double spread = s.mid * 0.0002;
            const double bid = s.mid - spread / 2, ask = s.mid + spread / 2;
            const std::int64_t minute = now_ms / 60000 * 60;
            if (minute != s.minute) {
                s.minute = minute;
                s.open = s.high = s.low = s.mid;
                s.volume = 0;
            }
            s.high = std::max(s.high, s.mid);
            s.low = std::min(s.low, s.mid);
            const double qty = 0.001 + unit(rng) * 0.5;
            s.volume += qty;

            push(book_ticker_push(symbol, price_text(bid, 2), price_text(unit(rng) * 3, 4), price_text(ask, 2),
                                  price_text(unit(rng) * 3, 4), std::to_string(s.version), now_ms));
            TradeSpec trade{price_text(unit(rng) < 0.5 ? bid : ask, 2), price_text(qty, 4), unit(rng) < 0.5 ? 1 : 2,
                            now_ms, std::to_string(s.trade_id++)};
            push(trades_push(symbol, {trade}));
            const std::string kline_prefix = "q.kline@" + symbol + "@";
            for (const auto& c : subscribed)
                if (c.rfind(kline_prefix, 0) == 0)
                    push(kline_push(symbol, c.substr(kline_prefix.size()), minute, minute + 60, price_text(s.open, 2),
                                    price_text(s.high, 2), price_text(s.low, 2), price_text(s.mid, 2),
                                    price_text(s.volume, 4)));
            const std::uint64_t from = s.version + 1;
            s.version += 1 + static_cast<std::uint64_t>(unit(rng) * 3);
            if (options.book_levels == 0) {
                push(depth_push(symbol, {{price_text(ask + spread, 2), price_text(unit(rng) * 2, 4)}},
                                {{price_text(bid - spread, 2), unit(rng) < 0.2 ? "0" : price_text(unit(rng) * 2, 4)}},
                                std::to_string(from), std::to_string(s.version)));
            } else {
                const auto before = s.touch;
                s.touch = full_book_touch(s.mid, s.tick);
                if (subscribed.contains("q.depth@100ms@" + symbol)) {
                    const FullBook book = full_book_increment(symbol, s.mid, s.tick, options.book_levels, s.version, before);
                    push(depth_push(symbol, book.asks, book.bids, std::to_string(from), std::to_string(s.version)));
                }
            }
            {
                std::lock_guard lock(market_mu_);
                market_points_[symbol] = MarketPoint{s.mid, s.version};
            }
            if (listener) listener(symbol, s.mid);
        }
    }
}

FullBook full_book_increment(const std::string& symbol, double mid, double tick, std::size_t levels, std::uint64_t version,
                             std::pair<std::int64_t, std::int64_t> before) {
    FullBook book = full_book_levels(symbol, mid, tick, levels, version);
    const auto touch = full_book_touch(mid, tick);
    const auto n = static_cast<std::int64_t>(levels);
    // Levels of the window at `before` that are not in the new one go.
    for (std::int64_t k = before.second; k < before.second + n; ++k)
        if (k < touch.second || k >= touch.second + n) book.asks.emplace_back(grid_price(k, tick), "0");
    for (std::int64_t k = before.first; k > before.first - n && k > 0; --k)
        if (k > touch.first || k <= touch.first - n) book.bids.emplace_back(grid_price(k, tick), "0");
    return book;
}

PushDataV3ApiWrapper book_ticker_push(const std::string& symbol, const std::string& bid, const std::string& bid_qty,
                                      const std::string& ask, const std::string& ask_qty, const std::string& version,
                                      std::int64_t last_order_create_time) {
    PushDataV3ApiWrapper w;
    w.set_channel("q.book_ticker@100ms@" + symbol);
    w.set_symbol(symbol);
    w.set_send_time(system_ms());
    auto* b = w.mutable_public_aggre_book_ticker();
    b->set_bid_price(bid);
    b->set_bid_quantity(bid_qty);
    b->set_ask_price(ask);
    b->set_ask_quantity(ask_qty);
    b->set_version(version);
    b->set_last_order_create_time(last_order_create_time);
    return w;
}

PushDataV3ApiWrapper trades_push(const std::string& symbol, const std::vector<TradeSpec>& trades) {
    PushDataV3ApiWrapper w;
    w.set_channel("q.trades@100ms@" + symbol);
    w.set_symbol(symbol);
    w.set_send_time(system_ms());
    auto* body = w.mutable_public_aggre_deals();
    body->set_event_type("q.trades@100ms");
    for (const auto& t : trades) {
        auto* d = body->add_deals();
        d->set_price(t.price);
        d->set_quantity(t.quantity);
        d->set_trade_type(t.trade_type);
        d->set_time(t.time);
        d->set_trade_id(t.trade_id);
    }
    return w;
}

PushDataV3ApiWrapper kline_push(const std::string& symbol, const std::string& interval, std::int64_t window_start,
                                std::int64_t window_end, const std::string& open, const std::string& high,
                                const std::string& low, const std::string& close, const std::string& volume) {
    PushDataV3ApiWrapper w;
    w.set_channel("q.kline@" + symbol + "@" + interval);
    w.set_symbol(symbol);
    w.set_send_time(system_ms());
    auto* k = w.mutable_public_spot_kline();
    k->set_interval(interval);
    k->set_window_start(window_start);
    k->set_window_end(window_end);
    k->set_opening_price(open);
    k->set_highest_price(high);
    k->set_lowest_price(low);
    k->set_closing_price(close);
    k->set_volume(volume);
    k->set_amount("0");
    return w;
}

PushDataV3ApiWrapper depth_push(const std::string& symbol, const std::vector<std::pair<std::string, std::string>>& asks,
                                const std::vector<std::pair<std::string, std::string>>& bids,
                                const std::string& from_version, const std::string& to_version) {
    PushDataV3ApiWrapper w;
    w.set_channel("q.depth@100ms@" + symbol);
    w.set_symbol(symbol);
    w.set_send_time(system_ms());
    auto* d = w.mutable_public_aggre_depths();
    d->set_event_type("q.depth@100ms");
    for (const auto& [p, q] : asks) {
        auto* item = d->add_asks();
        item->set_price(p);
        item->set_quantity(q);
    }
    for (const auto& [p, q] : bids) {
        auto* item = d->add_bids();
        item->set_price(p);
        item->set_quantity(q);
    }
    d->set_from_version(from_version);
    d->set_to_version(to_version);
    d->set_last_order_create_time(system_ms());
    return w;
}

}  // namespace halvorix::fake
