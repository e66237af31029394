// Cost of keeping one order book in step and of showing it.
//
// The book holds 5,000 levels a side. Each increment changes one level: a
// third insert a new price, a third change a quantity, a third remove a
// level, so the book stays near its size. Prices are spelled with two
// decimals ("50012.30"), as the exchange writes them; the key drops the
// trailing zero.

#include "quon/depth_book/depth_book.hpp"
#include "shell/clock.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace halvorix::quon::depth_book;
namespace records = halvorix::records;

constexpr int kLevels = 5000;
constexpr int kTicks = 7500;     // prices a side can hold; 2/3 present at equilibrium
constexpr int kOps = 1 << 16;    // pre-built increments, replayed in a ring

struct Workload {
    std::vector<std::string> bid_prices;  // by tick
    std::vector<std::string> ask_prices;
    std::vector<std::string> quantities;
    records::DepthSnapshot seed;
    std::vector<PriceLevelView> levels;  // one per increment
    std::vector<bool> is_bid;
};

const Workload& workload() {
    static const Workload w = [] {
        Workload w;
        std::mt19937 rng(7);
        for (int t = 0; t < kTicks; ++t) {
            w.bid_prices.push_back(fmt::format("{}.{:02}", 40000 + t / 100, t % 100));
            w.ask_prices.push_back(fmt::format("{}.{:02}", 50000 + t / 100, t % 100));
        }
        for (int i = 0; i < 256; ++i) w.quantities.push_back(fmt::format("{}.{:04}", rng() % 50, rng() % 10000));
        w.quantities.push_back("0");  // the last one removes

        std::vector<bool> bid_present(kTicks, false), ask_present(kTicks, false);
        w.seed.symbol = "BTCUSDT";
        w.seed.version = 1;
        for (int t = 0; t < kLevels; ++t) {
            const int tick = static_cast<int>((t * 3) / 2);  // spread over the range
            bid_present[tick] = ask_present[tick] = true;
            w.seed.bids.push_back({w.bid_prices[tick], w.quantities[t % 256]});
            w.seed.asks.push_back({w.ask_prices[tick], w.quantities[t % 256]});
        }
        const std::string_view zero = w.quantities.back();
        for (int i = 0; i < kOps; ++i) {
            const bool bid = rng() % 2 == 0;
            const int tick = static_cast<int>(rng() % kTicks);
            std::vector<bool>& present = bid ? bid_present : ask_present;
            const std::string& price = (bid ? w.bid_prices : w.ask_prices)[tick];
            std::string_view qty = w.quantities[rng() % 256];
            if (present[tick] && rng() % 2 == 0) {
                qty = zero;
                present[tick] = false;
            } else {
                present[tick] = true;
            }
            w.levels.push_back({price, qty});
            w.is_bid.push_back(bid);
        }
        return w;
    }();
    return w;
}

void seed_book(DepthBook& book) {
    (void)book.apply_snapshot(workload().seed);
}

// One increment applied to the book (version checks, key, one table change).
void BM_ApplyIncrement(benchmark::State& state) {
    const Workload& w = workload();
    DepthBook book;
    seed_book(book);
    std::uint64_t version = book.last_version();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::span<const PriceLevelView> one(&w.levels[i], 1);
        DepthUpdateView u;
        (w.is_bid[i] ? u.bids : u.asks) = one;
        u.from_version = u.to_version = ++version;
        benchmark::DoNotOptimize(book.apply(u));
        i = (i + 1) & (kOps - 1);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bids"] = static_cast<double>(book.bids().size());
    state.counters["asks"] = static_cast<double>(book.asks().size());
}
BENCHMARK(BM_ApplyIncrement);

// One side on its own, the ladder book against the hash table it replaced
// (which still keeps the odd keys beside the ladder): a replay of single-level
// increments on the 5,000-level side, and a 100-level view of both sides
// between a few increments.
template <class Side>
void seed_sides(Side& bids, Side& asks) {
    for (const auto& l : workload().seed.bids) bids.apply_level(l[0], l[1]);
    for (const auto& l : workload().seed.asks) asks.apply_level(l[0], l[1]);
}

template <class Side>
void BM_SideApply(benchmark::State& state) {
    const Workload& w = workload();
    Side bids, asks;
    seed_sides(bids, asks);
    std::size_t i = 0;
    for (auto _ : state) {
        const PriceLevelView& l = w.levels[i];
        (w.is_bid[i] ? bids : asks).apply_level(l.price, l.quantity);
        i = (i + 1) & (kOps - 1);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bids"] = static_cast<double>(bids.size());
}
BENCHMARK_TEMPLATE(BM_SideApply, BookSide);
BENCHMARK_TEMPLATE(BM_SideApply, HashedLevels);

template <class Side>
void BM_View100BothSides(benchmark::State& state) {
    const Workload& w = workload();
    Side bids, asks;
    seed_sides(bids, asks);
    std::size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < 3; ++k) {
            const PriceLevelView& l = w.levels[i];
            (w.is_bid[i] ? bids : asks).apply_level(l.price, l.quantity);
            i = (i + 1) & (kOps - 1);
        }
        state.ResumeTiming();
        auto b = bids.top_levels(true);
        auto a = asks.top_levels(false);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_View100BothSides, BookSide);
