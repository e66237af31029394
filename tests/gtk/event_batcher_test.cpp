// Events delivered to the page in batches: every event kept, in order, in
// bounded scripts, at most one round per tick, and the batch script carries
// any text only inside its string literals.

#include "shell/gtk/bridge_scripts.hpp"
#include "shell/gtk/event_batcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace halvorix::shell::gtk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "(()=>{const d=[";
constexpr std::string_view kSuffix =
    "];for(let i=0;i<d.length;i++)document.dispatchEvent(new CustomEvent('halvorix:event',{detail:d[i]}));})();";

// The details a batch script dispatches, in order: everything between the
// fixed prefix and suffix must be one JSON array of ASCII string literals.
std::vector<std::string> details_of(const std::string& script) {
    EXPECT_TRUE(script.starts_with(kPrefix)) << script.substr(0, 80);
    EXPECT_TRUE(script.ends_with(kSuffix)) << script.substr(script.size() > 120 ? script.size() - 120 : 0);
    const std::string array = "[" + script.substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size()) + "]";
    for (unsigned char c : array) EXPECT_TRUE(c >= 0x20 && c < 0x80) << int(c);
    return nlohmann::json::parse(array).get<std::vector<std::string>>();
}

std::string literal(const std::string& event, const std::string& payload) {
    auto l = event_detail_literal_of_own_json(event, payload);
    EXPECT_TRUE(l) << l.error();
    return l ? *l : std::string();
}

TEST(EventBatcher, KeepsEveryEventInOrderInBoundedScripts) {
    const EventBatchLimits limits{.script_events = 16, .script_bytes = 2000, .queued_events = 100000,
                                  .queued_bytes = 1u << 30};
    EventBatcher batcher(limits);
    const SteadyTime t0{};
    std::vector<std::string> sent;
    for (int i = 0; i < 500; ++i) {
        // Sizes from a few bytes to one detail larger than a whole script.
        const std::string pad(i == 250 ? 5000 : static_cast<std::size_t>(i * 7 % 300), 'x');
        const std::string payload = "{\"seq\":" + std::to_string(i) + ",\"p\":\"" + pad + "\"}";
        sent.push_back(nlohmann::json{{"event", "ws:book_ticker"}, {"payload", nlohmann::json::parse(payload)}}.dump());
        ASSERT_TRUE(batcher.push(literal("ws:book_ticker", payload), t0));
    }
    const auto scripts = batcher.take(t0);
    std::vector<std::string> got;
    for (const auto& script : scripts) {
        const auto details = details_of(script);
        ASSERT_FALSE(details.empty());
        EXPECT_LE(details.size(), limits.script_events);
        std::size_t bytes = 0;
        for (const auto& d : details) bytes += nlohmann::json(d).dump().size();
        // Only a detail too large for any script travels alone above the limit.
        if (details.size() > 1) {
            EXPECT_LE(bytes, limits.script_bytes);
        }
        got.insert(got.end(), details.begin(), details.end());
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(nlohmann::json::parse(got[i]), nlohmann::json::parse(sent[i])) << i;
    EXPECT_TRUE(batcher.take(t0).empty());
}

TEST(EventBatcher, OneRoundPerTickAtOnceWhenIdle) {
    EventBatcher batcher({}, 16ms);
    const SteadyTime t0 = SteadyTime{} + 10s;
    const auto push = [&](SteadyTime at) {
        auto q = batcher.push(literal("e", "1"), at);
        EXPECT_TRUE(q);
        return q ? *q : EventBatcher::Queued{};
    };
    // The first event goes at once; the ones before the round ask for nothing more.
    auto q = push(t0);
    EXPECT_TRUE(q.schedule);
    EXPECT_EQ(q.delay, 0ms);
    EXPECT_FALSE(push(t0 + 1ms).schedule);
    EXPECT_EQ(details_of(batcher.take(t0 + 2ms).at(0)).size(), 2u);
    // Within the tick after a round: the next round waits for the tick's end.
    q = push(t0 + 7ms);
    EXPECT_TRUE(q.schedule);
    EXPECT_EQ(q.delay, 11ms);
    EXPECT_FALSE(push(t0 + 12ms).schedule);
    EXPECT_EQ(batcher.take(t0 + 18ms).size(), 1u);
    // Idle for a tick or more: at once again.
    q = push(t0 + 34ms);
    EXPECT_TRUE(q.schedule);
    EXPECT_EQ(q.delay, 0ms);
    // A round with nothing waiting still counts as the last round.
    EXPECT_EQ(batcher.take(t0 + 40ms).size(), 1u);
    EXPECT_TRUE(batcher.take(t0 + 41ms).empty());
    EXPECT_EQ(push(t0 + 45ms).delay, 12ms);
}

// A command's answer lets a due round go first: due is a round asked for
// with events waiting and not held back by the tick.
TEST(EventBatcher, TellsWhetherARoundIsDue) {
    EventBatcher batcher({}, 16ms);
    const SteadyTime t0 = SteadyTime{} + 10s;
    EXPECT_FALSE(batcher.round_due(t0));  // nothing waiting
    ASSERT_TRUE(batcher.push(literal("e", "1"), t0));
    EXPECT_TRUE(batcher.round_due(t0));  // the first round goes at once
    ASSERT_EQ(batcher.take(t0 + 1ms).size(), 1u);
    EXPECT_FALSE(batcher.round_due(t0 + 2ms));
    ASSERT_TRUE(batcher.push(literal("e", "2"), t0 + 2ms));
    EXPECT_FALSE(batcher.round_due(t0 + 16ms));  // held back by the tick
    EXPECT_TRUE(batcher.round_due(t0 + 17ms));
    ASSERT_EQ(batcher.take(t0 + 17ms).size(), 1u);
    EXPECT_FALSE(batcher.round_due(t0 + 60ms));  // taken
}

TEST(EventBatcher, RefusesEventsBeyondItsBounds) {
    const std::string one = literal("e", "{\"n\":1}");
    struct Case {
        EventBatchLimits limits;
        int accepted;
    } cases[] = {
        {{.queued_events = 3, .queued_bytes = 1u << 20}, 3},
        {{.queued_events = 1000, .queued_bytes = one.size() * 2 + 1}, 2},
    };
    for (const auto& c : cases) {
        EventBatcher batcher(c.limits);
        const SteadyTime t{};
        for (int i = 0; i < c.accepted; ++i) ASSERT_TRUE(batcher.push(one, t));
        auto refused = batcher.push(one, t);
        ASSERT_FALSE(refused);
        EXPECT_FALSE(refused.error().empty());
        // Counted until a round takes events again (the shell reports the
        // first refusal of each run).
        EXPECT_FALSE(batcher.push(one, t));
        EXPECT_EQ(batcher.refused(), 2u);
        // The refused event is not half queued, and a round makes room again.
        EXPECT_EQ(details_of(batcher.take(t).at(0)).size(), static_cast<std::size_t>(c.accepted));
        EXPECT_EQ(batcher.refused(), 0u);
        auto again = batcher.push(one, t + 1s);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->schedule);
    }
    // A detail larger than the whole queue never fits.
    EventBatcher small({.queued_bytes = 64});
    EXPECT_FALSE(small.push(literal("e", "\"" + std::string(100, 'x') + "\""), SteadyTime{}));
}

