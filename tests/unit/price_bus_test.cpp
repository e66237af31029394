// The market-data bus: who sees which tick, lag notices, concurrent use, and
// the public stream's rule for which best bid/ask pushes become ticks.

#include "quon/ws_public/price_bus.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace halvorix::quon::ws_public;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Exercises the process-wide price bus from both ends: ticks go in through publish_price or
// publish_book_ticker_prices and come out through receivers made by subscribe_prices. The tests
// share that one bus, so a receiver must not outlive its test, and the first test insists on
// starting with none. Reading goes through try_recv, which yields nothing, a tick or a lag notice;
// drain collects the ticks, while tests about loss take the notice first. The concurrent test then
// balances ticks read against ticks reported lost.
PriceTick tick(int n) { return PriceTick{"BTCUSDT", 100.0 + n, 101.0 + n}; }

// What a receiver holds right now, without waiting.
std::vector<PriceTick> drain(PriceReceiver& rx) {
    std::vector<PriceTick> got;
    // The loop ends on an empty queue and also on a lag notice, which is consumed and thrown away
    // here. A test that cares about loss must therefore call try_recv itself before draining, or
    // the ticks behind the notice would be missing from the result.
    while (auto r = rx.try_recv()) {
        if (!r->value()) break;
        got.push_back(*r->value());
    }
    return got;
}

TEST(PriceBus, TickWithoutReceiverIsLost) {
    ASSERT_EQ(price_bus().receiver_count(), 0u) << "another test kept a receiver";
    // True means the price was usable, not that anyone got it: there is no receiver here, and the
    // tick is not kept for the one created next.
    EXPECT_TRUE(publish_price(tick(1)));
    PriceReceiver rx = subscribe_prices();
    EXPECT_FALSE(rx.try_recv().has_value());
    publish_price(tick(2));
    EXPECT_EQ(drain(rx), std::vector<PriceTick>{tick(2)});
}

TEST(PriceBus, EveryReceiverGetsItsOwnCopyFromItsSubscriptionOn) {
    PriceReceiver first = subscribe_prices();
    for (int i = 1; i <= 10; ++i) publish_price(tick(i));
    PriceReceiver late = subscribe_prices();
    publish_price(tick(11));

    std::vector<PriceTick> expected;
    for (int i = 1; i <= 11; ++i) expected.push_back(tick(i));
    EXPECT_EQ(drain(first), expected);
    EXPECT_EQ(drain(late), std::vector<PriceTick>{tick(11)});

    // Dropping one receiver leaves the other working.
    { PriceReceiver gone = std::move(late); }
    publish_price(tick(12));
    EXPECT_EQ(drain(first), std::vector<PriceTick>{tick(12)});
}

TEST(PriceBus, SlowReceiverIsToldHowManyTicksItLost) {
    PriceReceiver rx = subscribe_prices();
    // One tick more than the bus holds: 1025 published, 1024 kept, so tick(1) is gone. The
    // receiver learns this from a notice with count 1 before it sees tick(2).
    for (int i = 1; i <= 1025; ++i) publish_price(tick(i));
    auto r = rx.try_recv();
    ASSERT_TRUE(r && r->lagged());
    EXPECT_EQ(r->lagged()->count, 1u);
    auto rest = drain(rx);
    ASSERT_EQ(rest.size(), kPriceBusCapacity);
    EXPECT_EQ(rest.front(), tick(2));
    EXPECT_EQ(rest.back(), tick(1025));

    // The receiver is empty again after the drain, so the count starts afresh: 3000 published less
    // 1024 kept gives 1976 lost, without the 1 reported earlier.
    for (int i = 0; i < 3000; ++i) publish_price(tick(i));
    r = rx.try_recv();
    ASSERT_TRUE(r && r->lagged());
    EXPECT_EQ(r->lagged()->count, 3000u - kPriceBusCapacity);
}

TEST(PriceBus, WaitingReceiverWakesOnPublication) {
    PriceReceiver rx = subscribe_prices();
    asio::io_context ctx;
    auto wait_one = [](PriceReceiver r) -> asio::awaitable<std::optional<PriceTick>> {
        auto got = co_await r.recv();
        if (!got.value()) co_return std::nullopt;
        co_return *got.value();
    };
    // The receiver is moved into the coroutine's parameter, so it lives in the coroutine frame and
    // stays subscribed while nothing runs the context yet.
    auto fut = asio::co_spawn(ctx, wait_one(std::move(rx)), asio::use_future);
    std::thread runner([&ctx] { ctx.run(); });
    std::this_thread::sleep_for(20ms);  // let it park
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
    publish_price(tick(7));
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    runner.join();
    EXPECT_EQ(fut.get(), tick(7));
}

