// A long run of the public stream's order books against random books of the
// fake exchange, in real time, for a person to run (run_depth_consistency.sh).
//
//   depth_consistency [seconds=300] [seed=1] [checkpoint_seconds=5]
//
// Three pairs get 10 increments a second each; now and then an increment is
// lost (the book moves, nothing is pushed), so the stream meets a gap and has
// to resync from a REST snapshot. Every "ws:depth" event is compared with the
// fake's book at the event's version (top 100 levels a side), the first view
// after each lost increment counting as a resync check. Every few seconds the
// market pauses, one more increment goes out per pair, and the pair's next
// view must show exactly the fake's current book (a checkpoint): a book that
// fell behind or never came back fails there.
//
// Ends with "N passed, N failed"; the exit status is 1 on any failure.

#include "fake_exchange/fake_books.hpp"
#include "fake_exchange/fake_exchange.hpp"
#include "quon/rest/rest_common.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvorix;
using namespace std::chrono_literals;
using fake::BookView;
using Clock = std::chrono::steady_clock;

struct Pair {
    std::string symbol;
    double mid;
    int decimals;
};
const std::vector<Pair> kPairs = {{"BTCUSDT", 65000.0, 2}, {"ETHUSDT", 3200.0, 2}, {"SOLUSDT", 150.0, 3}};
constexpr auto kPeriod = 100ms;           // per pair: 10 increments a second
constexpr std::uint64_t kLossOneIn = 150;  // about one gap per pair every 15 s
constexpr std::size_t kViewDepth = 100;

std::uint64_t arg_or(int argc, char** argv, int i, std::uint64_t fallback) {
    if (argc <= i) return fallback;
    std::uint64_t v = 0;
    const std::string_view s = argv[i];
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v == 0) {
        std::fprintf(stderr, "usage: depth_consistency [seconds=300] [seed=1] [checkpoint_seconds=5]\n");
        std::exit(2);
    }
    return v;
}

BookView parse_view(const nlohmann::json& j) {
    BookView v;
    v.version = j.at("version").get<std::uint64_t>();
    for (const auto& l : j.at("bids")) v.bids.emplace_back(l.at(0).get<std::string>(), l.at(1).get<std::string>());
    for (const auto& l : j.at("asks")) v.asks.emplace_back(l.at(0).get<std::string>(), l.at(1).get<std::string>());
    return v;
}

// Where two views first differ, for the report.
std::string first_difference(const BookView& got, const BookView& want) {
    const auto side = [](const char* name, const fake::BookLevels& g, const fake::BookLevels& w) -> std::string {
        for (std::size_t i = 0; i < std::max(g.size(), w.size()); ++i) {
            const auto text = [](const fake::BookLevels& l, std::size_t k) {
                return k < l.size() ? l[k].first + " x " + l[k].second : std::string("(none)");
            };
            if (i >= g.size() || i >= w.size() || g[i] != w[i])
                return fmt::format("{} level {}: shown {}, book {} ({} vs {} levels)", name, i, text(g, i), text(w, i),
                                   g.size(), w.size());
        }
        return {};
    };
    if (auto d = side("bid", got.bids, want.bids); !d.empty()) return d;
    return side("ask", got.asks, want.asks);
}

struct Tally {
    std::size_t passed = 0;
    std::size_t failed = 0;
    void add(bool ok) { ++(ok ? passed : failed); }
};

struct PairState {
    explicit PairState(fake::RandomBookWalk w) : walk(std::move(w)) {}

    fake::RandomBookWalk walk;
    std::uint64_t latest_shown = 0;       // version of the last view
    std::optional<BookView> latest_view;  // the last view
    std::vector<std::uint64_t> lost;      // lost versions not yet followed by a view
    std::size_t increments = 0;
    std::size_t losses = 0;
};

class Run {
public:
    Run(std::uint64_t seed, std::filesystem::path dir) : shell_(std::move(dir)), books_(fake_), rng_(seed) {
        std::uint64_t n = 0;
        for (const Pair& p : kPairs) {
            auto [it, _] = pairs_.try_emplace(p.symbol, fake::RandomBookWalk(p.mid, p.decimals, seed * 7919 + ++n));
            auto [bids, asks] = it->second.walk.initial_levels();
            books_.set_book(p.symbol, 1'000'000 * n, bids, asks);
        }
        quon::ws_public::set_ws_base_url_for_testing(fake_.ws_url());
        quon::rest::set_rest_base_url_for_testing(fake_.origin());
        log::add_output([this](const log::Record& r) {
            if (r.level > log::Level::Warn) {  // info and below
                if (std::string_view(r.message).find("snapshot con") != std::string_view::npos) ++snapshots_;
                return;
            }
            const std::string_view m = r.message;
            // Expected: the gap lines (and a replay that met one).
            if (m.find("hueco") != std::string_view::npos) return;
            ++unexpected_warnings_;
            std::fprintf(stderr, "warning: [%s] %s\n", std::string(r.target).c_str(), std::string(m).c_str());
        });
    }

