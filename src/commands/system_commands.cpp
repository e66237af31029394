// Resets, the log files, the chart capture, notifications and the version.

#include "build_config.hpp"
#include "commands/command_util.hpp"
#include "commands/store_keys.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "log_bus/log_files.hpp"
#include "paper/paper.hpp"
#include "quon/ws_private/private_ws.hpp"
#include "shell/log.hpp"
#include "shell/plugins/notify.hpp"
#include "shell/runtime/queue.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/save_grants.hpp"
#include "store/credential_store.hpp"
#include "ui_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace halvorix::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kStateFile = "state.json";
// A capture larger than this is refused before it is decoded.
constexpr std::size_t kMaxCaptureBytes = 64u << 20;
// The eight bytes that open a PNG file. They are compared with the decoded data, so the type named
// in a data URL plays no part.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Keys that reset_all deletes from "settings.json". A key missing from this list survives the
// reset, so a new setting that must be wiped has to be added here.
const std::vector<std::string>& reset_settings_keys() {
    static const std::vector<std::string> keys{
        "preferences", "favorites_state", "market_state", "holdings_state", "orders_state", "drawings_state",
        "symbols_cache", "quon_api_key", "quon_api_secret", "quon_key_saved_at",
        // Copies of the backend's keys from before they moved to "state.json":
        // left here, the next read of the key would copy them back.
        "scheduled_orders", "price_alerts", "paper_state"};
    return keys;
}

// The matching list for "state.json", deleted in a second step of reset_all.
const std::vector<std::string>& reset_state_keys() {
    static const std::vector<std::string> keys{"scheduled_orders", "price_alerts", "paper_state",
                                               "scheduled_orders_unreadable", "price_alerts_unreadable"};
    return keys;
}

// Takes the error number as an argument because later system calls may overwrite errno; callers
// can save it first and ask for the text afterwards.
std::string errno_text(int e) { return std::system_category().message(e); }

