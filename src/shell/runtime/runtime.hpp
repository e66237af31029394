#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads.
// Tasks are spawned with spawn() and run on their own strand (see task.hpp);
// primitives for talking between tasks live next to this file (queue.hpp,
// broadcast.hpp, watch.hpp, interval.hpp, async_mutex.hpp, select.hpp).

#include "shell/runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvorix::shell {

class Runtime {
public:
    // `threads` workers; 0 means max(2, hardware concurrency).
    explicit Runtime(unsigned threads = 0);
    // Stops and joins the workers, then destroys every task still pending.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the workers (idempotent). Starting again after stop() resumes.
    void start();
    // Stops the io_context and joins the workers (idempotent). Pending tasks
    // are not run further; they are destroyed with the runtime. Meant for the
    // owning thread: called from a worker, that worker is detached instead of
    // joined, and the runtime must then outlive it.
    void stop();

    boost::asio::io_context::executor_type executor() { return ctx_.get_executor(); }
    boost::asio::io_context& context() { return ctx_; }
    unsigned threads() const { return threads_; }

    // Spawns a task (see spawn_task in task.hpp for the failure/cancel rules).
    TaskHandle spawn(std::string name, boost::asio::awaitable<void> body);

private:
    unsigned threads_;
    boost::asio::io_context ctx_;
    std::mutex mu_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

// The process-wide runtime (set by the program's entry point), or null.
Runtime* global_runtime();
void set_global_runtime(Runtime* rt);

}  // namespace halvorix::shell
