/*
 * Turns the clock and one stored deadline into a periodic tick: each tick waits for the deadline,
 * then moves it forward before returning the old one.
 */
#include "shell/runtime/interval.hpp"

#include <stdexcept>

namespace halvorix::shell {
namespace {
constexpr auto kLateTolerance = std::chrono::milliseconds(5);
}

Interval::Interval(SteadyClock::duration period, MissedTicks mode)
    : period_(period), mode_(mode), next_(clock().now()) {
    if (period <= SteadyClock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

boost::asio::awaitable<SteadyTime> Interval::tick() {
    auto c = clock_ptr();
    // A loop: reset() may move the deadline while this tick is waiting.
    while (c->now() < next_) co_await c->sleep_until(next_);
    const SteadyTime deadline = next_;
    const SteadyTime now = c->now();
    // With a 100 ms period and a deadline at 1000, a Delay tick at 1020 sets 1120, while one at
    // 1004 is within tolerance and sets 1100.
    if (mode_ == MissedTicks::Delay && now > deadline + kLateTolerance) {
        next_ = now + period_;
    } else {
        next_ = deadline + period_;
    }
    co_return deadline;
}

void Interval::reset() { next_ = clock().now() + period_; }

}  // namespace halvorix::shell
