// The runtime and its primitives: tasks and their cancellation, the queue,
// broadcast, watch, interval, async mutex and the one-inbox pattern.

#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/runtime/async_mutex.hpp"
#include "shell/runtime/broadcast.hpp"
#include "shell/runtime/interval.hpp"
#include "shell/runtime/queue.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/runtime/select.hpp"
#include "shell/runtime/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace halvorix::shell;

namespace {

// Polls until `pred` holds (real time, bounded); for cross-thread effects.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The deadline is tested after the predicate has failed, so the predicate runs at least once
    // even with a zero limit. A false result means that it was still failing once the limit had
    // passed. It is evaluated on the test's own thread, so whatever it reads from workers must be
    // atomic or locked.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Gives the executor a turn: the completion is posted rather than run inline, so the coroutine
// suspends and continues behind work already queued. The tests use it as a suspension point at
// which a cancellation can take hold.
asio::awaitable<void> yield() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

// Replaces the clock of the code under test with one that moves only when a test calls advance(),
// and takes it out again afterwards. The fixture is built anew for each test, so time moved in one
// does not carry into the next. Tests here that use real sleeps as well do so to let worker
// threads act.
struct ManualTime : ::testing::Test {
    std::shared_ptr<ManualClock> mc = std::make_shared<ManualClock>();
    void SetUp() override { set_clock(mc); }
    void TearDown() override { set_clock(nullptr); }
};

// ---------------------------------------------------------------- queue ---

TEST(UnboundedQueue, SenderLearnsTheReceiverIsGone) {
    {
        auto [tx, rx] = make_unbounded_queue<int>();
        EXPECT_TRUE(tx.send(1));
        // Closing refuses new items but does not discard item 1, which was accepted before. The
        // two try_recv calls below rely on that: first 1, then nothing.
        rx.close();
        EXPECT_FALSE(tx.send(2));
        EXPECT_FALSE(tx.is_open());
        EXPECT_EQ(rx.try_recv(), 1) << "items queued before close() can still be drained";
        EXPECT_EQ(rx.try_recv(), std::nullopt);
    }
    {
        auto [tx, rx] = make_unbounded_queue<int>();
        // A second sender for the same queue. The receiver is moved into an inner block and
        // destroyed there, and both senders must notice, without any call to close().
        Sender<int> copy = tx;
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
        EXPECT_FALSE(copy.send(2));
    }
}

// End of stream for a receiver is an empty optional, and it may come only after the last sender
// has gone and the queue is drained. The test drops the two senders in different ways, release()
// and destruction, and checks between them that the stream is still open.
TEST(UnboundedQueue, ReceiverDrainsThenLearnsEverySenderIsGone) {
    Runtime rt(2);
    rt.start();
    auto [tx, rx] = make_unbounded_queue<std::string>(rt.executor());
    Sender<std::string> second = tx;
    // The receiver is a by-value parameter, so the coroutine frame owns it for as long as the loop
    // runs.
    auto consume = [](Receiver<std::string> r) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (;;) {
            std::optional<std::string> v = co_await r.recv();
            if (!v) break;
            got.push_back(std::move(*v));
        }
        co_return got;
    };
    auto fut = asio::co_spawn(rt.executor(), consume(std::move(rx)), asio::use_future);
    tx.send("a");
    std::this_thread::sleep_for(10ms);  // let the receiver park
    second.send("b");
    tx.release();
    // Leaves time for a premature end of stream to show. The wait_for(0s) that follows merely
    // polls the future, so a timeout there means the consumer is still waiting for the second
    // sender.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "one sender is still alive";
    second.send("c");
    { auto last = std::move(second); }
    // Bounded, because get() on its own would block for ever if the end of the stream were not
    // delivered.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), (std::vector<std::string>{"a", "b", "c"}));
}

// ------------------------------------------------------------ broadcast ---

