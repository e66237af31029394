// Order books kept in step with the depth increments: level keys, the
// version rules, the queue while waiting for a snapshot, snapshot pacing, the
// "ws:depth" throttle and the payload.

#include "quon/depth_book/depth_book.hpp"

#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "unit/test_app.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace halvorix::quon::depth_book {
namespace {

using namespace std::chrono_literals;
using records::DepthSnapshot;
using records::Level;

// --- texts ---

TEST(NormalizePriceKey, Table) {
    // Trailing zeros go only after a dot, so "100" stays "100" while "100.0" becomes "100". The
    // text is never read as a number: "0100" keeps its leading zero, "1.50e2" is untouched because
    // it does not end in a zero, and "abc.0" loses its tail like any price. ".000" loses
    // everything and gives the empty key. Blanks around the text go too, the no-break and
    // ideographic spaces included.
    const struct {
        const char* price;
        const char* key;
    } cases[] = {
        {"100.500", "100.5"}, {"100.50", "100.5"},  {"100.5", "100.5"}, {"100.000", "100"},
        {"100.0", "100"},     {"100", "100"},       {"100.", "100"},    {"0.10", "0.1"},
        {".000", ""},         {"0100", "0100"},     {"1000", "1000"},   {" 100.50\t", "100.5"},
        {"\u00a0100.5\u3000", "100.5"},             {"1e2", "1e2"},     {"1.50e2", "1.50e2"},
        {"", ""},             {"abc.0", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_price_key(c.price), c.key) << '"' << c.price << '"';
}

TEST(ParseVersionText, Table) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Anything but digits with at most one leading plus reads as 0, and so does a value past the
    // 64-bit maximum: it neither wraps nor saturates. A caller therefore cannot tell "unreadable"
    // from a real "0"; the increment tests rely on both being treated as stale.
    const struct {
        const char* text;
        std::uint64_t value;
    } cases[] = {
        {"123", 123}, {"+7", 7},  {"0", 0},    {"007", 7},  {"18446744073709551615", kMax},
        {"", 0},      {"+", 0},   {"++1", 0},  {"-1", 0},   {" 1", 0},
        {"1 ", 0},    {"1a", 0},  {"1.0", 0},  {"18446744073709551616", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_text(c.text), c.value) << '"' << c.text << '"';
}

// --- one side ---

struct LevelCase {
    const char* what;
    std::vector<PriceLevelView> levels;           // applied in order
    // The keys here are in normalised form ("100.5", never "100.50"), while quantities are the
    // exact text received, blanks included.
    std::map<std::string, std::string> expected;  // key -> quantity
};

TEST(BookSide, LevelsTable) {
    const std::vector<LevelCase> cases = {
        {"two spellings of one price are one level", {{"100.50", "1"}, {"100.5", "2"}}, {{"100.5", "2"}}},
        {"a zero quantity removes the level", {{"100.50", "1"}, {"100.5", "0.000"}}, {}},
        {"zero with blanks around it removes too", {{"100", "1"}, {"100.0", " 0 "}}, {}},
        {"an empty quantity removes", {{"7", "1"}, {"7", ""}}, {}},
        {"removing an absent level does nothing", {{"5", "0"}, {"6", "1"}}, {{"6", "1"}}},
        {"a tiny quantity is kept as received", {{"100.50", "0.0001"}, {"101", " 3 "}},
         {{"100.5", "0.0001"}, {"101", " 3 "}}},
        {"leading zeros make another key", {{"100", "1"}, {"0100", "2"}}, {{"100", "1"}, {"0100", "2"}}},
        {"an exponent form is just another key", {{"1e2", "1"}, {"100", "2"}}, {{"1e2", "1"}, {"100", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BookSide side;
        side.apply_levels(c.levels);
        // Comparing the size first is what catches leftovers: the loop below looks up expected
        // keys and would not notice an extra level that should have been removed.
        EXPECT_EQ(side.size(), c.expected.size());
        for (const auto& [key, qty] : c.expected) {
            const std::string* got = side.find(key);
            ASSERT_NE(got, nullptr) << key;
            EXPECT_EQ(*got, qty);
        }
    }
}

// Prices spelled with a varying number of trailing zeros, checked against a
// reference book keyed by the integer tick. Enough distinct prices to make the
// table grow several times and enough removals to exercise its deletions;
// views taken all along, also right after the best levels were swept away.
TEST(BookSide, AgreesWithReferenceUnderRandomChanges) {
    std::mt19937 rng(12345);
    // Ticks are tenths, so prices run from 0.1 to 300.0. With 60,000 changes over 3000 prices the
    // same level is set, replaced and removed many times under different spellings.
    constexpr int kTicks = 3000;
    // tick 1234 -> "123.4", "123.40" or "123.400"; tick 1230 also -> "123".
    const auto spell = [&](int tick) {
        std::string s = fmt::format("{}.{}", tick / 10, tick % 10);
        s.append(rng() % 3, '0');
        if (tick % 10 == 0 && rng() % 2 == 0) s = std::to_string(tick / 10);
        return s;
    };
    // The normalised spelling of a tick, worked out independently of the code under test: tick
    // 1230 gives "123", tick 1234 gives "123.4". It must agree with normalize_price_key for each
    // text that spell can produce.
    const auto key_of = [](int tick) {
        return tick % 10 == 0 ? std::to_string(tick / 10) : fmt::format("{}.{}", tick / 10, tick % 10);
    };
    BookSide side;
    std::map<int, std::string> reference;
    // What top_levels should return. The map is ordered by integer tick, so walking it backwards
    // gives the highest price first, and add stops taking entries once limit is reached. No price
    // parsing is involved, which keeps the expectation independent of how the book compares keys.
    const auto expected_view = [&](bool descending, std::size_t limit) {
        std::vector<Level> out;
        const auto add = [&](const auto& entry) {
            if (out.size() < limit) out.push_back({key_of(entry.first), entry.second});
        };
        if (descending) {
            std::for_each(reference.rbegin(), reference.rend(), add);
        } else {
            std::for_each(reference.begin(), reference.end(), add);
        }
        return out;
    };
    // Removes from both books; a tick that neither holds is a no-op in both. The tick is taken by
    // value because callers pass the key of the very entry that erase destroys. The two arguments
    // of apply_level may draw from the generator in either order, which does not matter since all
    // spellings of a price and of zero mean the same.
    const auto remove = [&](int tick) {
        side.apply_level(spell(tick), rng() % 2 ? "0" : "0.000");
        reference.erase(tick);
    };

    for (int step = 1; step <= 60'000; ++step) {
        const int tick = static_cast<int>(rng() % kTicks) + 1;
        if (rng() % 3 == 0) {
            remove(tick);
        } else {
            const std::string qty = std::to_string(rng() % 1000 + 1);
            side.apply_level(spell(tick), qty);
            reference[tick] = qty;
        }
        // Clears ticks above 2600 and below 400, so the best 100 levels vanish from both ends at
        // once. 5000 is a multiple of 250, so the view check below runs in this same step, before
        // new changes can refill the gap.
        if (step % 5000 == 0) {
            // Sweep the best levels of both directions.
            while (reference.size() > 0 && reference.rbegin()->first > kTicks - 400) remove(reference.rbegin()->first);
            while (reference.size() > 0 && reference.begin()->first < 400) remove(reference.begin()->first);
        }
        if (step % 250 == 0) {
            ASSERT_EQ(side.top_levels(true), expected_view(true, 100)) << "step " << step;
            ASSERT_EQ(side.top_levels(false), expected_view(false, 100)) << "step " << step;
        }
    }
    ASSERT_EQ(side.size(), reference.size());
    for (const auto& [tick, qty] : reference) {
        // The lookup uses a random spelling rather than the stored key, so find has to normalise
        // its argument: "123.40" must reach the level kept as "123.4".
        const std::string* got = side.find(spell(tick));
        ASSERT_NE(got, nullptr) << tick;
        EXPECT_EQ(*got, qty);
    }
    // A limit of kTicks is at least the number of levels the book can hold, so this compares the
    // whole book in order and not just the best 100.
    EXPECT_EQ(side.top_levels(true, kTicks), expected_view(true, kTicks));

    // Emptying it level by level leaves nothing behind.
    for (const auto& [tick, qty] : std::map<int, std::string>(reference)) remove(tick);
    // The loop above walks a copy of the reference, because remove erases from the original and
    // would invalidate the iterator in use.
    EXPECT_TRUE(side.empty());
    EXPECT_TRUE(side.top_levels(true).empty());
}

TEST(BookSide, ViewOrderAndCap) {
    BookSide side;
    // Inserted in ascending order under plain integer keys. Sorted as text, "99" would beat "150",
    // so the expected ends (150 down to 51, and 1 up to 100) hold only if levels are compared by
    // value.
    for (int i = 1; i <= 150; ++i) side.set(std::to_string(i), "1");
    const auto bids = side.top_levels(true);
    const auto asks = side.top_levels(false);
    ASSERT_EQ(bids.size(), 100u);
    ASSERT_EQ(asks.size(), 100u);
    EXPECT_EQ(bids.front()[0], "150");
    EXPECT_EQ(bids.back()[0], "51");
    EXPECT_EQ(asks.front()[0], "1");
    EXPECT_EQ(asks.back()[0], "100");
    EXPECT_TRUE(std::is_sorted(bids.begin(), bids.end(),
                               [](const Level& a, const Level& b) { return std::stod(a[0]) > std::stod(b[0]); }));

    // Keys that are not numbers stay in the book but out of the view; NaN
    // goes last; equal prices come in key order.
    BookSide odd;
    odd.apply_levels(std::vector<PriceLevelView>{
        {"abc", "1"}, {".000", "1"}, {"NaN", "1"}, {"100", "1"}, {"0100", "2"}, {"99.5", "1"}, {"+101", "1"}});
    // Seven levels are held and five are shown: "abc" and the empty key that ".000" turns into
    // have no value to sort by. "0100" and "100" are equal in value and "0100" comes first in both
    // directions, so the tie-break on the key does not flip with the side.
    EXPECT_EQ(odd.size(), 7u);
    EXPECT_EQ(odd.top_levels(true), (std::vector<Level>{{"+101", "1"}, {"0100", "2"}, {"100", "1"}, {"99.5", "1"},
                                                         {"NaN", "1"}}));
    EXPECT_EQ(odd.top_levels(false), (std::vector<Level>{{"99.5", "1"}, {"0100", "2"}, {"100", "1"}, {"+101", "1"},
                                                          {"NaN", "1"}}));
}

// Prices on the ladder, beside it (odd spellings, far away, finer than the
// ladder can reach) and moving with the market, against a reference ordered
// by value then key.
TEST(BookSide, LadderAndLevelsBesideItAgreeWithAReference) {
    std::mt19937 rng(99);
    std::int64_t mid = 65000;
    // Four of the twelve draws aim beside the ladder and the other eight are ordinary two-decimal
    // prices near the market, such as "65012.50", which normalises to "65012.5". Near 65000
    // neighbouring doubles are about 7e-12 apart, so two of the twelve-decimal prices can read as
    // the same value and then have to be ordered by key.
    const auto price = [&]() -> std::string {
        switch (rng() % 12) {
            case 0: return std::to_string(1 + rng() % 3);                               // far below the market
            case 1: return fmt::format("{}.{:012}", mid, 1 + rng() % 999'999'999'999);  // too fine to reach
            case 2: return fmt::format("0{}", mid + rng() % 50);                        // another spelling
            case 3: return fmt::format("{}.5", mid + 200'000 + rng() % 10);              // out of reach above
            default: return fmt::format("{}.{:02}", mid + rng() % 100, rng() % 100);
        }
    };
    // The error result is ignored because price() produces only plain digits with an optional
    // fraction. A leading plus would be refused by from_chars and leave 0, so a new spelling in
    // price() may need handling here.
    const auto value = [](const std::string& key) {
        double v = 0;
        std::from_chars(key.data(), key.data() + key.size(), v);
        return v;
    };
    BookSide side;
    std::map<std::string, std::string> reference;  // normalised key -> quantity
    // Descending order negates the value instead of reversing the sorted list. Pairs then still
    // compare by key in ascending order when values tie, for example "065000" before "65000" on
    // both sides, which is the order the book gives. The result stops at 100 levels, as the
    // default view does.
    const auto expected = [&](bool descending) {
        std::vector<std::pair<double, std::string>> keys;
        for (const auto& [k, q] : reference) keys.emplace_back(descending ? -value(k) : value(k), k);
        std::sort(keys.begin(), keys.end());
        std::vector<Level> out;
        for (std::size_t i = 0; i < keys.size() && i < 100; ++i) out.push_back({keys[i].second, reference[keys[i].second]});
        return out;
    };
    for (int step = 1; step <= 20'000; ++step) {
        // Five moves take the middle from 65,000 to 815,000. Old levels are not removed, so the
        // book ends up spread over prices far apart. 4000 is a multiple of 500, so the checks
        // below also run in the step of each move.
        if (step % 4000 == 0) mid += 150'000;  // the market moves beyond the ladder
        const std::string p = price();
        // The reference is keyed by the normalised text, so "65000.50" and "65000.5" change one
        // entry, while "065000" and "65000" remain two levels of equal value.
        const std::string key(normalize_price_key(p));
        if (rng() % 3 == 0) {
            side.apply_level(p, "0");
            reference.erase(key);
        } else {
            const std::string qty = std::to_string(rng() % 1000 + 1);
            side.apply_level(p, qty);
            reference[key] = qty;
        }
        if (step % 500 == 0) {
            ASSERT_EQ(side.size(), reference.size()) << "step " << step;
            ASSERT_EQ(side.top_levels(true), expected(true)) << "step " << step;
            ASSERT_EQ(side.top_levels(false), expected(false)) << "step " << step;
        }
    }
    // Guards the test itself: if no level had landed beside the ladder, the comparisons above
    // would have covered just one of the two storages.
    EXPECT_GT(side.odd_levels(), 0u);
    for (const auto& [key, qty] : reference) {
        const std::string* got = side.find(key);
        ASSERT_NE(got, nullptr) << key;
        EXPECT_EQ(*got, qty);
    }
    side.clear();
    EXPECT_TRUE(side.empty());
    EXPECT_TRUE(side.top_levels(false).empty());
}

// --- the books of the stream ---

// An increment over views of string literals.
struct Inc {
    std::uint64_t from;
    std::uint64_t to;
    std::vector<PriceLevelView> bids = {};
    std::vector<PriceLevelView> asks = {};
    std::int64_t time = 0;
    // The tests use the result within the expression that builds it or while a named Inc is in
    // scope, so the vectors are still alive during the call, even for a temporary such as Inc{5,
    // 6}.view(). An increment covers the versions from `from` to `to`, both included.
    DepthUpdateView view() const { return {bids, asks, from, to, time}; }
};

DepthSnapshot snapshot(std::uint64_t version, std::vector<Level> bids, std::vector<Level> asks) {
    // The symbol stays empty: the tests pass the pair to on_snapshot separately.
    DepthSnapshot s;
    s.bids = std::move(bids);
    s.asks = std::move(asks);
    s.version = version;
    s.cts = 1;  // a snapshot's own time is not the book's
    return s;
}

class DepthBookSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table tests call SetUp again for each case. That installs the same clock again,
        // without turning it back, and moves on to a new pair name; the books and the captured log
        // carry over from case to case.
        shell::set_clock(clock);
        // The snapshot warnings go through the process-wide throttle: every
        // test gets a pair name of its own.
        static int runs = 0;
        sym = "PAIR" + std::to_string(++runs) + "USDT";
    }
    void TearDown() override {
        // Undoes process-wide state: one test raises the level to Debug, and the clock installed
        // in SetUp belongs to this fixture, so the tests that follow must not inherit either.
        log::set_max_level(log::Level::Info);
        shell::set_clock(nullptr);
    }

    shell::SteadyTime now() const { return clock->now(); }
    // Dereferences the lookup directly, so the pair must be subscribed when this is called; after
    // remove() it must not be used.
    const DepthBook& book() const { return *books.find(sym); }

    // Subscribes the pair and brings it in step at `version`.
    void seed(std::uint64_t version, std::vector<Level> bids = {{"100", "1"}}, std::vector<Level> asks = {{"101", "1"}}) {
        // The request list must hold this pair and nothing else, so no other subscribed pair may
        // be waiting for a snapshot at this point. That is one reason the table tests remove their
        // pair at the end of a case. The snapshot also counts as an emission at the current time,
        // which is why callers advance the clock before they expect an increment to emit.
        books.add(sym);
        ASSERT_EQ(books.take_snapshot_requests(now()), std::vector<std::string>{sym});
        ASSERT_TRUE(books.on_snapshot(sym, snapshot(version, std::move(bids), std::move(asks)), now()).has_book);
        ASSERT_FALSE(book().resyncing());
    }

    // Messages at `level` logged since the first `from` lines.
    std::vector<std::string> lines(log::Level level, std::size_t from = 0) const {
        // `from` counts captured lines of all levels, so a mark must come from logs.lines().size()
        // and not from the size of a list already filtered by level.
        std::vector<std::string> out;
        const auto all = logs.lines();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].level == level) out.push_back(all[i].message);
        return out;
    }

    std::shared_ptr<shell::ManualClock> clock = std::make_shared<shell::ManualClock>();
    test::LogCapture logs;
    DepthBookSet books;
    std::string sym;
};

TEST_F(DepthBookSetTest, SnapshotReplaysTheQueueAndEmitsAtOnce) {
    books.add(sym);
    // Against a snapshot at version 100 the three play different parts: 95-99 ends before it and
    // is skipped, 100-102 overlaps it and covers the needed 101, and 103-105 continues from 102.
    // The price 99 appears only in the first, so finding it later would mean a stale increment was
    // applied.
    const std::vector<Inc> queued = {
        {95, 99, {{"99", "1"}}, {}, 1'000},
        {100, 102, {{"101.0", "2"}}, {}, 2'000},
        {103, 105, {{"100.00", "0"}}, {{"110", "3"}}, 3'000},
    };
    for (const Inc& inc : queued) {
        const BookStep step = books.on_increment(sym, inc.view(), now());
        EXPECT_EQ(step.result, ApplyResult::QueuedOrIgnored);
        EXPECT_FALSE(step.payload);
    }
    EXPECT_EQ(book().pending().size(), 3u);
    ASSERT_EQ(books.take_snapshot_requests(now()), std::vector<std::string>{sym});
    EXPECT_TRUE(books.take_snapshot_requests(now()).empty()) << "one request while the fetch is in flight";

    const BookStep step =
        books.on_snapshot(sym, snapshot(100, {{"100", "5"}, {"98", "0.0"}}, {{"111", "1"}}), now());
    ASSERT_TRUE(step.payload);
    // Bid 100 arrives with the snapshot and is deleted by the last increment, 98 has a zero
    // quantity and is never stored, and 101 comes from the queue. Version 105 and time 3000 are
    // those of the last increment replayed, not of the snapshot.
    EXPECT_EQ(*step.payload,
              depth_payload_json(DepthSnapshot{sym, {{"101", "2"}}, {{"110", "3"}, {"111", "1"}}, 105, 3'000}));
    EXPECT_TRUE(book().pending().empty());
    EXPECT_EQ(book().bids().find("99"), nullptr) << "the stale increment was skipped";
    EXPECT_TRUE(lines(log::Level::Warn).empty());
    // The line counts the bids as received: two, although the one at 98 has a zero quantity and
    // does not enter the book.
    EXPECT_EQ(lines(log::Level::Info),
              std::vector<std::string>{fmt::format("libro de órdenes de {}: snapshot con 2 bids y 1 asks (version 100)", sym)});
}

TEST_F(DepthBookSetTest, QueueStartingPastTheSnapshotWaitsAgain) {
    books.add(sym);
    (void)books.on_increment(sym, Inc{105, 107, {{"1", "1"}}}.view(), now());
    (void)books.on_increment(sym, Inc{108, 109, {{"2", "1"}}}.view(), now());
    (void)books.take_snapshot_requests(now());

    // The snapshot ends at 100, so the queue would have to cover 101, but its first entry starts
    // at 105. The second entry does continue the first, yet it is dropped with it, since nothing
    // can connect either to the book.
    const BookStep step = books.on_snapshot(sym, snapshot(100, {{"100", "1"}}, {}), now());
    EXPECT_FALSE(step.payload);
    EXPECT_TRUE(step.gap());
    EXPECT_TRUE(book().resyncing());
    EXPECT_FALSE(book().snapshot_requested());
    EXPECT_TRUE(book().pending().empty()) << "the rest of the queue is dropped";
    EXPECT_EQ(lines(log::Level::Warn),
              (std::vector<std::string>{
                  "libro de órdenes: hueco de versiones (105 → 107, esperaba 101), se pedirá un snapshot nuevo",
                  fmt::format("libro de órdenes de {}: la cola de incrementos tenía un hueco, se pedirá otro snapshot",
                              sym)}));
    EXPECT_EQ(lines(log::Level::Info).size(), 1u) << "the snapshot line is written after a replay gap too";
    EXPECT_EQ(books.last_emit(sym), now()) << "the forced emission still notes its time";

    // After a snapshot whose queue had a hole the next request waits 600 ms: nothing at 599 ms,
    // the pair at 600. An overflowing queue has no such wait, as QueueOverflowStartsAgain shows.
    clock->advance(599ms);
    EXPECT_TRUE(books.take_snapshot_requests(now()).empty());
    clock->advance(1ms);
    EXPECT_EQ(books.take_snapshot_requests(now()), std::vector<std::string>{sym});
}

TEST_F(DepthBookSetTest, IncrementsInStep) {
    // With the book at 200 the next version needed is 201. An increment applies when it starts at
    // or before 201 and ends after 200, so 190-201 is accepted despite the overlap. One that ends
    // at 200 or earlier is stale, which also covers 0-0, and one that starts after 201 leaves a
    // hole.
    const struct {
        const char* what;
        Inc inc;
        ApplyResult result;
        std::uint64_t last_version;
        std::vector<std::string> warnings;  // {} stands for the pair
    } cases[] = {
        {"continues the sequence", {200, 203, {{"100", "2"}}}, ApplyResult::Applied, 203, {}},
        {"overlaps what the book holds", {190, 201, {{"100", "2"}}}, ApplyResult::Applied, 201, {}},
        {"leaves a hole",
         {205, 206, {{"100", "2"}}},
         ApplyResult::Gap,
         200,
         {"libro de órdenes: hueco de versiones (205 → 206, esperaba 201), se pedirá un snapshot nuevo",
          "libro de órdenes de {}: hueco de versiones, snapshot nuevo"}},
        {"ends where the book is (stale)", {150, 200, {{"100", "2"}}}, ApplyResult::QueuedOrIgnored, 200, {}},
        {"versions that did not read count as 0", {0, 0, {{"100", "2"}}}, ApplyResult::QueuedOrIgnored, 200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        seed(200);
        clock->advance(1s);  // past the snapshot's emission
        const std::size_t mark = logs.lines().size();

        const BookStep step = books.on_increment(sym, c.inc.view(), now());
        EXPECT_TRUE(step.has_book);
        EXPECT_EQ(step.result, c.result);
        EXPECT_EQ(book().last_version(), c.last_version);
        const bool applied = c.result == ApplyResult::Applied;
        // A gap must leave the levels and the version untouched: the quantity is still the "1"
        // from the seed and last_version is still 200, although the increment carried a new
        // quantity.
        EXPECT_EQ(*book().bids().find("100"), applied ? "2" : "1");
        EXPECT_EQ(step.payload.has_value(), applied);
        EXPECT_EQ(book().resyncing(), c.result == ApplyResult::Gap);
        std::vector<std::string> expected;
        // The format text comes from the table, so it has to go through fmt::runtime. The first
        // gap warning has no placeholder, and fmt ignores the unused argument.
        for (const auto& w : c.warnings) expected.push_back(fmt::format(fmt::runtime(w), sym));
        EXPECT_EQ(lines(log::Level::Warn, mark), expected);
        // After a gap the book may be requested at once.
        EXPECT_EQ(books.take_snapshot_requests(now()).size(), c.result == ApplyResult::Gap ? 1u : 0u);
        books.remove(sym);
    }
}

TEST_F(DepthBookSetTest, QueueOverflowStartsAgain) {
    books.add(sym);
    ASSERT_EQ(books.take_snapshot_requests(now()).size(), 1u);
    // While the book waits, increments are queued without applying, so kMaxPending of them fit
    // with no warning. The next one empties the queue and is itself not kept. The request mark is
    // cleared as well, although the first fetch has not answered, and that is how two fetches come
    // to be outstanding below.
    for (std::uint64_t v = 1; v <= kMaxPending; ++v) (void)books.on_increment(sym, Inc{v, v}.view(), now());
    EXPECT_EQ(book().pending().size(), kMaxPending);
    EXPECT_TRUE(lines(log::Level::Warn).empty());

    const BookStep step = books.on_increment(sym, Inc{401, 401}.view(), now());
    EXPECT_EQ(step.result, ApplyResult::QueuedOrIgnored);
    EXPECT_TRUE(book().pending().empty());
    EXPECT_TRUE(book().resyncing());
    EXPECT_FALSE(book().snapshot_requested());
    EXPECT_EQ(lines(log::Level::Warn),
              std::vector<std::string>{"libro de órdenes: cola de incrementos desbordada, se pide un snapshot nuevo"});

    (void)books.on_increment(sym, Inc{402, 402, {{"5", "1"}}}.view(), now());
    EXPECT_EQ(book().pending().size(), 1u) << "the next increment starts a new queue";
    EXPECT_EQ(books.take_snapshot_requests(now()), std::vector<std::string>{sym}) << "eligible at once";

    // Both fetches deliver; each result is applied when it arrives.
    EXPECT_TRUE(books.on_snapshot(sym, snapshot(401, {{"1", "1"}}, {}), now()).payload);
    // The snapshot at 401 is followed by the queued 402, so the replay ends at 402.
    EXPECT_EQ(book().last_version(), 402u);
    // The late result of the other fetch replaces a book that was already in step. The version
    // goes back from 402 to 300 and the single remaining bid shows that old levels are discarded,
    // not merged.
    EXPECT_TRUE(books.on_snapshot(sym, snapshot(300, {{"2", "1"}}, {}), now()).payload);
    EXPECT_EQ(book().last_version(), 300u);
    EXPECT_EQ(book().bids().size(), 1u);
}

TEST_F(DepthBookSetTest, EmissionThrottle) {
    enum Kind { Increment, Snapshot };
    // The interval is 250 ms from the last emission. In the first case 300 ms emits, so 549 is 249
    // ms later and held, while 550 is exactly 250 and goes out. In the second the snapshot at 10
    // ms becomes the new start: 200 is held after 190 ms and 260 emits.
    const struct {
        const char* what;
        std::vector<std::tuple<std::chrono::milliseconds, Kind, bool>> steps;  // at, kind, emits
    } cases[] = {
        {"100 ms apart: the second is held; 300 ms after the first emits again",
         {{0ms, Increment, true}, {100ms, Increment, false}, {300ms, Increment, true}, {549ms, Increment, false},
          {550ms, Increment, true}}},
        {"a snapshot's view goes out at once and restarts the interval",
         {{0ms, Increment, true}, {10ms, Snapshot, true}, {200ms, Increment, false}, {260ms, Increment, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        seed(10);
        clock->advance(1s);
        const auto start = now();
        std::uint64_t version = 10;
        for (const auto& [at, kind, emits] : c.steps) {
            // Offsets in the table count from the start of the case while advance takes a
            // difference, so the time already elapsed is subtracted.
            clock->advance(start + at - now());
            BookStep step;
            if (kind == Increment) {
                ++version;
                step = books.on_increment(sym, Inc{version, version, {{"100", "3"}}}.view(), now());
            } else {
                // The snapshot carries the version the book already has, so the next increment,
                // one higher, continues from it without a gap.
                step = books.on_snapshot(sym, snapshot(version, {{"100", "4"}}, {}), now());
            }
            EXPECT_EQ(step.payload.has_value(), emits) << at.count() << " ms";
        }
        books.remove(sym);
    }

    // A clock that reads earlier than the last emission holds it too.
    seed(1);
    // The seed emitted at now(), so a time one second later is due and becomes the last emission.
    // Asking again with now() is then a second too early and is held, unless forced.
    EXPECT_TRUE(books.take_payload_if_due(sym, now() + 1s));
    EXPECT_FALSE(books.take_payload_if_due(sym, now()));
    EXPECT_TRUE(books.take_payload_if_due(sym, now(), /*force=*/true));
}

// A held-back increment is shown once its pair's interval has passed, even
// when no other increment follows. Each step happens at `at` from the start;
// `shown` is what it emits, as "<pair>:<quantity of the bid at 100>" (an
// increment's own view, or the trailing views a Due step takes); `next`, when
// given, is the instant held_due() must answer afterwards (kNone: nothing).
TEST_F(DepthBookSetTest, HeldBackIncrementsGoOutWhenTheirIntervalEnds) {
    enum Act { Push, GapPush, Snap, Unsub, Due };
    // Offsets in the table are never negative, so -1 ms can stand for "nothing is due". That
    // differs from leaving `next` unset, which skips the check, whereas an omitted `shown` does
    // check that nothing was emitted.
    constexpr auto kNone = -1ms;
    struct Step {
        std::chrono::milliseconds at;
        Act act;
        char pair = 'A';
        const char* qty = "";
        std::vector<std::string> shown = {};
        std::optional<std::chrono::milliseconds> next = std::nullopt;
    };
    // Taking a held view late moves the schedule. In the second case it is due at 250 ms but taken
    // at 260, so the increment at 300 is held until 260 + 250 = 510. In the last case A emits at 0
    // and B at 50, so their held views fall due at 250 and 300, each untouched by the other pair.
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"the book held at 100 ms goes out at 250 ms, once",
         {{0ms, Push, 'A', "2", {"A:2"}, kNone},
          {100ms, Push, 'A', "3", {}, 250ms},
          {249ms, Due, 'A', "", {}, 250ms},
          {250ms, Due, 'A', "", {"A:3"}, kNone},
          {251ms, Due},
          {2s, Due}}},
        {"several held increments make one view, the latest, and it restarts the interval",
         {{0ms, Push, 'A', "2", {"A:2"}},
          {100ms, Push, 'A', "3"},
          {200ms, Push, 'A', "4", {}, 250ms},
          {260ms, Due, 'A', "", {"A:4"}},
          {300ms, Push, 'A', "5", {}, 510ms},
          {509ms, Due},
          {510ms, Due, 'A', "", {"A:5"}, kNone}}},
        {"an increment after the interval goes out itself and settles the held book",
         {{0ms, Push, 'A', "2", {"A:2"}}, {100ms, Push, 'A', "3"}, {300ms, Push, 'A', "4", {"A:4"}}, {2s, Due}}},
        {"a pair unsubscribed while held gives nothing",
         {{0ms, Push, 'A', "2", {"A:2"}}, {100ms, Push, 'A', "3"}, {150ms, Unsub}, {250ms, Due, 'A', "", {}, kNone},
          {2s, Due}}},
        {"a snapshot's view in between already showed it",
         {{0ms, Push, 'A', "2", {"A:2"}}, {100ms, Push, 'A', "3"}, {150ms, Snap, 'A', "4", {"A:4"}},
          {250ms, Due, 'A', "", {}, kNone}, {2s, Due}}},
        {"a book thrown back into waiting by a gap shows nothing",
         {{0ms, Push, 'A', "2", {"A:2"}}, {100ms, Push, 'A', "3"}, {150ms, GapPush, 'A', "4"},
          {250ms, Due, 'A', "", {}, kNone}, {2s, Due}}},
        {"each pair falls due on its own interval, the earliest first",
         {{0ms, Push, 'A', "2", {"A:2"}},
          {50ms, Push, 'B', "2", {"B:2"}},
          {60ms, Push, 'B', "3", {}, 300ms},
          {100ms, Push, 'A', "3", {}, 250ms},
          {250ms, Due, 'A', "", {"A:3"}, 300ms},
          {299ms, Due},
          {300ms, Due, 'A', "", {"B:3"}, kNone}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const std::map<char, std::string> pairs = {{'A', sym}, {'B', sym + "B"}};
        std::map<char, std::uint64_t> versions;
        for (const auto& [letter, symbol] : pairs) {
            books.add(symbol);
            versions[letter] = 10;
        }
        ASSERT_EQ(books.take_snapshot_requests(now()).size(), 2u);
        // Both pairs emit at the same instant, which already shows that one pair's emission does
        // not hold back the other's.
        for (const auto& [letter, symbol] : pairs)
            ASSERT_TRUE(books.on_snapshot(symbol, snapshot(10, {{"100", "1"}}, {}), now()).payload);
        clock->advance(1s);
        const auto start = now();

        // Reduces a payload to the table's short form after checking that its symbol matches the
        // pair it was delivered for. A payload without a bid at 100 gives "A:-", which appears in
        // no row and so fails the comparison.
        const auto shown = [&](const std::string& symbol, const std::string& payload) {
            const auto j = nlohmann::json::parse(payload);
            const char letter = symbol == sym ? 'A' : 'B';
            EXPECT_EQ(j.at("symbol"), symbol);
            for (const auto& l : j.at("bids"))
                if (l.at(0) == "100") return std::string(1, letter) + ":" + l.at(1).get<std::string>();
            return std::string(1, letter) + ":-";
        };
        for (const Step& step : c.steps) {
            SCOPED_TRACE(fmt::format("{} ms", step.at.count()));
            clock->advance(start + step.at - now());
            const std::string& symbol = pairs.at(step.pair);
            std::uint64_t& version = versions[step.pair];
            std::vector<std::string> out;
            switch (step.act) {
                case Push:
                case GapPush: {
                    // Skips five versions to force a hole: with the book at 12 this sends 18 where
                    // 13 is expected. The tracked version moves on as well, so a row that pushes
                    // after a gap would carry on from the skipped number.
                    if (step.act == GapPush) version += 5;
                    ++version;
                    const BookStep r =
                        books.on_increment(symbol, Inc{version, version, {{"100", step.qty}}}.view(), now());
                    if (r.payload) out.push_back(shown(symbol, *r.payload));
                    break;
                }
                case Snap: {
                    const BookStep r = books.on_snapshot(symbol, snapshot(version, {{"100", step.qty}}, {}), now());
                    if (r.payload) out.push_back(shown(symbol, *r.payload));
                    break;
                }
                case Unsub: ASSERT_TRUE(books.remove(symbol)); break;
                case Due:
                    // Several pairs may be due in one call; the order of the returned views is
                    // compared as it stands.
                    for (const auto& [s, payload] : books.take_held_payloads(now())) out.push_back(shown(s, payload));
                    break;
            }
            EXPECT_EQ(out, step.shown);
            if (step.next) {
                if (*step.next == kNone) {
                    EXPECT_FALSE(books.held_due());
                } else {
                    ASSERT_TRUE(books.held_due());
                    EXPECT_EQ(*books.held_due(), start + *step.next);
                }
            }
        }
        // In the unsubscribe case the pair is already gone, so the result of this second removal
        // is ignored.
        for (const auto& [letter, symbol] : pairs) books.remove(symbol);
    }
}

TEST_F(DepthBookSetTest, WhatAViewShows) {
    // One populated side is enough for a payload. With both sides empty there is none even when
    // forced, and levels with zero quantities never enter the book, so they count as empty.
    const struct {
        const char* what;
        std::vector<Level> bids;
        std::vector<Level> asks;
        bool shown;
    } cases[] = {
        {"bids without asks", {{"1", "1"}}, {}, true},
        {"asks without bids", {}, {{"1", "1"}}, true},
        {"both sides empty", {}, {}, false},
        {"only zero quantities", {{"1", "0"}}, {{"2", "0.0"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        seed(7, c.bids, c.asks);
        const auto payload = books.take_payload_if_due(sym, now(), true);
        ASSERT_EQ(payload.has_value(), c.shown);
        if (payload) {
            const auto j = nlohmann::json::parse(*payload);
            EXPECT_EQ(j.at("bids").size(), c.bids.size());
            EXPECT_EQ(j.at("asks").size(), c.asks.size());
        }
        books.remove(sym);
    }

    // 150 levels a side: the best 100, best first; version and cts from the book.
    std::vector<Level> bids, asks;
    for (int i = 1; i <= 150; ++i) {
        bids.push_back({fmt::format("{}.50", i), "1"});
        asks.push_back({fmt::format("{}.0", 1000 + i), "1"});
    }
    seed(500, bids, asks);
    clock->advance(1s);
    // The new ask at 1000.5 becomes the best and pushes 1100 out of the hundred shown, leaving
    // 1000.5 and then 1001 to 1099. The bids are untouched and run from 150.5 down to 51.5. The
    // increment spans 501-502, and the view reports its end, 502, as the version.
    const auto step = books.on_increment(sym, Inc{501, 502, {}, {{"1000.5", "9"}}, 777}.view(), now());
    ASSERT_TRUE(step.payload);
    const DepthSnapshot view = book().view(sym);
    EXPECT_EQ(*step.payload, depth_payload_json(view));
    ASSERT_EQ(view.bids.size(), 100u);
    ASSERT_EQ(view.asks.size(), 100u);
    EXPECT_EQ(view.bids.front(), (Level{"150.5", "1"}));
    EXPECT_EQ(view.bids.back(), (Level{"51.5", "1"}));
    EXPECT_EQ(view.asks.front(), (Level{"1000.5", "9"}));
    EXPECT_EQ(view.asks.back(), (Level{"1099", "1"}));
    EXPECT_EQ(view.version, 502u);
    EXPECT_EQ(view.cts, 777);
}

TEST_F(DepthBookSetTest, SnapshotErrorRetriesAfterFiveSeconds) {
    // Needed to capture the line written for each request; at the default level a request leaves
    // no trace, which PairsWithoutABookArePassedOverSilently depends on.
    log::set_max_level(log::Level::Debug);
    books.add(sym);
    ASSERT_EQ(books.take_snapshot_requests(now()).size(), 1u);
    const auto failed_at = now();
    const BookStep failed = books.on_snapshot(sym, err("503 Service Unavailable"), now());
    EXPECT_TRUE(failed.has_book);
    EXPECT_FALSE(failed.payload);
    EXPECT_TRUE(book().resyncing());
    EXPECT_FALSE(book().snapshot_requested());
    // The five seconds run from the moment the error arrives. The request mark is cleared at once,
    // so this time is what keeps the pair from being asked for again.
    EXPECT_EQ(books.snapshot_not_before(sym), failed_at + 5s);

    clock->advance(4999ms);
    EXPECT_TRUE(books.take_snapshot_requests(now()).empty());
    clock->advance(1ms);
    EXPECT_EQ(books.take_snapshot_requests(now()), std::vector<std::string>{sym});
    EXPECT_TRUE(books.on_snapshot(sym, snapshot(9, {{"1", "1"}}, {}), now()).payload);

    std::vector<std::string> messages;
    for (const auto& l : logs.lines())
        if (l.level <= log::Level::Debug) messages.push_back(l.message);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            fmt::format("libro de órdenes: pidiendo snapshot de {}", sym),
                            fmt::format("no se pudo obtener el snapshot del libro de {}: 503 Service Unavailable", sym),
                            fmt::format("libro de órdenes: pidiendo snapshot de {}", sym),
                            fmt::format("libro de órdenes de {}: snapshot con 1 bids y 0 asks (version 9)", sym)}));
}

TEST_F(DepthBookSetTest, PairsWithoutABookArePassedOverSilently) {
    books.add(sym);
    ASSERT_EQ(books.take_snapshot_requests(now()).size(), 1u);
    EXPECT_TRUE(books.remove(sym));
    // An answer to a fetch begun before the pair was removed must not bring the book back.
    // Success, error and increment all report has_book as false and log nothing.
    EXPECT_FALSE(books.on_snapshot(sym, snapshot(5, {{"1", "1"}}, {}), now()).has_book);
    EXPECT_FALSE(books.on_snapshot(sym, err("timeout"), now()).has_book);
    EXPECT_FALSE(books.on_increment(sym, Inc{6, 6, {{"1", "1"}}}.view(), now()).has_book);
    EXPECT_TRUE(logs.lines().empty());

    // A new subscription starts from a fresh book and fresh timing.
    EXPECT_TRUE(books.add(sym));
    EXPECT_FALSE(books.add(sym));
    EXPECT_TRUE(book().resyncing());
    EXPECT_FALSE(books.last_emit(sym));
    EXPECT_FALSE(books.snapshot_not_before(sym));
}

// --- "ws:depth" ---

TEST(DepthPayloadJson, WritesWhatTheRecordWriterWrites) {
    // The expected text comes from dumping the JSON record, so these cases pin the escaping byte
    // for byte: short escapes, other control characters, 0x7f, and text beyond ASCII, along with
    // the limits of the version and a negative time.
    const std::vector<DepthSnapshot> cases = {
        {"BTCUSDT", {{"100.5", "1"}, {"100", "0.25"}}, {{"101", "3"}}, 42, 1'700'000'000'000},
        {"", {}, {}, 0, 0},
        {"X", {{"1", "2"}}, {}, std::numeric_limits<std::uint64_t>::max(), -5},
        {"q\"\\\b\f\n\r\t\x01\x1f\x7f", {{" 1 ", "2\n"}}, {{"/", "'"}}, 1, 1},
        {"ÑANDÚ€", {{"1", "2"}}, {{"3", "4"}}, 1, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(depth_payload_json(c), records::to_json(c).dump()) << c.symbol;
}

// The payload written straight from the book against the same view through
// its record of strings, which the page and the tests of the stream know:
// books on the ladder alone, beside it, with texts that need escaping, keys
// and quantities of every length, extreme numbers.
TEST(DepthBookViewJson, WritesWhatTheRecordWriterWrites) {
    const auto with_levels = [](std::vector<Level> bids, std::vector<Level> asks, std::uint64_t version = 7,
                                std::vector<Inc> incs = {}) {
        // Uses EXPECT rather than ASSERT because the lambda returns a book, and ASSERT needs a
        // function returning void. Each increment has to follow on from `version`, or apply would
        // not answer Applied.
        DepthBook book;
        EXPECT_FALSE(book.apply_snapshot(snapshot(version, std::move(bids), std::move(asks))));
        for (const Inc& inc : incs) EXPECT_EQ(book.apply(inc.view()), ApplyResult::Applied);
        return book;
    };
    std::vector<Level> deep_bids, deep_asks;
    // 130 levels a side exceed the 100 that a view shows, so the cap applies while writing too.
    // Bids start at "65000.00" with "0.0001"; the next is "64999.01" with "0.0038".
    for (int i = 0; i < 130; ++i) {
        deep_bids.push_back({fmt::format("{}.{:02}", 65000 - i, i % 100), fmt::format("0.{:04}", 1 + i * 37)});
        deep_asks.push_back({fmt::format("{}.{}", 65001 + i, i % 10), fmt::format("{}", 1 + i)});
    }
    // Quantities of every length from 1 to 24 bytes, and keys from 1 to 20.
    std::vector<Level> lengths;
    // The repeated digit runs from 1 to 9 and is never 0 (n = 8 gives nines, n = 9 gives ones), so
    // no quantity reads as zero and removes its level.
    for (int n = 1; n <= 24; ++n) lengths.push_back({std::to_string(n), std::string(n, static_cast<char>('0' + n % 9 + 1))});

    const struct {
        const char* what;
        std::string symbol;
        DepthBook book;
    } cases[] = {
        {"a deep book: the best 100 a side", "BTCUSDT", with_levels(deep_bids, deep_asks, 123456789)},
        {"after increments", "BTCUSDT",
         with_levels(deep_bids, deep_asks, 10,
                     {{11, 11, {{"65000.00", "0"}, {"65000.5", "3.50"}}, {{"65001", "0.000"}}, 1'700'000'000'123},
                      {12, 12, {{"64999.990", "12"}}, {{"65000.99", "0.1"}}, -1}})},
        {"bids only", "ETHUSDT", with_levels({{"100", "1"}}, {})},
        {"asks only", "ETHUSDT", with_levels({}, {{"100", "1"}})},
        {"both sides empty", "ETHUSDT", with_levels({}, {})},
        {"quantities of every length", "X", with_levels(lengths, lengths)},
        {"spellings that normalise", "X",
         with_levels({{"100.000", "1"}, {"99.", "2"}, {"0.0", "3"}, {"0.10", "4"}, {"5.0500", "5"}},
                     {{"1000000000000000000", "1"}, {"999999999999999999", "2"}, {"0.000000000001", "3"}})},
        {"the largest version, a negative time", "X",
         [&] {
             // Starts one below the maximum so that the last representable version can still
             // arrive as a regular next increment.
             DepthBook b = with_levels({{"1", "1"}}, {}, std::numeric_limits<std::uint64_t>::max() - 1);
             EXPECT_EQ(b.apply(Inc{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
                                   {{"2", "1"}}, {}, std::numeric_limits<std::int64_t>::min()}
                                   .view()),
                       ApplyResult::Applied);
             return b;
         }()},
        {"other spellings beside the ladder", "X",
         with_levels({{"100", "1"}, {"0100", "2"}, {"1e2", "3"}, {"+101", "4"}, {"NaN", "5"}, {"abc", "6"}},
                     {{" 7 ", "1"}, {"8", "2"}, {"-9", "3"}})},
        {"a price out of the ladder's reach", "X",
         with_levels({{"65000.5", "1"}, {"1", "2"}, {"65000.123456789012", "3"}}, {{"65001", "1"}, {"9000000", "2"}})},
        {"quantities that need escaping", "X",
         with_levels({{"1", "a\"b"}, {"2", "c\\d"}, {"3", "\t5"}, {"4", "6\x01"}, {"5", " 7 "}}, {{"6", "\x7f"}})},
        {"a quantity beyond ASCII", "X", with_levels({{"1", "uno ñ"}}, {{"2", "€"}})},
        {"symbols", "q\"\\\x01", with_levels({{"1", "1"}}, {})},
        {"a symbol beyond ASCII", "ÑANDÚ", with_levels({{"1", "1"}}, {})},
        {"an empty symbol", "", with_levels({{"1", "1"}}, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DepthSnapshot view = c.book.view(c.symbol);
        const std::string want = records::to_json(view).dump();
        // Two writers against one reference: the first takes the record of strings, the second
        // reads the book directly. Checking both tells a fault in building the view from one in
        // the direct path.
        EXPECT_EQ(depth_payload_json(view), want);
        EXPECT_EQ(c.book.view_json(c.symbol), want);
    }

    // Keys of every length a ladder holds, 1 to 20 bytes: whole numbers of
    // 1 to 18 digits, fractions down to 12 decimals, the largest value.
    std::vector<std::vector<Level>> ladders;
    // For n = 1 the levels are "9", "8" and "9.5". With 18 digits the half is left out:
    // 999999999999999999.5 lies above 922337203685477580.7, the largest value tried below, and
    // would not stay on the ladder.
    for (int n = 1; n <= 18; ++n) {
        const std::string top(n, '9');
        ladders.push_back({{top, "1"}, {std::string(n - 1, '9') + "8", "2"}});
        if (n < 18) ladders.back().push_back({top + ".5", "3"});
    }
    for (int n = 1; n <= 12; ++n) ladders.push_back({{"0." + std::string(n, '7'), "1"}, {"0." + std::string(n - 1, '7') + "9", "2"}});
    // Counted in tenths, the first price is 9223372036854775807, the largest signed 64-bit
    // integer, and its text is 20 bytes long.
    ladders.push_back({{"922337203685477580.7", "1"}, {"922337203685477580.6", "2"}});
    for (const auto& levels : ladders) {
        SCOPED_TRACE(levels.front()[0]);
        const DepthBook book = with_levels(levels, levels);
        // Without this check a level could land beside the ladder and still be written correctly,
        // and the lengths would no longer test the path they are meant for.
        EXPECT_EQ(book.bids().odd_levels(), 0u) << "all on the ladder";
        EXPECT_EQ(book.view_json("X"), records::to_json(book.view("X")).dump());
    }

    // Text that is not UTF-8: refused both ways.
    const DepthBook bad = with_levels({{"1", "\xff"}}, {});
    // The book accepts the byte 0xff as a quantity; it is writing the JSON that fails. Both
    // writers must throw here, since DepthBookSet turns that failure into a warning and an absent
    // payload.
    EXPECT_THROW(depth_payload_json(bad.view("X")), std::exception);
    EXPECT_THROW((void)bad.view_json("X"), std::exception);
}

// The same under random changes: the ladder rescaling and moving with the
// market (all on the ladder); then also levels coming and going beside it
// and quantities that need escaping.
TEST(DepthBookViewJson, AgreesWithTheRecordUnderRandomChanges) {
    for (const bool odd_texts : {false, true}) {
        SCOPED_TRACE(odd_texts ? "with other spellings" : "plain texts");
        std::mt19937 rng(2024);
        std::int64_t mid = 65000;
        const auto price = [&]() -> std::string {
            // Cases 12 to 15 can be drawn only with the larger modulus, so the plain run never
            // leaves the ladder. Both runs start from the same seed but part ways at the first
            // price, because the modulus differs.
            switch (rng() % (odd_texts ? 16 : 12)) {
                case 0:
                case 1: return fmt::format("{}.{:03}", mid + rng() % 60, rng() % 1000);  // a finer scale
                case 12: return std::to_string(1 + rng() % 3);                          // out of reach
                case 13: return fmt::format("{}.{:012}", mid, 1 + rng() % 999'999'999'999);
                case 14: return fmt::format("0{}", mid + rng() % 50);                   // another spelling
                case 15: return fmt::format("{}e0", mid + rng() % 50);
                default: return fmt::format("{}.{:02}{}", mid + rng() % 60, rng() % 100, std::string(rng() % 3, '0'));
            }
        };
        std::vector<std::string> quantities = {"0",   "0.000", "1",       "0.5", "12.25", "1234567.12345678",
                                               "123456789012345678901", " 3 ", "7", "0.0001"};
        if (odd_texts) quantities.insert(quantities.end(), {"a\"b", "1\\n", "ñ"});
        DepthBook book;
        ASSERT_FALSE(book.apply_snapshot(snapshot(1, {{"65000", "1"}}, {{"65001", "1"}})));
        std::uint64_t version = 1;
        int straight = 0;  // views with every shown level on the ladder
        for (int step = 1; step <= 8000; ++step) {
            // Moves by 30 where prices span 60, so the old and new ranges overlap and existing
            // levels must survive the rebuild.
            if (step == 4000) mid += 30;  // the market moves: the ladder is rebuilt around it
            std::vector<PriceLevelView> bids, asks;
            // Named locals keep the texts alive until apply has run, since the level pushed below
            // refers to them as views. The quantity list is not resized inside the loop, so the
            // reference into it stays valid.
            const std::string p = price();
            const std::string& q = quantities[rng() % quantities.size()];
            (rng() % 2 ? bids : asks).push_back({p, q});
            // One increment per step with consecutive versions, so each must be Applied and no
            // snapshot is needed again.
            ++version;
            ASSERT_EQ(book.apply(DepthUpdateView{bids, asks, version, version, step}), ApplyResult::Applied);
            if (step % 40 == 0) {
                ASSERT_EQ(book.view_json("BTCUSDT"), depth_payload_json(book.view("BTCUSDT"))) << step;
                straight += book.bids().odd_levels() == 0 && book.asks().odd_levels() == 0;
            }
        }
        if (!odd_texts) {
            // 8000 steps with a check on each 40th make 200 checks, so the plain run must have had
            // both sides entirely on the ladder at each of them.
            EXPECT_EQ(straight, 200);
        }
    }
}

TEST_F(DepthBookSetTest, APayloadThatCannotBeWrittenIsLoggedAndNotGiven) {
    // The snapshot's own view is the first one refused.
    seed(3, {{"1", "\xff"}}, {});
    // The snapshot is still accepted, so the assertions in seed pass; only its forced view fails,
    // with one warning.
    EXPECT_EQ(lines(log::Level::Warn).size(), 1u);
    const std::size_t mark = logs.lines().size();
    EXPECT_FALSE(books.take_payload_if_due(sym, now(), true));
    const auto warned = lines(log::Level::Warn, mark);
    ASSERT_EQ(warned.size(), 1u);
    // rfind with position 0 tests for a prefix. The rest of the message is the JSON library's own
    // wording and is left unchecked.
    EXPECT_EQ(warned[0].rfind("no se pudo emitir ws:depth: no se pudo serializar el evento: ", 0), 0u) << warned[0];
    EXPECT_EQ(books.last_emit(sym), now()) << "the emission's time is noted all the same";
}

TEST(EmitDepthEvent, EmitsAndLogsAFailure) {
    test::LogCapture logs;
    test::TestApp app({});
    const DepthSnapshot view{"ETHUSDT", {{"2", "1"}}, {{"3", "1"}}, 8, 9};
    emit_depth_event(app.handle(), view);
    ASSERT_EQ(app.backend.emitted().size(), 1u);
    EXPECT_EQ(app.backend.emitted()[0].name, "ws:depth");
    EXPECT_EQ(app.backend.emitted()[0].payload,
              R"({"symbol":"ETHUSDT","bids":[["2","1"]],"asks":[["3","1"]],"version":8,"cts":9})");

    // Makes the backend refuse the next emission. The failure has to end as one warning and not as
    // an exception, and the count of one also shows that the successful emission before it logged
    // nothing.
    app.backend.emit_error = "sin ventana";
    emit_depth_event(app.handle(), view);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, log::Level::Warn);
    EXPECT_EQ(logs.lines()[0].message, "no se pudo emitir ws:depth: sin ventana");
}

}  // namespace
}  // namespace halvorix::quon::depth_book
