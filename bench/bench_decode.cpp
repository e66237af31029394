// Decoding cost of the pushes the public stream sees most: an aggregated
// depth increment with 20 levels a side, and a best bid/ask push. Measured
// for the pure decode_push_frame (a fresh message per frame), for a
// PushDecoder (message and bodies reused across frames), and, for
// comparison, for protobuf's generated parser (which gives no error texts).

#include "quon/ws_public/push_decode.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace halvorix::quon::ws_public;

std::vector<std::uint8_t> bytes_of(const PushDataV3ApiWrapper& push) {
    const std::string s = push.SerializeAsString();
    return {s.begin(), s.end()};
}

// Asks climb and bids fall away from the spread: i = 0 gives 64250.12 and 64249.98, i = 19 gives
// 64250.31 and 64249.79. The offsets keep each price at eight characters and each quantity at
// seven, so the levels all encode to the same size.
std::vector<std::uint8_t> depth_push() {
    PushDataV3ApiWrapper push;
    push.set_channel("q.depth@100ms@BTCUSDT");
    push.set_symbol("BTCUSDT");
    push.set_send_time(1700000000123);
    // The sub-message is created inside push, which owns it; d only points to it and must not
    // outlive push.
    auto* d = push.mutable_public_aggre_depths();
    for (int i = 0; i < 20; ++i) {
        auto* a = d->add_asks();
        a->set_price("64250." + std::to_string(12 + i));
        a->set_quantity("0.0" + std::to_string(1234 + 7 * i));
        auto* b = d->add_bids();
        b->set_price("64249." + std::to_string(98 - i));
        b->set_quantity("1." + std::to_string(50021 + 3 * i));
    }
    d->set_event_type("spot@public.aggre.depth.v3.api.pb@100ms");
    d->set_from_version("17593850012");
    d->set_to_version("17593850031");
    return bytes_of(push);
}

// Carries the same prices as the first level of depth_push but one level a side, so the fixed cost
// per frame weighs more here.
std::vector<std::uint8_t> book_ticker_push() {
    PushDataV3ApiWrapper push;
    push.set_channel("q.book_ticker@100ms@BTCUSDT");
    push.set_symbol("BTCUSDT");
    push.set_send_time(1700000000123);
    auto* t = push.mutable_public_aggre_book_ticker();
    t->set_bid_price("64249.98");
    t->set_bid_quantity("1.50021");
    t->set_ask_price("64250.12");
    t->set_ask_quantity("0.01234");
    t->set_version("17593850031");
    t->set_last_order_create_time(1700000000100);
    return bytes_of(push);
}

// Call it after the timing loop, when iterations() holds the number of passes made.
void report(benchmark::State& state, std::size_t frame_size) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_size));
    // The two flags divide the count by the measured time and invert the result, which leaves
    // seconds per push: 2,000,000 pushes in 1 s give 5e-7, or 500 ns.
    state.counters["ns_per_push"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["frame_bytes"] = static_cast<double>(frame_size);
}

template <std::vector<std::uint8_t> (*Make)()>
void BM_DecodePushFrame(benchmark::State& state) {
    // Built once ahead of the loop, so making and serializing the message stays out of the timing.
    const auto frame = Make();
    for (auto _ : state) {
        auto r = decode_push_frame(frame);
        if (!r.ok()) state.SkipWithError(r.error().c_str());
        // Forces the result to exist, so the optimizer cannot drop the decode as unused work.
        benchmark::DoNotOptimize(r);
    }
    report(state, frame.size());
}

template <std::vector<std::uint8_t> (*Make)()>
void BM_PushDecoder(benchmark::State& state) {
    const auto frame = Make();
    // Declared outside the loop so that its storage carries over from one pass to the next; inside
    // the loop the reuse being measured would be lost.
    PushDecoder decoder;
    for (auto _ : state) {
        auto r = decoder.decode(frame);
        if (!r.ok()) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    report(state, frame.size());
}

template <std::vector<std::uint8_t> (*Make)()>
void BM_GeneratedParserOnly(benchmark::State& state) {
    const auto frame = Make();
    for (auto _ : state) {
        // Constructed and destroyed within each pass, so the time includes allocating and freeing
        // its fields, as suits a comparison with the fresh message of decode_push_frame.
        PushDataV3ApiWrapper push;
        benchmark::DoNotOptimize(push.ParseFromArray(frame.data(), static_cast<int>(frame.size())));
        benchmark::DoNotOptimize(push);
    }
    report(state, frame.size());
}

// Name replaces the template spelling in the output, and the shared suffix lets a filter such as
// "depth20" select the three depth runs together.
BENCHMARK_TEMPLATE(BM_DecodePushFrame, depth_push)->Name("decode_push_frame/depth20");
BENCHMARK_TEMPLATE(BM_DecodePushFrame, book_ticker_push)->Name("decode_push_frame/book_ticker");
BENCHMARK_TEMPLATE(BM_PushDecoder, depth_push)->Name("PushDecoder/depth20");
BENCHMARK_TEMPLATE(BM_PushDecoder, book_ticker_push)->Name("PushDecoder/book_ticker");
BENCHMARK_TEMPLATE(BM_GeneratedParserOnly, depth_push)->Name("generated_parser_only/depth20");
BENCHMARK_TEMPLATE(BM_GeneratedParserOnly, book_ticker_push)->Name("generated_parser_only/book_ticker");

}  // namespace

BENCHMARK_MAIN();
