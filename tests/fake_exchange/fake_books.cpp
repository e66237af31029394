/*
 * Keeps versioned order books per symbol and serves them over two paths that must agree:
 * increments pushed on the exchange's stream and snapshots answered at /api/v3/depth. Applying a
 * change raises the version and records how to reverse it, and those records let a snapshot trail
 * the live book or an earlier version be viewed. One mutex guards the books, the request log and
 * the injected failures. A book has to be set before it can be changed, viewed or given a lag. The
 * random walk at the end produces starting levels and then changes to feed into these books.
 */
#include "fake_exchange/fake_books.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace halvorix::fake {

namespace {

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The result is a view into the caller's text, so it must not outlive it. Blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Works on the text, so "0", "0.0000" and " 0 " all count as zero, and so does a blank quantity.
// Zero means that the level is removed.
bool is_zero(std::string_view quantity) {
    return trim(quantity).find_first_not_of("0.") == std::string_view::npos;
}

// The whole trimmed text must parse as a number: "100.5x" and an empty string throw instead of
// yielding a partial value. Books are keyed by this number, so "100.50" and "100.5" name the same
// level.
double price_value(std::string_view price) {
    const std::string_view t = trim(price);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size())
        throw std::invalid_argument("fake books: not a price: " + std::string(price));
    return v;
}

struct Level {
    std::string price;  // as last sent
    std::string quantity;
};
// Bids and asks alike ordered by price; bids are read from the top.
using Side = std::map<double, Level>;

// Reverses one increment, taking the book from version `after` back to `before`. Neighbouring
// records join up: the `after` of one is the `before` of the next.
struct Undo {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    // In the order applied: side (true: bids), price, what was there before.
    std::vector<std::tuple<bool, double, std::optional<Level>>> changes;
};

struct Book {
    std::uint64_t version = 0;
    Side bids;
    Side asks;
    std::deque<Undo> history;  // oldest first
    // How many increments the served snapshot trails the live book; views ignore it.
    std::size_t lag = 0;
};

// A copy of a book's sides at some version.
struct Sides {
    std::uint64_t version = 0;
    Side bids;
    Side asks;
};

// Walks the changes backwards because one increment may touch a price twice. If a level of 1
// became 2 and was then removed, the records hold 1 and 2; restoring 2 first and 1 last ends at
// the right quantity. A price that had no level before is erased again.
void undo(Sides& s, const Undo& u) {
    for (auto it = u.changes.rbegin(); it != u.changes.rend(); ++it) {
        const auto& [bid, price, previous] = *it;
        Side& side = bid ? s.bids : s.asks;
        if (previous)
            side[price] = *previous;
        else
            side.erase(price);
    }
    s.version = u.before;
}

// Best prices come first on both sides, so bids are read from the high end of the map. Prices are
// put in canonical form here, whereas the snapshot reply sends them as last written.
BookView render(const Sides& s, std::size_t depth) {
    BookView v;
    v.version = s.version;
    for (auto it = s.bids.rbegin(); it != s.bids.rend() && v.bids.size() < depth; ++it)
        v.bids.emplace_back(canonical_price(it->second.price), it->second.quantity);
    for (auto it = s.asks.begin(); it != s.asks.end() && v.asks.size() < depth; ++it)
        v.asks.emplace_back(canonical_price(it->second.price), it->second.quantity);
    return v;
}

}  // namespace

// Gives equal prices one spelling: "100.50" becomes "100.5" and "100.00" becomes "100". Text
// without a point returns early, since stripping zeros from "100" would change its value.
std::string canonical_price(std::string_view price) {
    std::string_view t = trim(price);
    if (t.find('.') == std::string_view::npos) return std::string(t);
    while (!t.empty() && t.back() == '0') t.remove_suffix(1);
    if (!t.empty() && t.back() == '.') t.remove_suffix(1);
    return std::string(t);
}

// Shared with the route handler, which holds its own reference, so the handler can still use it
// after the FakeBooks object is gone. The stream is not owned.
struct FakeBooks::State {
    mutable std::mutex mu;
    // Mutable, like the mutex, so that const methods can lock and wait.
    mutable std::condition_variable recorded;
    FakeStream* stream = nullptr;
    Now now;
    std::map<std::string, Book> books;
    std::vector<SnapshotRequest> requests;
    std::size_t failures = 0;

    Book& book(const std::string& symbol) {
        const auto it = books.find(symbol);
        if (it == books.end()) throw std::invalid_argument("fake books: no book for " + symbol);
        return it->second;
    }
    const Book& book(const std::string& symbol) const { return const_cast<State*>(this)->book(symbol); }

    static Sides copy(const Book& b) { return Sides{b.version, b.bids, b.asks}; }

