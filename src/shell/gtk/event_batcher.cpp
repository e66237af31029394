/*
 * Gathers event literals into few page scripts. push() queues under the lock and asks one caller
 * to arrange a round; take() empties the queue, allows the next request and builds the scripts
 * outside the lock. A caller told to schedule must do so, since later pushes ask for nothing until
 * take() runs.
 */
#include "shell/gtk/event_batcher.hpp"

#include "shell/gtk/bridge_scripts.hpp"

#include <utility>

namespace halvorix::shell::gtk {

EventBatcher::EventBatcher(EventBatchLimits limits, SteadyClock::duration tick) : limits_(limits), tick_(tick) {}

Result<EventBatcher::Queued> EventBatcher::push(std::string literal, SteadyTime now) {
    std::lock_guard lock(mutex_);
    // The queued bytes never exceed the limit, so the subtraction cannot wrap, while adding the
    // sizes could.
    if (queue_.size() >= limits_.queued_events || literal.size() > limits_.queued_bytes - queued_bytes_) {
        ++refused_;
        return err("la ventana no recoge los eventos: cola llena");
    }
    queued_bytes_ += literal.size();
    queue_.push_back(std::move(literal));
    Queued q;
    if (!scheduled_) {
        scheduled_ = true;
        q.schedule = true;
        // With a 16 ms tick, a push 5 ms after the last round waits 11 ms.
        const SteadyTime due = last_take_ + tick_;
        if (taken_once_ && due > now) q.delay = due - now;
    }
    return q;
}

std::vector<std::string> EventBatcher::take(SteadyTime now) {
    std::deque<std::string> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(queue_);
        queued_bytes_ = 0;
        scheduled_ = false;
        taken_once_ = true;
        last_take_ = now;
        if (!taken.empty()) refused_ = 0;
    }
    std::vector<std::string> scripts;
    std::vector<std::string> batch;
    std::size_t bytes = 0;
    auto close = [&] {
        if (batch.empty()) return;
        scripts.push_back(batch_dispatch_script(batch));
        batch.clear();
        bytes = 0;
    };
    for (auto& literal : taken) {
        if (!batch.empty() &&
            (batch.size() >= limits_.script_events || bytes + literal.size() > limits_.script_bytes))
            close();
        bytes += literal.size();
        batch.push_back(std::move(literal));
    }
    close();
    return scripts;
}

bool EventBatcher::round_due(SteadyTime now) {
    std::lock_guard lock(mutex_);
    // Uses the same due time as push().
    return scheduled_ && !queue_.empty() && (!taken_once_ || now >= last_take_ + tick_);
}

std::size_t EventBatcher::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

}  // namespace halvorix::shell::gtk