TEST(Broadcast, ReceiverThatFellBehindGetsTheLostCountThenTheOldestHeld) {
    // With room for 1024 items, the send of value 1024 pushes out value 0. The receiver therefore
    // reports one lost item, continues with 1 to 1024 in order, and is then empty.
    auto tx = make_broadcast<int>(1024);
    auto rx = tx.subscribe();
    for (int i = 0; i < 1025; ++i) tx.send(i);
    auto first = rx.try_recv();
    ASSERT_TRUE(first && first->lagged());
    EXPECT_EQ(first->lagged()->count, 1u);
    for (int want = 1; want < 1025; ++want) {
        auto r = rx.try_recv();
        ASSERT_TRUE(r && r->value()) << want;
        ASSERT_EQ(*r->value(), want);
    }
    EXPECT_FALSE(rx.try_recv().has_value());
}

// The result of send() is the number of receivers the item was published to: 1 while early is
// alone, 2 once late has joined, 0 after close. Items sent before close remain readable, so early
// drains 1 and 2, and late just 2.
TEST(Broadcast, EachReceiverSeesItemsSentAfterItSubscribedThenClosed) {
    auto tx = make_broadcast<int>(8);
    auto early = tx.subscribe();
    EXPECT_EQ(tx.send(1), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);
    tx.close();
    EXPECT_EQ(tx.send(3), 0u) << "nothing is published after close";
    auto drain = [](BroadcastReceiver<int>& rx) {
        std::vector<int> got;
        for (;;) {
            auto r = rx.try_recv();
            // Stops both on an empty channel and on a closed one. A lagged result needs no branch,
            // since two items cannot overrun a capacity of 8.
            if (!r || r->closed()) break;
            got.push_back(*r->value());
        }
        return got;
    };
    EXPECT_EQ(drain(early), (std::vector<int>{1, 2}));
    EXPECT_EQ(drain(late), (std::vector<int>{2}));
    { auto gone = std::move(late); }
    // Destroying a receiver takes it out of the count, even on a channel that is already closed.
    EXPECT_EQ(tx.receiver_count(), 1u);
}

// Four publishers send 20,000 items each, 80,000 in total, through a buffer of 64, so receivers
// may well fall behind. For each receiver the items it got plus those reported as lost must come
// to exactly 80,000: a smaller sum means a silent loss, a larger one a double count.
TEST(Broadcast, ManyPublisherThreadsReceiversAccountForEveryItem) {
    constexpr int kPublishers = 4;
    constexpr int kPerPublisher = 20'000;
    constexpr int kReceivers = 3;
    Runtime rt(4);
    rt.start();
    auto tx = make_broadcast<std::pair<int, int>>(64);
    struct Tally {
        std::uint64_t received = 0, lagged = 0;
        bool in_order = true;
    };
    auto receive = [](BroadcastReceiver<std::pair<int, int>> rx) -> asio::awaitable<Tally> {
        Tally t;
        // The last sequence number seen from each publisher, starting at -1 so that 0 passes as
        // the first. Lost items leave gaps, hence the order check asks for increasing numbers and
        // not consecutive ones. Order between different publishers is not checked.
        std::vector<int> last(kPublishers, -1);
        for (;;) {
            BroadcastRecv<std::pair<int, int>> r = co_await rx.recv();
            if (r.closed()) break;
            if (auto l = r.lagged()) {
                t.lagged += l->count;
                continue;
            }
            auto [pub, seq] = *r.value();
            if (seq <= last[pub]) t.in_order = false;
            last[pub] = seq;
            ++t.received;
        }
        co_return t;
    };
    std::vector<std::future<Tally>> tallies;
    // Every subscription is made here on the test thread, before any publisher exists. A
    // subscription made inside the coroutine could come after the first sends, and the sum would
    // then fall short of 80,000.
    for (int i = 0; i < kReceivers; ++i)
        tallies.push_back(asio::co_spawn(rt.executor(), receive(tx.subscribe()), asio::use_future));
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p)
        publishers.emplace_back([&tx, p] {
            for (int i = 0; i < kPerPublisher; ++i) tx.send({p, i});
        });
    // The joins must come before close(), because an item sent after close is published to nobody
    // and would be missing from the tallies.
    for (auto& t : publishers) t.join();
    tx.close();
    for (auto& f : tallies) {
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        const Tally t = f.get();
        EXPECT_EQ(t.received + t.lagged, std::uint64_t{kPublishers} * kPerPublisher);
        EXPECT_TRUE(t.in_order);
    }
}

