/*
 * Gates REST requests and orders with two sliding windows of grant instants and one account-wide
 * pause, each a process-wide static behind its own mutex. The two awaitable gates loop: they look
 * at the pause first, then try their window, sleep, and start over, because another caller may
 * have taken the freed place or stretched the pause meanwhile. The manual gate makes the same two
 * checks once and never sleeps. note_rate_limited sets the pause that these gates read. Mutexes
 * are released before a gate suspends.
 */
#include "rate_limit/rate_limit.hpp"

#include "log_throttle/log_throttle.hpp"

#include "shell/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

namespace halvorix::rate_limit {
namespace {

using namespace std::chrono_literals;

// A value behind a mutex that remembers when a holder left it by an
// exception: the value may then be half-updated, and the windows refuse to
// go on with it.
template <class T>
class Guarded {
public:
    // Compares the number of exceptions in flight at construction and destruction, so a lock taken
    // while another exception is already unwinding is not mistaken for a failed holder.
    class Lock {
    public:
        explicit Lock(Guarded& g) : g_(g), lk_(g.mu_), exceptions_(std::uncaught_exceptions()) {}
        ~Lock() {
            // Runs before lk_ is destroyed, so the flag is written while the mutex is still held.
            if (std::uncaught_exceptions() > exceptions_) g_.poisoned_ = true;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool poisoned() const { return g_.poisoned_; }
        T& operator*() { return g_.value_; }
        T* operator->() { return &g_.value_; }

    private:
        Guarded& g_;
        std::unique_lock<std::mutex> lk_;
        int exceptions_;
    };

