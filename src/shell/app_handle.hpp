#pragma once
// The application handle: a cheap, cloneable reference to the running
// application, whatever shell runs it (the GTK window or the headless shell
// of the tests). It emits events to the open views, resolves the
// application's folders, opens the shared store files and holds the managed
// states, each registered once and looked up by type.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace halvorix::shell {

class Runtime;
class StoreRegistry;
class WindowAccess;

// What a concrete shell provides to the handle.
class AppBackend {
public:
    virtual ~AppBackend() = default;
    // Sends the event with an already-serialised JSON payload to every open
    // view. Callable from any thread.
    virtual Status emit_raw(std::string_view event, std::string payload_json) = 0;
    // The window with this label, or nullptr when there is none (or no
    // windowing system). Only used on the main thread.
    virtual WindowAccess* window(std::string_view label) { (void)label; return nullptr; }
    // Runs `fn` on the shell's main thread (at once when called on it).
    virtual void run_on_main(std::function<void()> fn) = 0;
    // Whether the market stream is connected. While it is down nothing new
    // reaches the page, and the shell may spend less. Callable from any thread.
    virtual void stream_live(bool live) { (void)live; }
};

struct AppContext {
    std::string identifier = "com.halvorix.app";
    AppBackend* backend = nullptr;  // owned by the shell, outlives the context
    Runtime* runtime = nullptr;     // owned by the shell
    std::shared_ptr<StoreRegistry> stores;
    // Resolved folders; an empty path means the lookup failed with `folder_error`.
    std::filesystem::path data_dir;
    std::filesystem::path log_dir;
    std::string folder_error;

    std::mutex managed_mu;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed;
};

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppContext> ctx) : ctx_(std::move(ctx)) {}

    bool valid() const { return static_cast<bool>(ctx_); }

    // Emits a named event with a JSON payload to every open view. Fails with a
    // text (which callers log) when the payload cannot be serialised or the
    // shell cannot deliver it.
    template <class J>
    Status emit(std::string_view event, const J& payload) const {
        std::string text;
        try {
            text = payload.dump();
        } catch (const std::exception& e) {
            return err(std::string("no se pudo serializar el evento: ") + e.what());
        }
        return emit_raw(event, std::move(text));
    }
    Status emit_raw(std::string_view event, std::string payload_json) const;
    // Tells the shell whether the market stream is connected (AppBackend).
    void stream_live(bool live) const {
        if (ctx_ && ctx_->backend) ctx_->backend->stream_live(live);
    }

    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> app_log_dir() const;

    Runtime& runtime() const;
    StoreRegistry& stores() const;
    AppBackend& backend() const { return *ctx_->backend; }
    const std::shared_ptr<AppContext>& context() const { return ctx_; }

    // Registers a managed state. A type is registered once: a second
    // registration keeps the first state and answers false.
    template <class T>
    bool manage(T state) const {
        std::lock_guard lk(ctx_->managed_mu);
        auto [it, inserted] = ctx_->managed.try_emplace(std::type_index(typeid(T)), nullptr);
        if (!inserted) return false;
        it->second = std::make_shared<T>(std::move(state));
        return true;
    }
    // The managed state of type T, or nullptr when none is registered.
    template <class T>
    T* try_state() const {
        std::lock_guard lk(ctx_->managed_mu);
        auto it = ctx_->managed.find(std::type_index(typeid(T)));
        return it == ctx_->managed.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    std::shared_ptr<AppContext> ctx_;
};

// Resolves the application's folders the XDG way: data under
// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>), logs in
// a "logs" folder beside the data. Fills data_dir/log_dir or folder_error.
// A relative XDG_DATA_HOME is ignored; a relative HOME is no home folder.
void resolve_folders(AppContext& ctx);

}  // namespace halvorix::shell
