/*
 * Checks a sliding-window rate limiter for requests and orders, together with the cool-down that
 * follows a rate-limit answer from the exchange. The limiter's state is shared by the whole
 * process, so the fixture installs a manual clock, resets the state before and after each test and
 * collects the warnings. Waiting operations run as coroutines on a local io_context: a test starts
 * one, moves the clock and polls, and so measures waits to the millisecond without real sleeping.
 * The window arithmetic is also tested directly on hand-made entries, and one test uses real
 * threads to race for the end of the cool-down.
 */
#include "rate_limit/rate_limit.hpp"

#include "shell/clock.hpp"
#include "unit/test_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <barrier>
#include <limits>
#include <thread>

namespace halvorix {
namespace {

using namespace std::chrono_literals;
using rate_limit::Duration;

// Answer to a request whose wait for a place in the window would exceed its deadline. Texts are
// compared verbatim.
const std::string kTooMany = "Se están pidiendo demasiados datos a Quon a la vez; vuelve a intentarlo en un momento.";

std::string cooldown_text(int s) {
    return fmt::format(
        "Quon ha limitado temporalmente las peticiones de esta cuenta: espera {} s antes de volver a intentarlo.", s);
}

class RateLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::set_clock(clock_);
        rate_limit::reset_for_tests();
        // The callback captures the fixture, so TearDown has to remove it before the object goes
        // away. It locks because one test reports rate limits from several threads at once.
        rate_limit::set_throttled_warning([this](const std::string& key, const std::string& text) {
            std::lock_guard lk(warn_mu_);
            warnings_.emplace_back(key, text);
        });
    }
    void TearDown() override {
        rate_limit::set_throttled_warning(nullptr);
        rate_limit::reset_for_tests();
        shell::set_clock(nullptr);
    }

    // Starts an awaitable operation and runs it as far as it goes without
    // moving the clock.
    using Outcome = std::shared_ptr<std::optional<Status>>;
    // The result is shared with the completion handler, which may run long after this returns. It
    // stays empty while the operation waits, and also if it ended with an exception, so tests read
    // "has a value" as "completed normally".
    Outcome start(boost::asio::awaitable<Status> op) {
        auto out = std::make_shared<std::optional<Status>>();
        boost::asio::co_spawn(io_, std::move(op), [out](std::exception_ptr e, Status s) {
            if (!e) *out = std::move(s);
        });
        run();
        return out;
    }
    void run() {
        // An io_context that ran out of work stays stopped, and a later poll would return at once
        // without running anything.
        io_.restart();
        // Runs what is ready and returns, so a coroutine waiting on the manual clock does not
        // block the test.
        io_.poll();
    }
    void advance(Duration d) {
        clock_->advance(d);
        run();
    }
    // Moves the clock in steps of `step` until `out` completes; answers the
    // time that took (or `limit` when it did not complete).
    Duration time_to_complete(const Outcome& out, Duration step, Duration limit) {
        Duration waited{0};
        // The answer is a multiple of `step`, so a wait of 50.001 s measured in steps of 1 s comes
        // out as 51 s.
        while (!out->has_value() && waited < limit) {
            advance(step);
            waited += step;
        }
        return waited;
    }
    Status acquire_now(Duration max_wait = 5s) {
        auto out = start(rate_limit::acquire_request_slot(max_wait));
        // EXPECT, because ASSERT cannot be used in a function that returns a value. The line below
        // then avoids reading an empty result.
        EXPECT_TRUE(out->has_value()) << "expected an answer without waiting";
        return out->has_value() ? **out : Status(err("pending"));
    }

    std::shared_ptr<shell::ManualClock> clock_ = std::make_shared<shell::ManualClock>();
    boost::asio::io_context io_;
    std::mutex warn_mu_;
    std::vector<std::pair<std::string, std::string>> warnings_;
};