TEST(EventBatcher, ManyThreadsOneRoundEachTheirOrderKept) {
    EventBatcher batcher;
    constexpr int kThreads = 4, kEach = 2000;
    std::atomic<int> schedules{0};
    std::atomic<bool> stop{false};
    std::vector<std::string> got;
    // The main thread's part: a round whenever one was asked for.
    std::atomic<int> asked{0};
    int empty_rounds = 0;
    std::thread main_loop([&] {
        int done = 0;
        while (!stop.load() || done < asked.load()) {
            if (done < asked.load()) {
                ++done;
                const auto scripts = batcher.take(SteadyTime{});
                if (scripts.empty()) ++empty_rounds;
                for (const auto& s : scripts) {
                    auto d = details_of(s);
                    got.insert(got.end(), d.begin(), d.end());
                }
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto q = batcher.push(literal("e", "[" + std::to_string(t) + "," + std::to_string(i) + "]"), SteadyTime{});
                ASSERT_TRUE(q);
                if (q->schedule) {
                    ++schedules;
                    ++asked;
                }
            }
        });
    }
    for (auto& p : producers) p.join();
    stop = true;
    main_loop.join();
    // Every event once, each thread's in its order, and no round was asked
    // for in vain (an ask is made only by an event that no round will take).
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& d : got) {
        const auto p = nlohmann::json::parse(d)["payload"];
        const int t = p[0], i = p[1];
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    EXPECT_GE(schedules.load(), 1);
    EXPECT_EQ(empty_rounds, 0);
}

TEST(EventBatcher, BatchScriptCarriesAnyTextInsideItsLiterals) {
    // The same escaping as one event's script: quotes, script end tags, line
    // separators, raw UTF-8 and bytes that are not UTF-8 stay in the literals.
    const std::vector<std::pair<std::string, std::string>> events = {
        {"we'ird\"</script>\u2028", R"({"t":"a\u2029b","n":[1,2]})"},
        {"ws:trade", "{\"t\":\"ñ \u2028 \xf0\x9f\x98\x80 \\\" \\\\ </script>\"}"},
        {"e", "\"}));alert(1);//\xff\xc0\x80\xed\xa0\x80\n"},
        {"e", "]);alert(1);(["},
    };
    std::vector<std::string> literals;
    for (const auto& [name, payload] : events) literals.push_back(literal(name, payload));
    const auto details = details_of(batch_dispatch_script(literals));
    ASSERT_EQ(details.size(), events.size());
    // Each detail reads as the single-event script's detail reads.
    const std::string single_prefix = "document.dispatchEvent(new CustomEvent('halvorix:event',{detail:";
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto single = event_dispatch_script_of_own_json(events[i].first, events[i].second);
        ASSERT_TRUE(single);
        const std::string lit = single->substr(single_prefix.size(), single->size() - single_prefix.size() - 4);
        EXPECT_EQ(details[i], nlohmann::json::parse(lit).get<std::string>()) << i;
        EXPECT_EQ(lit, literals[i]) << i;
    }
    EXPECT_EQ(nlohmann::json::parse(details[0])["event"], events[0].first);
    EXPECT_EQ(nlohmann::json::parse(details[1])["payload"]["t"], "ñ \u2028 \xf0\x9f\x98\x80 \" \\ </script>");
    EXPECT_EQ(details[2], "{\"event\":\"e\",\"payload\":\"}));alert(1);//\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\n}");
    // A checked payload must be JSON; a name must be UTF-8.
    EXPECT_FALSE(event_detail_literal("e", "{}; alert(1)"));
    EXPECT_TRUE(event_detail_literal("e", "{\"a\":[1]}"));
    EXPECT_FALSE(event_detail_literal_of_own_json("\xff", "null"));
}

}  // namespace
}  // namespace halvorix::shell::gtk
