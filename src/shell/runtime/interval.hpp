#pragma once
// Interval: a periodic tick measured on the clock seam (shell/clock.hpp), so
// tests drive it with a ManualClock.
//
//   Interval iv(std::chrono::seconds(15), MissedTicks::Delay);
//   for (;;) { co_await iv.tick(); ... }
//
// The first tick completes at once. When ticks were missed (the owner was
// busy past one or more deadlines):
//  - Delay: the late tick fires now and the schedule restarts from it
//    (next = now + period), so ticks never come closer than `period`;
//  - Burst: the missed ticks are fired back to back until the schedule is
//    caught up (next = previous deadline + period).
// A tick counts as late when it fires more than 5 ms past its deadline, so
// ordinary wake-up latency does not make a Delay interval drift.

#include "shell/clock.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvorix::shell {

enum class MissedTicks { Delay, Burst };

class Interval {
public:
    explicit Interval(SteadyClock::duration period, MissedTicks mode = MissedTicks::Burst);

    // Waits for the next deadline; answers that deadline (not the wake time).
    boost::asio::awaitable<SteadyTime> tick();
    // Restarts the schedule: the next tick is one period from now.
    void reset();

    SteadyClock::duration period() const { return period_; }
    MissedTicks mode() const { return mode_; }
    SteadyTime next_deadline() const { return next_; }

private:
    SteadyClock::duration period_;
    MissedTicks mode_;
    SteadyTime next_;
};

}  // namespace halvorix::shell
