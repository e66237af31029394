#pragma once
// The pace of one stream connection: a PING every period, and the watch for
// silence. A connection that stops sending without closing is otherwise
// invisible (reads just wait), so when no frame at all (data, PONG or the
// peer's ping) arrived for kSilenceLimitPeriods PING periods plus a margin,
// the connection counts as lost.
//
// One coroutine does both, sleeping on the clock seam until whichever comes
// first, the next PING or the silence deadline: a test clock drives it, and
// it is one sleeper per connection whatever happens.

#include "shell/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace halvorix::quon::net {

inline constexpr int kSilenceLimitPeriods = 2;
inline constexpr std::chrono::seconds kSilenceMargin{5};

// Shared between a connection's reader, its pace coroutine and its session.
class ConnectionPace {
public:
    explicit ConnectionPace(shell::SteadyTime start) : last_frame_(start.time_since_epoch().count()) {}
    // Anything arrived on the connection.
    void saw_frame(shell::SteadyTime now) { last_frame_.store(now.time_since_epoch().count()); }
    shell::SteadyTime last_frame() const { return shell::SteadyTime(shell::SteadyClock::duration(last_frame_.load())); }
    // The session is over: the pace coroutine ends at its next wake-up.
    void end() { ended_.store(true); }
    bool ended() const { return ended_.load(); }

private:
    std::atomic<shell::SteadyClock::rep> last_frame_;
    std::atomic<bool> ended_{false};
};

enum class PaceEvent { Ping, Silent };

// How long a connection may stay silent with PINGs every `period`.
constexpr shell::SteadyClock::duration silence_limit(shell::SteadyClock::duration period) {
    return kSilenceLimitPeriods * period + kSilenceMargin;
}

// Why a silent connection is given up: "sin datos de Quon durante {n} s".
std::string silence_text(shell::SteadyClock::duration period);

// Delivers Ping one period after the start and every period after it
// (a late wake-up restarts the schedule from itself), and Silent once when
// no frame arrived within silence_limit(period); ends after Silent, once
// the pace was ended, or when `deliver` answers false. A wake-up more than a
// period behind its schedule (a suspended machine, a clock moved in one
// jump) restarts the silence count from itself: the peer had no chance to
// answer in that gap.
boost::asio::awaitable<void> pace_connection(std::shared_ptr<ConnectionPace> pace, shell::SteadyClock::duration period,
                                             std::function<bool(PaceEvent)> deliver);

}  // namespace halvorix::quon::net
