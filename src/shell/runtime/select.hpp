#pragma once
// Waiting on several sources at once: one inbox per task.
//
// A task that must react to several sources (commands, stream frames, timer
// ticks, a stop flag) owns ONE inbox, an UnboundedQueue of a std::variant, and
// reads only that. Each source is fed into the inbox by its own forwarder
// coroutine, spawned with forward() on the task's executor:
//
//   using Event = std::variant<Command, Frame, Tick>;
//   auto [inbox_tx, inbox] = make_unbounded_queue<Event>(ex);
//   co_await forward(std::move(commands), inbox_tx, [](Command c) { return Event{std::move(c)}; });
//   co_await forward(frames.subscribe(), inbox_tx, [](BroadcastRecv<Frame> r) { ... });
//   co_await forward(Interval(1s, MissedTicks::Delay), inbox_tx, [](SteadyTime t) { return Event{Tick{t}}; });
//   inbox_tx.release();          // the inbox ends once every forwarder ended
//   while (auto ev = co_await inbox.recv()) std::visit(handler, *ev);
//
// Items reach the inbox in the order each source produced them, and no source
// is always served first: a forwarder yields to the others every few items.
// Never race receives with awaitable_operators `||` instead: the receive that
// loses the race may already have taken an item, which is then lost. And never
// cancel a socket read to look at another source: a cancelled WebSocket read
// ends the stream; give the socket its own reader that feeds the inbox.
//
// A forwarder ends when its source ends or the inbox's receiver is gone. It
// runs on the executor of the task that started it, so once that task is
// cancelled the forwarder never runs again either; its frame (and the source
// receiver it holds) is released when its pending receive next completes
// (an item arrives or the source closes) or when the runtime goes.

#include "shell/log.hpp"
#include "shell/runtime/broadcast.hpp"
#include "shell/runtime/interval.hpp"
#include "shell/runtime/queue.hpp"
#include "shell/runtime/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace halvorix::shell {

namespace detail {

// Items a forwarder passes on before letting the other coroutines of its
// executor run.
inline constexpr int kForwardBudget = 8;

inline boost::asio::awaitable<void> yield_now() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

template <class T, class Inbox, class Wrap>
boost::asio::awaitable<void> forward_loop(Receiver<T> src, Sender<Inbox> inbox, Wrap wrap) {
    for (int n = 1;; ++n) {
        std::optional<T> item = co_await src.recv();
        if (!item) co_return;
        if (!inbox.send(wrap(std::move(*item)))) co_return;
        if (n % kForwardBudget == 0) co_await yield_now();
    }
}

// Lagged notices are forwarded (the owner may need to resync); the final
// Closed notice is forwarded too, then the forwarder ends.
template <class T, class Inbox, class Wrap>
boost::asio::awaitable<void> forward_loop(BroadcastReceiver<T> src, Sender<Inbox> inbox, Wrap wrap) {
    for (int n = 1;; ++n) {
        BroadcastRecv<T> r = co_await src.recv();
        const bool closed = r.closed();
        if (!inbox.send(wrap(std::move(r)))) co_return;
        if (closed) co_return;
        if (n % kForwardBudget == 0) co_await yield_now();
    }
}

// Passes the new value on every change; ends when the sender is released.
template <class Inbox, class Wrap>
boost::asio::awaitable<void> forward_loop(WatchReceiver src, Sender<Inbox> inbox, Wrap wrap) {
    for (;;) {
        const bool changed = co_await src.changed();
        if (!changed) co_return;
        if (!inbox.send(wrap(src.get()))) co_return;
    }
}

// Passes each tick's deadline on; ends when the inbox's receiver is gone.
template <class Inbox, class Wrap>
boost::asio::awaitable<void> forward_loop(Interval src, Sender<Inbox> inbox, Wrap wrap) {
    for (int n = 1;; ++n) {
        const SteadyTime t = co_await src.tick();
        if (!inbox.send(wrap(t))) co_return;
        if (n % kForwardBudget == 0) co_await yield_now();
    }
}

struct ForwarderDone {
    void operator()(std::exception_ptr e) const noexcept {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& ex) {
            if (ex.code() != boost::asio::error::operation_aborted)
                log::error("halvorix::runtime", "forwarder failed: {}", ex.what());
        } catch (const std::exception& ex) {
            log::error("halvorix::runtime", "forwarder failed: {}", ex.what());
        } catch (...) {
            log::error("halvorix::runtime", "forwarder failed: unknown exception");
        }
    }
};

}  // namespace detail

// Starts a forwarder that feeds `src` (a Receiver<T>, BroadcastReceiver<T>,
// WatchReceiver or Interval) into `inbox`, each item passed through `wrap`
// (which builds the inbox's item). Returns at once; the forwarder runs on the
// awaiting coroutine's executor.
template <class Source, class Inbox, class Wrap>
boost::asio::awaitable<void> forward(Source src, Sender<Inbox> inbox, Wrap wrap) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto loop = detail::forward_loop(std::move(src), std::move(inbox), std::move(wrap));
    boost::asio::co_spawn(ex, std::move(loop), detail::ForwarderDone{});
}

}  // namespace halvorix::shell
