#include "log_throttle/log_throttle.hpp"

#include "shell/clock.hpp"
#include "shell/log.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace halvorix {
namespace {

struct Entry {
    std::string text;          // last text written under the key
    shell::SteadyTime written;  // when it was written
    std::uint32_t silenced = 0; // repeats silenced since then
};

// Transparent hashing so a look-up needs no copy of the key.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Entries {
    std::mutex mu;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> map;  // one entry per key ever used
};

Entries& entries() {
    static Entries* e = new Entries();  // never destroyed: warnings may come during exit
    return *e;
}

// Decides under the lock what, if anything, to write.
std::optional<std::string> decide(std::string_view key, std::string_view text) {
    auto& e = entries();
    std::lock_guard lk(e.mu);
    const shell::SteadyTime now = shell::clock().now();
    auto it = e.map.find(key);
    if (it == e.map.end()) {
        e.map.emplace(std::string(key), Entry{std::string(text), now, 0});
        return std::string(text);
    }
    Entry& entry = it->second;
    if (entry.text != text) {
        entry = Entry{std::string(text), now, 0};
        return std::string(text);
    }
    if (now - entry.written < kWarnThrottleWindow) {
        if (entry.silenced < UINT32_MAX) ++entry.silenced;
        return std::nullopt;
    }
    entry.written = now;
    const std::uint32_t n = entry.silenced;
    entry.silenced = 0;
    if (n > 0) return fmt::format("{} (+{} avisos iguales silenciados)", text, n);
    return std::string(text);
}

}  // namespace

void warn_throttled(std::string_view key, std::string_view text) {
    // Logged after the lock is released, so the outputs never run under it.
    if (auto line = decide(key, text)) log::warn("halvorix::log_throttle", "{}: {}", key, *line);
}

}  // namespace halvorix