    // The book `back` increments ago (as far as the history reaches).
    static Sides rewound(const Book& b, std::size_t back) {
        Sides s = copy(b);
        // Newest record first, since each one fits only the version it produced. Asking for more
        // steps than are held stops at the oldest version kept.
        for (auto it = b.history.rbegin(); it != b.history.rend() && back > 0; ++it, --back) undo(s, *it);
        return s;
    }

    // The checks run in a fixed order: a malformed limit is refused before an injected failure is
    // used up, and an injected failure comes before the symbol lookup. All outcomes go through
    // record(), so refused requests are logged too. The clock is called under the lock and must
    // not call back into these books.
    FakeReply answer_depth(const FakeRequest& r) {
        std::lock_guard lock(mu);
        SnapshotRequest rec;
        rec.at = now();
        rec.symbol = r.param("symbol").value_or("");
        std::uint32_t limit = 100;
        if (auto l = r.param("limit")) {
            unsigned v = 0;
            const auto [ptr, ec] = std::from_chars(l->data(), l->data() + l->size(), v);
            if (ec != std::errc() || ptr != l->data() + l->size())
                return record(std::move(rec), error_reply(400, -1100, "Illegal characters found in parameter 'limit'"));
            // A limit of 0 is served as 1 and 9000 as 5000; a negative or overflowing number has
            // already failed to parse.
            limit = std::clamp(v, 1u, 5000u);
        }
        rec.limit = limit;
        if (failures > 0) {
            --failures;
            return record(std::move(rec), error_reply(500, -1001, "Internal error"));
        }
        const auto it = books.find(rec.symbol);
        if (it == books.end()) return record(std::move(rec), error_reply(400, -1121, "Invalid symbol."));

        // Works on a rewound copy, so the live book is untouched. The version rewinds along with
        // the levels, which lets a client join the snapshot to the increments that follow it.
        const Sides s = rewound(it->second, it->second.lag);
        nlohmann::json bids = nlohmann::json::array();
        nlohmann::json asks = nlohmann::json::array();
        for (auto l = s.bids.rbegin(); l != s.bids.rend() && bids.size() < limit; ++l)
            bids.push_back({l->second.price, l->second.quantity});
        for (auto l = s.asks.begin(); l != s.asks.end() && asks.size() < limit; ++l)
            asks.push_back({l->second.price, l->second.quantity});
        rec.version = s.version;
        nlohmann::json body{{"lastUpdateId", s.version}, {"bids", std::move(bids)}, {"asks", std::move(asks)},
                            {"timestamp", system_ms()}};
        return record(std::move(rec), json_reply(200, body.dump()));
    }

    // The caller must hold the mutex, as the log is changed and waiters are woken here. Failed
    // requests carry version 0 because they delivered no book.
    FakeReply record(SnapshotRequest rec, FakeReply reply) {
        rec.failed = reply.status != 200;
        if (rec.failed) rec.version = 0;
        requests.push_back(std::move(rec));
        recorded.notify_all();
        return reply;
    }
};

FakeBooks::FakeBooks(FakeExchange& exchange, Now now) : state_(std::make_shared<State>()) {
    state_->stream = &exchange.stream();
    state_->now = now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); });
    exchange.route("GET", "/api/v3/depth", [st = state_](const FakeRequest& r) { return st->answer_depth(r); });
}

// Replaces the whole book and drops its history, so versions from before the call can no longer be
// viewed. Levels with a zero quantity are skipped.
void FakeBooks::set_book(const std::string& symbol, std::uint64_t version, const BookLevels& bids,
                         const BookLevels& asks) {
    std::lock_guard lock(state_->mu);
    Book& b = state_->books[symbol];
    // The lag is a setting of the symbol, not part of the book's contents, so it survives the
    // replacement.
    const std::size_t lag = b.lag;
    b = Book{};
    b.lag = lag;
    b.version = version;
    for (const auto& [p, q] : bids)
        if (!is_zero(q)) b.bids[price_value(p)] = Level{p, q};
    for (const auto& [p, q] : asks)
        if (!is_zero(q)) b.asks[price_value(p)] = Level{p, q};
}

bool FakeBooks::has_book(const std::string& symbol) const {
    std::lock_guard lock(state_->mu);
    return state_->books.contains(symbol);
}

