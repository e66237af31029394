#pragma once
// The one waiting mechanism behind every primitive of the runtime.
//
// A waiting coroutine parks on a private steady_timer that never expires; a
// waker cancels that timer. Two things make this the right shape:
//  - the pending wait is an ordinary Asio timer operation owned by the
//    waiter's io_context, so when that context is destroyed the parked
//    coroutine's frame is destroyed with it (no handler is ever held outside
//    an io_context, so there are no ownership cycles and no leaks);
//  - arming the wait and waking it both happen under the owner's mutex, which
//    makes cross-thread wake-ups race-free, and the completion runs on the
//    waiter's own executor.
// The awaiting coroutine's cancellation slot reaches the timer wait, so a
// parked coroutine is cancellable; a cancelled wait throws operation_aborted.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace halvorix::shell::detail {

class Parking {
public:
    Parking() = default;
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;

    // Guards the waiter list and, by convention, the owning primitive's state.
    std::mutex mu;

    // Parks the awaiting coroutine until a wake picks it. `ready` is evaluated
    // with `mu` held (first before parking, then again while arming, so a wake
    // between the two is never lost); when it holds, no parking happens.
    // Waiters are woken in ascending `order_key`, equal keys first-come first.
    // When `granted` is given it is set to true (under `mu`) at the moment a
    // waker picks this waiter, even if the coroutine never resumes: owners that
    // hand something over on wake-up (AsyncMutex) use it to take it back.
    template <class Ready>
    boost::asio::awaitable<void> wait(Ready ready, std::int64_t order_key = 0, bool* granted = nullptr) {
        {
            std::lock_guard lk(mu);
            if (ready()) co_return;
        }
        auto ex = co_await boost::asio::this_coro::executor;
        Waiter w(ex, *this, granted);
        auto init = [this, &w, &ready, order_key](auto handler) {
            std::lock_guard lk(mu);
            if (ready()) {
                w.woken = true;
                w.timer.expires_at(boost::asio::steady_timer::time_point::min());
            } else {
                link_locked(w, order_key);
            }
            w.timer.async_wait(std::move(handler));
        };
        using Token = const decltype(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::tuple<boost::system::error_code> result =
            co_await boost::asio::async_initiate<Token, void(boost::system::error_code)>(
                init, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)result;
        bool woken = false;
        {
            std::lock_guard lk(mu);
            woken = w.woken;
            unlink_locked(w);
        }
        if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }

    // --- with `mu` held ---
    void wake_all_locked() {
        while (wake_one_locked()) {
        }
    }
    bool wake_one_locked() {
        if (waiters_.empty()) return false;
        wake_locked(waiters_.begin());
        return true;
    }
    // Wakes, in order, every waiter whose key is <= `key`.
    void wake_upto_locked(std::int64_t key) {
        while (!waiters_.empty() && waiters_.begin()->first.first <= key) wake_locked(waiters_.begin());
    }
    std::size_t waiters_locked() const { return waiters_.size(); }

private:
    using Key = std::pair<std::int64_t, std::uint64_t>;

    struct Waiter {
        Waiter(const boost::asio::any_io_executor& ex, Parking& p, bool* g)
            : timer(ex, boost::asio::steady_timer::time_point::max()), parking(p), granted(g) {}
        ~Waiter() {
            std::lock_guard lk(parking.mu);
            parking.unlink_locked(*this);
        }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        boost::asio::steady_timer timer;
        Parking& parking;
        bool* granted;
        bool woken = false;
        bool linked = false;
        Key key{};
    };

    void link_locked(Waiter& w, std::int64_t order_key) {
        w.key = Key{order_key, next_seq_++};
        waiters_.emplace(w.key, &w);
        w.linked = true;
    }
    void unlink_locked(Waiter& w) {
        if (!w.linked) return;
        waiters_.erase(w.key);
        w.linked = false;
    }
    void wake_locked(std::map<Key, Waiter*>::iterator it) {
        Waiter* w = it->second;
        waiters_.erase(it);
        w->linked = false;
        w->woken = true;
        if (w->granted) *w->granted = true;
        // Completes the parked wait with operation_aborted on the waiter's own
        // executor; `woken` tells it apart from a real cancellation.
        w->timer.cancel();
    }

    std::map<Key, Waiter*> waiters_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace halvorix::shell::detail
