#pragma once
// The hold on the script engine's allocator scavenger that the web-process
// side keeps while the market stream is down (see stream_hint_extension.cpp
// for why). Plain C++ so that its rules are tested without WebKit: the
// engine's switches, the period of the scavenge while held and the way an
// answer goes back are given to it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace halvorix::web_process {

using Switch = void (*)();

// The engine's allocator's own switches; any may be missing (an engine
// without them only loses the saving). Suspend and resume are balanced by
// the engine: each suspend counts until its resume.
struct ScavengerSwitches {
    Switch suspend = nullptr;
    Switch resume = nullptr;
    Switch scavenge = nullptr;
};

// `Token` stands for one request to answer (a message of the program's).
template <class Token>
class ScavengerHold {
public:
    // Called on the worker thread with the requests a change answers and
    // whether the scavenger is held once it is done.
    using Answer = std::function<void(std::vector<Token>, bool held)>;

    ScavengerHold(ScavengerSwitches switches, std::chrono::milliseconds held_scavenge_period, Answer answer)
        : switches_(switches), period_(held_scavenge_period), answer_(std::move(answer)) {}

    ScavengerHold(const ScavengerHold&) = delete;
    ScavengerHold& operator=(const ScavengerHold&) = delete;

    // The extension's hold is never destroyed (its process ends with it held
    // or not); a test's ends its worker here.
    ~ScavengerHold() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        if (worker_.joinable()) worker_.join();
    }

    // Asks for the hold (stream down) or its end; `token` is answered once
    // that is done. Holding waits for the scavenger's pass in progress, so
    // the change is made on a worker thread, never the caller's.
    void want(bool hold, Token token) {
        {
            std::lock_guard lock(mu_);
            want_hold_ = hold;
            waiting_.push_back(std::move(token));
            if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::vector<Token> round;
            bool hold;
            {
                std::unique_lock lock(mu_);
                // While held, the free pages still go back once a period, so
                // what a start or a collection freed is not kept for good.
                const auto woken = [this] { return stop_ || !waiting_.empty(); };
                if (!held_) {
                    cv_.wait(lock, woken);
                } else if (!cv_.wait_for(lock, period_, woken)) {
                    lock.unlock();
                    if (switches_.scavenge) switches_.scavenge();
                    continue;
                }
                if (stop_) return;
                round.swap(waiting_);
                hold = want_hold_;
            }
            if (switches_.suspend && switches_.resume && hold != held_) {
                if (hold) switches_.suspend();
                else switches_.resume();
                held_ = hold;
            }
            answer_(std::move(round), held_);
        }
    }

    const ScavengerSwitches switches_;
    const std::chrono::milliseconds period_;
    const Answer answer_;
    bool held_ = false;  // worker thread only

    std::mutex mu_;
    std::condition_variable cv_;
    bool want_hold_ = false;
    bool stop_ = false;
    std::vector<Token> waiting_;
    std::thread worker_;
};

}  // namespace halvorix::web_process
