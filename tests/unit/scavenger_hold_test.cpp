/*
 * Drives a hold that switches a scavenger off and on through three callbacks and answers each
 * request with its tokens and whether the hold is in force. The callbacks count their calls in
 * globals, while the answers go into a locked list on which the tests block. Waiting for the
 * answer to a request before reading the counters is what makes the counts reliable. Covered are
 * repeated requests, the periodic scavenge while held, and a hold given no callbacks.
 */
#include "shell/gtk/web_process/scavenger_hold.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace halvorix::web_process {
namespace {

using namespace std::chrono_literals;

// The hold is given addresses of plain functions, which can carry no state of their own, so the
// counts live in atomics shared by the tests and are set to zero in SetUp.
std::atomic<int> suspends{0};
std::atomic<int> resumes{0};
std::atomic<int> scavenges{0};

void suspend() { ++suspends; }
void resume() { ++resumes; }
void scavenge() { ++scavenges; }

// The answers the hold gave, in order: which requests, and held or not.
class Answers {
public:
    // Stores the answer under the lock and wakes a waiting nth(). Answers are appended and not
    // removed, so an index keeps its meaning throughout a test.
    void operator()(std::vector<int> tokens, bool held) {
        std::lock_guard lock(mu_);
        got_.emplace_back(std::move(tokens), held);
        cv_.notify_all();
    }
    // Waits (up to 10 s, for a loaded machine) for the n-th answer.
    std::pair<std::vector<int>, bool> nth(std::size_t n) {
        std::unique_lock lock(mu_);
        EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return got_.size() > n; })) << "no answer " << n;
        // After a timeout the failure is already recorded, and an empty pair is returned instead
        // of reading past the end.
        return got_.size() > n ? got_[n] : std::pair<std::vector<int>, bool>{};
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::vector<int>, bool>> got_;
};

class ScavengerHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        suspends = 0;
        resumes = 0;
        scavenges = 0;
    }
    Answers answers;
    ScavengerHold<int>::Answer answer() {
        return [this](std::vector<int> t, bool held) { answers(std::move(t), held); };
    }
};

bool eventually(const std::atomic<int>& counter, int at_least) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (counter < at_least) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST_F(ScavengerHoldTest, HoldsOnceReleasesOnceAndAnswersEveryRequest) {
    // A period longer than the test: no scavenge of the held state here.
    ScavengerHold<int> hold({&suspend, &resume, &scavenge}, 1h, answer());
    hold.want(true, 1);
    EXPECT_EQ(answers.nth(0), (std::pair<std::vector<int>, bool>{{1}, true}));
    hold.want(true, 2);  // already held: not suspended twice
    EXPECT_EQ(answers.nth(1), (std::pair<std::vector<int>, bool>{{2}, true}));
    EXPECT_EQ(suspends, 1);
    hold.want(false, 3);
    EXPECT_EQ(answers.nth(2), (std::pair<std::vector<int>, bool>{{3}, false}));
    hold.want(false, 4);
    EXPECT_EQ(answers.nth(3), (std::pair<std::vector<int>, bool>{{4}, false}));
    EXPECT_EQ(suspends, 1);
    // Four requests, but one change in each direction: the second release finds nothing held, so
    // it is answered without another resume.
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(scavenges, 0);
}

TEST_F(ScavengerHoldTest, ScavengesEveryPeriodWhileHeldOnly) {
    ScavengerHold<int> hold({&suspend, &resume, &scavenge}, 5ms, answer());
    hold.want(false, 1);  // not held: nothing to hand back on its own
    answers.nth(0);
    // Six periods of 5 ms, enough for a wrong scavenge to show.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(scavenges, 0);

    hold.want(true, 2);
    answers.nth(1);
    EXPECT_TRUE(eventually(scavenges, 3)) << "held, the free pages still go back each period";

    hold.want(false, 3);
    answers.nth(2);
    // Read after the release has been answered. From then on the count must stay still.
    const int after_release = scavenges;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(scavenges, after_release);
    EXPECT_EQ(resumes, 1);
}

TEST_F(ScavengerHoldTest, WithoutTheEnginesSwitchesNothingIsHeldAndEveryRequestIsAnswered) {
    // With no callbacks the request to hold is answered with false rather than left open.
    ScavengerHold<int> hold({}, 5ms, answer());
    hold.want(true, 1);
    EXPECT_EQ(answers.nth(0), (std::pair<std::vector<int>, bool>{{1}, false}));
    hold.want(false, 2);
    EXPECT_EQ(answers.nth(1), (std::pair<std::vector<int>, bool>{{2}, false}));
}

}  // namespace
}  // namespace halvorix::web_process
