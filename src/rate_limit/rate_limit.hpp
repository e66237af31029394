#pragma once
// Local limits that keep the program inside the exchange's request quotas,
// and the account-wide pause after the exchange answers HTTP 429 or 418.
//
// - request window: every REST request takes a slot first (8 per 1 s, 300
//   per 60 s), waiting for it when the wait fits the caller's deadline;
// - order window: every order or cancellation takes a place (5 per 1 s, 40
//   per 60 s); orders sent by hand are refused at once, scheduled ones wait;
// - account cool-down: the end instant of the pause, between 60 s and 1800 s.
//
// Every age, wait and pause is measured on the monotonic clock of the clock
// seam (shell::clock()), so tests move time by hand. No task of its own: the
// operations run on their callers' tasks and threads.

#include "common/result.hpp"
#include "shell/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace halvorix::rate_limit {

inline constexpr std::string_view kLogTarget = "halvorix::rate_limit";

using Duration = shell::SteadyClock::duration;
using Instant = shell::SteadyTime;

inline constexpr std::size_t kRequestsPerSecond = 8;
inline constexpr std::size_t kRequestsPerMinute = 300;
inline constexpr std::size_t kOrdersPerSecond = 5;
inline constexpr std::size_t kOrdersPerMinute = 40;
inline constexpr Duration kMinPause = std::chrono::seconds(60);
inline constexpr Duration kMaxPause = std::chrono::seconds(1800);
// The deadline every REST call passes to acquire_request_slot.
inline constexpr Duration kRequestMaxWait = std::chrono::seconds(5);
// How long a scheduled order may wait for the order window and the cool-down.
inline constexpr Duration kScheduledOrderMaxWait = std::chrono::seconds(90);

// The instants at which slots were granted, oldest first.
struct RateWindow {
    std::deque<Instant> entries;
};

// Drops entries older than 60 s, then either records `now` and answers none
// (admitted) or answers the wait until a place frees (at least 1 ms) and
// records nothing. The per-second limit is tested first. The caller holds
// the window's lock.
std::optional<Duration> rate_window_check(RateWindow& window, std::size_t per_second, std::size_t per_minute,
                                          Instant now);

// Waits for the end of the cool-down and for a slot in the request window,
// never beyond now + max_wait: a wait that would end later fails at once.
boost::asio::awaitable<Status> acquire_request_slot(Duration max_wait);

// The gate of every order and cancellation sent by hand; never waits.
Status check_manual_order_rate();

// One check of the order window under its lock, for the scheduled-order
// executor: none when admitted (the send is recorded), else the wait. Fails
// only when the window's lock is unusable.
Result<std::optional<Duration>> check_order_window(Instant now);

// The scheduled-order executor's wait for the cool-down and the order window,
// at most `max_wait`: sleeps through a cool-down in steps of 1 s and through
// a full window for as long as it takes a place to free.
boost::asio::awaitable<Status> acquire_scheduled_order_slot(Duration max_wait = kScheduledOrderMaxWait);

// What remains of the account cool-down, or none when none runs.
std::optional<Duration> cooldown_remaining();

// Starts or stretches the account cool-down after a 429/418 answer and
// answers the pause: at least 60 s and the Retry-After (whole seconds), at
// least twice a running remainder of 1 s or more, at most 1800 s. A pause
// that runs is never shortened.
Duration note_rate_limited(std::optional<std::uint64_t> retry_after_s);

// Whole seconds of a duration for the texts, at least 1.
std::int64_t whole_seconds_at_least_one(Duration d);

// Where the cool-down's warning goes: (key, text). The setup hook points it at
// the warning throttle; until then it is logged as one plain warning.
using ThrottledWarning = std::function<void(const std::string& key, const std::string& text)>;
void set_throttled_warning(ThrottledWarning sink);

// Empties both windows and the cool-down (tests only).
void reset_for_tests();

}  // namespace halvorix::rate_limit