// ---------------------------------------------------------------- watch ---

TEST(WatchBool, ChangedReportsRealChangesAndEndsWhenTheSenderIsReleased) {
    // A single-threaded context driven by poll() makes the steps deterministic: each poll runs
    // what is ready and returns as soon as the watcher waits again.
    asio::io_context ctx;
    auto [tx, rx] = make_watch(false);
    std::vector<std::string> seen;
    auto watcher = [&seen](WatchReceiver r) -> asio::awaitable<void> {
        for (;;) {
            const bool changed = co_await r.changed();
            if (!changed) break;
            seen.push_back(r.get() ? "true" : "false");
        }
        seen.push_back("released");
    };
    // The watcher receives a copy of rx. The test keeps its own receiver to read the value after
    // the sender has been released.
    asio::co_spawn(ctx, watcher(rx), asio::detached);
    ctx.poll();
    tx.set(false);  // no change
    ctx.poll();
    EXPECT_TRUE(seen.empty());
    tx.set(true);
    ctx.poll();
    // The watcher last saw true and finds true again, yet changed() must report it, so comparing
    // values at wake-up would not be enough. Two sets before one poll add a single "true" to the
    // list.
    tx.set(false);
    tx.set(true);  // a change and its undoing still count as one change
    ctx.poll();
    tx.release();
    ctx.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"true", "true", "released"}));
    // Releasing the sender ends the waiting but leaves the last value readable.
    EXPECT_TRUE(rx.get());
}

// ----------------------------------------------------------- tasks ---

TEST(Task, NothingOfTheBodyRunsAfterCancelReturns) {
    // Several workers let the body run truly in parallel with the cancel() call on the test
    // thread. Twenty rounds vary the point of a step at which the call arrives.
    Runtime rt(4);
    rt.start();
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> steps{0};
        std::atomic<bool> mid_step{false};
        auto body = [](std::atomic<int>* steps, std::atomic<bool>* mid) -> asio::awaitable<void> {
            for (;;) {
                *mid = true;
                // A busy step of 200 microseconds makes it likely that cancel() arrives while the
                // body is running. The flag is up for the whole step, including the increment, so
                // a cancel() that did not wait for the step would be caught by the flag or by a
                // later rise of the counter.
                const auto until = std::chrono::steady_clock::now() + 200us;
                while (std::chrono::steady_clock::now() < until) {
                }
                steps->fetch_add(1);
                *mid = false;
                co_await yield();
            }
        };
        auto h = rt.spawn("spinner", body(&steps, &mid_step));
        // Waits for a few completed steps, so that the cancel hits a task that is already going
        // round its loop rather than one not yet started.
        ASSERT_TRUE(eventually([&] { return steps.load() > 3; }));
        h.cancel();
        EXPECT_FALSE(mid_step.load()) << "cancel() returned while the body was mid-step";
        const int at_cancel = steps.load();
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(steps.load(), at_cancel) << "the body ran after cancel() returned";
        // The frame holds pointers to this round's atomics, so the round waits for the task to
        // finish before they go out of scope.
        EXPECT_TRUE(eventually([&] { return h.finished(); }));
    }
}

TEST_F(ManualTime, ASleepingTaskCancelsPromptly) {
    Runtime rt(2);
    rt.start();
    std::atomic<bool> woke{false};
    auto body = [](std::atomic<bool>* woke) -> asio::awaitable<void> {
        co_await sleep_for(1h);
        *woke = true;
    };
    auto h = rt.spawn("sleeper", body(&woke));
    // One sleeper on the manual clock shows that the task has reached its sleep. As that clock
    // stands still, nothing but the cancel can end the task.
    ASSERT_TRUE(eventually([&] { return mc->sleepers() == 1; }));
    h.cancel();
    EXPECT_TRUE(eventually([&] { return h.finished(); }, 2000ms));
    // The cancelled sleep must also leave the clock's list. Moving two hours on, past the one-hour
    // deadline, then checks that nothing is left to wake.
    EXPECT_EQ(mc->sleepers(), 0u);
    mc->advance(2h);
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(woke.load());
}