    // Lock can be neither copied nor moved; this return relies on guaranteed elision building it
    // directly in the caller's variable.
    Lock lock() { return Lock(*this); }
    // The one place that clears the poisoned flag; until then the windows keep refusing.
    void reset() {
        std::lock_guard lk(mu_);
        value_ = T{};
        poisoned_ = false;
    }

private:
    std::mutex mu_;
    bool poisoned_ = false;
    T value_{};
};

struct Cooldown {
    std::optional<Instant> end;  // only ever overwritten; a past end means none
};

// Built on first use, which the language makes thread-safe, and shared by all callers in the
// process.
Guarded<RateWindow>& request_window() {
    static Guarded<RateWindow> w;
    return w;
}
Guarded<RateWindow>& order_window() {
    static Guarded<RateWindow> w;
    return w;
}
Guarded<Cooldown>& account_cooldown() {
    static Guarded<Cooldown> c;
    return c;
}

struct WarningSink {
    std::mutex mu;
    ThrottledWarning sink;
};
WarningSink& warning_sink() {
    static WarningSink s;
    return s;
}

constexpr std::string_view kBlocked = "el limitador de peticiones quedó bloqueado";
constexpr std::string_view kTooManyRequests =
    "Se están pidiendo demasiados datos a Quon a la vez; vuelve a intentarlo en un momento.";

Error cooldown_refusal(Duration remaining) {
    return err(fmt::format(
        "Quon ha limitado temporalmente las peticiones de esta cuenta: espera {} s antes de volver a intentarlo.",
        whole_seconds_at_least_one(remaining)));
}

// An entry exactly 60 s old stays and still counts. Stopping at the first young entry relies on
// the deque being ordered oldest first.
void drop_older_than_a_minute(RateWindow& w, Instant now) {
    while (!w.entries.empty() && now - w.entries.front() > 60s) w.entries.pop_front();
}

// Entries at most 1 s old, and the oldest of them.
std::pair<std::size_t, std::optional<Instant>> within_one_second(const RateWindow& w, Instant now) {
    // Scans the whole window and tracks the minimum. Callers read the clock before taking the
    // lock, so an entry may be later than `now`; its age is then negative and it counts as recent.
    std::size_t count = 0;
    std::optional<Instant> oldest;
    for (Instant t : w.entries) {
        if (now - t <= 1s) {
            ++count;
            if (!oldest || t < *oldest) oldest = t;
        }
    }
    return {count, oldest};
}

// Entries exactly at the age limit still count, so a computed wait can be 0. With the oldest
// exactly 1 s old, 1 s - 1 s gives 0, raised to 1 ms; at 1.001 s the entry no longer counts and
// the retry gets past it.
Duration at_least_1ms(Duration d) { return std::max<Duration>(d, 1ms); }

void warn_throttled(const std::string& key, const std::string& text) {
    // The sink is copied out and called without the mutex, so it may itself call
    // set_throttled_warning without deadlocking.
    ThrottledWarning sink;
    {
        auto& s = warning_sink();
        std::lock_guard lk(s.mu);
        sink = s.sink;
    }
    if (sink)
        sink(key, text);
    else
        ::halvorix::warn_throttled(key, text);
}

}  // namespace

// Truncates rather than rounds: 59.9 s gives 59, and 0.4 s gives 0, raised to 1.
std::int64_t whole_seconds_at_least_one(Duration d) {
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::optional<Duration> rate_window_check(RateWindow& window, std::size_t per_second, std::size_t per_minute,
                                          Instant now) {
    drop_older_than_a_minute(window, now);
    const auto [recent, oldest_recent] = within_one_second(window, now);
    // With 8 per second and eight recent entries, the oldest 300 ms old, the answer is 700 ms.
    if (recent >= per_second && oldest_recent) return at_least_1ms(1s - (now - *oldest_recent));
    if (window.entries.size() >= per_minute) return at_least_1ms(60s - (now - window.entries.front()));
    window.entries.push_back(now);
    return std::nullopt;
}

boost::asio::awaitable<Status> acquire_request_slot(Duration max_wait) {
    auto& clk = shell::clock();
    // Fixed once before the loop, so all sleeps together draw on a single budget.
    const Instant deadline = clk.now() + max_wait;
    for (;;) {
        if (std::optional<Duration> remaining = cooldown_remaining()) {
            const Instant now = clk.now();
            // The second test accounts for time already slept. With a budget of 5 s, a fresh 60 s
            // pause is refused at once, without sleeping.
            if (*remaining > max_wait || now + *remaining > deadline) co_return cooldown_refusal(*remaining);
            // Short steps let a pause stretched by another 429 be noticed within half a second.
            const Duration step = *remaining <= 500ms ? *remaining : Duration(500ms);
            co_await clk.sleep_until(now + step);
            continue;
        }

        const Instant now = clk.now();
        std::optional<Duration> wait;
        {
            // The inner scope ends the lock before the co_await below; a std::mutex held across a
            // suspension would stall other callers and might be unlocked on another thread.
            auto lk = request_window().lock();
            if (lk.poisoned()) co_return err(std::string(kBlocked));
            wait = rate_window_check(*lk, kRequestsPerSecond, kRequestsPerMinute, now);
        }
        if (!wait) co_return Status{};
        if (now + *wait > deadline) co_return err(std::string(kTooManyRequests));
        co_await clk.sleep_until(now + *wait);
    }
}

Status check_manual_order_rate() {
    if (std::optional<Duration> remaining = cooldown_remaining()) return cooldown_refusal(*remaining);

    // Decided under the lock, while logging and formatting wait until it is released. A refused
    // order is not recorded, so repeated attempts do not prolong the block.
    enum class Verdict { Admitted, PerSecond, PerMinute };
    Verdict verdict = Verdict::Admitted;
    const Instant now = shell::clock().now();
    {
        auto lk = order_window().lock();
        if (lk.poisoned()) return err(std::string(kBlocked));
        drop_older_than_a_minute(*lk, now);
        if (within_one_second(*lk, now).first >= kOrdersPerSecond)
            verdict = Verdict::PerSecond;
        else if (lk->entries.size() >= kOrdersPerMinute)
            verdict = Verdict::PerMinute;
        else
            lk->entries.push_back(now);
    }

    switch (verdict) {
        case Verdict::PerSecond:
            log::warn(kLogTarget, "petición de orden bloqueada por el limitador local (>{}/s)", kOrdersPerSecond);
            return err(fmt::format("Demasiadas órdenes seguidas (máximo {} por segundo). Espera un momento.",
                                   kOrdersPerSecond));
        case Verdict::PerMinute:
            log::warn(kLogTarget, "petición de orden bloqueada por el limitador local (>{}/min)", kOrdersPerMinute);
            return err(fmt::format("Se alcanzó el máximo de {} órdenes por minuto. Espera antes de enviar otra.",
                                   kOrdersPerMinute));
        case Verdict::Admitted:
            break;
    }
    return {};
}

// Does not look at the cool-down; acquire_scheduled_order_slot does that first. Taking `now` from
// the caller keeps the returned wait consistent with the caller's deadline arithmetic.
Result<std::optional<Duration>> check_order_window(Instant now) {
    auto lk = order_window().lock();
    if (lk.poisoned()) return err(std::string(kBlocked));
    return rate_window_check(*lk, kOrdersPerSecond, kOrdersPerMinute, now);
}

boost::asio::awaitable<Status> acquire_scheduled_order_slot(Duration max_wait) {
    auto& clk = shell::clock();
    // Covers pause and window together: with the default 90 s, sleeping through a 60 s pause
    // leaves at most 30 s for the window.
    const Instant deadline = clk.now() + max_wait;
    for (;;) {
        if (std::optional<Duration> remaining = cooldown_remaining()) {
            const Instant now = clk.now();
            if (*remaining > max_wait || now + *remaining > deadline) co_return cooldown_refusal(*remaining);
            const Duration step = *remaining <= 1s ? *remaining : Duration(1s);
            co_await clk.sleep_until(now + step);
            continue;
        }

        const Instant now = clk.now();
        Result<std::optional<Duration>> checked = check_order_window(now);
        if (!checked) co_return Error{checked.error()};
        if (!*checked) co_return Status{};
        const Duration wait = **checked;
        if (now + wait > deadline)
            co_return err(fmt::format("Se alcanzó el máximo de {} órdenes por minuto. La orden no se envió.",
                                      kOrdersPerMinute));
        co_await clk.sleep_until(now + wait);
    }
}

std::optional<Duration> cooldown_remaining() {
    const Instant now = shell::clock().now();
    std::optional<Instant> end;
    {
        // A poisoned cool-down is read all the same.
        auto lk = account_cooldown().lock();
        end = lk->end;
    }
    // An end equal to `now` counts as over, so a returned remainder is always above zero.
    if (end && *end > now) return *end - now;
    return std::nullopt;
}

Duration note_rate_limited(std::optional<std::uint64_t> retry_after_s) {
    // Clamped before it becomes a duration: a header of 2^64-1 s must not
    // overflow the nanosecond count.
    const std::uint64_t max_pause_s = std::chrono::duration_cast<std::chrono::seconds>(kMaxPause).count();
    // A missing Retry-After counts as 0 and so leaves the minimum pause in force.
    const std::uint64_t asked_s = std::min(retry_after_s.value_or(0), max_pause_s);

    Duration pause = kMinPause;
    {
        // The remainder is read and the new end written under one hold of the
        // lock, so two 429 answers at once cannot shorten a running pause.
        auto lk = account_cooldown().lock();
        const Instant now = shell::clock().now();
        if (asked_s > 60) pause = std::chrono::seconds(asked_s);
        if (lk->end && *lk->end > now) {
            const Duration remaining = *lk->end - now;
            // With 50 s left and no header, the pause becomes max(60, 100) = 100 s.
            if (remaining >= 1s) pause = std::max(pause, 2 * remaining);
        }
        // 1000 s left doubles to 2000 s and is cut to 1800 s. The cap cannot shorten a running
        // pause, since no stored end lies further than kMaxPause ahead.
        pause = std::min(pause, kMaxPause);
        if (!lk.poisoned()) lk->end = now + pause;
    }

    // Shows the header as received, before clamping, so it may exceed the pause named in the same
    // text.
    const std::string header =
        retry_after_s ? fmt::format(" (Retry-After: {} s)", *retry_after_s) : std::string();
    warn_throttled("cuota de Quon",
                   fmt::format("Quon ha limitado las peticiones (429/418): se pausan {} s{}. No se reintenta "
                               "hasta entonces.",
                               std::chrono::duration_cast<std::chrono::seconds>(pause).count(), header));
    return pause;
}

// Replaces the previous sink; an empty function brings back the plain log warning.
void set_throttled_warning(ThrottledWarning sink) {
    auto& s = warning_sink();
    std::lock_guard lk(s.mu);
    s.sink = std::move(sink);
}

// Takes the three locks one after another, not as one atomic step, and leaves the warning sink in
// place.
void reset_for_tests() {
    request_window().reset();
    order_window().reset();
    account_cooldown().reset();
}

}  // namespace halvorix::rate_limit
