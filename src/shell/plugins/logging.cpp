/*
 * Connects the log facade to standard output, a size-capped file and an optional callback, and
 * lets the page add records of its own. install_logging() registers the outputs in that order,
 * which is also the order in which a record reaches them; it adds to those already present, so a
 * second call would double the lines. The page's "log" command is checked by the plugin and then
 * goes through log::write() like any other record.
 */
#include "shell/plugins/logging.hpp"

#include "shell/plugins/plugins.hpp"
#include "shell/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace halvorix::shell {
namespace {

// Writes the line and its newline in one call so lines of concurrent threads
// never interleave.
void write_line(std::FILE* f, std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line).push_back('\n');
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fflush(f);
}

// The log file with its size-capped rotation. Every call comes under the
// output's mutex.
class LogFile {
public:
    LogFile(std::filesystem::path dir, std::uintmax_t max_bytes) : dir_(std::move(dir)), max_bytes_(max_bytes) {}
    ~LogFile() { close(); }

    // Opens (creating) the file; answers the reason when it cannot.
    Status open() {
        if (auto made = create_private_directories(dir_); !made) return made;
        const auto path = dir_ / kLogFileName;
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) return err(std::strerror(errno));
        struct stat st {};
        // Checks the opened descriptor, not the path, so the answer is about the very file that
        // will be written.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return err("no es un archivo regular");
        }
        ::fchmod(fd, 0600);  // a file left by an older version may be readable by others
        // From here the stream owns fd and fclose() closes both; when fdopen() fails, fd must
        // still be closed by hand, with errno saved first because close() may change it.
        file_ = ::fdopen(fd, "a");
        if (!file_) {
            const int e = errno;
            ::close(fd);
            return err(std::strerror(e));
        }
        // Counts what earlier runs left in the file, so the cap holds across restarts.
        size_ = static_cast<std::uintmax_t>(st.st_size);
        return {};
    }

    void write(std::string_view line) {
        if (!file_) return;
        // The added 1 is the newline: with a cap of 100 and 90 bytes written, a line of 9 still
        // fits (100) and one of 10 rotates (101). An empty file is not rotated, so a line longer
        // than the cap is written whole.
        if (size_ > 0 && size_ + line.size() + 1 > max_bytes_) rotate();
        // rotate() leaves file_ null when the file cannot be reopened; this line and later ones
        // are then dropped here.
        if (!file_) return;
        write_line(file_, line);
        size_ += line.size() + 1;
    }

private:
    void close() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }
    void rotate() {
        close();
        std::error_code ec;
        // Replaces the earlier rotated file. If the rename fails, open() appends to the same file
        // and takes its real size again, so a later line makes another attempt.
        std::filesystem::rename(dir_ / kLogFileName, dir_ / kRotatedLogFileName, ec);
        if (auto reopened = open(); !reopened) {
            // Written to stderr and not logged: the caller holds the output's mutex, and a record
            // from here would come back to lock it again.
            std::fprintf(stderr, "no se pudo rotar el archivo de registro %s: %s\n",
                         (dir_ / kLogFileName).c_str(), reopened.error().c_str());
        }
    }

    std::filesystem::path dir_;
    std::uintmax_t max_bytes_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
};

}  // namespace

void install_logging(const std::filesystem::path& log_dir, std::function<void(const log::Record&)> dispatch,
                     std::uintmax_t max_file_bytes) {
    // Held by shared_ptr because std::function needs a copyable target and a mutex cannot be
    // copied; the copies then share one lock.
    auto stdout_mu = std::make_shared<std::mutex>();
    log::add_output([stdout_mu](const log::Record& r) {
        std::lock_guard lk(*stdout_mu);
        write_line(stdout, r.line);
    });

    if (log_dir.empty()) {
        // Never the current folder: a failed folder lookup means no log file.
        std::fprintf(stderr, "no se encontró la carpeta de registros: no se escribe el archivo de registro\n");
    } else {
        auto file = std::make_shared<LogFile>(log_dir, max_file_bytes);
        if (auto opened = file->open(); !opened) {
            std::fprintf(stderr, "no se pudo abrir el archivo de registro %s: %s\n", (log_dir / kLogFileName).c_str(),
                         opened.error().c_str());
        } else {
            auto file_mu = std::make_shared<std::mutex>();
            log::add_output([file, file_mu](const log::Record& r) {
                std::lock_guard lk(*file_mu);
                file->write(r.line);
            });
        }
    }

    if (dispatch) {
        log::add_output([dispatch = std::move(dispatch)](const log::Record& r) {
            // Dispatching may itself log (a failed emit); that record stays
            // in the other outputs instead of looping back here.
            thread_local bool inside = false;
            // The flag belongs to one thread, so records of other threads are still dispatched
            // meanwhile and dispatch must cope with concurrent calls.
            if (inside) return;
            inside = true;
            // An exception must neither reach the code that logged nor skip the reset below, which
            // would silence dispatch on this thread for good.
            try {
                dispatch(r);
            } catch (...) {
            }
            inside = false;
        });
    }
}

namespace {

// The page's own log records: {level: 1..5 (error..trace), message, location?}.
class LogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "log"; }

    bool invoke(const AppHandle&, std::string_view command, const nlohmann::json& args, InvokeReply reply) override {
        // False means that the command is not this plugin's and reply is untouched; after this
        // point each path answers reply once and returns true.
        if (command != "log") return false;
        if (!args.is_object()) {
            reply.reject("argumentos no válidos");
            return true;
        }
        auto lv = args.find("level");
        auto msg = args.find("message");
        if (lv == args.end() || !lv->is_number_integer() || msg == args.end() || !msg->is_string()) {
            reply.reject("se esperaba {level: 1..5, message: texto}");
            return true;
        }
        const auto n = lv->get<long long>();
        // Checked before the cast, so that no value outside the enumerators becomes a Level.
        if (n < 1 || n > 5) {
            reply.reject("nivel de registro no válido");
            return true;
        }
        std::string target = "webview";
        // The location is optional: "app.js" gives the target "webview:app.js", and one that is
        // not a string is ignored rather than refused.
        if (auto loc = args.find("location"); loc != args.end() && loc->is_string())
            target += ":" + loc->get<std::string>();
        log::write(static_cast<log::Level>(n), target, msg->get_ref<const std::string&>());
        reply.resolve_null();
        return true;
    }
};

}  // namespace

std::shared_ptr<Plugin> make_log_plugin() { return std::make_shared<LogPlugin>(); }

const std::vector<std::string_view>& log_commands() {
    static const std::vector<std::string_view> list = {"log"};
    return list;
}

}  // namespace halvorix::shell
