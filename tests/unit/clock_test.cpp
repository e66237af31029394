// The clock seam: the installed clock, the real clock's sleep and the
// ManualClock that tests use to move time by hand.

#include "shell/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using halvorix::shell::ManualClock;
using halvorix::shell::SteadyTime;

namespace {

// The installed clock is process-wide, so each test gets a fresh ManualClock that starts at 1'000
// wall milliseconds, and TearDown puts the real one back. Without that, a later test could sleep
// on a clock that nobody advances.
struct ClockTest : ::testing::Test {
    std::shared_ptr<ManualClock> mc = std::make_shared<ManualClock>(1'000);
    void SetUp() override { halvorix::shell::set_clock(mc); }
    void TearDown() override { halvorix::shell::set_clock(nullptr); }
};

// Records how a spawned coroutine ended.
struct Outcome {
    bool done = false;
    std::string error;
};
// The handler keeps a reference to `o`, so the Outcome must outlive the spawned coroutine. A null
// exception pointer means a normal end: `done` is set and `error` stays empty.
auto record(Outcome& o) {
    return [&o](std::exception_ptr e) {
        o.done = true;
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            o.error = ex.what();
        }
    };
}

TEST_F(ClockTest, SleepersWakeInDeadlineOrderOnTheirOwnExecutorsOnlyWhenTimePassesTheirDeadline) {
    asio::io_context a, b;
    const SteadyTime t0 = mc->now();
    std::vector<std::pair<int, bool>> woke;  // (deadline in ms, ran on its own context)
    // A coroutine lambda reaches its captures through the closure object, so `sleeper` has to stay
    // a named local that outlives the coroutines started from it.
    auto sleeper = [&](asio::io_context& ctx, int ms) -> asio::awaitable<void> {
        co_await halvorix::shell::clock().sleep_until(t0 + std::chrono::milliseconds(ms));
        // This is true only when the coroutine resumes inside its own context's poll(). A wake-up
        // run directly from advance() would record false.
        woke.emplace_back(ms, ctx.get_executor().running_in_this_thread());
    };
    asio::co_spawn(a, sleeper(a, 30), asio::detached);
    asio::co_spawn(b, sleeper(b, 10), asio::detached);
    asio::co_spawn(a, sleeper(a, 20), asio::detached);
    asio::co_spawn(a, sleeper(a, 0), asio::detached);  // already due: no parking
    a.poll();
    b.poll();
    EXPECT_EQ(mc->sleepers(), 3u);
    ASSERT_EQ(woke.size(), 1u);

    mc->advance(9ms);
    a.poll();
    b.poll();
    EXPECT_EQ(woke.size(), 1u) << "nothing is due before 10 ms";

    // The clock goes from 9 to 25 ms and makes two sleepers due on different contexts. Each
    // resumes only when its context is polled, so b goes first to put 10 ahead of 20 in `woke`.
    mc->advance(16ms);  // 25 ms: the 10 and 20 ms sleepers
    b.poll();
    a.poll();
    EXPECT_EQ(mc->sleepers(), 1u);
    // 25 + 5 lands exactly on the 30 ms deadline, which shows that a sleeper is due at its
    // deadline and not only after it.
    mc->advance(5ms);
    a.poll();
    const std::vector<std::pair<int, bool>> expected{{0, true}, {10, true}, {20, true}, {30, true}};
    EXPECT_EQ(woke, expected);
    EXPECT_EQ(mc->sleepers(), 0u);
    EXPECT_EQ(mc->wall_ms(), 1'030);
}

TEST_F(ClockTest, CancellingAManualSleeperAbortsItAndUnparksIt) {
    asio::io_context ctx;
    asio::cancellation_signal sig;
    Outcome out;
    asio::co_spawn(ctx, halvorix::shell::sleep_for(1h), asio::bind_cancellation_slot(sig.slot(), record(out)));
    ctx.poll();
    ASSERT_EQ(mc->sleepers(), 1u);
    // The abort is checked only after another poll(), which runs the coroutine's resumption and
    // its completion handler.
    sig.emit(asio::cancellation_type::terminal);
    ctx.poll();
    EXPECT_TRUE(out.done);
    EXPECT_NE(out.error.find("Operation canceled"), std::string::npos) << out.error;
    EXPECT_EQ(mc->sleepers(), 0u);
    mc->advance(2h);  // a woken-after-cancel sleeper would crash or double-complete here
    ctx.poll();
}

TEST_F(ClockTest, SetClockNullRestoresTheRealClock) {
    EXPECT_EQ(&halvorix::shell::clock(), mc.get());
    EXPECT_EQ(halvorix::shell::clock().wall_ms(), 1'000);
    halvorix::shell::set_clock(nullptr);
    const auto real_now = std::chrono::steady_clock::now();
    EXPECT_LT(std::chrono::abs(halvorix::shell::clock().now() - real_now), 1s);
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    EXPECT_LT(std::abs(halvorix::shell::clock().wall_ms() - wall), 1'000);
}

// No fixture is used here, so the test selects the real clock itself.
TEST(RealClock, SleepsAndIsCancellable) {
    halvorix::shell::set_clock(nullptr);
    asio::io_context ctx;
    // The one-hour sleep keeps work pending in the context while the short one finishes, so the
    // context does not run dry between the two loops.
    Outcome shortsleep, longsleep;
    asio::cancellation_signal sig;
    asio::co_spawn(ctx, halvorix::shell::sleep_for(5ms), record(shortsleep));
    asio::co_spawn(ctx, halvorix::shell::sleep_for(1h), asio::bind_cancellation_slot(sig.slot(), record(longsleep)));
    // Both loops measure from this one start and share a five-second budget. Each wait is capped
    // at 100 ms so that a lost wake-up ends in a failed check and not in a hang.
    const auto start = std::chrono::steady_clock::now();
    while (!shortsleep.done && std::chrono::steady_clock::now() - start < 5s) ctx.run_one_for(100ms);
    EXPECT_TRUE(shortsleep.done);
    EXPECT_TRUE(shortsleep.error.empty());
    EXPECT_FALSE(longsleep.done);
    sig.emit(asio::cancellation_type::terminal);
    while (!longsleep.done && std::chrono::steady_clock::now() - start < 5s) ctx.run_one_for(100ms);
    EXPECT_TRUE(longsleep.done);
    EXPECT_FALSE(longsleep.error.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