// Normally cancel() waits for a running step to end. With a single worker, that wait would block
// the very thread which has to finish the step, so both halves of this test hang if the call does
// not recognise that it is on the worker.
TEST(Task, CancelFromInsideTheTaskOrFromTheOnlyWorkerDoesNotDeadlock) {
    Runtime rt(1);
    rt.start();
    // A task cancelling itself: the current step runs on, nothing after it.
    std::atomic<int> reached{0};
    auto self = std::make_shared<TaskHandle>();
    auto [go_tx, go_rx] = make_watch(false);
    auto selfish = [](std::shared_ptr<TaskHandle> me, WatchReceiver go, std::atomic<int>* reached) -> asio::awaitable<void> {
        // Holds the task back until the test has stored its handle in *self. Without this gate the
        // body could call cancel() on a handle still empty.
        co_await go.changed();
        me->cancel();
        *reached = 1;
        // The first suspension after the cancel. The step that made the call goes on to set
        // reached to 1, and the task ends here, so 2 is not stored.
        co_await yield();
        *reached = 2;
    };
    *self = rt.spawn("selfish", selfish(self, go_rx, &reached));
    go_tx.set(true);
    EXPECT_TRUE(eventually([&] { return self->finished(); }));
    EXPECT_EQ(reached.load(), 1);

    // A task on the only worker cancelling a busy task.
    std::atomic<int> spins{0};
    auto spinner = [](std::atomic<int>* spins) -> asio::awaitable<void> {
        for (;;) {
            spins->fetch_add(1);
            co_await yield();
        }
    };
    TaskHandle victim = rt.spawn("victim", spinner(&spins));
    // The killer gets its own copy of the handle. Awaiting join() suspends it and frees the only
    // worker, which the victim needs in order to wind up.
    auto killer = [](TaskHandle v) -> asio::awaitable<void> {
        v.cancel();
        co_await v.join();
    };
    rt.spawn("killer", killer(victim));
    EXPECT_TRUE(eventually([&] { return victim.finished(); }));
}

TEST(Task, AnEscapedExceptionIsLoggedWithTheTaskNameAndACancelledTaskIsQuiet) {
    struct Seen {
        std::mutex mu;
        std::vector<std::string> lines;
    };
    auto seen = std::make_shared<Seen>();
    halvorix::log::add_output([seen](const halvorix::log::Record& r) {
        // Other parts may log while this output is installed, so the filter keeps just errors of
        // the runtime's own target. The count of exactly one line below depends on it.
        if (r.level != halvorix::log::Level::Error || r.target != "halvorix::runtime") return;
        std::lock_guard lk(seen->mu);
        seen->lines.emplace_back(r.message);
    });
    {
        // The runtime is destroyed before the lines are counted, so an error logged during its
        // shutdown would be counted too.
        Runtime rt(2);
        rt.start();
        auto failing = []() -> asio::awaitable<void> {
            co_await yield();
            throw std::runtime_error("order book out of sync");
        };
        auto failed = rt.spawn("book-keeper", failing());
        auto waiting = [](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); };
        auto [tx, rx] = make_unbounded_queue<int>();
        // The test keeps tx alive, so the queue stays open and the waiter can end by cancellation
        // alone.
        auto cancelled = rt.spawn("waiter", waiting(std::move(rx)));
        EXPECT_TRUE(eventually([&] { return failed.finished(); }));
        cancelled.cancel();
        EXPECT_TRUE(eventually([&] { return cancelled.finished(); }));
    }
    // Outputs are global to the process. Clearing them stops later tests from writing into this
    // list.
    halvorix::log::clear_outputs();
    std::lock_guard lk(seen->mu);
    // One line in all: the escaped exception is logged once, and the cancelled waiter adds
    // nothing.
    ASSERT_EQ(seen->lines.size(), 1u);
    EXPECT_NE(seen->lines[0].find("book-keeper"), std::string::npos) << seen->lines[0];
    EXPECT_NE(seen->lines[0].find("order book out of sync"), std::string::npos) << seen->lines[0];
}