TEST(RateWindowCheck, Table) {
    struct Case {
        const char* what;
        std::vector<Duration> ages;  // of the entries, oldest first
        std::size_t per_second, per_minute;
        std::optional<Duration> wait;  // none: admitted
        std::size_t size_after;
    };
    // Spaces `n` ages evenly from oldest to newest. It divides by n - 1, so `n` must be at least
    // 2. With the newest above 1 s, the per-second limit stays out of play and the minute decides.
    auto spread = [](std::size_t n, Duration oldest, Duration newest) {
        std::vector<Duration> ages;
        for (std::size_t i = 0; i < n; ++i) ages.push_back(oldest - (oldest - newest) * i / (n - 1));
        return ages;
    };
    // The wait is what the oldest counted entry still lacks: 300 ms old gives 700 ms, 50 s old
    // gives 10 s. An entry exactly at the limit still counts, hence 1 ms more. In the mixed row
    // the five recent entries give 600 ms although the minute alone would ask for 30 s. A check
    // that answers with a wait adds no entry; an admitted one drops expired entries and adds
    // itself, so 300 - 1 + 1 stays 300.
    const std::vector<Case> cases{
        {"empty", {}, 8, 300, std::nullopt, 1},
        {"seven in the last second", std::vector<Duration>(7, 100ms), 8, 300, std::nullopt, 8},
        {"eight, oldest 0.3 s old", {300ms, 200ms, 200ms, 100ms, 100ms, 0ms, 0ms, 0ms}, 8, 300, 700ms, 8},
        {"eight, oldest exactly 1 s old still counts", {1s, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms}, 8, 300, 1ms, 8},
        {"eight, oldest just over 1 s", {1001ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms}, 8, 300, std::nullopt, 9},
        {"300 in the minute, oldest 50 s old", spread(300, 50s, 2s), 8, 300, 10s, 300},
        {"300, the oldest over 60 s is dropped", spread(300, 60s + 1ns, 2s), 8, 300, std::nullopt, 300},
        {"an entry exactly 60 s old is kept", spread(300, 60s, 2s), 8, 300, 1ms, 300},
        {"both limits: the per-second wait wins", [] {
             std::vector<Duration> a(295, 30s);
             a.insert(a.end(), {400ms, 300ms, 200ms, 100ms, 0ms});
             return a;
         }(), 5, 300, 600ms, 300},
        {"orders: 40 in the minute", spread(40, 59s, 1100ms), 5, 40, 1s, 40},
    };
    // Far enough from the clock's zero that subtracting the ages stays positive.
    const shell::SteadyTime now{std::chrono::hours(5)};
    for (const auto& c : cases) {
        rate_limit::RateWindow w;
        // Ages come oldest first, so the entries end up in time order with the oldest at the
        // front.
        for (Duration age : c.ages) w.entries.push_back(now - age);
        EXPECT_EQ(rate_limit::rate_window_check(w, c.per_second, c.per_minute, now), c.wait) << c.what;
        EXPECT_EQ(w.entries.size(), c.size_after) << c.what;
        if (!c.wait) {
            EXPECT_EQ(w.entries.back(), now) << c.what;
        }
    }
}

TEST_F(RateLimitTest, NinthRequestWithinASecondWaitsItsTurn) {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(acquire_now().ok());
    // The wait of about a second fits the 5 s deadline, so the call stays pending instead of being
    // refused.
    auto ninth = start(rate_limit::acquire_request_slot(5s));
    ASSERT_FALSE(ninth->has_value());
    // The eight are exactly 1 s old at 1 s and still count: 1 ms more.
    EXPECT_EQ(time_to_complete(ninth, 1ms, 5s), 1001ms);
    EXPECT_TRUE((*ninth)->ok());
}

TEST_F(RateLimitTest, FullMinuteWindowRefusesAtOnce) {
    // 300 slots, one every 150 ms (never 8 within a second): 45 s of requests.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(acquire_now().ok()) << i;
        if (i < 299) clock_->advance(150ms);
    }
    // The loop moved the clock 299 times by 150 ms, 44.85 s in all, and 5.15 s more make 50 s.
    clock_->advance(5s + 150ms);  // the oldest is now 50 s old: the wait would be 10 s
    // The default deadline of 5 s is shorter than the 10 s wait, so the refusal comes without any
    // sleep.
    EXPECT_EQ(acquire_now().error(), kTooMany);
    // With a longer deadline the same call waits for the oldest to leave.
    auto patient = start(rate_limit::acquire_request_slot(11s));
    ASSERT_FALSE(patient->has_value());
    // The oldest entry stops counting after 10.001 s, which the 100 ms steps see at 10.1 s.
    EXPECT_EQ(time_to_complete(patient, 100ms, 11s), 10s + 100ms);
    EXPECT_TRUE((*patient)->ok());
}

