#pragma once
// The process-wide logging facade. A record is a level, a target (the module
// path, e.g. "halvorix::quon::rest") and a message built from a constant
// format string and arguments: outside text (an exchange message, a symbol)
// is always an argument, never the format. Each record is formatted once into
// a line "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" (UTC) and that line
// goes to every installed output. Records below info are dropped.
//
// The target and the message are escaped there, once for every output (see
// escape_controls): a text that came from outside can never start a line of
// its own in the log file, on standard output or in the page's log panel.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace halvorix::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Lower-case level name: "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level l);
// Upper-case level name as it stands in a formatted line: "ERROR", "WARN"...
std::string_view level_tag(Level l);

// A rewrite of a record's text that must see it as the caller logged it,
// before escaping (a redaction that splits words at white space: once
// escaped, a line feed is the two characters "\n" and no longer separates).
using TextFilter = std::function<std::string(std::string_view)>;

// One output of the facade. `line` is the formatted line; `message` is the
// record's own text (without the prefix); `unix_ms` the time of the record.
// Target, message and line are already escaped (escape_controls).
struct Record {
    Record(Level level, std::string_view target, std::string_view message, std::string_view line, long long unix_ms,
           std::string_view raw_target, std::string_view raw_message)
        : level(level), target(target), message(message), line(line), unix_ms(unix_ms), raw_target_(raw_target),
          raw_message_(raw_message) {}

    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view line;
    long long unix_ms;

    // The formatted line as `line`, but with `filter` applied to the
    // unescaped line first; the result is escaped like `line`, whatever the
    // filter wrote.
    std::string line_filtered_then_escaped(const TextFilter& filter) const;

private:
    // The caller's own target and text: private, so that no output can write
    // them out unescaped.
    std::string_view raw_target_;
    std::string_view raw_message_;
};
using Output = std::function<void(const Record&)>;

// Adds an output. Outputs receive every record at or above the facade's level.
void add_output(Output out);
// Removes every output (tests).
void clear_outputs();
// The facade's level (default Info): records above it (debug, trace) are dropped.
void set_max_level(Level l);
bool enabled(Level l);

// `text` with its control characters written out visibly: "\n", "\r" and
// "\t" as those two characters, every other C0 control and DEL as "\x1b"
// (two lower-case hex digits), the C1 controls and the Unicode line and
// paragraph separators as "\u0085", "\u2028". Everything else, backslashes
// and malformed UTF-8 included, is kept as it is.
std::string escape_controls(std::string_view text);

// Formats "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" for a UTC time.
std::string format_line(long long unix_ms, std::string_view target, Level level, std::string_view message);

// Emits one record with an already-built message.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace halvorix::log
