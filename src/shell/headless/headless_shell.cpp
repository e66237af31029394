/*
 * Runs the application backend without a window, using a dedicated thread as the main thread.
 * Requests are posted to that thread, pass through the bridge to a plugin or the command handler,
 * and their answers go back through the same thread before the caller's future is fulfilled.
 * Emitted events are appended to a list that callers can copy or wait on. Three mutexes guard
 * separate state: the job queue, the handler, and the event record with its stream hints. Setup
 * state and held requests have no lock because they are touched on the main thread alone.
 */
#include "shell/headless/headless_shell.hpp"

#include "shell/log.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/store.hpp"

namespace halvorix::shell {
namespace {
constexpr std::string_view kTarget = "halvorix::shell";
}

HeadlessShell::HeadlessShell(std::filesystem::path base_dir)
    : HeadlessShell(HeadlessOptions{.base_dir = std::move(base_dir)}) {}

HeadlessShell::HeadlessShell(HeadlessOptions opts) : opts_(std::move(opts)) {
    main_thread_ = std::thread([this] { main_loop(); });
    {
        // main_loop() takes jobs under this same mutex, so a job posted later is sure to see
        // main_id_ when it calls on_main_thread().
        std::lock_guard lk(main_mu_);
        main_id_ = main_thread_.get_id();
    }

    runtime_ = std::make_unique<Runtime>(opts_.runtime_threads);
    runtime_->start();
    // Backend code that looks the runtime up globally finds this one, unless
    // another is already installed.
    if (!global_runtime()) {
        set_global_runtime(runtime_.get());
        owns_global_runtime_ = true;
    }

    ctx_ = std::make_shared<AppContext>();
    ctx_->identifier = opts_.identifier;
    // The context holds plain pointers to the shell and the runtime; keeping a copy of the context
    // does not keep either of them alive.
    ctx_->backend = this;
    ctx_->runtime = runtime_.get();
    ctx_->data_dir = opts_.base_dir;
    ctx_->log_dir = opts_.base_dir / "logs";
    // The registry lives in the context, so the raw pointer never outlives it.
    AppContext* raw = ctx_.get();
    // The folder is looked up when the function is called, not here. Capturing ctx_ itself could
    // form an ownership cycle through ctx_->stores.
    ctx_->stores = std::make_shared<StoreRegistry>([raw]() -> Result<std::filesystem::path> {
        if (raw->data_dir.empty()) return err("no se encontró la carpeta de datos de la aplicación");
        return raw->data_dir;
    });
    app_ = AppHandle(ctx_);

    bridge_ = std::make_unique<Bridge>(app_, opts_.origin,
                                       [this](const AppHandle& app, InvokeRequest&& req, InvokeReply reply) {
                                           // The handler is copied under the lock and called
                                           // outside it. It may therefore call
                                           // set_command_handler() without deadlock, and one
                                           // replaced in mid-call stays alive until it returns.
                                           CommandHandler h;
                                           {
                                               std::lock_guard lk(handler_mu_);
                                               h = handler_;
                                           }
                                           return h ? h(app, std::move(req), std::move(reply)) : false;
                                       });
    install_default_plugins(*bridge_, opts_.desktop_plugins);
}

HeadlessShell::~HeadlessShell() {
    runtime_->stop();
    // The second test leaves alone a different runtime that was installed as global in the
    // meantime.
    if (owns_global_runtime_ && global_runtime() == runtime_.get()) set_global_runtime(nullptr);
    // Tasks still pending are destroyed now, while the main thread still takes
    // what they post on their way out (a request's last answer).
    runtime_.reset();
    {
        // Setting the flag under the mutex keeps main_loop() from missing it between testing its
        // condition and going to sleep. The join has to come before the members are destroyed,
        // since queued jobs still use the bridge.
        std::lock_guard lk(main_mu_);
        main_stopping_ = true;
    }
    main_cv_.notify_all();
    main_thread_.join();
}

void HeadlessShell::set_command_handler(CommandHandler handler) {
    std::lock_guard lk(handler_mu_);
    handler_ = std::move(handler);
}

std::future<InvokeResult> HeadlessShell::invoke(std::string command, std::string args_json, std::string origin) {
    InvokeRequest req;
    req.command = std::move(command);
    req.origin = std::move(origin);
    // Malformed text gives a discarded value instead of a throw, and that is not an object either.
    // Both "{" and "[]" thus get a ready future with ok false, and nothing reaches the bridge.
    auto args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (!args.is_object()) {
        std::promise<InvokeResult> p;
        p.set_value({false, "argumentos no válidos: se esperaba un objeto JSON"});
        return p.get_future();
    }
    req.args = std::move(args);
    return invoke(std::move(req));
}

// The promise is shared by the two callbacks, and InvokeReply lets just one of them through, so it
// is set once. If the closing shell drops the job, the future reports a broken promise when the
// last copy of the reply is gone. Do not wait on the future from the main thread: an answer still
// to come needs that thread.
std::future<InvokeResult> HeadlessShell::invoke(InvokeRequest req) {
    auto done = std::make_shared<std::promise<InvokeResult>>();
    auto fut = done->get_future();
    // Answers travel to the main thread before they reach the caller, as the
    // window delivers them to the page.
    InvokeReply reply(
        [this, done](std::string json) {
            run_on_main([this, done, json = std::move(json)] { done->set_value({true, json, on_main_thread()}); });
        },
        [this, done](std::string text) {
            run_on_main([this, done, text = std::move(text)] { done->set_value({false, text, on_main_thread()}); });
        });
    run_on_main([this, req = std::move(req), reply = std::move(reply)]() mutable {
        // The test runs inside the posted job, so setup_done_ and held_requests_ stay on the main
        // thread.
        if (opts_.serve_after_setup && !setup_done_) {
            held_requests_.push_back(
                [this, req = std::move(req), reply]() mutable { bridge_->invoke(std::move(req), reply); });
            return;
        }
        bridge_->invoke(std::move(req), reply);
    });
    return fut;
}

Status HeadlessShell::run_setup(std::function<Status(const AppHandle&)> hook) {
    Status result;
    run_on_main_sync([&] {
        // A hook that returns an error still opens the gate and the held requests are served. A
        // hook that throws skips the rest: setup_done_ stays false and the requests remain held.
        if (hook) result = hook(app_);
        setup_done_ = true;
        // The flag is already set and the list moved out, so a request that invokes another one
        // goes straight to the bridge and does not grow the list being walked.
        auto held = std::move(held_requests_);
        held_requests_.clear();
        for (auto& request : held) request();
    });
    return result;
}

std::vector<RecordedEvent> HeadlessShell::events() const {
    std::lock_guard lk(events_mu_);
    return events_;
}

std::size_t HeadlessShell::event_count() const {
    std::lock_guard lk(events_mu_);
    return events_.size();
}

void HeadlessShell::clear_events() {
    std::lock_guard lk(events_mu_);
    events_.clear();
}

// `match` runs with events_mu_ held, so it must not call back into events(), event_count() or
// emit_raw(). `next` survives each wake-up, so an event is tested once: with 3 events recorded and
// `from` 3, the fourth is the first one tested. Take event_count() before an action and pass it as
// `from` to ignore older events. Do not call clear_events() during a wait, as `next` keeps its old
// position.
std::optional<RecordedEvent> HeadlessShell::wait_for_event(std::function<bool(const RecordedEvent&)> match,
                                                           std::chrono::milliseconds timeout, std::size_t from) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(events_mu_);
    std::size_t next = from;
    for (;;) {
        for (; next < events_.size(); ++next)
            if (match(events_[next])) return events_[next];
        if (events_cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
            // An event may have been recorded between the timeout and regaining the lock, so the
            // new ones get a last look.
            for (; next < events_.size(); ++next)
                if (match(events_[next])) return events_[next];
            return std::nullopt;
        }
    }
}

