#pragma once
// Broadcast: one stream of items fanned out to any number of receivers, with
// a fixed room of `capacity` items (the semantics of tokio's broadcast).
//
//   auto tx = make_broadcast<Tick>(1024);
//   auto rx = tx.subscribe();            // sees items sent from now on
//   tx.send(t);                          // never blocks; overwrites the oldest
//   BroadcastRecv<Tick> r = co_await rx.recv();
//   if (r.value()) ... else if (r.lagged()) ... else /* closed */
//
// Each receiver has its own cursor. A receiver that fell more than `capacity`
// items behind gets Lagged{n} (n = how many it lost) and then continues with
// the oldest item still held. Closed comes once every sender is gone (or one
// called close()) and the receiver has read everything still held.
// Thread-safe: the publisher and the receivers may be on different threads.

#include "shell/runtime/parking.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace halvorix::shell {

struct Lagged {
    std::uint64_t count;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
class BroadcastRecv {
public:
    explicit BroadcastRecv(std::variant<T, Lagged, Closed> v) : v_(std::move(v)) {}

    // The item, or null when this is a Lagged or Closed notice.
    T* value() { return std::get_if<0>(&v_); }
    const T* value() const { return std::get_if<0>(&v_); }
    // The number of lost items, or null.
    const Lagged* lagged() const { return std::get_if<1>(&v_); }
    bool closed() const { return v_.index() == 2; }
    const std::variant<T, Lagged, Closed>& get() const { return v_; }

private:
    std::variant<T, Lagged, Closed> v_;
};

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : ring(cap) {}
    Parking parking;  // its mutex guards everything below
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // sequence number of the next item sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;

    std::uint64_t oldest_held() const { return tail > ring.size() ? tail - ring.size() : 0; }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
            next_ = o.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { drop(); }

    boost::asio::awaitable<BroadcastRecv<T>> recv() {
        auto st = st_;
        if (!st) co_return BroadcastRecv<T>(Closed{});
        for (;;) {
            {
                std::lock_guard lk(st->parking.mu);
                if (auto r = take_locked(*st)) co_return std::move(*r);
            }
            auto ready = [this, &st] { return next_ != st->tail || st->closed; };
            co_await st->parking.wait(ready);
        }
    }

    // Like recv() without waiting: nullopt when nothing is ready.
    std::optional<BroadcastRecv<T>> try_recv() {
        if (!st_) return BroadcastRecv<T>(Closed{});
        std::lock_guard lk(st_->parking.mu);
        return take_locked(*st_);
    }

private:
    template <class>
    friend class BroadcastSender;

    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
        : st_(std::move(st)), next_(next) {}

    std::optional<BroadcastRecv<T>> take_locked(detail::BroadcastState<T>& st) {
        if (next_ < st.tail) {
            const std::uint64_t oldest = st.oldest_held();
            if (next_ < oldest) {
                const std::uint64_t lost = oldest - next_;
                next_ = oldest;
                return BroadcastRecv<T>(Lagged{lost});
            }
            const T& item = *st.ring[next_ % st.ring.size()];
            ++next_;
            return BroadcastRecv<T>(std::variant<T, Lagged, Closed>(std::in_place_index<0>, item));
        }
        if (st.closed) return BroadcastRecv<T>(Closed{});
        return std::nullopt;
    }

    void drop() {
        auto st = std::move(st_);
        if (!st) return;
        std::lock_guard lk(st->parking.mu);
        --st->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> st_;
    std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::size_t capacity)
        : st_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        if (capacity == 0) throw std::invalid_argument("broadcast capacity must be positive");
        st_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard lk(st_->parking.mu);
            ++st_->senders;
        }
    }
    BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Publishes `v` to every receiver; answers how many receivers are live
    // (0 also after close()). Never blocks; a full room drops its oldest item.
    std::size_t send(T v) const {
        if (!st_) return 0;
        std::lock_guard lk(st_->parking.mu);
        if (st_->closed) return 0;
        st_->ring[st_->tail % st_->ring.size()] = std::move(v);
        ++st_->tail;
        st_->parking.wake_all_locked();
        return st_->receivers;
    }

    BroadcastReceiver<T> subscribe() const {
        if (!st_) return {};
        std::lock_guard lk(st_->parking.mu);
        ++st_->receivers;
        return BroadcastReceiver<T>(st_, st_->tail);
    }

    std::size_t receiver_count() const {
        if (!st_) return 0;
        std::lock_guard lk(st_->parking.mu);
        return st_->receivers;
    }

    // Ends the stream for every receiver (once they read what is held).
    void close() const {
        if (!st_) return;
        std::lock_guard lk(st_->parking.mu);
        st_->closed = true;
        st_->parking.wake_all_locked();
    }

    // Gives up this sender early (as destroying it would).
    void release() {
        auto st = std::move(st_);
        if (!st) return;
        std::lock_guard lk(st->parking.mu);
        if (--st->senders == 0) {
            st->closed = true;
            st->parking.wake_all_locked();
        }
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
    return BroadcastSender<T>(capacity);
}

// The name the rest of the code base uses for a broadcast channel.
template <class T>
using Broadcast = BroadcastSender<T>;

}  // namespace halvorix::shell
