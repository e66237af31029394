/*
 * Times the parts of signing an order request, the query encoding and the HMAC, each alone and
 * then the building of the whole signed URL. The three benchmarks start from the same seven order
 * parameters, so their figures can be set side by side.
 */
#include "quon/rest/rest_common.hpp"

#include <benchmark/benchmark.h>

namespace {

using halvorix::quon::rest::Params;

Params order_params() {
    return {{"symbol", "BTCUSDT"}, {"side", "BUY"},          {"type", "LIMIT"},
            {"quantity", "0.0015"}, {"price", "64250.12"},   {"timeInForce", "GTC"},
            {"newClientOrderId", "hlx-lz3k9q-a8f2kd"}};
}

void BM_EncodeQuery(benchmark::State& state) {
    const Params params = order_params();
    for (auto _ : state) benchmark::DoNotOptimize(halvorix::quon::rest::encode_query(params));
}
BENCHMARK(BM_EncodeQuery);

void BM_HmacSha256Hex(benchmark::State& state) {
    // Built before the loop, so the encoding is left out of the HMAC's time.
    const std::string query = halvorix::quon::rest::encode_query(order_params()) + "&recvWindow=5000&timestamp=1700000000000";
    const std::string secret(64, 's');
    for (auto _ : state) benchmark::DoNotOptimize(halvorix::quon::rest::hmac_sha256_hex(secret, query));
}
BENCHMARK(BM_HmacSha256Hex);

// Everything a signed order request costs before it is sent.
void BM_BuildSignedUrl(benchmark::State& state) {
    const std::string secret(64, 's');
    // The parameter list is built anew in each iteration and is part of the measured cost.
    for (auto _ : state)
        benchmark::DoNotOptimize(halvorix::quon::rest::build_signed_url("/api/v3/order", secret, order_params()));
}
BENCHMARK(BM_BuildSignedUrl);

}  // namespace

BENCHMARK_MAIN();
