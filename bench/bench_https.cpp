// Requests per second of the HTTPS client against the fake exchange on
// loopback: resolve, TCP connect, TLS 1.3 handshake (P-256), one GET, read.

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

boost::asio::awaitable<void> requests(std::shared_ptr<const quon::net::HttpsClient> client, std::string url, int n,
                                      int* failures) {
    for (int i = 0; i < n; ++i) {
        quon::net::HttpRequest request;
        request.url = url;
        auto r = co_await client->send(std::move(request));
        if (!r || r->status != 200) ++*failures;
    }
}

void BM_HttpsGetOneConnectionPerRequest(benchmark::State& state) {
    static fake::FakeExchange fake;
    static auto client = [] {
        quon::net::HttpClientOptions options;
        options.total_timeout = std::chrono::seconds(10);
        return quon::net::HttpsClient::create(options).value();
    }();
    const std::string url = fake.origin() + "/api/v3/time";
    int failures = 0;
    for (auto _ : state) {
        boost::asio::io_context ioc;
        boost::asio::co_spawn(ioc, requests(client, url, 1, &failures), boost::asio::detached);
        ioc.run();
    }
    if (failures > 0) state.SkipWithError("a request failed");
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HttpsGetOneConnectionPerRequest)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
