#pragma once
// Small helpers for unit tests that need an application handle, a temporary
// folder or the log lines: a hand-built AppContext over a fake backend that
// records emitted events and runs "main thread" work at once.

#include "shell/app_handle.hpp"
#include "shell/log.hpp"
#include "shell/store.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvorix::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "halvorix-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct EmittedEvent {
    std::string name;
    std::string payload;  // JSON text as emitted
};

class FakeBackend : public shell::AppBackend {
public:
    Status emit_raw(std::string_view event, std::string payload_json) override {
        std::lock_guard lk(mu);
        if (emit_error) return err(*emit_error);
        events.push_back({std::string(event), std::move(payload_json)});
        return {};
    }
    shell::WindowAccess* window(std::string_view label) override {
        auto it = windows.find(std::string(label));
        return it == windows.end() ? nullptr : it->second;
    }
    void run_on_main(std::function<void()> fn) override {
        ++main_calls;
        fn();
    }

    std::vector<EmittedEvent> emitted() const {
        std::lock_guard lk(mu);
        return events;
    }

    mutable std::mutex mu;
    std::vector<EmittedEvent> events;
    std::optional<std::string> emit_error;  // when set, every emission fails with it
    std::map<std::string, shell::WindowAccess*> windows;
    int main_calls = 0;
};

// An application over FakeBackend whose data folder is `data_dir` (empty:
// the folder lookup fails, as without a home folder).
class TestApp {
public:
    explicit TestApp(fs::path data_dir) : ctx_(std::make_shared<shell::AppContext>()) {
        ctx_->backend = &backend;
        ctx_->data_dir = std::move(data_dir);
        if (ctx_->data_dir.empty()) ctx_->folder_error = "sin carpeta de datos";
        shell::AppContext* ctx = ctx_.get();
        ctx_->stores = std::make_shared<shell::StoreRegistry>([ctx]() -> Result<fs::path> {
            if (ctx->data_dir.empty()) return err(ctx->folder_error);
            return ctx->data_dir;
        });
        handle_ = shell::AppHandle(ctx_);
    }

    const shell::AppHandle& handle() const { return handle_; }

    FakeBackend backend;

private:
    std::shared_ptr<shell::AppContext> ctx_;
    shell::AppHandle handle_;
};

struct LoggedLine {
    log::Level level;
    std::string target;
    std::string message;
};

// Collects every record logged while it lives. Removes all log outputs when
// it ends (tests install no others).
class LogCapture {
public:
    LogCapture() : lines_(std::make_shared<Shared>()) {
        log::add_output([s = lines_](const log::Record& r) {
            std::lock_guard lk(s->mu);
            s->lines.push_back({r.level, std::string(r.target), std::string(r.message)});
        });
    }
    ~LogCapture() { log::clear_outputs(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const {
        std::lock_guard lk(lines_->mu);
        return lines_->lines;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.message);
        return out;
    }

private:
    struct Shared {
        std::mutex mu;
        std::vector<LoggedLine> lines;
    };
    std::shared_ptr<Shared> lines_;
};

}  // namespace halvorix::test