TEST_F(RateLimitTest, RequestsAndTheCooldown) {
    struct Case {
        Duration left;
        std::optional<Duration> proceeds_after;  // none: refused at once
        int quoted;
    };
    // The deadline is 5 s: exactly 5 s left is waited out, 1 ms more is refused at once. The 0 in
    // the waiting rows is not read.
    const std::vector<Case> cases{
        {3200ms, 3200ms, 0}, {500ms, 500ms, 0}, {5s, 5s, 0}, {5s + 1ms, std::nullopt, 5}, {7s, std::nullopt, 7},
        {59s, std::nullopt, 59},
    };
    for (const auto& c : cases) {
        rate_limit::reset_for_tests();
        (void)rate_limit::note_rate_limited(std::nullopt);  // 60 s
        // The call above started a 60 s pause, so this leaves exactly `left` of it.
        clock_->advance(60s - c.left);
        ASSERT_EQ(rate_limit::cooldown_remaining(), c.left);

        auto out = start(rate_limit::acquire_request_slot(5s));
        if (!c.proceeds_after) {
            ASSERT_TRUE(out->has_value());
            EXPECT_EQ((*out)->error(), cooldown_text(c.quoted));
            continue;
        }
        // It sleeps in steps of at most 500 ms, looking at the cool-down again after each.
        Duration slept{0};
        while (!out->has_value() && slept < 10s) {
            // One sleeper at a time shows that each step finished before the next began.
            ASSERT_EQ(clock_->sleepers(), 1u);
            const Duration left = *rate_limit::cooldown_remaining();
            const Duration step = std::min<Duration>(left, 500ms);
            // Stopping 1 ns short catches a step that is too brief. With 3200 ms left, the sleeps
            // are six of 500 ms and one of 200 ms.
            advance(step - 1ns);
            ASSERT_FALSE(out->has_value()) << "woke before its step ended";
            advance(1ns);
            slept += step;
        }
        EXPECT_EQ(slept, *c.proceeds_after);
        ASSERT_TRUE(out->has_value());
        EXPECT_TRUE((*out)->ok());
        EXPECT_FALSE(rate_limit::cooldown_remaining().has_value());
    }
}

TEST_F(RateLimitTest, ManualOrders) {
    test::LogCapture logs;
    const std::string per_second = "Demasiadas órdenes seguidas (máximo 5 por segundo). Espera un momento.";
    const std::string per_minute = "Se alcanzó el máximo de 40 órdenes por minuto. Espera antes de enviar otra.";

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rate_limit::check_manual_order_rate().ok());
    EXPECT_EQ(rate_limit::check_manual_order_rate().error(), per_second);
    clock_->advance(1s);
    // The window has two edges to get right: at 1 s the first five still block, and 1 ms later
    // they do not.
    EXPECT_EQ(rate_limit::check_manual_order_rate().error(), per_second) << "an entry exactly 1 s old counts";
    clock_->advance(1ms);
    // The refused ones took no place: five more fit in this second.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rate_limit::check_manual_order_rate().ok());
    // Six batches of five on top of the ten already sent make 40, each batch just outside the
    // previous one's second so that only the minute limit can stop the next order.
    for (int batch = 0; batch < 6; ++batch) {
        clock_->advance(1001ms);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(rate_limit::check_manual_order_rate().ok());
    }
    clock_->advance(1001ms);
    EXPECT_EQ(rate_limit::check_manual_order_rate().error(), per_minute);  // the forty-first
    EXPECT_EQ(rate_limit::check_manual_order_rate().error(), per_minute);
    // 60 s after the first five, their places free again.
    clock_->advance(60s - 8 * 1001ms + 2ms);
    // The clock stands at 60.002 s. The first five have left the window; the second five, sent at
    // 1.001 s, have not, so 35 remain and exactly five fit.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(rate_limit::check_manual_order_rate().ok()) << i;
    EXPECT_FALSE(rate_limit::check_manual_order_rate().ok());

    std::vector<std::string> warns;
    for (const auto& l : logs.lines())
        if (l.level == log::Level::Warn && l.target == "halvorix::rate_limit") warns.push_back(l.message);
    // Two refusals by the second, two by the minute, then the last one. That one breaks both
    // limits and is logged as the per-second kind.
    EXPECT_EQ(warns, (std::vector<std::string>{
                         "petición de orden bloqueada por el limitador local (>5/s)",
                         "petición de orden bloqueada por el limitador local (>5/s)",
                         "petición de orden bloqueada por el limitador local (>40/min)",
                         "petición de orden bloqueada por el limitador local (>40/min)",
                         "petición de orden bloqueada por el limitador local (>5/s)",
                     }));
}