// Returns the versions the change covers: from version 10, a change of 3 versions covers 11 to 13
// and leaves the book at 13. The push happens under the lock, so concurrent callers send
// increments in version order.
VersionRange FakeBooks::apply(const std::string& symbol, const BookChange& change) {
    if (change.versions == 0) throw std::invalid_argument("fake books: an increment covers at least one version");
    std::lock_guard lock(state_->mu);
    Book& b = state_->book(symbol);
    Undo u;
    u.before = b.version;
    u.after = b.version + change.versions;
    const auto apply_side = [&](Side& side, bool bid, const BookLevels& levels) {
        for (const auto& [p, q] : levels) {
            const double key = price_value(p);
            const auto it = side.find(key);
            // Recorded before the level changes. Removing a price that isn't there is recorded
            // too, and undoing it does nothing.
            u.changes.emplace_back(bid, key, it == side.end() ? std::nullopt : std::optional<Level>(it->second));
            if (is_zero(q)) {
                if (it != side.end()) side.erase(it);
            } else {
                // Takes over the new spelling of the price along with the quantity, so later
                // snapshots show the text last sent.
                side[key] = Level{p, q};
            }
        }
    };
    apply_side(b.bids, true, change.bids);
    apply_side(b.asks, false, change.asks);
    const VersionRange range{u.before + 1, u.after};
    b.version = u.after;
    b.history.push_back(std::move(u));
    if (b.history.size() > kHistory) b.history.pop_front();
    // A lost increment still advances the version and enters the history; it just isn't pushed, so
    // subscribers see a gap in the version numbers.
    if (!change.lost)
        state_->stream->push(increment_push(symbol, change.bids, change.asks, range, change.time.value_or(system_ms())));
    return range;
}

PushDataV3ApiWrapper FakeBooks::increment_push(const std::string& symbol, const BookLevels& bids,
                                               const BookLevels& asks, VersionRange range, std::int64_t time) {
    // depth_push takes asks before bids, the reverse of this method's own order.
    auto push = depth_push(symbol, asks, bids, std::to_string(range.from), std::to_string(range.to));
    push.mutable_public_aggre_depths()->set_last_order_create_time(time);
    return push;
}

std::uint64_t FakeBooks::version(const std::string& symbol) const {
    std::lock_guard lock(state_->mu);
    return state_->book(symbol).version;
}

BookView FakeBooks::view(const std::string& symbol, std::size_t depth) const {
    std::lock_guard lock(state_->mu);
    return render(State::copy(state_->book(symbol)), depth);
}

// Versions exist only at increment boundaries. With increments 10 to 11, 11 to 14 and 14 to 15,
// version 14 is one step back and 10 is three, while 12 gives nothing because it lies inside an
// increment. Versions newer than the book or older than the history give nothing either.
std::optional<BookView> FakeBooks::view_at(const std::string& symbol, std::uint64_t version, std::size_t depth) const {
    std::lock_guard lock(state_->mu);
    const Book& b = state_->book(symbol);
    if (version == b.version) return render(State::copy(b), depth);
    if (version > b.version) return std::nullopt;
    std::size_t back = 0;
    for (auto it = b.history.rbegin(); it != b.history.rend(); ++it) {
        if (it->after < version) return std::nullopt;  // inside an increment's range
        if (it->after == version) break;
        ++back;
    }
    // The loop ran through the whole history without a match, so the one version left to reach is
    // the state before the oldest increment.
    if (back == b.history.size() && (b.history.empty() || b.history.front().before != version)) return std::nullopt;
    return render(State::rewound(b, back), depth);
}

void FakeBooks::set_snapshot_lag(const std::string& symbol, std::size_t increments) {
    std::lock_guard lock(state_->mu);
    state_->book(symbol).lag = increments;
}

// Sets the count rather than adding to it, so 0 cancels pending failures. The count is shared by
// all symbols.
void FakeBooks::fail_next_snapshots(std::size_t n) {
    std::lock_guard lock(state_->mu);
    state_->failures = n;
}

std::vector<SnapshotRequest> FakeBooks::snapshot_requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

// `n` counts requests since construction, failed ones included, not since this call. Returns false
// if the timeout passes first.
bool FakeBooks::wait_for_snapshot_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->recorded.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

// --- the random walk ---

RandomBookWalk::RandomBookWalk(double mid, int decimals, std::uint64_t seed, std::int64_t half_width)
    : rng_(seed), decimals_(decimals), half_width_(half_width) {
    double scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    // Prices are held as whole ticks, so the walk adds up without rounding drift. Adding 0.5
    // rounds to the nearest tick: 0.29 with two decimals multiplies to just under 29 and would
    // otherwise be cut to 28.
    mid_ = static_cast<std::int64_t>(mid * scale + 0.5);
}

// Pads with zeros so that a digit stands before the point: tick 5 with two decimals becomes "005"
// and then "0.05".
std::string RandomBookWalk::price_text(std::int64_t tick) {
    std::string digits = std::to_string(tick);
    if (decimals_ > 0) {
        if (digits.size() <= static_cast<std::size_t>(decimals_))
            digits.insert(0, static_cast<std::size_t>(decimals_) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<std::size_t>(decimals_), ".");
    }
    // The same price in another form now and then: "100.50", "100.5", "100.500".
    const auto form = rng_() % 4;
    if (form == 0) return canonical_price(digits);
    if (form == 1 && decimals_ > 0) return digits + "0";
    return digits;
}

