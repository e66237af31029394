#pragma once
// The one timing seam of the program. Every period, back-off, window and
// pause is measured on `clock()`; tests install a ManualClock and move time
// by hand, so nothing waits in real time for a protocol period.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace halvorix::shell {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time.
    virtual SteadyTime now() const = 0;
    // Wall-clock time as Unix epoch milliseconds (UTC).
    virtual std::int64_t wall_ms() const = 0;
    // Completes once now() >= deadline. Cancellable through the awaiting
    // coroutine's cancellation slot (it then throws operation_aborted).
    virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;
};

// The process-wide clock: a real clock unless a test installed another.
Clock& clock();
// Installs `c` as the process-wide clock (tests); nullptr restores the real one.
// A replaced clock is kept alive until exit, so a reference obtained from
// clock() on another thread never dangles.
void set_clock(std::shared_ptr<Clock> c);
// The process-wide clock as a shared owner (for code that sleeps on it).
std::shared_ptr<Clock> clock_ptr();

boost::asio::awaitable<void> sleep_for(SteadyClock::duration d);

// A clock that moves only when told to. Sleepers wake, in deadline order, on
// the executors they slept on, when advance() moves past their deadline.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::int64_t wall_start_ms = 1'700'000'000'000);
    ~ManualClock() override;

    SteadyTime now() const override;
    std::int64_t wall_ms() const override;
    boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override;

    // Moves both clocks forward by `d` and wakes every sleeper whose deadline
    // has been reached.
    void advance(SteadyClock::duration d);
    void set_wall_ms(std::int64_t ms);
    // Number of coroutines currently sleeping on this clock.
    std::size_t sleepers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvorix::shell
