#pragma once
// A shell without a display, for tests: the same AppHandle, bridge and store
// files as the window, with its folders in a given (temporary) folder. It
// records every emitted event and runs "main thread" work on a thread of its
// own, so backend code can be driven exactly as the window drives it:
// commands go in through invoke(), events come out through the record.

#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvorix::shell {

struct InvokeResult {
    bool ok = false;
    std::string text;  // the answer's JSON text, or the rejection text
    bool on_main = false;  // the answer reached the caller on the main thread, as in the window
};

struct RecordedEvent {
    std::string name;
    std::string payload;  // JSON text as emitted
};

struct HeadlessOptions {
    // Data folder of the application; logs go to its "logs" sub-folder.
    std::filesystem::path base_dir;
    std::string identifier = "com.halvorix.app";
    std::string origin = "app://localhost";
    unsigned runtime_threads = 2;
    // Also install the opener and notification plugins (they reach the
    // desktop: a browser, the notification service). The store and log
    // plugins are always installed with every command granted.
    bool desktop_plugins = false;
    // Hold every request until run_setup() has run the setup hook, as the
    // window does by loading the page only after it.
    bool serve_after_setup = false;
};

class HeadlessShell final : public AppBackend {
public:
    // The runtime is started and, when no other is, installed as the global
    // runtime for the shell's lifetime.
    explicit HeadlessShell(HeadlessOptions opts);
    explicit HeadlessShell(std::filesystem::path base_dir);
    // Stops the runtime first (its tasks may still post to the main thread),
    // then runs what is queued for the main thread and ends it.
    ~HeadlessShell() override;

    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    const AppHandle& app() const { return app_; }
    Runtime& runtime() { return *runtime_; }
    // For adding plugins and grants; only before the first invoke.
    Bridge& bridge() { return *bridge_; }

    // The program's command handler; may be set or replaced at any time.
    void set_command_handler(CommandHandler handler);

    // Runs the setup hook on the main thread, then serves the requests held
    // until then (with serve_after_setup), in order. Answers the hook's result.
    Status run_setup(std::function<Status(const AppHandle&)> hook);

    // Sends a request through the bridge on the main thread, as the window
    // does. Arguments that are not a JSON object text give a failed result.
    std::future<InvokeResult> invoke(std::string command, std::string args_json = "{}",
                                     std::string origin = "app://localhost");
    std::future<InvokeResult> invoke(InvokeRequest req);

    // Events emitted so far, in order.
    std::vector<RecordedEvent> events() const;
    std::size_t event_count() const;
    void clear_events();
    // Waits until an event at position >= `from` matches, answering it, or
    // nullopt after `timeout`.
    std::optional<RecordedEvent> wait_for_event(std::function<bool(const RecordedEvent&)> match,
                                                std::chrono::milliseconds timeout, std::size_t from = 0) const;
    std::optional<RecordedEvent> wait_for_event(std::string_view name, std::chrono::milliseconds timeout,
                                                std::size_t from = 0) const;

    // What the program told of the market stream so far (stream_live), in order.
    std::vector<bool> stream_hints() const;

    // AppBackend
    Status emit_raw(std::string_view event, std::string payload_json) override;
    void run_on_main(std::function<void()> fn) override;
    void stream_live(bool live) override;

    bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }
    // Runs `fn` on the main thread and waits for it; rethrows what `fn` threw.
    void run_on_main_sync(std::function<void()> fn);

private:
    void main_loop();

    HeadlessOptions opts_;
    std::unique_ptr<Runtime> runtime_;
    bool owns_global_runtime_ = false;
    std::shared_ptr<AppContext> ctx_;
    AppHandle app_;
    std::unique_ptr<Bridge> bridge_;

    // Main thread only.
    bool setup_done_ = false;
    std::vector<std::function<void()>> held_requests_;

    mutable std::mutex handler_mu_;
    CommandHandler handler_;

    mutable std::mutex events_mu_;
    mutable std::condition_variable events_cv_;
    std::vector<RecordedEvent> events_;
    std::vector<bool> stream_hints_;  // under events_mu_

    std::mutex main_mu_;
    std::condition_variable main_cv_;
    std::deque<std::function<void()>> main_jobs_;
    bool main_stopping_ = false;
    std::thread main_thread_;
    std::thread::id main_id_;
};

}  // namespace halvorix::shell