TEST_F(RateLimitTest, ManualOrdersDuringACooldown) {
    test::LogCapture logs;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rate_limit::check_manual_order_rate().ok());
    (void)rate_limit::note_rate_limited(std::nullopt);
    // Five orders already fill this second, yet the cool-down is reported: it takes precedence
    // over the window.
    EXPECT_EQ(rate_limit::check_manual_order_rate().error(), cooldown_text(60));
    clock_->advance(59600ms);
    // The quote is not rounded up in general, since 5001 ms is quoted as 5 s elsewhere, but it
    // does not fall to 0 either.
    EXPECT_EQ(rate_limit::check_manual_order_rate().error(), cooldown_text(1)) << "0.4 s left quotes 1 s";
    for (const auto& l : logs.lines()) EXPECT_NE(l.target, "halvorix::rate_limit") << l.message;
    clock_->advance(400ms);
    EXPECT_TRUE(rate_limit::check_manual_order_rate().ok()) << "the cool-down refusals took no place";
}

TEST_F(RateLimitTest, PauseLengths) {
    struct Case {
        const char* what;
        std::optional<Duration> running;  // left of an earlier cool-down
        std::optional<std::uint64_t> retry_after;
        Duration pause;
        std::string warning;
    };
    const auto text = [](int s, std::string header) {
        return fmt::format("Quon ha limitado las peticiones (429/418): se pausan {} s{}. No se reintenta hasta entonces.",
                           s, header);
    };
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The pause is the longest of 60 s, the Retry-After value and twice what is left of a running
    // cool-down, capped at 1800 s. With 50 s left and a header of 120 that is max(60, 120, 100) =
    // 120. Less than 1 s left is not doubled. The warning quotes the header as received, even when
    // the cap applies.
    const std::vector<Case> cases{
        {"no header", std::nullopt, std::nullopt, 60s, text(60, "")},
        {"Retry-After 120", std::nullopt, 120, 120s, text(120, " (Retry-After: 120 s)")},
        {"Retry-After 30", std::nullopt, 30, 60s, text(60, " (Retry-After: 30 s)")},
        {"Retry-After 0", std::nullopt, 0, 60s, text(60, " (Retry-After: 0 s)")},
        {"Retry-After 5000", std::nullopt, 5000, 1800s, text(1800, " (Retry-After: 5000 s)")},
        {"Retry-After 2^64-1", std::nullopt, huge, 1800s, text(1800, fmt::format(" (Retry-After: {} s)", huge))},
        {"50 s left", 50s, std::nullopt, 100s, text(100, "")},
        {"50 s left, Retry-After 120", 50s, 120, 120s, text(120, " (Retry-After: 120 s)")},
        {"0.8 s left is not doubled", 800ms, std::nullopt, 60s, text(60, "")},
        {"exactly 1 s left is doubled, still 60 s", 1s, std::nullopt, 60s, text(60, "")},
        {"40.7 s left", 40700ms, std::nullopt, 81400ms, text(81, "")},
        {"1000 s left, capped", 1000s, std::nullopt, 1800s, text(1800, "")},
    };
    for (const auto& c : cases) {
        rate_limit::reset_for_tests();
        if (c.running) {
            (void)rate_limit::note_rate_limited(1800);
            // The call above set the maximum of 1800 s, so any shorter remainder can be reached by
            // moving the clock.
            clock_->advance(1800s - *c.running);
        }
        // Drops the warning caused by preparing the earlier cool-down, so the count below concerns
        // only the call under test.
        warnings_.clear();
        EXPECT_EQ(rate_limit::note_rate_limited(c.retry_after), c.pause) << c.what;
        EXPECT_EQ(rate_limit::cooldown_remaining(), c.pause) << c.what;
        ASSERT_EQ(warnings_.size(), 1u) << c.what;
        EXPECT_EQ(warnings_[0].first, "cuota de Quon");
        EXPECT_EQ(warnings_[0].second, c.warning) << c.what;
    }
    // The last row left 1800 s, so the clock stands exactly at the end, which already counts as
    // over.
    clock_->advance(1800s);
    EXPECT_FALSE(rate_limit::cooldown_remaining().has_value()) << "a past end means no cool-down";
}

