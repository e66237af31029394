#pragma once
// The outputs of the logging facade (log.hpp) for a running program.

#include "shell/log.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>

namespace halvorix::shell {

inline constexpr const char* kLogFileName = "Halvorix.log";
// The one earlier file kept by the rotation.
inline constexpr const char* kRotatedLogFileName = "Halvorix.log.1";
// The size at which the log file is rotated.
inline constexpr std::uintmax_t kLogFileMaxBytes = 10u << 20;

// Adds three outputs to the facade, each getting the facade's formatted line
// unchanged:
//  - standard output: the line and "\n", one whole line per write, flushed;
//  - the file "Halvorix.log" in `log_dir`, appended to and flushed per line.
//    The folder is created readable by the user alone, the file likewise
//    (mode 0600). When a line would take the file past `max_file_bytes`, the
//    file becomes "Halvorix.log.1" (replacing the earlier one) and a new one
//    is started, so the two never hold much more than twice that. Without a
//    log folder (`log_dir` empty: the folder lookup failed) no file is
//    written at all, and standard error says so once; when the file cannot
//    be opened the other outputs still work and the reason is written once
//    to standard error;
//  - `dispatch` (skipped when empty), e.g. to forward records to the page.
//    A record logged from inside `dispatch` is not dispatched again.
void install_logging(const std::filesystem::path& log_dir, std::function<void(const log::Record&)> dispatch,
                     std::uintmax_t max_file_bytes = kLogFileMaxBytes);

}  // namespace halvorix::shell
