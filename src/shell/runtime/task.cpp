#include "shell/runtime/task.hpp"

#include "shell/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>

namespace halvorix::shell {
namespace detail {

TaskState*& current_step() {
    thread_local TaskState* current = nullptr;
    return current;
}

namespace {

constexpr std::string_view kTarget = "halvorix::runtime";

void emit_once_locked(TaskState& st) {
    if (st.emitted || st.finished.load()) return;
    st.emitted = true;
    st.signal.emit(boost::asio::cancellation_type::terminal);
}

// A parameter of the outermost frame of every task, so its destructor runs
// when that frame goes, whether the body returned, was unwound, or was
// cancelled before its first step (a coroutine that never started destroys
// its parameters but none of its locals).
struct FinishGuard {
    std::shared_ptr<TaskState> st;
    explicit FinishGuard(std::shared_ptr<TaskState> s) : st(std::move(s)) {}
    FinishGuard(FinishGuard&& o) noexcept : st(std::move(o.st)) {}
    FinishGuard(const FinishGuard&) = delete;
    ~FinishGuard() {
        if (!st) return;
        {
            std::lock_guard lk(st->strand_mu);
            st->strand.reset();
        }
        std::lock_guard lk(st->joiners.mu);
        st->finished.store(true, std::memory_order_release);
        st->joiners.wake_all_locked();
    }
};

bool is_cancellation(const boost::system::error_code& ec) {
    return ec == boost::asio::error::operation_aborted;
}

boost::asio::awaitable<void> task_main(FinishGuard guard, boost::asio::awaitable<void> body) {
    const std::shared_ptr<TaskState> st = guard.st;
    // A local, so the body's frames are destroyed before the guard.
    boost::asio::awaitable<void> b = std::move(body);
    try {
        co_await std::move(b);
    } catch (const boost::system::system_error& e) {
        if (!(st->closed.load() && is_cancellation(e.code())))
            log::error(kTarget, "task '{}' failed: {}", st->name, e.what());
    } catch (const std::exception& e) {
        log::error(kTarget, "task '{}' failed: {}", st->name, e.what());
    } catch (...) {
        log::error(kTarget, "task '{}' failed: unknown exception", st->name);
    }
}

// The co_spawn completion. It carries the task's cancellation slot itself
// (rather than through bind_cancellation_slot, whose binder has an associated
// executor): with no associated executor, co_spawn passes an emitted
// cancellation straight to the body instead of dispatching it through the
// task's executor, whose gate is already closed by then.
struct TaskCompletion {
    std::shared_ptr<TaskState> st;
    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return st->signal.slot(); }
    void operator()(std::exception_ptr e) const noexcept {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::error(kTarget, "task '{}' failed: {}", st->name, ex.what());
        } catch (...) {
            log::error(kTarget, "task '{}' failed: unknown exception", st->name);
        }
    }
};

}  // namespace
}  // namespace detail

void TaskHandle::cancel() const {
    if (!st_) return;
    auto& st = *st_;
    st.closed.store(true, std::memory_order_release);
    std::unique_lock<std::recursive_timed_mutex> lk(st.step_mu, std::defer_lock);
    while (!lk.try_lock_for(std::chrono::milliseconds(1))) {
        detail::TaskState* me = detail::current_step();
        if (me != nullptr && me != &st && me->closed.load()) break;
    }
    if (lk.owns_lock()) {
        detail::emit_once_locked(st);
        return;
    }
    // Could not wait (see the rule in task.hpp): release the parked operation
    // from the task's strand instead.
    std::lock_guard g(st.strand_mu);
    if (!st.strand) return;  // already unwound
    boost::asio::post(*st.strand, [s = st_] {
        std::lock_guard<std::recursive_timed_mutex> g(s->step_mu);
        detail::emit_once_locked(*s);
    });
}

bool TaskHandle::finished() const { return st_ && st_->finished.load(std::memory_order_acquire); }

boost::asio::awaitable<void> TaskHandle::join() const {
    auto st = st_;
    if (!st) co_return;
    auto done = [&st] { return st->finished.load(); };
    co_await st->joiners.wait(done);
}

const std::string& TaskHandle::name() const {
    static const std::string empty;
    return st_ ? st_->name : empty;
}

boost::asio::any_io_executor ungated_executor(const boost::asio::any_io_executor& ex) {
    // Every executor of the program runs on an io_context (the runtime's, or
    // a test's own).
    auto& context = boost::asio::query(ex, boost::asio::execution::context);
    return static_cast<boost::asio::io_context&>(context).get_executor();
}

TaskHandle spawn_task(boost::asio::io_context& ctx, std::string name, boost::asio::awaitable<void> body) {
    auto strand = boost::asio::make_strand(ctx);
    auto st = std::make_shared<detail::TaskState>(std::move(name), strand);
    detail::GatedExecutor<decltype(strand)> ex(strand, st);
    auto main = detail::task_main(detail::FinishGuard(st), std::move(body));
    boost::asio::co_spawn(ex, std::move(main), detail::TaskCompletion{st});
    return TaskHandle(st);
}

}  // namespace halvorix::shell
