/*
 * Turns a level, a target and a message into one escaped line with a UTC time and passes it to the
 * installed outputs. write() drives it: level check, clock, escaping, format_line(), then a call
 * of the outputs with a Record. The output list and the level live in one process-wide Facade; its
 * mutex guards the list, while the level is atomic so that enabled() takes no lock.
 */
#include "shell/log.hpp"

#include "shell/clock.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace halvorix::log {
namespace {

struct Facade {
    std::mutex mu;
    // Shared pointers make the snapshot in write() cheap and keep an output alive while it is
    // being called, even if clear_outputs() removes it meanwhile.
    std::vector<std::shared_ptr<Output>> outputs;
    std::atomic<int> max_level{static_cast<int>(Level::Info)};
};

Facade& facade() {
    static Facade* f = new Facade();  // never destroyed: tasks may log during exit
    return *f;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian), locale-free.
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 1 March of year 0, so that a leap day ends a counted year. For 1970-01-01: z
    // = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1 and year 1969 +
    // 1.
    z += 719468;
    // Rounds down for negative z too: -1 gives era -1 and doe 146096, where plain division would
    // give era 0 and a negative remainder.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

std::string_view level_name(Level l) {
    switch (l) {
        case Level::Error: return "error";
        case Level::Warn: return "warn";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    return "info";
}

std::string_view level_tag(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

void add_output(Output out) {
    auto& f = facade();
    std::lock_guard lk(f.mu);
    f.outputs.push_back(std::make_shared<Output>(std::move(out)));
}

void clear_outputs() {
    auto& f = facade();
    std::lock_guard lk(f.mu);
    f.outputs.clear();
}

void set_max_level(Level l) { facade().max_level.store(static_cast<int>(l)); }

// A smaller number is more severe: at Info (3), Warn (2) passes and Debug (4) does not.
bool enabled(Level l) { return static_cast<int>(l) <= facade().max_level.load(std::memory_order_relaxed); }

std::string escape_controls(std::string_view text) {
    const auto needs_escape = [&](std::size_t i) -> std::size_t {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return 1;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto n = static_cast<unsigned char>(text[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return 2;  // U+0080..U+009F
        }
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            const auto n = static_cast<unsigned char>(text[i + 2]);
            if (n == 0xA8 || n == 0xA9) return 3;  // U+2028, U+2029
        }
        return 0;
    };
    // Text with nothing to escape is returned as a plain copy; otherwise the rewrite starts at the
    // first hit.
    std::size_t first = 0;
    while (first < text.size() && needs_escape(first) == 0) ++first;
    if (first == text.size()) return std::string(text);

    std::string out(text.substr(0, first));
    out.reserve(text.size() + 16);
    for (std::size_t i = first; i < text.size();) {
        const std::size_t n = needs_escape(i);
        if (n == 0) {
            out.push_back(text[i++]);
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (n == 1) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else out += fmt::format("\\x{:02x}", c);
        } else if (n == 2) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(text[i + 1]) & 0xFF);
        } else {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        }
        i += n;
    }
    return out;
}

std::string format_line(long long unix_ms, std::string_view target, Level level, std::string_view message) {
    // Both divisions round down, for times before 1970: -1 ms gives second -1, day -1 and rem
    // 86399, which is 1969-12-31 23:59:59.
    long long secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
    long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long rem = secs - days * 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", y, m, d, rem / 3600, (rem / 60) % 60,
                       rem % 60, target, level_tag(level), message);
}

std::string Record::line_filtered_then_escaped(const TextFilter& filter) const {
    // The fixed parts of the line hold no control character, so escaping the
    // whole filtered line gives what escaping target and text one by one does.
    return escape_controls(filter(format_line(unix_ms, raw_target_, level, raw_message_)));
}

void write(Level level, std::string_view raw_target, std::string_view raw_message) {
    if (!enabled(level)) return;
    const long long ms = shell::clock().wall_ms();
    // Escaped here, once, for every output: no caller can forget it.
    const std::string target = escape_controls(raw_target);
    const std::string message = escape_controls(raw_message);
    const std::string line = format_line(ms, target, level, message);
    std::vector<std::shared_ptr<Output>> outs;
    {
        auto& f = facade();
        std::lock_guard lk(f.mu);
        // Copied so that the outputs run without the lock: one that logs or adds an output would
        // otherwise deadlock. Threads may thus call the same output at once, so an output needs
        // its own locking.
        outs = f.outputs;
    }
    // rec holds views into these locals and the caller's arguments; an output that keeps text
    // after it returns must copy it.
    const Record rec{level, target, message, line, ms, raw_target, raw_message};
    for (auto& o : outs) (*o)(rec);
}

}  // namespace halvorix::log
