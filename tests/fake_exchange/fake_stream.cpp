/*
 * Plays the exchange's WebSocket side: it answers subscription frames, records what clients send,
 * and can run a simulated market that pushes tickers, trades, candles and depth. Server callbacks
 * feed on_open(), on_frame() and on_closed(), which keep each connection's channel set; push()
 * then sends a message to the connections subscribed to its channel. start_market() runs
 * market_loop() on its own thread, which moves each pair, publishes the new state for the getters
 * and then pushes it. Connections and frames are guarded by mu_, market state by market_mu_, and
 * sends happen outside both.
 */
#include "fake_exchange/fake_stream.hpp"

#include "common/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>

namespace halvorix::fake {

namespace {

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The code is 0 for refusals too, so a client can tell success from refusal only by the msg text.
std::string answer_text(std::string_view msg) {
    return nlohmann::json{{"id", 0}, {"code", 0}, {"msg", msg}}.dump();
}

// The channel names the exchange knows: q.book_ticker@100ms@SYM,
// q.depth@100ms@SYM, q.trades@100ms@SYM, q.kline@SYM@INTERVAL.
bool known_channel(std::string_view c) {
    // The symbol must not be empty and must hold no further '@': "q.depth@100ms@SYM" passes,
    // "q.depth@100ms@" and "q.depth@100ms@SYM@X" do not.
    for (std::string_view prefix : {"q.book_ticker@100ms@", "q.depth@100ms@", "q.trades@100ms@"})
        if (c.size() > prefix.size() && c.substr(0, prefix.size()) == prefix &&
            c.find('@', prefix.size()) == std::string_view::npos)
            return true;
    constexpr std::string_view kline = "q.kline@";
    if (c.size() > kline.size() && c.substr(0, kline.size()) == kline) {
        // Exactly one '@' must follow the prefix, with text on both sides of it, so "q.kline@SYM"
        // and "q.kline@@INTERVAL" are both unknown.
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
    // The result depends on nothing but the arguments, so a level's quantity can be worked out
    // again at any time instead of being stored. The multiplications wrap modulo 2^64 by design.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : symbol) h = (h ^ c) * 1099511628211ull;
    h ^= static_cast<std::uint64_t>(n) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53, so the
    // result stays below 1.
    return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// The quantity of a full book's level `k` (grid index) at `version`: a size
// per level, redrawn every ten versions at a point of its own, so about a
// fifth of the levels change between two increments (1 to 3 versions apart).
std::string full_book_qty(const std::string& symbol, std::int64_t k, double tick, std::uint64_t version) {
    const double price = std::max(tick, static_cast<double>(k) * tick);
    // Dividing by the price gives levels of similar value whatever the pair costs: at a price of
    // 100 the last factor is 20, at 50000 it is 0.04. Every seventeenth grid index is seven times
    // larger, which puts a few big levels into the book.
    const double size = (0.05 + unit_hash(symbol, k) * 3) * (k % 17 == 5 ? 7 : 1) * (2000.0 / price);
    // The offset, 0 to 9, spreads the redraws over versions. With offset 3, versions 997 to 1006
    // all give (version + 3) / 10 = 100 and share one factor; 1007 gives 101 and draws a new one
    // between 0.6 and 1.4.
    const auto offset = static_cast<std::uint64_t>(unit_hash(symbol, k + 7) * 10);
    const double factor = 0.6 + 0.8 * unit_hash(symbol, k * 64 + static_cast<std::int64_t>((version + offset) / 10));
    // The floor keeps a tiny size from being written as zero, which on the depth channel would
    // mean that the level is removed.
    return price_text(std::max(1e-6, size * factor), 6);
}

// A price of a full book's grid: index × tick, with the tick's decimals.
std::string grid_price(std::int64_t k, double tick) { return price_text(static_cast<double>(k) * tick, tick < 0.5 ? 2 : 1); }

}  // namespace

// Chosen once from a pair's first mid and then kept. Grid indexes are prices divided by the tick,
// so indexes taken with different ticks can't be compared.
double full_book_tick(double first_mid) { return first_mid >= 1000 ? 0.5 : first_mid >= 100 ? 0.05 : 0.01; }

std::pair<std::int64_t, std::int64_t> full_book_touch(double mid, double tick) {
    const double half_spread = mid * 0.0001;
    const auto bid = static_cast<std::int64_t>(std::floor((mid - half_spread) / tick));
    const auto ask = std::max(bid + 1, static_cast<std::int64_t>(std::ceil((mid + half_spread) / tick)));
    return {bid, ask};
}

// Works from its arguments alone, so a caller with the same symbol, mid, tick, size and version
// gets the same book that an increment of that version describes.
FullBook full_book_levels(const std::string& symbol, double mid, double tick, std::size_t levels, std::uint64_t version) {
    FullBook book;
    const auto [bid, ask] = full_book_touch(mid, tick);
    for (std::size_t i = 0; i < levels; ++i) {
        const auto b = bid - static_cast<std::int64_t>(i);
        const auto a = ask + static_cast<std::int64_t>(i);
        // Index 0 and below would be a price of zero or less, so a cheap pair can have fewer bids
        // than asks.
        if (b > 0) book.bids.emplace_back(grid_price(b, tick), full_book_qty(symbol, b, tick, version));
        book.asks.emplace_back(grid_price(a, tick), full_book_qty(symbol, a, tick, version));
    }
    return book;
}

FakeStream::FakeStream() = default;

// The market thread uses this object's members, so it has to be joined before anything is
// released.
FakeStream::~FakeStream() {
    stop_market();
    forget_connections();
}

// The callbacks capture this, so the stream must outlive the server they are given to. A stall
// wins over a refusal, and both win over the test's own check, which is copied and called without
// the lock so that it may use the stream.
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

// Lets a channel through that known_channel() does not recognise. A channel that is also refused
// stays refused, whichever call came first.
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
    // Read before the peer is moved into the map entry below.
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

// A frame is recorded even while the stream is frozen; freezing only withholds the answer. The
// channel set changes under the same lock as the recording, so a waiter that sees the subscribe
// frame also sees its effect. The reply is sent after unlocking.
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
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
    // it falls into the same "Wrong request" answer.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("method") || !j["method"].is_string()) return answer_text("Wrong request");
    const std::string method = j["method"].get<std::string>();
    if (method == "PING") return answer_text("PONG");
    if (method != "SUBSCRIPTION" && method != "UNSUBSCRIPTION") return answer_text("Wrong request");

    std::vector<std::string> ok, refused;
    if (j.contains("params") && j["params"].is_array())
        for (const auto& p : j["params"]) {
            // An entry that is not a string is turned into its JSON text, so it can be named in
            // the refusal instead of breaking the request.
            const std::string c = p.is_string() ? p.get<std::string>() : p.dump();
            ((known_channel(c) || accepted_.contains(c)) && !refused_.contains(c) ? ok : refused).push_back(c);
        }
    // The good channels take effect even when others in the same request are refused. A connection
    // that has closed in the meantime is no longer in the map, and nothing is changed for it.
    if (auto it = open_.find(id); it != open_.end())
        for (const auto& c : ok) {
            if (method == "SUBSCRIPTION") it->second.channels.insert(c);
            else it->second.channels.erase(c);
        }
    // One refused channel turns the whole answer into a refusal that lists the refused ones only.
    // Otherwise the msg is the comma-separated list of accepted channels, which is empty when no
    // params were sent.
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

// The predicate runs with mu_ held, so it must look only at the frames it is given and not call
// methods of the stream that lock. It is tried at once, then again on each frame, opening and
// closing.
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

// Counts every connection ever opened, including closed ones, so a test can wait for a reconnect
// by asking for one more than before.
bool FakeStream::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return opened_total_ >= n; });
}

