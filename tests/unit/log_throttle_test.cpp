/*
 * Runs warn_throttled through a table of scripted calls and checks, call by call, whether a
 * warning reaches the log and with what text. The steps of a scenario run in order against one
 * manual clock, so what a step expects depends on the steps before it. The throttle takes its time
 * from the installed clock, which lets a 30 s window pass without waiting. The clock is
 * uninstalled again once the table is done.
 */
#include "log_throttle/log_throttle.hpp"

#include "shell/clock.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvorix {
namespace {

using namespace std::chrono_literals;

// The advance is relative to the step before, not to the scenario's start: in the first scenario 1
// + 1 + 1 + 1 + 26 s puts the sixth call exactly 30 s after the first, and that edge already
// writes again, with +4.
struct Step {
    std::chrono::milliseconds advance;  // moved on the clock before the call
    std::string key;
    std::string text;
    std::optional<std::string> written;  // the warning's message, or nothing
};

struct Scenario {
    const char* what;
    std::vector<Step> steps;
};

// The throttle's map lives for the whole process, so every scenario uses
// keys of its own, and every run of this test prefixes them afresh.
TEST(WarnThrottled, Scenarios) {
    // Counts the runs within one process, as under --gtest_repeat. Without a new tag, the first
    // steps of a second run would meet keys remembered from the first and could be silenced or
    // carry an old count.
    static int runs = 0;
    const std::string run_tag = "run" + std::to_string(++runs) + " ";
    const std::vector<Scenario> scenarios = {
        {"five within 30 s are written once; later the count of four follows",
         {{0ms, "GET /api/v3/account", "timeout", "GET /api/v3/account: timeout"},
          {1s, "GET /api/v3/account", "timeout", std::nullopt},
          {1s, "GET /api/v3/account", "timeout", std::nullopt},
          {1s, "GET /api/v3/account", "timeout", std::nullopt},
          {1s, "GET /api/v3/account", "timeout", std::nullopt},
          {26s, "GET /api/v3/account", "timeout", "GET /api/v3/account: timeout (+4 avisos iguales silenciados)"},
          // The count started again: nothing silenced since, so no suffix.
          {30s, "GET /api/v3/account", "timeout", "GET /api/v3/account: timeout"}}},
        {"the window runs from the last writing, not the last repeat",
         {{0ms, "cuota de Quon", "pausa 10 s", "cuota de Quon: pausa 10 s"},
          {29'999ms, "cuota de Quon", "pausa 10 s", std::nullopt},
          {1ms, "cuota de Quon", "pausa 10 s", "cuota de Quon: pausa 10 s (+1 avisos iguales silenciados)"},
          {29s, "cuota de Quon", "pausa 10 s", std::nullopt}}},
        {"a new text is written at once without a count, and so is the old one again",
         {{0ms, "Quon respondió", "500 Internal Server Error: a", "Quon respondió: 500 Internal Server Error: a"},
          {1s, "Quon respondió", "500 Internal Server Error: a", std::nullopt},
          {1s, "Quon respondió", "503 Service Unavailable: b", "Quon respondió: 503 Service Unavailable: b"},
          {1s, "Quon respondió", "500 Internal Server Error: a", "Quon respondió: 500 Internal Server Error: a"},
          {30s, "Quon respondió", "500 Internal Server Error: a", "Quon respondió: 500 Internal Server Error: a"}}},
        {"two keys with the same text are independent",
         {{0ms, "POST /api/v3/order", "reset", "POST /api/v3/order: reset"},
          {0ms, "DELETE /api/v3/order", "reset", "DELETE /api/v3/order: reset"},
          {1s, "POST /api/v3/order", "reset", std::nullopt},
          {1s, "DELETE /api/v3/order", "reset", std::nullopt}}},
        {"keys and texts compare byte for byte",
         {{0ms, "k", "Texto", "k: Texto"},
          {0ms, "k", "texto", "k: texto"},
          {0ms, "K", "texto", "K: texto"},
          {0ms, "k", "texto", std::nullopt}}},
    };

    auto clock = std::make_shared<shell::ManualClock>();
    shell::set_clock(clock);
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const auto& step = s.steps[i];
            SCOPED_TRACE(i);
            clock->advance(step.advance);
            // A fresh capture per step holds just what this call logged, so an empty list means
            // the call was silenced.
            test::LogCapture capture;
            warn_throttled(run_tag + step.key, step.text);
            const auto lines = capture.lines();
            if (!step.written) {
                EXPECT_TRUE(lines.empty());
                continue;
            }
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, log::Level::Warn);
            EXPECT_EQ(lines[0].target, "halvorix::log_throttle");
            // The tag went in at the start of the key and the message starts with the key, so the
            // expected text needs it in front too.
            EXPECT_EQ(lines[0].message, run_tag + *step.written);
        }
        clock->advance(1h);  // keeps the scenarios apart
    }
    shell::set_clock(nullptr);
}

}  // namespace
}  // namespace halvorix
