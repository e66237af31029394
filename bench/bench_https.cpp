// Cost of one HTTPS request of the client against the fake exchange on
// loopback, in three cases:
//  - cold: a fresh client (nothing kept): resolve, TCP connect, full TLS 1.3
//    handshake (P-256), one GET, read;
//  - resumed: a client that keeps no connection but resumes the origin's TLS
//    session: TCP connect and an abbreviated handshake, then the GET;
//  - warm: the client's kept connection: the GET alone;
//  - curl: the same cold GET made by `curl` against the same fake exchange in
//    the same run, timed by curl itself (its time_total: resolve, connect,
//    TLS, transfer; the start of its process is not counted).
// Each against the fake exchange as it is (its sockets send at once, as a
// real exchange's do) and against one that keeps Nagle's algorithm on them
// (argument 1): there the first answer on a new connection waits for the
// client's delayed acknowledgement of the session tickets.

#include "fake_exchange/fake_exchange.hpp"
#include "quon/net/https_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

using namespace halvorix;

fake::FakeExchange& fake_exchange(bool nagle) {
    static fake::FakeExchange fake;
    static fake::FakeExchange nagle_fake([] {
        fake::FakeExchangeOptions options;
        options.nagle = true;
        return options;
    }());
    return nagle ? nagle_fake : fake;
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
    const std::string url = fake_exchange(state.range(0) != 0).origin() + "/api/v3/time";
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
// One `curl` per iteration: a fresh process, so nothing is kept or resumed.
void BM_CurlGetCold(benchmark::State& state) {
    const std::string command = "curl -sS -o /dev/null -w '%{time_total}' --cacert '" +
                                fake::FakeExchange::pki().ca_file.string() + "' '" + fake_exchange(state.range(0) != 0).origin() +
                                "/api/v3/time'";
    int failures = 0;
    for (auto _ : state) {
        double seconds = 0;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char out[64] = {};
            const std::size_t n = std::fread(out, 1, sizeof out - 1, pipe);
            const int status = ::pclose(pipe);
            if (status != 0 || n == 0 || std::sscanf(out, "%lf", &seconds) != 1) ++failures;
        } else {
            ++failures;
        }
        state.SetIterationTime(seconds);
    }
    if (failures > 0) state.SkipWithError("a curl run failed");
}

BENCHMARK(BM_HttpsGetCold)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HttpsGetResumedSession)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HttpsGetWarmConnection)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlGetCold)->Arg(0)->Arg(1)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