// Several publishers and receivers on their own threads: every receiver
// accounts for every tick (read or reported lost), and reads each
// publisher's ticks in the order they were published.
TEST(PriceBus, ConcurrentPublishersAndReceiversLoseNothingUnreported) {
    constexpr int kPublishers = 4;
    constexpr int kPerPublisher = 20000;
    constexpr std::uint64_t kTotal = std::uint64_t{kPublishers} * kPerPublisher;
    constexpr int kReceivers = 4;

    struct Tally {
        std::uint64_t received = 0;
        std::uint64_t lost = 0;
        bool in_order = true;
    };
    std::vector<Tally> tallies(kReceivers);
    // Each tick: bid = its number at its publisher, ask = publisher + 1.
    std::vector<PriceReceiver> receivers;
    // All receivers subscribe before any publisher thread exists, because a receiver is owed ticks
    // only from its subscription on. A later one could end below the full 4 * 20000 = 80000.
    for (int i = 0; i < kReceivers; ++i) receivers.push_back(subscribe_prices());

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReceivers; ++r) {
        threads.emplace_back([&, r] {
            Tally& t = tallies[r];
            std::vector<double> last(kPublishers, -1);
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (t.received + t.lost < kTotal && std::chrono::steady_clock::now() < deadline) {
                auto got = receivers[r].try_recv();
                if (!got) {
                    std::this_thread::yield();
                    continue;
                }
                if (const auto* lag = got->lagged()) {
                    t.lost += lag->count;
                } else if (const PriceTick* v = got->value()) {
                    ++t.received;
                    const int publisher = static_cast<int>(v->ask) - 1;
                    // Numbers must rise but may skip, since lost ticks leave gaps: 5 then 9 is in
                    // order, 9 then 9 or 5 is not. The start value -1 lies below the first bid of
                    // 1.
                    if (v->bid <= last[publisher]) t.in_order = false;
                    last[publisher] = v->bid;
                    // The slower receivers make lag happen.
                    if (r % 2 == 1 && t.received % 64 == 0) std::this_thread::sleep_for(50us);
                }
            }
        });
    }
    for (int p = 0; p < kPublishers; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 1; i <= kPerPublisher; ++i) publish_price(PriceTick{"ETHUSDT", double(i), double(p + 1)});
        });
    }
    go = true;
    for (auto& t : threads) t.join();

    std::uint64_t lost = 0;
    for (int r = 0; r < kReceivers; ++r) {
        lost += tallies[r].lost;
        EXPECT_EQ(tallies[r].received + tallies[r].lost, kTotal) << "receiver " << r;
        EXPECT_TRUE(tallies[r].in_order) << "receiver " << r;
        EXPECT_FALSE(receivers[r].try_recv().has_value()) << "nothing beyond the total";
    }
    EXPECT_GT(lost, 0u) << "the run never overran a receiver";
}

TEST(PriceBus, OnlyUsablePricesBecomeTicks) {
    PriceReceiver rx = subscribe_prices();
    struct Case {
        const char* symbol;
        const char* bid;
        const char* ask;
        std::optional<PriceTick> tick;
    };
    // Symbols come out trimmed and in upper case, and prices are trimmed too, including the
    // no-break space U+00A0 and the ideographic space U+3000. A price must parse in full to a
    // finite number above zero: "1,5" is not cut to 1, and 1e400 exceeds the range of a double.
    const std::vector<Case> cases = {
        {"BTCUSDT", "37000.5", "37000.6", PriceTick{"BTCUSDT", 37000.5, 37000.6}},
        {" ethusdt\t", " 2000.25 ", "\u00a02001\u3000", PriceTick{"ETHUSDT", 2000.25, 2001}},
        {"pepeusdt", "0.00000123", "1e-5", PriceTick{"PEPEUSDT", 0.00000123, 0.00001}},
        {"BTCUSDT", "0", "1", std::nullopt},
        {"BTCUSDT", "1", "-0.5", std::nullopt},
        {"BTCUSDT", "abc", "1", std::nullopt},
        {"BTCUSDT", "", "1", std::nullopt},
        {"BTCUSDT", "1", "nan", std::nullopt},
        {"BTCUSDT", "inf", "1", std::nullopt},
        {"BTCUSDT", "1", "1e400", std::nullopt},
        {"BTCUSDT", "1,5", "2", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(publish_book_ticker_prices(c.symbol, c.bid, c.ask), c.tick.has_value()) << c.bid << " " << c.ask;
        const auto got = drain(rx);
        if (c.tick) {
            EXPECT_EQ(got, std::vector<PriceTick>{*c.tick}) << c.bid << " " << c.ask;
        } else {
            EXPECT_TRUE(got.empty()) << c.bid << " " << c.ask;
        }
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The same rule holds for ready-made numbers: publish_price itself refuses them, so it does
    // not depend on the text parsing done for book tickers.
    for (const PriceTick& bad : {PriceTick{"X", nan, 1}, PriceTick{"X", 1, inf}, PriceTick{"X", 0, 1},
                                 PriceTick{"X", 1, -2}}) {
        EXPECT_FALSE(publish_price(bad));
    }
    EXPECT_TRUE(drain(rx).empty());
}

}  // namespace
