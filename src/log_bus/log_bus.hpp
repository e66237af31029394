#pragma once
// The log bus: the last output of the logging facade. It forwards every
// record, redacted, to the interface as the event "log:entry" once the setup
// hook has given it the application handle; before that it drops records.
//
// The page loads after the setup hook has run, so the hook's own lines (and
// whatever is logged while the page starts) would reach no listener. The bus
// therefore holds the entries back, the last kMaxHeldLogEntries of them,
// until the page says it listens ("plugin:event|listen" with "log:entry",
// sent by the page's bridge once that listener is in place); it then
// delivers them in order and forwards every later record at once.

#include "shell/app_handle.hpp"
#include "shell/log.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvorix {

inline constexpr std::string_view kLogEntryEvent = "log:entry";
// How many entries the bus holds while the page does not listen yet; older
// ones are dropped first.
inline constexpr std::size_t kMaxHeldLogEntries = 1000;

// The payload of "log:entry".
struct LogEntry {
    std::string level;    // "error", "warn", "info", "debug" or "trace"
    std::string source;   // "ws", "scheduler", "rest" or "system"
    std::string message;  // the formatted line, redacted (before its control characters are escaped)
    std::int64_t timestamp = 0;  // Unix epoch milliseconds (UTC)
};

// {"level","source","message","timestamp"} in that order.
nlohmann::ordered_json to_json(const LogEntry& e);

// The interface's grouping of a record, from its target.
std::string_view log_source_for_target(std::string_view target);

// Replaces every whitespace-delimited word of 32 or more ASCII letters and
// digits by "[REDACTED]"; every white-space character stays in place.
std::string redact_secrets(std::string_view message);

// Keeps the first handle given for the life of the process; later calls are
// ignored without a message.
void set_log_bus_app_handle(shell::AppHandle app);
// The handle set above, or nullptr while none is set.
const shell::AppHandle* log_bus_app_handle();

// Forwards one record through `app` at once (the handle is passed for tests;
// the facade's output uses the cell above and holds entries back until the
// page listens).
void emit_log_entry(const shell::AppHandle& app, const log::Record& rec);

// The page listens to "log:entry": delivers the held entries, oldest first,
// then lets every later record through as it comes. Later calls do nothing.
void log_bus_page_listens();

// The facade's output object: log::add_output(LogBus{}).
struct LogBus {
    bool enabled(const log::Record&) const { return true; }
    void log(const log::Record& rec) const;  // drops the record while no handle is set
    void flush() const {}
    void operator()(const log::Record& rec) const { log(rec); }
};

// Empties the handle cell again and goes back to holding entries until the
// page listens (tests only; the old handle is kept alive because other
// threads may still be reading it).
void reset_log_bus_app_handle_for_tests();

}  // namespace halvorix
