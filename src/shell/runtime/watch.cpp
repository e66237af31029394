/*
 * Shares one boolean between a sender and its receivers, next to a version counter that goes up
 * when the value changes. A receiver compares that counter with the version it last saw, so no
 * changes are queued. set() and release() wake parked receivers while holding the state's mutex.
 */
#include "shell/runtime/watch.hpp"

namespace halvorix::shell {

WatchSender& WatchSender::operator=(WatchSender&& o) noexcept {
    if (this != &o) {
        release();
        st_ = std::move(o.st_);
    }
    return *this;
}

void WatchSender::set(bool v) const {
    if (!st_) return;
    std::lock_guard lk(st_->parking.mu);
    if (st_->value == v) return;
    st_->value = v;
    ++st_->version;
    st_->parking.wake_all_locked();
}

bool WatchSender::get() const {
    if (!st_) return false;
    std::lock_guard lk(st_->parking.mu);
    return st_->value;
}

void WatchSender::release() {
    // Emptying st_ first makes a repeated call do nothing. The local pointer outlives the lock, so
    // the mutex still exists when it is unlocked.
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lk(st->parking.mu);
    st->sender_alive = false;
    st->parking.wake_all_locked();
}

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchState> st) : st_(std::move(st)) {
    if (st_) {
        std::lock_guard lk(st_->parking.mu);
        seen_ = st_->version;
    }
}

bool WatchReceiver::get() const {
    if (!st_) return false;
    std::lock_guard lk(st_->parking.mu);
    return st_->value;
}

boost::asio::awaitable<bool> WatchReceiver::changed() {
    auto st = st_;
    if (!st) co_return false;
    for (;;) {
        {
            std::lock_guard lk(st->parking.mu);
            // Tested before sender_alive, so a change made just before the release is still
            // reported. Going from version 3 to 5 gives one true.
            if (st->version != seen_) {
                seen_ = st->version;
                co_return true;
            }
            if (!st->sender_alive) co_return false;
        }
        auto ready = [this, &st] { return st->version != seen_ || !st->sender_alive; };
        co_await st->parking.wait(ready);
    }
}

WatchPair make_watch(bool initial) {
    auto st = std::make_shared<detail::WatchState>();
    st->value = initial;
    WatchReceiver rx(st);
    return WatchPair{WatchSender(std::move(st)), std::move(rx)};
}

}  // namespace halvorix::shell