// Standard Base64 with padding; the description of the first fault.
Result<std::string> decode_base64(std::string_view in) {
    // Maps a character to its six-bit value, 0 to 63, or to -1 when it is outside the alphabet.
    // '=' also gives -1, so padding has to be handled before this is called.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // With whole groups guaranteed, in[i + j] below stays inside the input. Empty input passes and
    // decodes to an empty string.
    if (in.size() % 4 != 0) return err(fmt::format("longitud {} no es múltiplo de 4", in.size()));
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = in[i + j];
            const bool last_group = i + 4 == in.size();
            // Padding counts only in the third or fourth place of the last group. It adds zero
            // bits, and pad later tells how many output bytes to leave out.
            if (c == '=' && last_group && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            // After one '=' no other character may follow: "QQ=A" is refused at position 3.
            if (pad > 0 || (v[j] = value(c)) < 0)
                return err(fmt::format("carácter no válido en la posición {}", i + static_cast<std::size_t>(j)));
        }
        // Joins four six-bit values into 24 bits and cuts them into bytes. "TWE=" gives 19, 22, 4
        // and 0, that is the bytes 77, 97 and 0; with one pad the last is dropped, leaving "Ma".
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

// Writes the bytes to a temporary file beside `target` and renames it over
// the target; the folder must exist.
Status write_replacing(const fs::path& target, std::string_view bytes) {
    // Together with the process id, the counter gives concurrent saves different temporary names.
    static std::atomic<unsigned> seq{0};
    fs::path tmp = target;
    tmp += fmt::format(".tmp-{}-{}", ::getpid(), seq.fetch_add(1));
    // O_EXCL makes the open fail if the name already exists, so another file is not overwritten.
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return err(errno_text(errno));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    int failure = 0;
    // write() may take fewer bytes than asked, so the loop moves on by what was written. An
    // interrupted call is simply repeated.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that after a crash the target name does not point
    // to a file whose bytes had not reached the disk.
    if (!failure && ::fsync(fd) != 0) failure = errno;
    // The descriptor is closed after a failed write too. The first error is the one kept, since it
    // explains the later ones.
    if (::close(fd) != 0 && !failure) failure = errno;
    if (!failure && ::rename(tmp.c_str(), target.c_str()) != 0) failure = errno;
    if (failure) {
        ::unlink(tmp.c_str());
        return err(errno_text(failure));
    }
    return {};
}

// Modification time of the running executable in milliseconds since 1970, or nothing when it
// cannot be read or lies before that. 5 s and 250000000 ns give 5250.
std::optional<std::int64_t> executable_write_time_ms() {
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

// Falls back to the built-in version when the manifest does not parse, is not an object or has no
// "version" text, so the caller gets a text in each of these cases.
std::string app_version_text(std::string_view manifest_json) {
    auto parsed = json::parse_strict(manifest_json);
    if (parsed && parsed->json().is_object()) {
        auto it = parsed->json().find("version");
        if (it != parsed->json().end() && it->is_string()) return it->get<std::string>();
    }
    return build::version;
}

// The order matters: watchers are stopped before their stored keys are deleted, and their state in
// memory is reset afterwards. A store error ends the command at that point with the later steps
// not done; as missing keys are no error, it can be run again.
Answer reset_all(const shell::AppHandle& app, const Args&) {
    reset_all_cancel_watchers(app);
    // Copies of the key pair outside "settings.json" are made useless first.
    store::forget_credential_copies();
    if (auto st = remove_store_keys(app, kSettingsFile, reset_settings_keys()); !st) return err(st.error());
    // The simulated account starts again from scratch; its key goes next.
    paper::with_paper_account(
        [](paper::PaperSnapshot& a) { a = paper::new_paper_state(paper::kDefaultInitialBalance); });
    if (auto st = remove_store_keys(app, kStateFile, reset_state_keys()); !st) return err(st.error());
    reset_all_forget_watchers(app);
    // The credentials are gone: the private stream must not go on with them.
    quon::ws_private::stop_private_ws();
    quon::ws_private::set_private_status(app, "no_credentials");
    log::info(kLogTarget, "reset total: datos, ajustes y credenciales borrados");
    return null_answer();
}

Answer clear_orders_history(const shell::AppHandle& app, const Args&) {
    if (auto st = remove_store_keys(app, kSettingsFile, {"orders_state"}); !st) return err(st.error());
    return null_answer();
}

Answer clear_symbols_cache(const shell::AppHandle& app, const Args&) {
    if (auto st = remove_store_keys(app, kSettingsFile, {"symbols_cache"}); !st) return err(st.error());
    return null_answer();
}

Answer clear_logs(const shell::AppHandle& app, const Args&) {
    // An unknown log folder is passed on as an empty path; it does not make the command fail.
    auto dir = app.app_log_dir();
    clear_log_files(dir ? dir.value() : fs::path());
    return null_answer();
}

// Saves a PNG sent as Base64 to a path chosen in the save dialog. The checks run from cheap to
// costly, and the target is not touched until they have all passed.
Answer save_chart_image(const shell::AppHandle&, const Args& args) {
    HLX_ARG(path_arg, args.text("path"));
    HLX_ARG(data, args.text("data"));
    const std::string path(text::trim_unicode(path_arg));
    if (path.empty()) return err("La ruta de destino no puede estar vacía");
    // The grant is just looked up here and spent after decoding, so a bad image does not cost the
    // user the chosen path.
    if (!shell::has_save_grant(path))
        return err("no se pudo guardar la captura: la ruta no se eligió en el diálogo de guardar");

    std::string_view payload = data;
    // Skips the head of a data URL, up to and including the seven characters of "base64,". Bare
    // Base64 has no comma, so it cannot match and is kept whole.
    if (const auto at = payload.find("base64,"); at != std::string_view::npos) payload.remove_prefix(at + 7);
    payload = text::trim_unicode(payload);
    // Four characters hold at most three bytes, so the size is bounded without decoding; 8
    // characters count as 6 bytes, padding included.
    if (payload.size() / 4 * 3 > kMaxCaptureBytes)
        return err("la captura no es una imagen válida: supera el límite de 64 MiB");
    auto bytes = decode_base64(payload);
    if (!bytes) return err(fmt::format("la captura no es una imagen válida: {}", bytes.error()));
    if (!bytes->starts_with(kPngSignature)) return err("la captura no es una imagen válida: no es un PNG");

    if (!shell::consume_save_grant(path))  // used up by a concurrent capture
        return err("no se pudo guardar la captura: la ruta no se eligió en el diálogo de guardar");
    // The grant is spent by now, so after a failed write the path has to be chosen again.
    if (auto st = write_replacing(path, bytes.value()); !st)
        return err(fmt::format("no se pudo guardar la captura: {}", st.error()));
    log::info(kLogTarget, "captura del gráfico guardada en {}", log_safe(path));
    return null_answer();
}

// The parameters are taken by value because the coroutine can outlive its caller's arguments while
// it is suspended.
boost::asio::awaitable<Answer> send_notification(shell::AppHandle app, Args args) {
    (void)app;
    HLX_CO_ARG(title, args.text("title"));
    HLX_CO_ARG(body, args.text("body"));
    if (title.empty()) co_return err("la notificación necesita un título");
    // The desktop's notification service may take seconds to answer: the
    // notification goes to the notification thread (in the page's own queue)
    // and this task answers once the service has, so the page learns whether
    // it was shown.
    auto queue = shell::make_unbounded_queue<Status>();
    shell::post_page_notification(std::move(title), std::move(body),
                                  [tx = std::move(queue.tx)](Status shown) mutable { tx.send(std::move(shown)); });
    // An empty optional means that no status arrived at all; a status that holds an error means
    // that the service gave a reason, which is passed on.
    std::optional<Status> shown = co_await queue.rx.recv();
    if (!shown) co_return err("no se pudo mostrar la notificación");
    if (!*shown) co_return err(shown->error());
    co_return null_answer();
}

Answer get_app_version(const shell::AppHandle&, const Args&) {
    nlohmann::ordered_json j;
    j["version"] = app_version_text(build::ui_manifest);
    const auto t = executable_write_time_ms();
    // null tells the page that the time is unknown, which a zero would show as a date in 1970.
    j["buildTime"] = t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    return j;
}

Answer greet(const shell::AppHandle&, const Args&) { return nlohmann::ordered_json("Hello from Halvorix"); }

}  // namespace halvorix::commands