// Units start at 1, so a new level never carries a zero quantity that would read as a removal. The
// fraction is padded to four digits: 7 units give "0.0007" and 12345 give "1.2345".
std::string RandomBookWalk::quantity_text() {
    const auto units = 1 + rng_() % 50000;  // 0.0001 .. 5.0000
    std::string q = std::to_string(units / 10000) + ".";
    const std::string frac = std::to_string(units % 10000);
    q += std::string(4 - frac.size(), '0') + frac;
    return q;
}

// Writes the change and updates the walk's own set of ticks together, so the two stay in step. The
// tick is passed by value because callers hand in the first or last element of the set that is
// erased from here. Removals use varied spellings of zero, all of which is_zero accepts.
void RandomBookWalk::set(BookChange& c, bool bid, std::int64_t tick, bool remove) {
    static constexpr const char* kZeros[] = {"0", "0.0000", "0.00", " 0 "};
    auto& ticks = bid ? bids_ : asks_;
    std::string quantity = remove ? kZeros[rng_() % 4] : quantity_text();
    (bid ? c.bids : c.asks).emplace_back(price_text(tick), std::move(quantity));
    if (remove)
        ticks.erase(tick);
    else
        ticks.insert(tick);
}

// Starts the walk's ticks afresh around the current mid. About a quarter of the ticks are left
// empty, and the mid itself never gets a level, so the sides cannot touch.
std::pair<BookLevels, BookLevels> RandomBookWalk::initial_levels() {
    BookLevels bids, asks;
    bids_.clear();
    asks_.clear();
    for (std::int64_t d = 1; d <= half_width_; ++d) {
        if (rng_() % 4 != 0) {
            bids.emplace_back(price_text(mid_ - d), quantity_text());
            bids_.insert(mid_ - d);
        }
        if (rng_() % 4 != 0) {
            asks.emplace_back(price_text(mid_ + d), quantity_text());
            asks_.insert(mid_ + d);
        }
    }
    return {std::move(bids), std::move(asks)};
}

// Keeps bids below the mid and asks above it. The half width must be at least 1, as it is used as
// a divisor. The final trim leaves 20 ticks of slack: with a half width of 50 and the mid at 1000,
// bids below 930 are removed.
BookChange RandomBookWalk::next() {
    BookChange c;
    if (rng_() % 10 == 0) c.versions = 1 + rng_() % 3;  // an aggregated increment

    // The mid moves now and then; the levels it crosses go, and the new top
    // on the side it left gets a level.
    if (rng_() % 4 == 0) {
        const auto step = static_cast<std::int64_t>(1 + rng_() % 3);
        const bool up = rng_() % 2 == 0;
        // Moved first, because the removals below compare against the new mid. From 100 up by 2,
        // asks at 101 and 102 go and a bid appears at 101.
        mid_ += up ? step : -step;
        if (up) {
            while (!asks_.empty() && *asks_.begin() <= mid_) set(c, false, *asks_.begin(), true);
            set(c, true, mid_ - 1, false);
        } else {
            while (!bids_.empty() && *bids_.rbegin() >= mid_) set(c, true, *bids_.rbegin(), true);
            set(c, false, mid_ + 1, false);
        }
    }

    const auto changes = 1 + rng_() % 6;
    for (std::uint64_t i = 0; i < changes; ++i) {
        const bool bid = rng_() % 2 == 0;
        // Four changes in five fall within 40 ticks of the mid, and the rest spread over the half
        // width. The distance is at least 1, so no level lands on the mid.
        const auto distance = static_cast<std::int64_t>(rng_() % 5 != 0 ? 1 + rng_() % 40 : 1 + rng_() % half_width_);
        const std::int64_t tick = bid ? mid_ - distance : mid_ + distance;
        const auto& ticks = bid ? bids_ : asks_;
        // Only a level that is present can be removed, one time in three; otherwise the tick gets
        // a new quantity. A tick may come up twice in one change, and the later entry then wins.
        const bool remove = ticks.contains(tick) && rng_() % 3 == 0;
        set(c, bid, tick, remove);
    }

    // The book stays within reach of the mid.
    while (!bids_.empty() && *bids_.begin() < mid_ - half_width_ - 20) set(c, true, *bids_.begin(), true);
    while (!asks_.empty() && *asks_.rbegin() > mid_ + half_width_ + 20) set(c, false, *asks_.rbegin(), true);
    return c;
}

}  // namespace halvorix::fake
