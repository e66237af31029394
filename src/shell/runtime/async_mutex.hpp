#pragma once
// AsyncMutex: a mutual-exclusion lock for coroutines, first come first served.
//
//   auto guard = co_await m.lock();   // released when `guard` is destroyed
//
// Waiting does not block a thread; each waiter resumes on its own executor,
// so tasks on different executors (and runtimes) can share one mutex. The
// lock is handed straight to the longest waiter on release (no barging). A
// waiter that is cancelled, or destroyed after being handed the lock but
// before resuming, passes it on; the lock is never lost.
// Not recursive: locking twice from one task deadlocks that task.

#include "shell/runtime/parking.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace halvorix::shell {

class AsyncMutex {
    struct State {
        detail::Parking parking;  // its mutex guards `locked`
        bool locked = false;
    };

public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
        Guard& operator=(Guard&& o) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        // Releases early.
        void unlock();
        bool owns_lock() const { return st_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
        std::shared_ptr<State> st_;
    };

    AsyncMutex() : st_(std::make_shared<State>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    bool is_locked() const;

private:
    static void release(State& st);
    std::shared_ptr<State> st_;
};

}  // namespace halvorix::shell
