#pragma once
// The fixture shared by the tests of the two price watchers (scheduled orders
// and price alerts): a test application with a two-thread runtime, the
// manual clock standing at kNow, and desktop notifications caught instead of
// shown.

#include "shell/clock.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/runtime/runtime.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvorix::test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;

// Polls `done` until it holds or `limit` passes (work on the runtime's threads).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Note {
    std::string title;
    std::string body;
};

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell::set_clock(clock_);
        shell::set_notification_sink_for_testing([this](const std::string& t, const std::string& b) {
            std::lock_guard lk(mu_);
            notes_.push_back({t, b});
            return Status{};
        });
        app_.handle().context()->runtime = &rt_;
        rt_.start();
    }
    void TearDown() override {
        rt_.stop();
        shell::set_notification_sink_for_testing(nullptr);
        shell::set_clock(nullptr);
    }

    const shell::AppHandle& app() const { return app_.handle(); }
    nlohmann::json stored_file() { return nlohmann::json::parse(read_file(dir_.path() / "state.json")); }
    // The notifications shown so far, in order.
    std::vector<Note> notes() {
        std::lock_guard lk(mu_);
        return notes_;
    }

    TempDir dir_;
    std::shared_ptr<shell::ManualClock> clock_ = std::make_shared<shell::ManualClock>(kNow);
    TestApp app_{dir_.path()};
    shell::Runtime rt_{2};
    std::mutex mu_;
    std::vector<Note> notes_;
};

}  // namespace halvorix::test
