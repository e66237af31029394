#pragma once
// Events on their way to the page, delivered in batches.
//
// Every script the shell runs in the page is one message to the web process,
// which parses and compiles it and keeps garbage of it until its next
// collection. The market stream alone emits some 300 events a second; one
// script each kept the page's main thread and memory busy with the delivery
// itself. Events are therefore queued (from any thread) and taken by the main
// thread as few scripts as the limits allow, at most one round per tick: an
// event that finds the queue idle (no round in the last tick) goes at the next
// turn of the main loop, later ones wait for the round the tick allows. The
// page still receives every event, one by one, in the order emitted.
//
// The queue is bounded in events and bytes: when the main thread stops taking
// (a hung window), further events are refused with a text rather than held
// without limit.

#include "common/result.hpp"
#include "shell/clock.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace halvorix::shell::gtk {

struct EventBatchLimits {
    // At most this many events, and this many bytes of details, in one
    // script (a single larger detail goes alone).
    std::size_t script_events = 512;
    std::size_t script_bytes = 1u << 20;
    // At most this many events, and bytes of details, waiting.
    std::size_t queued_events = 20000;
    std::size_t queued_bytes = 32u << 20;
};

class EventBatcher {
public:
    static constexpr Millis kTick{16};

    explicit EventBatcher(EventBatchLimits limits = {}, SteadyClock::duration tick = kTick);

    // What push() asks of its caller.
    struct Queued {
        // True when no round is due yet: the caller schedules take() after
        // `delay` (zero: at the main loop's next turn).
        bool schedule = false;
        SteadyClock::duration delay{};
    };

    // Queues one event's detail literal (see event_detail_literal*). Fails,
    // queuing nothing, when the queue is full (the caller logs it; the shell
    // also logs the first refusal of each run of them). Any thread.
    Result<Queued> push(std::string literal, SteadyTime now);

    // Takes every waiting event, as dispatch scripts within the per-script
    // limits, in order; the round a push asked for. The next round is due one
    // tick after `now`.
    std::vector<std::string> take(SteadyTime now);

    // Whether waiting events have a round due by `now` (asked for and not
    // held back by the tick): a command's answer about to go to the page
    // lets such a round go first, so the answer never overtakes an event
    // whose round was already due when it was given. Any thread.
    bool round_due(SteadyTime now);

    // Pushes refused since the queue last took an event (a full queue).
    // The first refusal of a run of them is the one that reports it.
    std::size_t refused() const;

private:
    const EventBatchLimits limits_;
    const SteadyClock::duration tick_;
    mutable std::mutex mutex_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool scheduled_ = false;
    bool taken_once_ = false;
    SteadyTime last_take_{};
    std::size_t refused_ = 0;
};

}  // namespace halvorix::shell::gtk
