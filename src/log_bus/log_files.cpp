/*
 * Empties log files one folder level deep: entries are filtered by name, then each match is
 * truncated through its own descriptor. Failures travel as text, with an empty string meaning
 * success, so one bad file costs a warning and the walk goes on.
 */
#include "log_bus/log_files.hpp"

#include "shell/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace halvorix {
namespace {

constexpr std::string_view kTarget = "halvorix::log_bus";

bool has_log_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;  // no dot, or a hidden name with no extension
    return name.substr(dot + 1) == "log";
}

// "<name>.log", or a rotated copy of one: "<name>.log.<digits>".
bool is_log_file_name(std::string_view name) {
    if (has_log_extension(name)) return true;
    const auto dot = name.rfind('.');
    // Refuses "app.log.", whose empty suffix would otherwise pass the digit loop unchecked.
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (char c : name.substr(dot + 1))
        if (c < '0' || c > '9') return false;
    // "app.log.12" leaves "app.log" and passes; "app.log.1.2" leaves "app.log.1" and fails.
    return has_log_extension(name.substr(0, dot));
}

// Empties one file; the operating system's text on failure.
std::string truncate_regular(const std::filesystem::path& path) {
    // O_NONBLOCK makes a FIFO without a reader fail here instead of hanging the caller.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::system_category().message(errno);
    struct stat st {};
    std::string failure;
    // Checks the open descriptor, not the path, so the file examined is the one truncated even if
    // the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) failure = std::system_category().message(errno);
    else if (!S_ISREG(st.st_mode)) failure = "no es un fichero normal";
    else if (::ftruncate(fd, 0) != 0) failure = std::system_category().message(errno);
    ::close(fd);
    return failure;
}

}  // namespace

std::size_t clear_log_files(const std::filesystem::path& dir) {
    std::size_t emptied = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    // An error while opening or advancing ends the walk quietly; files already emptied still
    // count.
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (!is_log_file_name(path.filename().string())) continue;
        if (auto failure = truncate_regular(path); !failure.empty()) {
            log::warn(kTarget, "no se pudo vaciar {}: {}", path.string(), failure);
            continue;
        }
        ++emptied;
    }
    log::info(kTarget, "panel de log: {} fichero(s) de log vaciado(s)", emptied);
    return emptied;
}

}  // namespace halvorix
