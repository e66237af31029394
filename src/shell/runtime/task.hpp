#pragma once
// Spawned tasks and their cancellation.
//
// Every task runs on its own executor: a strand over the runtime's
// io_context, wrapped in a gate. Each resumption of the task ("step") goes
// through the gate, which holds the task's step lock while the step runs and
// refuses to run anything once the task was cancelled. That gives cancel()
// its guarantee: when it returns, no further statement of the task body runs.
// A refused resumption is destroyed instead of run, which unwinds the
// coroutine frames (destructors of the body's locals do run, on the task's
// strand).
//
// The rule for cancel() (who waits for what):
//  - from outside the task (any thread, including a runtime worker): it closes
//    the gate, then waits until a step in flight on another thread returns;
//    with a single-thread pool there is never such a step, so it never waits;
//  - from inside the task itself (or from code the task's step called
//    synchronously): it closes the gate and returns at once; the current step
//    runs on to its next suspension point and the body is never resumed;
//  - two tasks cancelling each other at the same moment on two threads would
//    wait on each other: a caller whose own task has been cancelled meanwhile
//    stops waiting (its own body ends anyway), which breaks that cycle.
// After closing the gate, cancel() emits a terminal cancellation into the
// operation the task is parked on, so a sleeping or waiting task is released
// promptly (its frames are destroyed and finished() turns true).
//
// A handle is a shared reference: copying is cheap; dropping every handle
// does NOT cancel the task (it keeps running, detached).

#include "shell/runtime/parking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace halvorix::shell {

namespace detail {

struct TaskState {
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    explicit TaskState(std::string n, Strand s) : name(std::move(n)), strand(std::move(s)) {}

    std::string name;
    // Kept only while the task's frames exist: a handle may outlive the
    // io_context, and a strand must not.
    std::mutex strand_mu;
    std::optional<Strand> strand;
    // Held by the gate for the whole of every step; recursive because a step
    // may synchronously dispatch back into its own executor.
    std::recursive_timed_mutex step_mu;
    std::atomic<bool> closed{false};
    std::atomic<bool> finished{false};
    bool emitted = false;  // guarded by step_mu
    boost::asio::cancellation_signal signal;  // emitted only with step_mu held
    Parking joiners;  // its mutex guards nothing else
};

// The task whose step is running on this thread (innermost), or null.
TaskState*& current_step();

// Runs one step of `st`, or destroys it when the gate is closed.
template <class F>
void run_step(TaskState& st, F& f) {
    std::unique_lock<std::recursive_timed_mutex> lk(st.step_mu);
    if (st.closed.load(std::memory_order_acquire)) {
        F dropped(std::move(f));
        return;
    }
    TaskState* outer = current_step();
    current_step() = &st;
    struct Restore {
        TaskState* prev;
        ~Restore() { current_step() = prev; }
    } restore{outer};
    std::move(f)();
}

// An executor that forwards everything to `Inner` (a strand) but runs each
// submitted function through the task's gate.
template <class Inner>
class GatedExecutor {
public:
    GatedExecutor(Inner inner, std::shared_ptr<TaskState> st) noexcept
        : inner_(std::move(inner)), st_(std::move(st)) {}

    template <class Property>
        requires boost::asio::can_query<const Inner&, Property>::value
    decltype(auto) query(const Property& p) const
        noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
        requires boost::asio::can_require<const Inner&, Property>::value
    auto require(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
        return GatedExecutor<Next>(boost::asio::require(inner_, p), st_);
    }

    template <class Property>
        requires boost::asio::can_prefer<const Inner&, Property>::value
    auto prefer(const Property& p) const {
        using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
        return GatedExecutor<Next>(boost::asio::prefer(inner_, p), st_);
    }

    template <class Function>
    void execute(Function&& f) const {
        using F = std::decay_t<Function>;
        struct Step {
            std::shared_ptr<TaskState> st;
            F f;
            void operator()() { run_step(*st, f); }
        };
        inner_.execute(Step{st_, F(std::forward<Function>(f))});
    }

    friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
        return a.st_ == b.st_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }

private:
    template <class>
    friend class GatedExecutor;
    Inner inner_;
    std::shared_ptr<TaskState> st_;
};

}  // namespace detail

class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}

    // See the rule at the top of this file. Idempotent; no-op on an empty handle.
    void cancel() const;
    // True once the body returned, failed, or was cancelled and unwound.
    bool finished() const;
    // Completes once finished() is true.
    boost::asio::awaitable<void> join() const;
    const std::string& name() const;
    bool valid() const { return st_ != nullptr; }

private:
    std::shared_ptr<detail::TaskState> st_;
};

// An executor on the same io_context as `ex` that no task's gate guards.
// Whatever must run after its task was cancelled (closing a socket, ending an
// I/O operation the task started) is bound to this one: a job posted through
// a cancelled task's own executor is dropped. `ex` must run on an
// io_context (every executor of the program does).
boost::asio::any_io_executor ungated_executor(const boost::asio::any_io_executor& ex);

// Spawns `body` as a task on `ctx` (its own strand behind a gate). An
// exception escaping the body is logged at error level under target
// "halvorix::runtime" with the task name; a cancelled task ends quietly.
TaskHandle spawn_task(boost::asio::io_context& ctx, std::string name, boost::asio::awaitable<void> body);

}  // namespace halvorix::shell
