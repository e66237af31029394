/*
 * Supplies the process-wide time source and a hand-driven one. Callers reach the current clock
 * through clock() or clock_ptr(), and set_clock() swaps it under a mutex while keeping the old one
 * alive. The real clock sleeps on an Asio timer; ManualClock parks its sleepers on a shared state,
 * and advance() moves the time and wakes those that are due.
 */
#include "shell/clock.hpp"

#include "shell/runtime/parking.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace halvorix::shell {
namespace {

class RealClock final : public Clock {
public:
    SteadyTime now() const override { return SteadyClock::now(); }
    std::int64_t wall_ms() const override {
        return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(ex, deadline);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

struct Installed {
    std::mutex mu;
    std::shared_ptr<Clock> current;
    // Clocks that were replaced: kept so references handed out by clock()
    // stay valid. Only tests replace the clock, a handful of times.
    std::vector<std::shared_ptr<Clock>> retired;
};

Installed& installed() {
    static Installed* i = new Installed{{}, std::make_shared<RealClock>(), {}};  // never destroyed: tasks may run during exit
    return *i;
}

}  // namespace

std::shared_ptr<Clock> clock_ptr() {
    auto& i = installed();
    std::lock_guard lk(i.mu);
    return i.current;
}

// The temporary owner dies at the end of this statement; the reference stays valid because the
// clock is still held in current or retired.
Clock& clock() { return *clock_ptr(); }

void set_clock(std::shared_ptr<Clock> c) {
    auto& i = installed();
    if (!c) c = std::make_shared<RealClock>();
    std::lock_guard lk(i.mu);
    i.retired.push_back(std::move(i.current));
    i.current = std::move(c);
}

// The local owner keeps the clock alive while suspended. A sleeper stays on the clock it started
// with, even if set_clock() installs another meanwhile.
boost::asio::awaitable<void> sleep_for(SteadyClock::duration d) {
    auto c = clock_ptr();
    co_await c->sleep_until(c->now() + d);
}

// ---------------------------------------------------------------------------

struct ManualClock::Impl {
    // Shared with sleeping coroutines so a sleeper never outlives the state
    // it is parked on, even if the clock object itself goes first.
    struct State {
        detail::Parking parking;  // its mutex also guards the two times
        SteadyTime now{std::chrono::hours(1)};
        std::int64_t wall_ms = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

ManualClock::ManualClock(std::int64_t wall_start_ms) : impl_(std::make_unique<Impl>()) {
    impl_->state->wall_ms = wall_start_ms;
}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::now() const {
    std::lock_guard lk(impl_->state->parking.mu);
    return impl_->state->now;
}

std::int64_t ManualClock::wall_ms() const {
    std::lock_guard lk(impl_->state->parking.mu);
    return impl_->state->wall_ms;
}

boost::asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
    // A copy of the owner lives in the coroutine frame, and due refers to that copy rather than to
    // this object, which may be gone on waking.
    auto st = impl_->state;
    auto due = [&st, deadline] { return st->now >= deadline; };
    // The wake key is the deadline's raw tick count, the same unit advance() passes to
    // wake_upto_locked().
    co_await st->parking.wait(due, deadline.time_since_epoch().count());
}

void ManualClock::advance(SteadyClock::duration d) {
    auto& st = *impl_->state;
    std::lock_guard lk(st.parking.mu);
    st.now += d;
    // Only whole milliseconds are added: advancing by 1500 microseconds moves now by 1.5 ms but
    // wall_ms by 1.
    st.wall_ms += std::chrono::duration_cast<Millis>(d).count();
    st.parking.wake_upto_locked(st.now.time_since_epoch().count());
}

// Moves wall time alone, in either direction; deadlines are measured on now, so no sleeper is
// woken.
void ManualClock::set_wall_ms(std::int64_t ms) {
    std::lock_guard lk(impl_->state->parking.mu);
    impl_->state->wall_ms = ms;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lk(impl_->state->parking.mu);
    return impl_->state->parking.waiters_locked();
}

}  // namespace halvorix::shell
