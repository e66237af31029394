#include "shell/runtime/async_mutex.hpp"

namespace halvorix::shell {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    auto st = std::move(st_);
    if (st) release(*st);
}

void AsyncMutex::release(State& st) {
    std::lock_guard lk(st.parking.mu);
    // Hand the lock to the longest waiter (it stays locked), or free it.
    if (!st.parking.wake_one_locked()) st.locked = false;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(st_->parking.mu);
    if (st_->locked) return std::nullopt;
    st_->locked = true;
    return Guard(st_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lk(st_->parking.mu);
    return st_->locked;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto st = st_;
    bool granted = false;
    // If this frame is destroyed after the lock was handed over but before
    // the guard exists, pass the lock on.
    struct Claim {
        State* st;
        bool* granted;
        bool claimed = false;
        ~Claim() {
            if (claimed) return;
            bool handed = false;
            {
                std::lock_guard lk(st->parking.mu);
                handed = *granted;
            }
            if (handed) release(*st);
        }
    } claim{st.get(), &granted};
    auto acquire = [&st, &granted] {
        if (st->locked || st->parking.waiters_locked() != 0) return false;
        st->locked = true;
        granted = true;
        return true;
    };
    co_await st->parking.wait(acquire, 0, &granted);
    claim.claimed = true;
    co_return Guard(st);
}

}  // namespace halvorix::shell
