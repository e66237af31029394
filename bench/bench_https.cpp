// Cost of one HTTPS request of the client against the fake exchange on
// loopback, in three cases:
//  - cold: a fresh client (nothing kept): resolve, TCP connect, full TLS 1.3
//    handshake (P-256), one GET, read;
//  - resumed: a client that keeps no connection but resumes the origin's TLS
//    session: TCP connect and an abbreviated handshake, then the GET;
//  - warm: the client's kept connection: the GET alone.

#include "fake_exchange/fake_exchange.hpp"
#include "quon/net/https_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>

namespace {

using namespace halvorix;

fake::FakeExchange& fake_exchange() {
    static fake::FakeExchange fake;
    return fake;
}

std::shared_ptr<const quon::net::HttpsClient> make_client(std::size_t max_idle) {
    quon::net::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(10);
    options.max_idle_per_origin = max_idle;
    return quon::net::HttpsClient::create(options).value();
}

boost::asio::awaitable<void> one_request(std::shared_ptr<const quon::net::HttpsClient> client, std::string url,
                                         int* failures) {
    quon::net::HttpRequest request;
    request.url = std::move(url);
    auto r = co_await client->send(std::move(request));
    if (!r || r->status != 200) ++*failures;
}

// Runs requests on one io_context (a kept connection belongs to it); a new
// client per request when `fresh_client`.
void run_requests(benchmark::State& state, std::size_t max_idle, bool fresh_client) {
    const std::string url = fake_exchange().origin() + "/api/v3/time";
    boost::asio::io_context ioc;
    auto client = make_client(max_idle);
    int failures = 0;
    // One request first: the warm and resumed cases measure the steady state.
    boost::asio::co_spawn(ioc, one_request(client, url, &failures), boost::asio::detached);
    ioc.run();
    for (auto _ : state) {
        if (fresh_client) {
            // Setting up a client (its trust store) is not the request's cost.
            state.PauseTiming();
            client = make_client(max_idle);
            state.ResumeTiming();
        }
        ioc.restart();
        boost::asio::co_spawn(ioc, one_request(client, url, &failures), boost::asio::detached);
        ioc.run();
    }
    if (failures > 0) state.SkipWithError("a request failed");
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_HttpsGetCold(benchmark::State& state) { run_requests(state, 0, true); }
void BM_HttpsGetResumedSession(benchmark::State& state) { run_requests(state, 0, false); }
void BM_HttpsGetWarmConnection(benchmark::State& state) { run_requests(state, 4, false); }
BENCHMARK(BM_HttpsGetCold)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HttpsGetResumedSession)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HttpsGetWarmConnection)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
