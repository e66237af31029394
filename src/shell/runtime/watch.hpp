#pragma once
// WatchBool: one boolean that a sender sets and any number of receivers watch.
//
//   auto [tx, rx] = make_watch(false);
//   tx.set(true);
//   while (co_await rx.changed()) use(rx.get());   // ends when tx is destroyed
//
// changed() answers true as soon as the value changed since this receiver last
// saw it (a change and its undoing still count as a change), and false once
// the sender was released with nothing unseen. Receivers are copyable, each
// copy with its own "last seen". Thread-safe.

#include "shell/runtime/parking.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace halvorix::shell {

namespace detail {
struct WatchState {
    Parking parking;  // its mutex guards everything below
    bool value = false;
    std::uint64_t version = 0;
    bool sender_alive = true;
};
}  // namespace detail

class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState> st) : st_(std::move(st)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept;
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { release(); }

    // Sets the value; receivers are told only when it actually changes.
    void set(bool v) const;
    bool get() const;
    // Releases the sender early (as destroying it would).
    void release();

private:
    std::shared_ptr<detail::WatchState> st_;
};

class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState> st);

    // The current value (does not mark it seen).
    bool get() const;
    // True when the value changed since last seen (marks it seen); false once
    // the sender is gone.
    boost::asio::awaitable<bool> changed();

private:
    std::shared_ptr<detail::WatchState> st_;
    std::uint64_t seen_ = 0;
};

struct WatchPair {
    WatchSender tx;
    WatchReceiver rx;
};

WatchPair make_watch(bool initial);

}  // namespace halvorix::shell
