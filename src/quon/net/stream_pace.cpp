#include "quon/net/stream_pace.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace halvorix::quon::net {

std::string silence_text(shell::SteadyClock::duration period) {
    return fmt::format("sin datos de Quon durante {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(silence_limit(period)).count());
}

boost::asio::awaitable<void> pace_connection(std::shared_ptr<ConnectionPace> pace, shell::SteadyClock::duration period,
                                             std::function<bool(PaceEvent)> deliver) {
    auto clock = shell::clock_ptr();
    const auto limit = silence_limit(period);
    shell::SteadyTime next_ping = clock->now() + period;
    // Silence counts from the last frame, or from a wake-up far behind
    // schedule (the machine slept, or a test moved its clock in one jump):
    // the peer never had the chance to answer in that gap.
    shell::SteadyTime watched_from = clock->now();
    for (;;) {
        const auto silent_from = [&] { return std::max(pace->last_frame(), watched_from); };
        const shell::SteadyTime wake = std::min(next_ping, silent_from() + limit);
        if (clock->now() < wake) co_await clock->sleep_until(wake);
        if (pace->ended()) co_return;
        const shell::SteadyTime now = clock->now();
        if (now - wake > period) watched_from = now;
        if (now >= silent_from() + limit) {
            deliver(PaceEvent::Silent);
            co_return;
        }
        if (now >= next_ping) {
            if (!deliver(PaceEvent::Ping)) co_return;
            // Ticks never come closer than a period, also after a late wake-up.
            next_ping = now - next_ping > std::chrono::milliseconds(5) ? now + period : next_ping + period;
        }
    }
}

}  // namespace halvorix::quon::net
