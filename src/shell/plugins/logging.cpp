#include "shell/plugins/logging.hpp"

#include "shell/plugins/plugins.hpp"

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

}  // namespace

void install_logging(const std::filesystem::path& log_dir, std::function<void(const log::Record&)> dispatch) {
    auto stdout_mu = std::make_shared<std::mutex>();
    log::add_output([stdout_mu](const log::Record& r) {
        std::lock_guard lk(*stdout_mu);
        write_line(stdout, r.line);
    });

    const auto file_path = log_dir / kLogFileName;
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    std::FILE* raw = std::fopen(file_path.c_str(), "ae");
    if (!raw) {
        const std::string why = ec ? ec.message() : std::strerror(errno);
        std::fprintf(stderr, "no se pudo abrir el archivo de registro %s: %s\n", file_path.c_str(), why.c_str());
    } else {
        auto file = std::shared_ptr<std::FILE>(raw, [](std::FILE* f) { std::fclose(f); });
        auto file_mu = std::make_shared<std::mutex>();
        log::add_output([file, file_mu](const log::Record& r) {
            std::lock_guard lk(*file_mu);
            write_line(file.get(), r.line);
        });
    }

    if (dispatch) {
        log::add_output([dispatch = std::move(dispatch)](const log::Record& r) {
            // Dispatching may itself log (a failed emit); that record stays
            // in the other outputs instead of looping back here.
            thread_local bool inside = false;
            if (inside) return;
            inside = true;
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
        if (n < 1 || n > 5) {
            reply.reject("nivel de registro no válido");
            return true;
        }
        std::string target = "webview";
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
