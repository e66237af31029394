#pragma once
// Emptying the log files of the application's log folder (the log panel's
// "clear" action). Only regular files directly inside the folder whose name
// ends in ".log" (exactly, case-sensitive), or in ".log." and digits (the
// copies kept by the log rotation), are emptied; each is opened
// without following a symbolic link, without blocking and without being
// created, and checked to be a regular file before it is truncated.

#include <cstddef>
#include <filesystem>

namespace halvorix {

// Empties the ".log" files of `dir`; a file that cannot be emptied is one
// warning. Logs the count and answers it (0 when the folder cannot be read).
std::size_t clear_log_files(const std::filesystem::path& dir);

}  // namespace halvorix
