// Frame-to-event time through the whole public stream: the fake exchange
// pushes best bid/ask frames at a sustained rate on loopback; the stream
// decodes them, builds "ws:book_ticker" and hands it to the shell. Each push
// carries its send time (steady clock, ns) in lastOrderCreateTime; the
// backend below notes the difference when the event reaches it.
//
//   bench_public_ws [pushes_per_second=2000] [seconds=10]

#include "fake_exchange/fake_exchange.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "shell/app_handle.hpp"
#include "shell/runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvorix;
using Clock = std::chrono::steady_clock;

// Send and arrival times are both read from this clock. It is monotonic and shared by the whole
// process, so their difference is a true duration even if the wall clock is set meanwhile.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Stands in for the shell's window side: events end here, and latencies_us collects one sample per
// book ticker event that carries a send time. Events may come from a runtime thread while main
// reads the samples, hence the mutex.
class TimingBackend final : public shell::AppBackend {
public:
    Status emit_raw(std::string_view event, std::string payload) override {
        // Read before the search and the lock, so neither is counted in the latency.
        const std::int64_t arrived = now_ns();
        if (event != "ws:book_ticker") return {};
        constexpr std::string_view key = "\"lastOrderCreateTime\":";
        const auto at = payload.find(key);
        if (at == std::string::npos) return {};
        // The digits must follow the colon directly; strtoll stops at the first character after
        // them.
        const std::int64_t sent = std::strtoll(payload.c_str() + at + key.size(), nullptr, 10);
        std::lock_guard lock(mu);
        latencies_us.push_back(static_cast<double>(arrived - sent) / 1000.0);
        return {};
    }
    void run_on_main(std::function<void()> fn) override { fn(); }

    std::mutex mu;
    std::vector<double> latencies_us;
};

// Takes its own copy to sort and rounds the rank down: with 20000 samples, p = 0.99 gives 0.99 *
// 19999 = 19799.01, so element 19799 of the sorted values. No samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    const int rate = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;

    fake::FakeExchange fake;
    // Must precede the start of the stream, which would otherwise not be pointed at the loopback
    // exchange.
    quon::ws_public::set_ws_base_url_for_testing(fake.ws_url());

    // The context holds plain pointers to backend and runtime. Declaring the backend first means
    // it is destroyed after the runtime.
    TimingBackend backend;
    shell::Runtime runtime(2);
    runtime.start();
    auto ctx = std::make_shared<shell::AppContext>();
    ctx->backend = &backend;
    ctx->runtime = &runtime;
    shell::AppHandle app(ctx);

    auto stream = quon::ws_public::start_public_ws_instance(app);
    stream.commands.send({quon::ws_public::PublicWsAction::subscribe,
                          {quon::ws_public::SubscriptionKind::book_ticker, "BTCUSDT", std::nullopt}});
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    // Pushing waits until the exchange has seen the subscription, because the final check expects
    // an event for every measured push.
    while (fake.stream().subscriptions().empty()) {
        if (Clock::now() > give_up) {
            std::fprintf(stderr, "the stream never subscribed\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Warm-up, then the measured run at a fixed pace.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto send_for = [&](int n) {
        // Deadlines advance from the start time, not from the last wake-up, so a late wake-up does
        // not lower the average rate. At 2000 pushes per second the period is 500000 ns.
        auto next = Clock::now();
        for (int i = 0; i < n; ++i) {
            next += period;
            std::this_thread::sleep_until(next);
            fake.stream().push(fake::book_ticker_push("BTCUSDT", "65000.12", "1.5", "65000.13", "2.25",
                                                      std::to_string(i), now_ns()));
        }
    };
    send_for(rate / 2);
    // Gives the warm-up events (half a second's worth) time to arrive before the samples are
    // cleared; stragglers would be counted in the measured run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(backend.mu);
        backend.latencies_us.clear();
    }
    const int total = rate * seconds;
    send_for(total);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<double> lat;
    {
        std::lock_guard lock(backend.mu);
        lat = backend.latencies_us;
    }
    stream.task.cancel();
    runtime.stop();
    std::printf("pushes sent %d at %d/s, events %zu\n", total, rate, lat.size());
    std::printf("frame-to-event  p50 %.1f us  p99 %.1f us  p99.9 %.1f us  max %.1f us\n", percentile(lat, 0.50),
                percentile(lat, 0.99), percentile(lat, 0.999), percentile(lat, 1.0));
    // Exit status 0 needs exactly one event per measured push and a p99 under 5 ms; otherwise it
    // is 2. Status 1 is a stream that did not subscribe.
    return lat.size() == static_cast<std::size_t>(total) && percentile(lat, 0.99) < 5000.0 ? 0 : 2;
}
