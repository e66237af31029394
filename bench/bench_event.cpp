// Cost of turning a book's 100-level "ws:depth" view into the script that
// delivers it to the page: the payload's JSON text, then the event script.
// Measured the way it is done now (the payload written straight from the
// book, then escaped once into the script), with the payload built through
// the view's record of strings, and the earlier way (that payload parsed
// again to check it, then the whole detail escaped through a JSON string
// value).

#include "quon/depth_book/depth_book.hpp"
#include "shell/gtk/bridge_scripts.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace halvorix;

records::DepthSnapshot book_view() {
    records::DepthSnapshot view;
    view.symbol = "BTCUSDT";
    view.version = 123456789;
    view.cts = 1767312000123;
    for (int i = 0; i < 100; ++i) {
        view.bids.push_back({fmt::format("{}.{}", 65000 - i, i % 10), fmt::format("0.{:04}", 1 + i * 37 % 9999)});
        view.asks.push_back({fmt::format("{}.{}", 65001 + i, i % 10), fmt::format("1.{:04}", 1 + i * 53 % 9999)});
    }
    return view;
}

// The earlier construction, kept here only as the point of comparison.
std::string earlier_script(std::string_view event, std::string_view payload_json) {
    if (!nlohmann::json::accept(payload_json)) return {};
    std::string detail = "{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"payload\":";
    detail.append(payload_json);
    detail += '}';
    const std::string literal = nlohmann::json(detail).dump(-1, ' ', true);
    return "document.dispatchEvent(new CustomEvent('halvorix:event',{detail:" + literal + "}));";
}

quon::depth_book::DepthBook book() {
    quon::depth_book::DepthBook b;
    (void)b.apply_snapshot(book_view());
    return b;
}

void BM_DepthEventScript(benchmark::State& state) {
    const auto b = book();
    for (auto _ : state) {
        const std::string payload = b.view_json("BTCUSDT");
        auto script = shell::gtk::event_dispatch_script_of_own_json("ws:depth", payload);
        benchmark::DoNotOptimize(script);
    }
}
BENCHMARK(BM_DepthEventScript);

void BM_DepthEventScriptPayloadViaRecord(benchmark::State& state) {
    const auto b = book();
    for (auto _ : state) {
        const std::string payload = quon::depth_book::depth_payload_json(b.view("BTCUSDT"));
        auto script = shell::gtk::event_dispatch_script_of_own_json("ws:depth", payload);
        benchmark::DoNotOptimize(script);
    }
}
BENCHMARK(BM_DepthEventScriptPayloadViaRecord);

void BM_DepthEventScriptEarlierWay(benchmark::State& state) {
    const auto b = book();
    for (auto _ : state) {
        const std::string payload = quon::depth_book::depth_payload_json(b.view("BTCUSDT"));
        auto script = earlier_script("ws:depth", payload);
        benchmark::DoNotOptimize(script);
    }
}
BENCHMARK(BM_DepthEventScriptEarlierWay);

}  // namespace

BENCHMARK_MAIN();