BENCHMARK_TEMPLATE(BM_View100BothSides, HashedLevels);

// The same views without the timer pauses (whose own cost is of the order of
// a microsecond): views of the book as the replay left it.
template <class Side>
void BM_View100BothSidesUnpaused(benchmark::State& state) {
    const Workload& w = workload();
    Side bids, asks;
    seed_sides(bids, asks);
    for (std::size_t i = 0; i < 4096; ++i) (w.is_bid[i] ? bids : asks).apply_level(w.levels[i].price, w.levels[i].quantity);
    for (auto _ : state) {
        auto b = bids.top_levels(true);
        auto a = asks.top_levels(false);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_View100BothSidesUnpaused, BookSide);
BENCHMARK_TEMPLATE(BM_View100BothSidesUnpaused, HashedLevels);

// The same through the stream's entry point: pair look-up, throttle check,
// and the "ws:depth" view built whenever 250 ms have passed (the clock moves
// 1 µs per increment here, so a view every 250,000 increments).
void BM_SetOnIncrement(benchmark::State& state) {
    const Workload& w = workload();
    DepthBookSet books;
    for (const char* other : {"ETHUSDT", "SOLUSDT", "XRPUSDT"}) books.add(other);
    books.add("BTCUSDT");
    (void)books.take_snapshot_requests(halvorix::shell::SteadyTime{});
    auto now = halvorix::shell::SteadyTime{} + std::chrono::seconds(1);
    (void)books.on_snapshot("BTCUSDT", workload().seed, now);
    std::uint64_t version = books.find("BTCUSDT")->last_version();
    std::size_t i = 0;
    std::size_t views = 0;
    for (auto _ : state) {
        const std::span<const PriceLevelView> one(&w.levels[i], 1);
        DepthUpdateView u;
        (w.is_bid[i] ? u.bids : u.asks) = one;
        u.from_version = u.to_version = ++version;
        now += std::chrono::microseconds(1);
        const BookStep step = books.on_increment("BTCUSDT", u, now);
        views += step.payload.has_value();
        benchmark::DoNotOptimize(step);
        i = (i + 1) & (kOps - 1);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["views"] = static_cast<double>(views);
}
BENCHMARK(BM_SetOnIncrement);

// One "ws:depth" payload of 100 levels a side from the 5,000-level book,
// as its JSON text, written straight from the book (as the stream emits it)
// and, for comparison, through the view's record of strings (the earlier
// way), both as the replay left the book.
void BM_DepthPayloadJson(benchmark::State& state) {
    const Workload& w = workload();
    DepthBook book;
    seed_book(book);
    std::uint64_t version = book.last_version();
    for (std::size_t i = 0; i < 4096; ++i) {
        DepthUpdateView u;
        (w.is_bid[i] ? u.bids : u.asks) = std::span<const PriceLevelView>(&w.levels[i], 1);
        u.from_version = u.to_version = ++version;
        (void)book.apply(u);
    }
    for (auto _ : state) {
        std::string text = book.view_json("BTCUSDT");
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DepthPayloadJson);

void BM_DepthPayloadViaRecord(benchmark::State& state) {
    const Workload& w = workload();
    DepthBook book;
    seed_book(book);
    std::uint64_t version = book.last_version();
    for (std::size_t i = 0; i < 4096; ++i) {
        DepthUpdateView u;
        (w.is_bid[i] ? u.bids : u.asks) = std::span<const PriceLevelView>(&w.levels[i], 1);
        u.from_version = u.to_version = ++version;
        (void)book.apply(u);
    }
    for (auto _ : state) {
        const records::DepthSnapshot view = book.view("BTCUSDT");
        std::string text = depth_payload_json(view);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DepthPayloadViaRecord);

// The payload with a few increments between two views, as between two
// emissions of the live stream (the timer pauses add their own cost).
void BM_DepthPayload(benchmark::State& state) {
    const Workload& w = workload();
    DepthBook book;
    seed_book(book);
    std::uint64_t version = book.last_version();
    std::size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < 3; ++k) {
            DepthUpdateView u;
            (w.is_bid[i] ? u.bids : u.asks) = std::span<const PriceLevelView>(&w.levels[i], 1);
            u.from_version = u.to_version = ++version;
            (void)book.apply(u);
            i = (i + 1) & (kOps - 1);
        }
        state.ResumeTiming();
        std::string text = book.view_json("BTCUSDT");
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DepthPayload);

// The same with the JSON built through the record's JSON tree, for comparison.
void BM_DepthPayloadViaJsonTree(benchmark::State& state) {
    DepthBook book;
    seed_book(book);
    for (auto _ : state) {
        const records::DepthSnapshot view = book.view("BTCUSDT");
        std::string text = records::to_json(view).dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DepthPayloadViaJsonTree);

// Loading a REST snapshot of 1,000 levels a side into a used book.
void BM_LoadSnapshot1000(benchmark::State& state) {
    records::DepthSnapshot snap = workload().seed;
    snap.bids.resize(1000);
    snap.asks.resize(1000);
    DepthBook book;
    seed_book(book);
    for (auto _ : state) benchmark::DoNotOptimize(book.apply_snapshot(snap));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadSnapshot1000);

}  // namespace

BENCHMARK_MAIN();
