#include "log_bus/log_bus.hpp"

#include "shell/clock.hpp"
#include "shell/plugins/plugins.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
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
    shell::set_page_listen_hook([](std::string_view event) {
        if (event == kLogEntryEvent) log_bus_page_listens();
    });
    auto* fresh = new shell::AppHandle(std::move(app));
    const shell::AppHandle* expected = nullptr;
    if (!g_handle.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

const shell::AppHandle* log_bus_app_handle() { return g_handle.load(std::memory_order_acquire); }

namespace {

// Entries kept while the page does not listen yet.
struct Held {
    std::mutex mu;
    bool open = false;      // the page listens: records pass at once
    bool draining = false;  // log_bus_page_listens() is delivering
    std::deque<std::string> payloads;
};

Held& held() {
    static Held* h = new Held();  // never destroyed: tasks may log during exit
    return *h;
}

void write_emit_failure(std::string_view why) {
    const std::string line = fmt::format("no se pudo emitir {}: {}\n", kLogEntryEvent, why);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The "log:entry" payload of one record, or nothing when it cannot be built
// (said on standard error).
std::optional<std::string> entry_payload(const log::Record& rec) {
    try {
        // Redacted before escaping: a secret followed by a line feed must
        // still stand alone, which it no longer does once that is "\n".
        LogEntry entry{std::string(log::level_name(rec.level)), std::string(log_source_for_target(rec.target)),
                       rec.line_filtered_then_escaped(redact_secrets), shell::clock().wall_ms()};
        // Invalid UTF-8 in a logged text (a file name, say) is replaced rather
        // than failing the whole entry.
        return to_json(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        write_emit_failure(e.what());  // logging never fails towards its caller
        return std::nullopt;
    }
}

// Emits one payload; the caller has set t_forwarding.
void send_payload(const shell::AppHandle& app, std::string payload) {
    try {
        const Status sent = app.emit_raw(kLogEntryEvent, std::move(payload));
        if (!sent) write_emit_failure(sent.error());
    } catch (const std::exception& e) {
        write_emit_failure(e.what());
    }
}

// Keeps the payload when the page does not listen yet; answers whether it did.
bool hold(std::string& payload) {
    Held& h = held();
    std::lock_guard lk(h.mu);
    if (h.open) return false;
    h.payloads.push_back(std::move(payload));
    while (h.payloads.size() > kMaxHeldLogEntries) h.payloads.pop_front();
    return true;
}

}  // namespace

void emit_log_entry(const shell::AppHandle& app, const log::Record& rec) {
    if (t_forwarding) return;
    t_forwarding = true;
    if (auto payload = entry_payload(rec)) send_payload(app, std::move(*payload));
    t_forwarding = false;
}

void LogBus::log(const log::Record& rec) const {
    const shell::AppHandle* app = log_bus_app_handle();
    if (!app || t_forwarding) return;
    t_forwarding = true;
    if (auto payload = entry_payload(rec); payload && !hold(*payload)) send_payload(*app, std::move(*payload));
    t_forwarding = false;
}

void log_bus_page_listens() {
    Held& h = held();
    {
        std::lock_guard lk(h.mu);
        if (h.open || h.draining) return;
        h.draining = true;
    }
    // Records logged while this delivers join the queue and go out after
    // what is already in it, so the page sees every entry in order.
    for (;;) {
        std::deque<std::string> batch;
        {
            std::lock_guard lk(h.mu);
            if (h.payloads.empty()) {
                h.open = true;
                h.draining = false;
                return;
            }
            batch.swap(h.payloads);
        }
        const shell::AppHandle* app = log_bus_app_handle();
        const bool outer = t_forwarding;
        t_forwarding = true;
        for (auto& payload : batch)
            if (app) send_payload(*app, std::move(payload));
        t_forwarding = outer;
    }
}

void reset_log_bus_app_handle_for_tests() {
    static auto* retired = new std::vector<const shell::AppHandle*>();  // still reachable, never freed
    static std::mutex mu;
    std::lock_guard lk(mu);
    if (const auto* old = g_handle.exchange(nullptr, std::memory_order_acq_rel)) retired->push_back(old);
    Held& h = held();
    std::lock_guard held_lk(h.mu);
    h.open = false;
    h.payloads.clear();
}

}  // namespace halvorix
