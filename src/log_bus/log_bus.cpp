#include "log_bus/log_bus.hpp"

#include "shell/clock.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace halvorix {
namespace {

// Never freed: a logging thread may be reading the handle at any time.
std::atomic<const shell::AppHandle*> g_handle{nullptr};

// Set while this thread forwards a record, so that anything the emission
// itself logs is not forwarded again (no feedback loop through the bus).
thread_local bool t_forwarding = false;

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Byte length of the Unicode White_Space character at the start of `s`, or 0.
std::size_t white_space_len(std::string_view s) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (s.empty()) return 0;
    const unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (s.size() < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80) {
        const unsigned char t = b(2);
        if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

void append_word(std::string& out, std::string_view word) {
    bool secret = word.size() >= 32;
    for (std::size_t k = 0; secret && k < word.size(); ++k) secret = is_ascii_alnum(static_cast<unsigned char>(word[k]));
    if (secret)
        out += "[REDACTED]";
    else
        out += word;
}

}  // namespace

nlohmann::ordered_json to_json(const LogEntry& e) {
    nlohmann::ordered_json j;
    j["level"] = e.level;
    j["source"] = e.source;
    j["message"] = e.message;
    j["timestamp"] = e.timestamp;
    return j;
}

std::string_view log_source_for_target(std::string_view target) {
    const auto has = [&](std::string_view part) { return target.find(part) != std::string_view::npos; };
    if (has("ws_public") || has("ws_private")) return "ws";
    if (has("scheduler")) return "scheduler";
    if (has("quon::rest")) return "rest";
    if (target.size() >= 4 && target.substr(target.size() - 4) == "rest") return "rest";
    return "system";
}

std::string redact_secrets(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t word_start = 0;
    std::size_t i = 0;
    while (i < message.size()) {
        const std::size_t ws = white_space_len(message.substr(i));
        if (ws == 0) {
            ++i;
            continue;
        }
        append_word(out, message.substr(word_start, i - word_start));
        out += message.substr(i, ws);
        i += ws;
        word_start = i;
    }
    append_word(out, message.substr(word_start));
    return out;
}

void set_log_bus_app_handle(shell::AppHandle app) {
    if (g_handle.load(std::memory_order_acquire) != nullptr) return;
    auto* fresh = new shell::AppHandle(std::move(app));
    const shell::AppHandle* expected = nullptr;
    if (!g_handle.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

const shell::AppHandle* log_bus_app_handle() { return g_handle.load(std::memory_order_acquire); }

void emit_log_entry(const shell::AppHandle& app, const log::Record& rec) {
    if (t_forwarding) return;
    t_forwarding = true;
    try {
        LogEntry entry{std::string(log::level_name(rec.level)), std::string(log_source_for_target(rec.target)),
                       redact_secrets(rec.line), shell::clock().wall_ms()};
        // Invalid UTF-8 in a logged text (a file name, say) is replaced rather
        // than failing the whole entry.
        std::string payload = to_json(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        const Status sent = app.emit_raw(kLogEntryEvent, std::move(payload));
        if (!sent) {
            const std::string line = fmt::format("no se pudo emitir {}: {}\n", kLogEntryEvent, sent.error());
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    } catch (const std::exception& e) {
        // Logging never fails towards its caller.
        const std::string line = fmt::format("no se pudo emitir {}: {}\n", kLogEntryEvent, e.what());
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    t_forwarding = false;
}

void LogBus::log(const log::Record& rec) const {
    if (const shell::AppHandle* app = log_bus_app_handle()) emit_log_entry(*app, rec);
}

void reset_log_bus_app_handle_for_tests() {
    static auto* retired = new std::vector<const shell::AppHandle*>();  // still reachable, never freed
    static std::mutex mu;
    std::lock_guard lk(mu);
    if (const auto* old = g_handle.exchange(nullptr, std::memory_order_acq_rel)) retired->push_back(old);
}

}  // namespace halvorix