TEST_F(RateLimitTest, SimultaneousRateLimitAnswersNeverShortenThePause) {
    // Threads that read "no cool-down" at the same moment must not leave the
    // shortest of their pauses as the end.
    constexpr int kThreads = 8;
    // The interleaving differs from round to round, so one pass would prove little.
    for (int round = 0; round < 50; ++round) {
        rate_limit::reset_for_tests();
        std::barrier start(kThreads);
        std::vector<Duration> pauses(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Odd threads ask for 161, 361, 561 and 761 s, even ones send no header. A thread
                // that sees an earlier pause may double it, so the outcome is not fixed. Each
                // thread writes only its own element, and the vector is read after the joins.
                pauses[i] = rate_limit::note_rate_limited(i % 2 ? std::optional<std::uint64_t>(61 + 100 * i)
                                                                : std::nullopt);
            });
        }
        for (auto& t : threads) t.join();
        const Duration longest = *std::max_element(pauses.begin(), pauses.end());
        // The clock does not move, so the remaining time must equal the longest pause handed out.
        ASSERT_EQ(rate_limit::cooldown_remaining(), longest) << "round " << round;
    }
}

TEST_F(RateLimitTest, ScheduledOrdersWaitForTheOrderWindow) {
    // Manual orders fill the window and the scheduled one has to wait, which shows that both kinds
    // share it.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rate_limit::check_manual_order_rate().ok());
    auto sixth = start(rate_limit::acquire_scheduled_order_slot());
    ASSERT_FALSE(sixth->has_value());
    EXPECT_EQ(time_to_complete(sixth, 1ms, 90s), 1001ms);
    EXPECT_TRUE((*sixth)->ok());
    EXPECT_EQ(rate_limit::check_manual_order_rate().ok(), true) << "the scheduled send took one place of six";

    // A cool-down longer than the 90 s the executor waits refuses at once;
    // a shorter one is slept through in steps of 1 s.
    (void)rate_limit::note_rate_limited(120);
    auto refused = start(rate_limit::acquire_scheduled_order_slot());
    ASSERT_TRUE(refused->has_value());
    EXPECT_EQ((*refused)->error(), cooldown_text(120));
    clock_->advance(120s - 2500ms);
    auto patient = start(rate_limit::acquire_scheduled_order_slot());
    // With 2.5 s left the sleeps end at 1, 2 and 2.5 s; the 500 ms steps see each of them.
    EXPECT_EQ(time_to_complete(patient, 500ms, 90s), 2500ms);
    EXPECT_TRUE((*patient)->ok());
}

TEST_F(RateLimitTest, ScheduledOrdersGiveUpOnAFullMinute) {
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(rate_limit::check_manual_order_rate().ok());
        // At 250 ms apart, an order finds four others no more than 1 s old, so it is the fifth and
        // still allowed. The loop ends at 10 s with the minute full.
        clock_->advance(250ms);
    }
    // The oldest place frees in 50 s (and 1 ms, an entry exactly 60 s old
    // still counting): beyond a 10 s deadline, within the 90 s one.
    auto hurried = start(rate_limit::acquire_scheduled_order_slot(10s));
    ASSERT_TRUE(hurried->has_value());
    // The text differs from the manual one: it tells that the order was not sent.
    EXPECT_EQ((*hurried)->error(), "Se alcanzó el máximo de 40 órdenes por minuto. La orden no se envió.");
    auto fits = start(rate_limit::acquire_scheduled_order_slot());
    // Free after 50.001 s, seen by the 1 s steps at 51 s.
    EXPECT_EQ(time_to_complete(fits, 1s, 90s), 51s);
    EXPECT_TRUE((*fits)->ok());
}

}  // namespace
}  // namespace halvorix