TEST(Runtime, StoppingWithParkedTasksReleasesThem) {
    // Sender and handle are declared outside the runtime's block because both are examined after
    // it is gone. The receiver moves into the task's frame, so a refused send shows that the frame
    // was destroyed.
    auto [tx, rx] = make_unbounded_queue<int>();
    TaskHandle h;
    {
        Runtime rt(2);
        rt.start();
        auto waiting = [](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); };
        h = rt.spawn("parked", waiting(std::move(rx)));
        ASSERT_TRUE(eventually([&] { return !h.finished(); }));
        // Gives the task time to reach recv() and park, as an unfinished task may simply not have
        // started.
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(h.finished()) << "the frames go with the runtime";
    EXPECT_FALSE(tx.send(1)) << "and so does the receiver they held";
}

// ------------------------------------------------------------- interval ---

TEST_F(ManualTime, IntervalDelayRestartsFromALateTickBurstCatchesUp) {
    // In both modes the tick at 0 is immediate and the owner returns at 350 ms. Burst then
    // delivers 100, 200 and 300 at once, and 400 by 460 ms. Delay delivers the late 100 and counts
    // one period from that moment, 350 + 100 = 450, which is also due by 460 ms. Ticks carry their
    // deadline, not the time of delivery.
    struct Case {
        MissedTicks mode;
        std::vector<int> deadlines_ms;  // relative to the start
    };
    const Case cases[] = {
        {MissedTicks::Burst, {0, 100, 200, 300, 400}},
        {MissedTicks::Delay, {0, 100, 450}},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        // Both cases share one clock and the first moves it by 460 ms, so times are taken relative
        // to the start of each case.
        const SteadyTime start = mc->now();
        std::vector<int> got;
        auto ticker = [&got, start](MissedTicks mode) -> asio::awaitable<void> {
            Interval iv(100ms, mode);
            for (;;) {
                const SteadyTime t = co_await iv.tick();
                got.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count()));
            }
        };
        asio::co_spawn(ctx, ticker(c.mode), asio::detached);
        ctx.poll();
        EXPECT_EQ(got, std::vector<int>{0}) << "the first tick is immediate";
        mc->advance(350ms);  // the owner was busy past three deadlines
        ctx.poll();
        mc->advance(110ms);  // 460 ms
        ctx.poll();
        EXPECT_EQ(got, c.deadlines_ms) << (c.mode == MissedTicks::Burst ? "burst" : "delay");
        // The ticker loops without end, so each case has a context of its own and stops it.
        ctx.stop();
    }
}

TEST_F(ManualTime, IntervalResetPushesTheNextTickOnePeriodFromNow) {
    asio::io_context ctx;
    // The interval lives outside the coroutine, so that the test can reset it while a tick is
    // being awaited.
    Interval iv(100ms, MissedTicks::Burst);
    const SteadyTime start = mc->now();
    std::vector<SteadyTime> got;
    auto ticker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) got.push_back(co_await iv.tick());
    };
    asio::co_spawn(ctx, ticker(), asio::detached);
    ctx.poll();
    mc->advance(60ms);
    iv.reset();  // next = 160 ms
    // Now at 110 ms: past the original deadline of 100, but short of the new one at 160. A second
    // tick here would mean that reset() did not reach the wait already in progress.
    mc->advance(50ms);
    ctx.poll();
    EXPECT_EQ(got.size(), 1u);
    mc->advance(50ms);
    ctx.poll();
    EXPECT_EQ(got, (std::vector<SteadyTime>{start, start + 160ms}));
}

// ---------------------------------------------------------- async mutex ---

