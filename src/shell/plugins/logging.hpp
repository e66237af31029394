#pragma once
// The outputs of the logging facade (log.hpp) for a running program.

#include "shell/log.hpp"

#include <filesystem>
#include <functional>

namespace halvorix::shell {

inline constexpr const char* kLogFileName = "Halvorix.log";

// Adds three outputs to the facade, each getting the facade's formatted line
// unchanged:
//  - standard output: the line and "\n", one whole line per write, flushed;
//  - the file "Halvorix.log" in `log_dir` (created if needed), appended to and
//    flushed per line; when it cannot be opened the other outputs still work
//    and the reason is written once to standard error;
//  - `dispatch` (skipped when empty), e.g. to forward records to the page.
//    A record logged from inside `dispatch` is not dispatched again.
void install_logging(const std::filesystem::path& log_dir, std::function<void(const log::Record&)> dispatch);

}  // namespace halvorix::shell