// Waits for exactly n, not at least n, so it also serves to wait until connections have gone, with
// n = 0 for all of them.
bool FakeStream::wait_for_open(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return open_.size() == n; });
}

// The union over all open connections: a channel stays in it as long as one of them holds it.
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

// Answers how many connections the message was sent to, 0 when nobody subscribed to its channel.
// The message is serialised once, and the shared pointers keep the peers alive between releasing
// the lock and sending.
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

// Goes to every open connection whatever it subscribed to, and sends the bytes unchecked, so a
// test can deliver malformed messages. The other raw senders below reach the same connections.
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

// The map is swapped out so that the peers are released when this function ends, after mu_ is
// free; a callback set off by that release could then still take the lock.
void FakeStream::forget_connections() {
    std::map<std::uint64_t, Connection> gone;
    {
        std::lock_guard lock(mu_);
        gone.swap(open_);
    }
}

namespace {

constexpr std::size_t kBookLevels = 100;      // a side
// Book states kept per pair, one for each market round; the oldest goes first.
constexpr std::size_t kHistoryTicks = 240;
// Levels a side in those kept states. market_book_history() can't give more, however many are
// asked for.
constexpr std::size_t kHistoryLevels = 20;
constexpr std::size_t kRecentTrades = 300;
// One-minute bars kept per pair: 1500 minutes are 25 hours.
constexpr std::size_t kKeptMinutes = 1500;
// The whole spread as a share of the mid; place_book() puts half of it on each side.
constexpr double kSpreadFraction = 0.0002;

// A deterministic number in [0, 1) of a pair and a number.
double level_hash(const std::string& symbol, std::int64_t n) {
    // Mixes the number in differently from unit_hash(), so the two give different values for the
    // same arguments. Books built here and full books therefore don't share quantities.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : symbol) h = (h ^ c) * 1099511628211ull;
    h ^= static_cast<std::uint64_t>(n) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// A pair's book on a price grid: level index (price / tick) to quantity.
struct GridBook {
    // Set once by first_book() and left alone afterwards, since the map keys below mean a price
    // only together with this tick.
    double tick = 0.01;
    double scale = 1;  // quantities in base units for about 2000 USDT a level
    std::map<std::int64_t, double> bids;  // ascending; best is the last
    std::map<std::int64_t, double> asks;  // ascending; best is the first
};

double grid_tick(double first_mid) { return first_mid >= 1000 ? 0.5 : first_mid >= 100 ? 0.05 : 0.01; }

// Rounds to the six decimals that qty_text() writes, so book_change() does not report a difference
// that the text would hide. The lower bound keeps a live level from reading as zero, which means
// removal.
double round_qty(double q) { return std::max(0.000001, std::round(q * 1e6) / 1e6); }

double level_size(const std::string& symbol, const GridBook& b, std::int64_t index, bool bid) {
    // Bids take the even and asks the odd numbers, so the same index gets separate draws on each
    // side: index 10 gives 20 as a bid and 21 as an ask. A further draw makes about 6 % of the
    // levels six times larger.
    const std::int64_t n = index * 2 + (bid ? 0 : 1);
    const double large = level_hash(symbol, n * 7 + 3) < 0.06 ? 6 : 1;
    return round_qty((0.05 + level_hash(symbol, n) * 3) * large * b.scale);
}

// Moves the book around `mid`: levels the mid crossed go, the grid fills up
// to kBookLevels a side from the touch, levels beyond it go.
void place_book(const std::string& symbol, GridBook& b, double mid) {
    // For a mid of 100 and a tick of 0.05, half is 0.01, the best bid is index 1999 and the best
    // ask 2001; index 2000 stays empty between them.
    const double half = mid * kSpreadFraction / 2;
    const auto best_bid = static_cast<std::int64_t>(std::floor((mid - half) / b.tick));
    auto best_ask = static_cast<std::int64_t>(std::ceil((mid + half) / b.tick));
    if (best_ask <= best_bid) best_ask = best_bid + 1;
    const auto n = static_cast<std::int64_t>(kBookLevels);
    // Levels that stay inside the window keep their quantities, so a small move of the mid changes
    // only a few levels and the increment stays short.
    std::erase_if(b.bids, [&](const auto& l) { return l.first > best_bid || l.first <= best_bid - n; });
    std::erase_if(b.asks, [&](const auto& l) { return l.first < best_ask || l.first >= best_ask + n; });
    // Afterwards each side holds exactly kBookLevels neighbouring indexes. market_loop() relies on
    // this when it steps up to ten levels in from the touch without checking.
    for (std::int64_t i = 0; i < n; ++i) {
        if (!b.bids.contains(best_bid - i)) b.bids[best_bid - i] = level_size(symbol, b, best_bid - i, true);
        if (!b.asks.contains(best_ask + i)) b.asks[best_ask + i] = level_size(symbol, b, best_ask + i, false);
    }
}

// The outcome depends only on the symbol and the mid. start_market() and market_loop() each build
// the first book for themselves and must arrive at the same one, or the first increment would not
// fit the published snapshot.
GridBook first_book(const std::string& symbol, double mid) {
    GridBook b;
    b.tick = grid_tick(mid);
    b.scale = 2000.0 / std::max(1e-9, mid);
    place_book(symbol, b, mid);
    return b;
}

// Two decimals are enough for each tick grid_tick() can give, so no two indexes share a text.
std::string level_price(const GridBook& b, std::int64_t index) {
    return text::format_fixed(static_cast<double>(index) * b.tick, 2);
}
std::string qty_text(double q) { return text::format_fixed(q, 6); }

// Both sides come out best first. The maps are ascending, so bids are read from the back and asks
// from the front.
MarketBook levels_of(const GridBook& b, std::uint64_t version, std::size_t levels) {
    MarketBook out;
    out.version = version;
    for (auto it = b.bids.rbegin(); it != b.bids.rend() && out.bids.size() < levels; ++it)
        out.bids.emplace_back(level_price(b, it->first), qty_text(it->second));
    for (auto it = b.asks.begin(); it != b.asks.end() && out.asks.size() < levels; ++it)
        out.asks.emplace_back(level_price(b, it->first), qty_text(it->second));
    return out;
}

// The levels whose quantity differs between two books ("0" for a level gone).
std::vector<std::pair<std::string, std::string>> book_change(const GridBook& b, const std::map<std::int64_t, double>& before,
                                                             const std::map<std::int64_t, double>& after) {
    // Levels left out are unchanged. From {5: 1.0, 6: 2.0} to {6: 2.0, 7: 3.0} the result is level
    // 5 with "0" and level 7 with its quantity, while 6 is not mentioned.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [i, q] : before)
        if (!after.contains(i)) out.emplace_back(level_price(b, i), "0");
    for (const auto& [i, q] : after)
        if (auto it = before.find(i); it == before.end() || it->second != q) out.emplace_back(level_price(b, i), qty_text(q));
    return out;
}

}  // namespace

void FakeStream::start_market(MarketOptions options) {
    // A running market has to be joined first: assigning a new thread over one that is still
    // joinable would end the program.
    stop_market();
    {
        std::lock_guard lock(market_mu_);
        market_stop_ = false;
        // The books exist from the start, so a snapshot asked for at once
        // joins the first increment.
        for (const auto& [symbol, mid] : options.pairs) {
            // Version 1000 matches the starting version in market_loop(), whose first increment
            // therefore begins at 1001 and joins this snapshot without a gap.
            books_[symbol] = levels_of(first_book(symbol, mid), 1000, kBookLevels);
            book_history_[symbol] = {levels_of(first_book(symbol, mid), 1000, kHistoryLevels)};
        }
    }
    market_ = std::thread([this, options = std::move(options)] { market_loop(options); });
}

std::optional<FakeStream::MarketPoint> FakeStream::market_point(const std::string& symbol) const {
    std::lock_guard lock(market_mu_);
    auto it = market_points_.find(symbol);
    if (it == market_points_.end()) return std::nullopt;
    return it->second;
}

// Takes effect at the next round, before that round's random step, so the pair lands near this
// value and not exactly on it unless it is held. Of several values set within one round the last
// wins, and one for an unknown pair is dropped.
void FakeStream::set_market_mid(const std::string& symbol, double mid) {
    std::lock_guard lock(market_mu_);
    mid_overrides_[symbol] = mid;
}

// Called on the market thread, once per pair and round, after the pushes and with no lock held, so
// it may use the getters. It must not start or stop the market, because that would make the thread
// join itself.
void FakeStream::set_tick_listener(std::function<void(const std::string&, double)> listener) {
    std::lock_guard lock(market_mu_);
    tick_listener_ = std::move(listener);
}

// Stops only the random step. A held pair still trades, still has levels change size, and still
// follows set_market_mid().
void FakeStream::hold_market(const std::string& symbol, bool on) {
    std::lock_guard lock(market_mu_);
    if (on) held_.insert(symbol);
    else held_.erase(symbol);
}

void FakeStream::set_kline_source(KlineSource source) {
    std::lock_guard lock(market_mu_);
    kline_source_ = std::move(source);
}

// A copy cut to the wanted depth; since levels are stored best first, resizing drops the ones
// furthest from the touch. Asking for more than are stored gives what there is.
std::optional<MarketBook> FakeStream::market_book(const std::string& symbol, std::size_t levels) const {
    std::lock_guard lock(market_mu_);
    auto it = books_.find(symbol);
    if (it == books_.end()) return std::nullopt;
    MarketBook out = it->second;
    if (out.bids.size() > levels) out.bids.resize(levels);
    if (out.asks.size() > levels) out.asks.resize(levels);
    return out;
}

std::vector<MarketBook> FakeStream::market_book_history(const std::string& symbol, std::size_t levels) const {
    std::lock_guard lock(market_mu_);
    auto it = book_history_.find(symbol);
    if (it == book_history_.end()) return {};
    std::vector<MarketBook> out = it->second;
    for (auto& b : out) {
        if (b.bids.size() > levels) b.bids.resize(levels);
        if (b.asks.size() > levels) b.asks.resize(levels);
    }
    return out;
}

std::vector<TradeSpec> FakeStream::market_trades(const std::string& symbol) const {
    std::lock_guard lock(market_mu_);
    auto it = recent_trades_.find(symbol);
    return it == recent_trades_.end() ? std::vector<TradeSpec>{} : it->second;
}

// Merges stored minute bars into one. The start is rounded down to a whole minute and the end is
// exclusive: 125 to 240 joins the bars of 120 and 180. The open comes from the first bar and the
// close from the last; a span without trades gives nullopt.
std::optional<MarketBar> FakeStream::market_bar(const std::string& symbol, std::int64_t from_s, std::int64_t to_s) const {
    std::lock_guard lock(market_mu_);
    auto it = minutes_.find(symbol);
    if (it == minutes_.end()) return std::nullopt;
    std::optional<MarketBar> out;
    for (auto m = it->second.lower_bound(from_s / 60 * 60); m != it->second.end() && m->first < to_s; ++m) {
        if (!out) {
            out = m->second;
            continue;
        }
        out->high = std::max(out->high, m->second.high);
        out->low = std::min(out->low, m->second.low);
        out->close = m->second.close;
        out->volume += m->second.volume;
    }
    return out;
}

// May be called repeatedly, or with no market running. The flag is set under the lock so that the
// loop can't miss the wake-up between testing it and going to sleep. The caller must not hold
// market_mu_, which the thread needs in order to finish.
void FakeStream::stop_market() {
    {
        std::lock_guard lock(market_mu_);
        market_stop_ = true;
    }
    market_cv_.notify_all();
    if (market_.joinable()) market_.join();
}

// Every period, per pair: the mid moves by a small random step (unless the
// pair is held) and the book follows it; a best bid/ask, a trade at the
// touch, the candle of every subscribed interval and the book's change go
// to the connections that asked for them.
void FakeStream::market_loop(MarketOptions options) {
    // One generator serves all pairs, and the map walks them in symbol order, so the same seed,
    // pairs and options give the same sequence of draws.
    std::mt19937_64 rng(options.seed);
    std::normal_distribution<double> step(0.0, options.step);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct PairState {
        double mid;
        GridBook book;
        double trade_scale;
        std::int64_t minute = 0;
        std::uint64_t version = 1000;
        std::uint64_t trade_id = 1;
        // Full-book mode: the grid and the touch of the last increment.
        double tick = 0;
        std::pair<std::int64_t, std::int64_t> touch{0, 0};
    };
    std::map<std::string, PairState> state;
    for (const auto& [symbol, mid] : options.pairs) {
        // The last factor sizes trades by value: the quantity drawn later is 0.1 to 1.9 times 208
        // / mid, so a trade is worth roughly 21 to 395 in the quote currency while the price stays
        // near its start.
        PairState s{mid, first_book(symbol, mid), 208.0 / std::max(1e-9, mid)};
        s.tick = full_book_tick(mid);
        s.touch = full_book_touch(mid, s.tick);
        state.emplace(symbol, std::move(s));
    }

    auto next = std::chrono::steady_clock::now();
    bool first_tick = true;
    for (;;) {
        // Advances a fixed schedule instead of sleeping for one period after the work, so the
        // work's duration doesn't add up. A late round is followed by the next one without a wait.
        next += options.period;
        std::function<void(const std::string&, double)> listener;
        KlineSource kline_source;
        std::set<std::string> held;
        {
            std::unique_lock lock(market_mu_);
            // Serves as both the sleep and the stop signal: it returns true only when a stop was
            // asked for, and false when the time came.
            if (market_cv_.wait_until(lock, next, [&] { return market_stop_; })) return;
            for (const auto& [symbol, mid] : mid_overrides_)
                if (auto it = state.find(symbol); it != state.end()) it->second.mid = mid;
            mid_overrides_.clear();
            listener = tick_listener_;
            kline_source = kline_source_;
            // Everything is copied out here because the rest of the round calls market_bar(), the
            // sources and the listener, which need the lock to be free.
            held = held_;
        }
        // A still market publishes a single round and then only waits, so stop_market() keeps
        // working.
        if (options.still && !first_tick) continue;
        first_tick = false;
        const std::int64_t now_ms = system_ms();
        const std::set<std::string> subscribed = subscriptions();
        for (auto& [symbol, s] : state) {
            // Drawn even for a held pair, so that holding one does not shift the random numbers of
            // the others.
            const double drift = step(rng);
            // Multiplying by an exponential makes the step proportional to the price and keeps the
            // mid above zero.
            if (!held.contains(symbol)) s.mid *= std::exp(drift);

            // The book follows the mid; one level near the touch changes size.
            GridBook& b = s.book;
            // Copied before the book moves; the increment pushed further down is the difference
            // from these.
            const auto bids_before = b.bids;
            const auto asks_before = b.asks;
            place_book(symbol, b, s.mid);
            const bool churn_bid = unit(rng) < 0.5;
            const auto churn_at = static_cast<std::ptrdiff_t>(unit(rng) * 10);
            // The best bid is the last entry of its map, so a churn_at of 0 means end minus one
            // there and begin for the asks. Values of 0 to 9 stay well inside the levels
            // place_book() guarantees.
            auto churn = churn_bid ? std::prev(b.bids.end(), churn_at + 1) : std::next(b.asks.begin(), churn_at);
            churn->second = round_qty((0.05 + unit(rng) * 3) * b.scale);
            // Each increment starts right after the last one ended and covers one to three
            // versions: from 1000 it is 1001 up to 1001, 1002 or 1003. That continuity is what
            // lets a client detect a lost one.
            const std::uint64_t from = s.version + 1;
            s.version += 1 + static_cast<std::uint64_t>(unit(rng) * 3);

            const auto best_bid = std::prev(b.bids.end());
            const auto best_ask = b.asks.begin();
            const bool buy = unit(rng) < 0.5;
            const double trade_price = static_cast<double>(buy ? best_ask->first : best_bid->first) * b.tick;
            const double qty = round_qty((0.1 + unit(rng) * 1.8) * s.trade_scale);
            // A buy trades at the best ask and carries type 1, a sell trades at the best bid and
            // carries type 2.
            TradeSpec trade{level_price(b, buy ? best_ask->first : best_bid->first), qty_text(qty), buy ? 1 : 2, now_ms,
                            std::to_string(s.trade_id++)};
            {
                // The new state is stored before any of it is pushed, so a client that reacts to a
                // push by asking for a snapshot finds a book at least as new. The lock ends before
                // the pushes.
                std::lock_guard lock(market_mu_);
                market_points_[symbol] = MarketPoint{s.mid, s.version};
                books_[symbol] = levels_of(b, s.version, kBookLevels);
                auto& hist = book_history_[symbol];
                hist.push_back(levels_of(b, s.version, kHistoryLevels));
                if (hist.size() > kHistoryTicks) hist.erase(hist.begin());
                auto& trades = recent_trades_[symbol];
                trades.push_back(trade);
                if (trades.size() > kRecentTrades) trades.erase(trades.begin());
                auto& minutes = minutes_[symbol];
                // The start of the minute in seconds, from a time in milliseconds: 125000 / 60000
                // gives 2, times 60 gives 120.
                const std::int64_t minute = now_ms / 60000 * 60;
                // Creates the bar only for the first trade of the minute, which fixes the open;
                // later trades find it there and change the rest. The volume starts at 0 because
                // this trade is added below.
                auto bar = minutes.try_emplace(minute, MarketBar{trade_price, trade_price, trade_price, trade_price, 0}).first;
                bar->second.high = std::max(bar->second.high, trade_price);
                bar->second.low = std::min(bar->second.low, trade_price);
                bar->second.close = trade_price;
                bar->second.volume += qty;
                if (minutes.size() > kKeptMinutes) minutes.erase(minutes.begin());
                s.minute = minute;
            }

            push(book_ticker_push(symbol, level_price(b, best_bid->first), qty_text(best_bid->second),
                                  level_price(b, best_ask->first), qty_text(best_ask->second), std::to_string(s.version),
                                  now_ms));
            push(trades_push(symbol, {trade}));
            // The closing '@' belongs to the prefix, so a symbol that merely begins with this one
            // does not match.
            const std::string kline_prefix = "q.kline@" + symbol + "@";
            for (const auto& c : subscribed) {
                if (c.rfind(kline_prefix, 0) != 0) continue;
                const std::string interval = c.substr(kline_prefix.size());
                std::optional<KlineBar> k;
                if (kline_source) {
                    k = kline_source(symbol, interval, now_ms);
                } else if (auto m = market_bar(symbol, s.minute, s.minute + 60)) {
                    // Without a kline source, every interval is answered with the bar of the
                    // current minute, whatever length its name suggests.
                    k = KlineBar{s.minute, s.minute + 60, price_text(m->open, 2), price_text(m->high, 2),
                                 price_text(m->low, 2), price_text(m->close, 2), qty_text(m->volume)};
                }
                if (k)
                    push(kline_push(symbol, interval, k->window_start, k->window_end, k->open, k->high, k->low, k->close,
                                    k->volume));
            }
            if (options.book_levels == 0) {
                // Here only the levels that differ from the previous round are sent, asks first as
                // depth_push() expects.
                push(depth_push(symbol, book_change(b, asks_before, b.asks), book_change(b, bids_before, b.bids),
                                std::to_string(from), std::to_string(s.version)));
            } else {
                const auto before = s.touch;
                // Moves on each round even when nobody is subscribed, so the first increment after
                // a subscription is measured against the round just before it. Building the large
                // message is skipped until someone wants it.
                s.touch = full_book_touch(s.mid, s.tick);
                if (subscribed.contains("q.depth@100ms@" + symbol)) {
                    const FullBook book = full_book_increment(symbol, s.mid, s.tick, options.book_levels, s.version, before);
                    push(depth_push(symbol, book.asks, book.bids, std::to_string(from), std::to_string(s.version)));
                }
            }
            if (listener) listener(symbol, s.mid);
        }
    }
}

FullBook full_book_increment(const std::string& symbol, double mid, double tick, std::size_t levels, std::uint64_t version,
                             std::pair<std::int64_t, std::int64_t> before) {
    // Sends every level of the new window, changed or not, then a "0" for each one that fell out
    // of it. With three levels and the best ask moving from index 10 to 11, the window goes from
    // 10-12 to 11-13, so 11 to 13 are sent with quantities and 10 is removed.
    FullBook book = full_book_levels(symbol, mid, tick, levels, version);
    const auto touch = full_book_touch(mid, tick);
    const auto n = static_cast<std::int64_t>(levels);
    // Levels of the window at `before` that are not in the new one go.
    for (std::int64_t k = before.second; k < before.second + n; ++k)
        if (k < touch.second || k >= touch.second + n) book.asks.emplace_back(grid_price(k, tick), "0");
    // Stops at index 1, as full_book_levels() does, so no removal is sent for a bid that could
    // never have been listed.
    for (std::int64_t k = before.first; k > before.first - n && k > 0; --k)
        if (k > touch.first || k <= touch.first - n) book.bids.emplace_back(grid_price(k, tick), "0");
    return book;
}

// The channel name is built from the symbol here and must match the text a client subscribed with,
// because push() compares channels exactly. The same holds for the builders below.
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

// All the trades go into one message; an empty list still gives a valid push with no deals in it.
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

// The window bounds are passed on as given; market_loop() supplies them in seconds, unlike the
// send time, which is in milliseconds. The amount is not computed and is sent as "0".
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

// Asks come before bids in the arguments, and both have the same type, so the compiler won't
// notice a swap. Levels are sent in the order given, and both versions are inclusive ends of the
// range the increment covers.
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
