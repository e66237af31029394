/*
 * Runs one io_context on a pool of threads and holds a process-wide pointer to a runtime. start()
 * fills the pool and stop() empties it, both under mu_, and a non-empty workers_ means started.
 * Tasks may be spawned before start(); they wait in the context until a thread runs it.
 */
#include "shell/runtime/runtime.hpp"

#include "shell/log.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace halvorix::shell {
namespace {

std::atomic<Runtime*> g_runtime{nullptr};

unsigned pool_size(unsigned requested) {
    if (requested != 0) return requested;
    // hardware_concurrency() may return 0 when the count is unknown; the floor of 2 covers that.
    return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned threads)
    : threads_(pool_size(threads)), ctx_(static_cast<int>(pool_size(threads))) {}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    std::lock_guard lk(mu_);
    if (!workers_.empty()) return;
    if (ctx_.stopped()) ctx_.restart();
    // Without this guard run() would return as soon as no work is pending, and idle workers would
    // exit.
    work_.emplace(ctx_.get_executor());
    for (unsigned i = 0; i < threads_; ++i) {
        workers_.emplace_back([this] {
            // A handler that throws must not take the process down silently:
            // log it and keep the worker serving.
            for (;;) {
                try {
                    ctx_.run();
                    return;
                } catch (const std::exception& e) {
                    log::error("halvorix::runtime", "handler failed: {}", e.what());
                } catch (...) {
                    log::error("halvorix::runtime", "handler failed: unknown exception");
                }
            }
        });
    }
}

void Runtime::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        work_.reset();
        ctx_.stop();
        // Taking the threads out lets the joins happen without mu_, so a handler that calls
        // start() or stop() meanwhile cannot deadlock with them.
        workers.swap(workers_);
    }
    for (auto& t : workers) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // stop() called from a worker: it returns right after
        } else {
            t.join();
        }
    }
}

TaskHandle Runtime::spawn(std::string name, boost::asio::awaitable<void> body) {
    return spawn_task(ctx_, std::move(name), std::move(body));
}

Runtime* global_runtime() { return g_runtime.load(std::memory_order_acquire); }
void set_global_runtime(Runtime* rt) { g_runtime.store(rt, std::memory_order_release); }

}  // namespace halvorix::shell