std::optional<RecordedEvent> HeadlessShell::wait_for_event(std::string_view name, std::chrono::milliseconds timeout,
                                                           std::size_t from) const {
    return wait_for_event([name](const RecordedEvent& e) { return e.name == name; }, timeout, from);
}

Status HeadlessShell::emit_raw(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lk(events_mu_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }
    // Waiters may be looking for different events, so all are woken.
    events_cv_.notify_all();
    return {};
}

void HeadlessShell::stream_live(bool live) {
    std::lock_guard lk(events_mu_);
    stream_hints_.push_back(live);
}

std::vector<bool> HeadlessShell::stream_hints() const {
    std::lock_guard lk(events_mu_);
    return stream_hints_;
}

// On the main thread `fn` runs at once, ahead of jobs already queued, and what it throws reaches
// the caller. From other threads it is queued in order, and a throw ends up in the log of
// main_loop().
void HeadlessShell::run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    {
        std::lock_guard lk(main_mu_);
        if (main_stopping_) return;  // the shell is closing: nothing runs any more
        main_jobs_.push_back(std::move(fn));
    }
    main_cv_.notify_one();
}

void HeadlessShell::run_on_main_sync(std::function<void()> fn) {
    // Queueing from the main thread and then waiting would block the very thread that has to run
    // the job.
    if (on_main_thread()) {
        fn();
        return;
    }
    // Shared, so a job dropped by a closing shell breaks the promise instead
    // of leaving the caller waiting.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    run_on_main([done, fn = std::move(fn)] {
        // The exception travels through the promise to the waiting caller instead of being caught
        // and logged by main_loop().
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    fut.get();
}

void HeadlessShell::main_loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(main_mu_);
            main_cv_.wait(lk, [&] { return main_stopping_ || !main_jobs_.empty(); });
            // An empty queue past the wait means stopping; while jobs remain, the loop goes on
            // even with main_stopping_ set.
            if (main_jobs_.empty()) return;  // stopping, and everything queued has run
            job = std::move(main_jobs_.front());
            main_jobs_.pop_front();
        }
        // The job runs with the mutex released, so it can post more work. An exception leaving the
        // thread function would end the process.
        try {
            job();
        } catch (const std::exception& e) {
            log::error(kTarget, "una tarea del hilo principal falló: {}", e.what());
        } catch (...) {
            log::error(kTarget, "una tarea del hilo principal falló con una excepción desconocida");
        }
    }
}

}  // namespace halvorix::shell
