// Public market data: the catalogue, candles, an order book, 24-hour tickers
// and the open price of the current trading day. None needs credentials and
// none depends on paper mode; every request takes a slot of the limiter
// inside the REST operations.

#include "commands/command_util.hpp"
#include "common/text.hpp"
#include "quon/rest/market.hpp"
#include "quon/rest/rest_common.hpp"
#include "shell/clock.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <mutex>

namespace halvorix::commands {
namespace {

using boost::asio::awaitable;
namespace rest = quon::rest;

// One entry per pair ever asked for: the trading day it belongs to and that
// day's open. An entry counts only while its day is the current one.
struct DayOpenEntry {
    // Day start in milliseconds, as given by trading_day_start_ms. day_open_price compares it for
    // equality with the current day's start, so an old entry needs no expiry timer: it stops
    // matching and is overwritten by the next successful fetch.
    std::int64_t day_start = 0;
    double open = 0;
};

// `mu` guards `entries`; every access in these functions takes it. Entries are replaced per pair
// and not removed when a day ends, so the map grows with the number of distinct pairs, not with
// days.
struct DayOpenCache {
    std::mutex mu;
    std::map<std::string, DayOpenEntry, std::less<>> entries;
};

DayOpenCache& day_open_cache() {
    // A function-local static is built on first use, and the language makes that initialisation
    // safe between threads.
    static DayOpenCache cache;
    return cache;
}

std::int64_t now_ms() { return shell::clock().wall_ms(); }

constexpr std::int64_t kHourMs = 3600 * 1000;

}  // namespace

// After this, the next request for any pair has to fetch its candles again.
void reset_day_open_cache_for_testing() {
    auto& c = day_open_cache();
    std::lock_guard lk(c.mu);
    c.entries.clear();
}

awaitable<Answer> api_get_symbols(shell::AppHandle, Args) {
    auto info = co_await rest::get_exchange_info();
    if (!info) co_return err(info.error());
    // Only the symbol list is passed on, not the rest of the exchange information.
    co_return nlohmann::ordered_json(rest::to_json(info->symbols));
}

awaitable<Answer> api_get_klines(shell::AppHandle, Args args) {
    HLX_CO_ARG(symbol, args.text("symbol"));
    HLX_CO_ARG(interval, args.text("interval"));
    HLX_CO_ARG(limit, args.count_u32("limit"));
    // The two time bounds may be absent and are then handed on as empty optionals, with no default
    // filled in here.
    HLX_CO_ARG(start_time, args.optional_i64("startTime"));
    HLX_CO_ARG(end_time, args.optional_i64("endTime"));
    auto klines = co_await rest::get_klines(std::move(symbol), std::move(interval), limit, start_time, end_time);
    if (!klines) co_return err(klines.error());
    co_return nlohmann::ordered_json(records::to_json(klines.value()));
}

awaitable<Answer> api_get_depth(shell::AppHandle, Args args) {
    HLX_CO_ARG(symbol, args.text("symbol"));
    HLX_CO_ARG(limit, args.count_u32("limit"));
    auto depth = co_await rest::get_depth_snapshot(std::move(symbol), limit);
    if (!depth) co_return err(depth.error());
    co_return nlohmann::ordered_json(records::to_json(depth.value()));
}

awaitable<Answer> api_get_ticker_24h(shell::AppHandle, Args args) {
    HLX_CO_ARG(symbol, args.text("symbol"));
    auto ticker = co_await rest::get_ticker_24h(std::move(symbol));
    if (!ticker) co_return err(ticker.error());
    co_return nlohmann::ordered_json(rest::to_json(ticker.value()));
}

awaitable<Answer> api_get_tickers_24h(shell::AppHandle, Args) {
    std::string path(rest::kTicker24hPath);
    rest::Params no_params;
    auto value = co_await rest::public_get_json(std::move(path), std::move(no_params));
    if (!value) co_return err(value.error());
    // The shape is checked before parsing, so an object in place of the list gets this fixed text
    // instead of a parser error.
    if (!value->json().is_array()) co_return err(std::string("respuesta inesperada de Quon"));
    auto tickers = rest::parse_tickers_24h(json::JsonRef(value.value()));
    if (!tickers) co_return err(tickers.error());
    co_return nlohmann::ordered_json(rest::to_json(tickers.value()));
}

// Answers from the cache when the entry belongs to the current day, otherwise with one candle
// request, or two when the first hour is empty. The key is the normalised symbol, so spellings
// that normalise alike share one entry.
awaitable<Result<double>> day_open_price(std::string symbol) {
    const std::string key = text::normalize_symbol(symbol);
    const std::int64_t day = rest::trading_day_start_ms(now_ms());
    {
        // The lock is released with this block, before any co_await: a coroutine may resume on
        // another thread, and a std::mutex must be unlocked by the thread that locked it. Two
        // callers may therefore both miss and both fetch; the later write stays.
        auto& c = day_open_cache();
        std::lock_guard lk(c.mu);
        auto it = c.entries.find(key);
        if (it != c.entries.end() && it->second.day_start == day) co_return it->second.open;
    }
    const std::string missing = fmt::format("Quon no devolvió la vela de apertura del día para {}", key);
    // The day may have turned while the cache was looked at.
    const std::int64_t start = rest::trading_day_start_ms(now_ms());
    std::string first_symbol = key;
    std::string first_interval = "60m";
    const std::optional<std::int64_t> first_start = start;
    // The last millisecond of the first hour, so the next candle's opening time lies outside the
    // range: a start of 0 gives an end of 3599999.
    const std::optional<std::int64_t> first_end = start + kHourMs - 1;
    auto first = co_await rest::get_klines(std::move(first_symbol), std::move(first_interval), 1, first_start, first_end);
    if (!first) co_return err(first.error());
    std::vector<records::Kline> candles = std::move(first.value());
    if (candles.empty()) {
        // No trade in the day's first hour: the first candle of the day so far.
        std::string second_symbol = key;
        std::string second_interval = "60m";
        const std::optional<std::int64_t> second_start = start;
        const std::optional<std::int64_t> second_end = now_ms();
        auto second =
            co_await rest::get_klines(std::move(second_symbol), std::move(second_interval), 1, second_start, second_end);
        if (!second) co_return err(second.error());
        candles = std::move(second.value());
    }
    if (candles.empty()) co_return err(missing);
    // Only a finite price above zero reaches the cache. Anything else gets the same error as a
    // missing candle and is not stored, so the next call tries again.
    const auto open = text::parse_f64(text::trim_unicode(candles.front().open));
    if (!open || !std::isfinite(*open) || *open <= 0) co_return err(missing);
    {
        auto& c = day_open_cache();
        std::lock_guard lk(c.mu);
        // Stored under `day`, read before the lookup, not under `start`. If the day turned in
        // between, the entry carries the old day, fails the next comparison and is fetched afresh.
        c.entries[key] = DayOpenEntry{day, *open};
    }
    co_return *open;
}

// Only wraps the number as JSON; lookup, fetching and caching are in day_open_price.
awaitable<Answer> api_get_day_open(shell::AppHandle, Args args) {
    HLX_CO_ARG(symbol, args.text("symbol"));
    auto open = co_await day_open_price(std::move(symbol));
    if (!open) co_return err(open.error());
    co_return nlohmann::ordered_json(open.value());
}

}  // namespace halvorix::commands
