#pragma once
// Versioned order books of the fake exchange. Per pair the fake keeps a book
// (price -> quantity) at a version; GET /api/v3/depth answers a snapshot of
// it (lastUpdateId = the version, levels best first, cut to `limit`), and
// every change goes out on the pair's depth channel as one increment that
// covers the versions [from, to] it moved the book through. A change can also
// be "lost": the book moves but nothing is pushed, so the next increment the
// client sees starts past the version it holds (a gap).
//
// Prices are identified by their numeric value ("100.50" and "100.5" are one
// level); a zero quantity ("0", "0.000", blank) removes the level. Views give
// prices in their shortest decimal form (no trailing zeros) and quantities as
// last set, which is the form a client's book holds them in.
//
// The book keeps an undo record of its recent increments, so that it can tell
// what it looked like at a recent version: a snapshot can be answered that
// many increments late (the exchange's REST book often trails its stream),
// and a checker can compare a client's view of version v with the book of v.
//
// Installs its own handler of GET /api/v3/depth on the exchange (replacing
// MarketRoutes' fixed body); the state is shared with that handler, so the
// exchange may outlive this object. Thread-safe.

#include "fake_exchange/fake_exchange.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace halvorix::fake {

// [price, quantity] as texts.
using BookLevels = std::vector<std::pair<std::string, std::string>>;

struct BookView {
    std::uint64_t version = 0;
    BookLevels bids;  // best (highest) first
    BookLevels asks;  // best (lowest) first

    bool operator==(const BookView&) const = default;
};

// One GET /api/v3/depth the books answered.
struct SnapshotRequest {
    std::string symbol;
    std::uint32_t limit = 0;
    std::uint64_t version = 0;  // lastUpdateId answered; 0 for a failed answer
    bool failed = false;
    std::chrono::steady_clock::time_point at;  // on the books' clock
};

struct BookChange {
    BookLevels bids;
    BookLevels asks;
    // Versions the increment covers: from = version + 1, to = version + versions.
    std::uint64_t versions = 1;
    // The book moves but no increment is pushed: the next one reveals a gap.
    bool lost = false;
    // last_order_create_time of the push (ms); the current time when unset.
    std::optional<std::int64_t> time;
};

struct VersionRange {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// The shortest decimal form of a price: surrounding blanks removed and, when
// it has a '.', its trailing zeros and then a trailing '.'. "100.50" -> "100.5".
std::string canonical_price(std::string_view price);

class FakeBooks {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    // Increments kept for view_at() and lagging snapshots.
    static constexpr std::size_t kHistory = 1024;

    // `now` stamps the recorded snapshot requests (a test passes its manual
    // clock); the steady clock when null.
    explicit FakeBooks(FakeExchange& exchange, Now now = nullptr);

    // Creates or replaces the pair's book at `version`; forgets its history.
    void set_book(const std::string& symbol, std::uint64_t version, const BookLevels& bids, const BookLevels& asks);
    bool has_book(const std::string& symbol) const;

    // Applies the change to the book and (unless lost) pushes it on the
    // pair's depth channel, in version order. Answers the range it covered.
    VersionRange apply(const std::string& symbol, const BookChange& change);
    // The increment apply() would push for a change covering `range`, without
    // touching the book (for pushes a test sends by other means).
    static PushDataV3ApiWrapper increment_push(const std::string& symbol, const BookLevels& bids,
                                               const BookLevels& asks, VersionRange range, std::int64_t time);

    std::uint64_t version(const std::string& symbol) const;
    // The book now, at most `depth` levels a side.
    BookView view(const std::string& symbol, std::size_t depth = 100) const;
    // The book as it was at exactly `version`, when that version is the end
    // of an increment still in the history (or the current version).
    std::optional<BookView> view_at(const std::string& symbol, std::uint64_t version, std::size_t depth = 100) const;

    // Snapshots answer the book as it was `increments` increments ago (as far
    // as the history reaches). 0: the current book.
    void set_snapshot_lag(const std::string& symbol, std::size_t increments);
    // The next `n` depth requests fail with HTTP 500 and the exchange's error.
    void fail_next_snapshots(std::size_t n);

    std::vector<SnapshotRequest> snapshot_requests() const;
    bool wait_for_snapshot_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A random walk of one pair's book for long runs: levels on a tick grid
// around a moving mid, most changes near the top, some deep, quantities and
// prices written in varying forms (trailing zeros), the mid's moves clearing
// the levels it crosses.
class RandomBookWalk {
public:
    RandomBookWalk(double mid, int decimals, std::uint64_t seed, std::int64_t half_width = 300);

    // A full book around the mid (for FakeBooks::set_book).
    std::pair<BookLevels, BookLevels> initial_levels();
    // The next change: a few levels set or removed.
    BookChange next();

private:
    std::string price_text(std::int64_t tick);
    std::string quantity_text();
    void set(BookChange& c, bool bid, std::int64_t tick, bool remove);

    std::mt19937_64 rng_;
    int decimals_;
    std::int64_t mid_;  // ticks; bids lie below, asks above
    std::int64_t half_width_;
    // Ticks that hold a level, per side.
    std::set<std::int64_t> bids_;
    std::set<std::int64_t> asks_;
};

}  // namespace halvorix::fake
