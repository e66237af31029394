#pragma once
// UnboundedQueue: many senders, one receiver, never blocks a sender.
//
//   auto [tx, rx] = make_unbounded_queue<Msg>(executor);
//   tx.send(msg);                       // false once the receiver is gone
//   std::optional<Msg> m = co_await rx.recv();   // nullopt: all senders gone, drained
//
// Senders are copyable (each copy counts as one sender); the receiver is
// move-only. Thread-safe: senders and the receiver may be on any threads.
// A parked recv() wakes on the receiving coroutine's own executor and is
// cancellable; a cancelled recv() loses nothing (items stay queued).

#include "shell/runtime/parking.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace halvorix::shell {

namespace detail {
template <class T>
struct QueueState {
    Parking parking;  // its mutex guards everything below
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_open = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {
        if (st_) {
            std::lock_guard lk(st_->parking.mu);
            ++st_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.st_) {}
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `v`; false (and `v` dropped) when the receiver was closed or destroyed.
    bool send(T v) const {
        if (!st_) return false;
        std::lock_guard lk(st_->parking.mu);
        if (!st_->receiver_open) return false;
        st_->items.push_back(std::move(v));
        st_->parking.wake_one_locked();
        return true;
    }
    // True while the receiver still accepts items.
    bool is_open() const {
        if (!st_) return false;
        std::lock_guard lk(st_->parking.mu);
        return st_->receiver_open;
    }
    // Gives up this sender early (as destroying it would).
    void release() {
        auto st = std::move(st_);  // outlives the lock below
        if (!st) return;
        std::lock_guard lk(st->parking.mu);
        if (--st->senders == 0) st->parking.wake_all_locked();
    }

private:
    std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next item; nullopt once every sender is gone and the queue drained
    // (or after close() once drained).
    boost::asio::awaitable<std::optional<T>> recv() {
        auto st = st_;
        if (!st) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lk(st->parking.mu);
                if (!st->items.empty()) {
                    std::optional<T> v(std::move(st->items.front()));
                    st->items.pop_front();
                    co_return v;
                }
                if (st->senders == 0 || !st->receiver_open) co_return std::nullopt;
            }
            auto ready = [&st] { return !st->items.empty() || st->senders == 0 || !st->receiver_open; };
            co_await st->parking.wait(ready);
        }
    }

    std::optional<T> try_recv() {
        if (!st_) return std::nullopt;
        std::lock_guard lk(st_->parking.mu);
        if (st_->items.empty()) return std::nullopt;
        std::optional<T> v(std::move(st_->items.front()));
        st_->items.pop_front();
        return v;
    }

    // Refuses further sends; items already queued can still be received.
    void close() {
        if (!st_) return;
        std::lock_guard lk(st_->parking.mu);
        st_->receiver_open = false;
        st_->parking.wake_all_locked();
    }

    std::size_t size() const {
        if (!st_) return 0;
        std::lock_guard lk(st_->parking.mu);
        return st_->items.size();
    }

private:
    void drop() {
        if (!st_) return;
        std::deque<T> dropped;  // destroyed after the lock
        {
            std::lock_guard lk(st_->parking.mu);
            st_->receiver_open = false;
            dropped.swap(st_->items);
        }
        st_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
struct QueuePair {
    Sender<T> tx;
    Receiver<T> rx;
};

// The executor argument names where the queue is used; wake-ups always go to
// the receiving coroutine's own executor, so any executor (or none) works.
template <class T, class Executor>
QueuePair<T> make_unbounded_queue(const Executor&) {
    auto st = std::make_shared<detail::QueueState<T>>();
    return QueuePair<T>{Sender<T>(st), Receiver<T>(std::move(st))};
}

template <class T>
QueuePair<T> make_unbounded_queue() {
    auto st = std::make_shared<detail::QueueState<T>>();
    return QueuePair<T>{Sender<T>(st), Receiver<T>(std::move(st))};
}

}  // namespace halvorix::shell
