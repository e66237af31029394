// The benchmarks' full books of the fake exchange: a snapshot followed by the
// stream's increments must give, at every version, exactly the book a fresh
// snapshot would answer, N levels a side and never crossed, however far the
// mid moves between two increments.

#include "fake_exchange/fake_stream.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace {

using halvorix::fake::FullBook;

struct Book {
    std::map<double, std::string> bids, asks;

    void apply(const FullBook& change) {
        auto set = [](std::map<double, std::string>& side, const auto& levels) {
            for (const auto& [p, q] : levels) {
                if (std::strtod(q.c_str(), nullptr) == 0) side.erase(std::strtod(p.c_str(), nullptr));
                else side[std::strtod(p.c_str(), nullptr)] = q;
            }
        };
        set(bids, change.bids);
        set(asks, change.asks);
    }
};

TEST(FakeFullBook, IncrementsKeepTheSnapshotsBook) {
    for (const double first : {65000.0, 150.0, 0.66}) {
        SCOPED_TRACE(first);
        const double tick = halvorix::fake::full_book_tick(first);
        const std::string symbol = "TESTUSDT";
        double mid = first;
        std::uint64_t version = 1000;
        Book book;
        book.apply(halvorix::fake::full_book_levels(symbol, mid, tick, 100, version));
        // Small steps, a jump up and a jump down past the whole window, a stay.
        for (const double factor : {1.00001, 0.99999, 1.0, 1.02, 0.97, 1.0004, 0.9996, 1.0}) {
            const auto before = halvorix::fake::full_book_touch(mid, tick);
            mid *= factor;
            version += 3;
            book.apply(halvorix::fake::full_book_increment(symbol, mid, tick, 100, version, before));
            Book fresh;
            fresh.apply(halvorix::fake::full_book_levels(symbol, mid, tick, 100, version));
            ASSERT_EQ(book.bids, fresh.bids) << "mid " << mid;
            ASSERT_EQ(book.asks, fresh.asks) << "mid " << mid;
            ASSERT_EQ(book.asks.size(), 100u);
            ASSERT_LT(book.bids.rbegin()->first, book.asks.begin()->first);
        }
    }
}

TEST(FakeFullBook, AboutAFifthOfTheSizesChangePerIncrement) {
    const double tick = halvorix::fake::full_book_tick(65000.0);
    const FullBook a = halvorix::fake::full_book_levels("BTCUSDT", 65000.0, tick, 100, 1000);
    const FullBook b = halvorix::fake::full_book_levels("BTCUSDT", 65000.0, tick, 100, 1002);
    int changed = 0;
    for (std::size_t i = 0; i < 100; ++i) changed += a.asks[i].second != b.asks[i].second;
    EXPECT_GT(changed, 5);
    EXPECT_LT(changed, 45);
}

}  // namespace