    ~Run() {
        stop_market();
        if (instance_.task.valid()) instance_.task.cancel();
        log::clear_outputs();
    }

    bool start() {
        instance_ = quon::ws_public::start_public_ws_instance(shell_.app());
        if (!shell_.wait_for_event([](const shell::RecordedEvent& e) {
                return e.name == "ws:status" && e.payload == R"({"public":"connected"})";
            }, 10s)) {
            std::fprintf(stderr, "the stream did not connect to the fake exchange\n");
            return false;
        }
        for (const Pair& p : kPairs)
            instance_.commands.send({quon::ws_public::PublicWsAction::subscribe,
                                     {quon::ws_public::SubscriptionKind::depth, p.symbol, std::nullopt}});
        const auto until = Clock::now() + 10s;
        while (fake_.stream().subscriptions().size() < kPairs.size()) {
            if (Clock::now() > until) {
                std::fprintf(stderr, "the depth channels were not subscribed\n");
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        // Every book shows its first snapshot before the market starts.
        for (const Pair& p : kPairs)
            if (!wait_shown(p.symbol, books_.version(p.symbol), 10s)) {
                std::fprintf(stderr, "%s: no first view\n", p.symbol.c_str());
                return false;
            }
        market_ = std::thread([this] { market_loop(); });
        return true;
    }

    int run(std::chrono::seconds duration, std::chrono::seconds checkpoint_every) {
        const auto started = Clock::now();
        const auto end = started + duration;
        auto next_checkpoint = started + checkpoint_every;
        auto next_progress = started + 30s;
        while (Clock::now() < end) {
            drain(50ms);
            if (Clock::now() >= next_checkpoint) {
                checkpoint();
                next_checkpoint = Clock::now() + checkpoint_every;
            }
            if (Clock::now() >= next_progress) {
                next_progress += 30s;
                std::printf("  %3llds: %zu passed, %zu failed so far\n",
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()),
                            total().passed, total().failed);
                std::fflush(stdout);
            }
        }
        stop_market();
        checkpoint();  // the books as the run leaves them

        std::size_t increments = 0, losses = 0;
        for (const auto& [symbol, p] : pairs_) {
            increments += p.increments;
            losses += p.losses;
        }
        std::printf("depth consistency: %zu pairs, %llds, %zu increments (%zu lost), %zu snapshots loaded, "
                    "%zu REST snapshot requests\n",
                    pairs_.size(), static_cast<long long>(duration.count()), increments, losses, snapshots_.load(),
                    books_.snapshot_requests().size());
        std::printf("  views checked against the book at their version: %zu passed, %zu failed\n", events_.passed,
                    events_.failed);
        std::printf("  first views after a resync:                      %zu passed, %zu failed\n", resyncs_.passed,
                    resyncs_.failed);
        std::printf("  checkpoints (view = current book):               %zu passed, %zu failed\n",
                    checkpoints_.passed, checkpoints_.failed);
        if (unexpected_warnings_ > 0) std::printf("  unexpected warnings: %zu\n", unexpected_warnings_.load());
        const Tally t = total();
        std::printf("%zu passed, %zu failed\n", t.passed, t.failed);
        return t.failed == 0 && unexpected_warnings_ == 0 ? 0 : 1;
    }

private:
    Tally total() const {
        return Tally{events_.passed + resyncs_.passed + checkpoints_.passed,
                     events_.failed + resyncs_.failed + checkpoints_.failed};
    }

    void market_loop() {
        auto next = Clock::now();
        for (;;) {
            next += kPeriod;
            std::this_thread::sleep_until(next);
            if (stop_) return;
            std::lock_guard lock(market_mu_);  // held by a checkpoint while it runs
            if (stop_) return;
            for (const Pair& p : kPairs) {
                PairState& s = pairs_.at(p.symbol);
                fake::BookChange change = s.walk.next();
                change.lost = rng_() % kLossOneIn == 0;
                const auto range = books_.apply(p.symbol, change);
                std::lock_guard pairs_lock(pairs_mu_);
                ++s.increments;
                if (change.lost) {
                    ++s.losses;
                    s.lost.push_back(range.to);
                }
            }
            if (Clock::now() > next + 1s) next = Clock::now();  // do not make up a stall in a burst
        }
    }

    void stop_market() {
        stop_ = true;
        if (market_.joinable()) market_.join();
    }

    // Checks every event recorded since the last call, waiting up to `wait`
    // for the first.
    void drain(std::chrono::milliseconds wait) {
        std::vector<shell::RecordedEvent> batch;
        shell_.wait_for_event([&](const shell::RecordedEvent& e) {
            batch.push_back(e);
            return false;
        }, wait, next_event_);
        next_event_ += batch.size();
        for (const auto& e : batch)
            if (e.name == "ws:depth") check_event(e.payload);
    }

    void check_event(const std::string& payload) {
        const auto j = nlohmann::json::parse(payload);
        const std::string symbol = j.at("symbol").get<std::string>();
        const BookView shown = parse_view(j);
        const auto want = books_.view_at(symbol, shown.version, kViewDepth);
        const bool ok = want && shown == *want;

        bool after_resync = false;
        {
            std::lock_guard lock(pairs_mu_);
            PairState& s = pairs_.at(symbol);
            s.latest_shown = shown.version;
            s.latest_view = shown;
            while (!s.lost.empty() && s.lost.front() <= shown.version) {
                s.lost.erase(s.lost.begin());
                after_resync = true;
            }
        }
        events_.add(ok);
        if (after_resync) resyncs_.add(ok);
        if (!ok) {
            if (!want)
                std::printf("FAIL %s: a view of version %llu, which the book never had (or is too old to check)\n",
                            symbol.c_str(), static_cast<unsigned long long>(shown.version));
            else
                std::printf("FAIL %s%s at version %llu: %s\n", symbol.c_str(), after_resync ? " after a resync" : "",
                            static_cast<unsigned long long>(shown.version), first_difference(shown, *want).c_str());
            std::fflush(stdout);
        }
    }

    bool wait_shown(const std::string& symbol, std::uint64_t version, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(pairs_mu_);
                if (pairs_.at(symbol).latest_shown == version) return true;
            }
            if (Clock::now() > until) return false;
            drain(20ms);
        }
    }

    // Pauses the market; one more increment per pair (after the emission
    // interval has passed) must show the fake's current book. A pair whose
    // view is held back by the interval (a snapshot shown just before) gets
    // another increment, a few times at most.
    void checkpoint() {
        std::unique_lock pause(market_mu_, std::defer_lock);
        if (!stop_) pause.lock();
        std::vector<std::string> waiting;
        for (const Pair& p : kPairs) waiting.push_back(p.symbol);
        for (int attempt = 0; attempt < 8 && !waiting.empty(); ++attempt) {
            const auto quiet_until = Clock::now() + 300ms;
            while (Clock::now() < quiet_until) drain(20ms);
            for (const auto& symbol : waiting) {
                fake::BookChange change = pairs_.at(symbol).walk.next();
                books_.apply(symbol, change);
                std::lock_guard lock(pairs_mu_);
                ++pairs_.at(symbol).increments;
            }
            std::vector<std::string> still;
            for (const auto& symbol : waiting)
                if (!wait_shown(symbol, books_.version(symbol), 1500ms)) still.push_back(symbol);
            waiting.swap(still);
        }
        for (const Pair& p : kPairs) {
            const bool caught_up = std::find(waiting.begin(), waiting.end(), p.symbol) == waiting.end();
            std::optional<BookView> shown;
            std::uint64_t shown_version = 0;
            {
                std::lock_guard lock(pairs_mu_);
                shown = pairs_.at(p.symbol).latest_view;
                shown_version = pairs_.at(p.symbol).latest_shown;
            }
            const BookView want = books_.view(p.symbol, kViewDepth);
            const bool ok = caught_up && shown && *shown == want;
            checkpoints_.add(ok);
            if (!caught_up)
                std::printf("FAIL %s checkpoint: the view stays at version %llu, the book is at %llu\n",
                            p.symbol.c_str(), static_cast<unsigned long long>(shown_version),
                            static_cast<unsigned long long>(want.version));
            else if (!ok)
                std::printf("FAIL %s checkpoint at version %llu: %s\n", p.symbol.c_str(),
                            static_cast<unsigned long long>(want.version), first_difference(*shown, want).c_str());
        }
        std::fflush(stdout);
    }

    fake::FakeExchange fake_;
    shell::HeadlessShell shell_;
    fake::FakeBooks books_;
    quon::ws_public::PublicWsInstance instance_;
    std::mt19937_64 rng_;  // the market thread's

    std::mutex market_mu_;
    std::atomic<bool> stop_ = false;
    std::thread market_;

    std::mutex pairs_mu_;  // the view fields of pairs_; the walks belong to whoever holds market_mu_
    std::map<std::string, PairState> pairs_;
    std::size_t next_event_ = 0;
    Tally events_, resyncs_, checkpoints_;
    std::atomic<std::size_t> snapshots_ = 0;
    std::atomic<std::size_t> unexpected_warnings_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const auto seconds = arg_or(argc, argv, 1, 300);
    const auto seed = arg_or(argc, argv, 2, 1);
    const auto checkpoint_every = arg_or(argc, argv, 3, 5);

    std::string tmpl = (std::filesystem::temp_directory_path() / "halvorix-depth-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    int status = 1;
    {
        std::printf("depth consistency: %llu s, seed %llu, a checkpoint every %llu s\n",
                    static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(checkpoint_every));
        std::fflush(stdout);
        Run run(seed, tmpl);
        if (run.start())
            status = run.run(std::chrono::seconds(seconds), std::chrono::seconds(checkpoint_every));
        else
            std::printf("0 passed, 1 failed\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return status;
}