TEST(AsyncMutex, ExcludesAcrossThreadsAndSuspensions) {
    // Eight tasks on four workers contend for one mutex, 200 turns each. The highest number ever
    // seen inside the lock is the actual check, and the total of 1600 shows that no turn was lost.
    Runtime rt(4);
    rt.start();
    AsyncMutex m;
    std::atomic<int> inside{0}, max_inside{0}, total{0};
    auto worker = [](AsyncMutex* m, std::atomic<int>* inside, std::atomic<int>* max_inside,
                     std::atomic<int>* total) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            // The guard lives to the end of the iteration, so the lock is still held across the
            // yield and while both counters are updated.
            auto g = co_await m->lock();
            const int now = ++*inside;
            int prev = max_inside->load();
            // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends
            // once this thread has stored its value or another has stored one at least as high.
            while (now > prev && !max_inside->compare_exchange_weak(prev, now)) {
            }
            co_await yield();  // hold the lock across a suspension
            ++*total;
            --*inside;
        }
    };
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn("locker", worker(&m, &inside, &max_inside, &total)));
    for (auto& t : tasks) EXPECT_TRUE(eventually([&] { return t.finished(); }, 20'000ms));
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_EQ(total.load(), 8 * 200);
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndACancelledWaiterPassesItsTurn) {
    asio::io_context ctx;
    AsyncMutex m;
    std::vector<std::string> order;
    // The test holds the lock itself, so that all four waiters have to queue before the first is
    // served.
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    auto waiter = [&m, &order](std::string name) -> asio::awaitable<void> {
        auto g = co_await m.lock();
        order.push_back(name);
    };
    std::vector<TaskHandle> tasks;
    // The tasks start in the order they were spawned when the context is polled, and this fixes
    // their arrival order at the mutex.
    for (std::string name : {"a", "b", "c", "d"}) tasks.push_back(spawn_task(ctx, name, waiter(name)));
    ctx.poll();
    tasks[1].cancel();  // "b" gives up while waiting
    ctx.poll();
    // Frees the lock for "a". Each waiter drops its guard on finishing and so lets in the next,
    // which takes the whole chain through in one poll. The turn of "b" must pass on to "c", or the
    // chain would stop there with the mutex locked.
    holder.reset();
    ctx.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_FALSE(m.is_locked());
}

// ----------------------------------------------------------------- inbox ---

TEST(Inbox, TwoBusySourcesAreBothServedInTheirOwnOrder) {
    Runtime rt(2);
    rt.start();
    using Event = std::variant<int, std::string>;
    auto [numbers_tx, numbers] = make_unbounded_queue<int>();
    auto [words_tx, words] = make_unbounded_queue<std::string>();
    constexpr int kEach = 1000;
    for (int i = 0; i < kEach; ++i) {  // both sources are full before the task starts
        numbers_tx.send(i);
        words_tx.send(std::to_string(i));
    }
    // With the senders gone, each source ends once it is drained, and its forwarder can end too.
    numbers_tx.release();
    words_tx.release();
    // The owner is a task, so it and its forwarders share one strand.
    auto owner = [](Receiver<int> numbers, Receiver<std::string> words,
                    std::vector<Event>* got) -> asio::awaitable<void> {
        auto [inbox_tx, inbox] = make_unbounded_queue<Event>();
        auto as_number = [](int v) { return Event{v}; };
        auto as_word = [](std::string v) { return Event{std::move(v)}; };
        // For the fairness check to hold, this await has to return once the forwarder is set up
        // and not when the source is drained. Otherwise a thousand numbers would stand in the
        // inbox before the first word.
        co_await forward(std::move(numbers), inbox_tx, as_number);
        co_await forward(std::move(words), inbox_tx, as_word);
        // The owner gives up its own sender, leaving those of the forwarders. If it kept one,
        // recv() would wait for ever after the last event instead of returning empty.
        inbox_tx.release();
        for (;;) {
            std::optional<Event> ev = co_await inbox.recv();
            if (!ev) break;
            got->push_back(std::move(*ev));
        }
    };
    std::vector<Event> got;
    auto h = rt.spawn("inbox-owner", owner(std::move(numbers), std::move(words), &got));
    ASSERT_TRUE(eventually([&] { return h.finished(); }, 20'000ms));
    ASSERT_EQ(got.size(), 2u * kEach);
    int first_numbers = 0, first_words = 0, next_number = 0, next_word = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Each kind has its own running counter, so order is checked within a source and not
        // between the two. Strict alternation would put 32 of each in the first 64 events, and the
        // checks below accept anything above 16.
        if (const int* n = std::get_if<int>(&got[i])) {
            EXPECT_EQ(*n, next_number++);
            if (i < 64) ++first_numbers;
        } else {
            EXPECT_EQ(std::get<std::string>(got[i]), std::to_string(next_word++));
            if (i < 64) ++first_words;
        }
    }
    EXPECT_GT(first_numbers, 16) << "one source starved the other";
    EXPECT_GT(first_words, 16) << "one source starved the other";
}

}  // namespace
