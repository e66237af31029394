#include "state_store/state_store.hpp"

#include "shell/log.hpp"
#include "shell/store.hpp"

#include "common/json_reader.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

namespace halvorix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepairTarget = "halvorix";
constexpr std::string_view kStoreTarget = "halvorix::state_store";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The content without one leading byte-order mark; `removed` tells whether
// there was one.
std::string_view strip_bom(std::string_view bytes, bool& removed) {
    removed = bytes.size() >= 3 && bytes.substr(0, 3) == kBom;
    return removed ? bytes.substr(3) : bytes;
}

// "<name>.tmp-<pid>-<n>": the temporary file of a save (write_file_atomic).
// Answers the pid, or nothing when `name` is not such a file.
std::optional<long> temporary_file_pid(std::string_view name) {
    const auto mark = name.rfind(".tmp-");
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    std::string_view rest = name.substr(mark + 5);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto all_digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 18 &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view pid = rest.substr(0, dash), seq = rest.substr(dash + 1);
    if (!all_digits(pid) || !all_digits(seq)) return std::nullopt;
    long value = 0;
    std::from_chars(pid.data(), pid.data() + pid.size(), value);
    return value;
}

// Removes the temporary files that saves interrupted by a crash or a kill
// left in the folder. A file whose process still runs is a save in progress
// (another copy of the program) and stays.
void remove_leftover_temporary_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    std::size_t removed = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const auto pid = temporary_file_pid(name);
        if (!pid) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (*pid == static_cast<long>(::getpid())) continue;
        if (*pid > 0 && ::kill(static_cast<pid_t>(*pid), 0) == 0) continue;
        if (*pid > 0 && errno == EPERM) continue;  // alive, under another user
        std::error_code rm_ec;
        if (fs::remove(it->path(), rm_ec)) ++removed;
    }
    if (removed > 0) log::info(kRepairTarget, "se eliminaron {} archivos temporales de guardados interrumpidos", removed);
}

// What a store file must hold to be kept: valid content whose top level is
// an object. Anything else reads as an empty store, and the next save would
// overwrite it (and, through the repair, its copy).
bool is_usable_store_file(std::string_view bytes) {
    if (bytes.substr(0, 3) == kBom) return false;
    auto doc = json::parse_strict(bytes);
    return doc && doc->json().is_object();
}

void repair_one(const fs::path& dir, const std::string& name) {
    const fs::path file = dir / name;
    const fs::path bak = dir / (name + ".bak");

    std::error_code ec;
    const auto st = fs::status(file, ec);
    if (ec || !fs::exists(st)) return;

    auto read = shell::read_regular_file(file);
    if (!read) {
        log::warn(kRepairTarget, "no se pudo leer {}: {}", name, read.error());
        return;
    }
    bool had_bom = false;
    const std::string_view content = strip_bom(*read, had_bom);

    if (is_usable_store_file(content)) {
        if (had_bom) {
            log::warn(kRepairTarget, "{} tenía BOM: se reescribe sin él", name);
            if (auto w = shell::write_file_atomic(file, content); !w)
                log::warn(kRepairTarget, "no se pudo reescribir {} sin BOM: {}", name, w.error());
        }
        if (auto w = shell::write_file_atomic(bak, content); !w)
            log::warn(kRepairTarget, "no se pudo guardar la copia de {}: {}", name, w.error());
        return;
    }

    if (auto copy = shell::read_regular_file(bak); copy) {
        bool copy_bom = false;
        const std::string_view good = strip_bom(*copy, copy_bom);
        if (is_usable_store_file(good)) {
            if (auto w = shell::write_file_atomic(file, good); !w)
                log::error(kRepairTarget, "no se pudo restaurar {} desde la copia: {}", name, w.error());
            else
                log::warn(kRepairTarget, "{} estaba corrupto: restaurado desde la copia de seguridad", name);
            return;
        }
    }

    const fs::path aside = dir / (name + ".corrupto");
    fs::rename(file, aside, ec);
    if (ec)
        log::warn(kRepairTarget, "no se pudo apartar {} como {}: {}", name, aside.string(), ec.message());
    else
        log::error(kRepairTarget, "{} estaba corrupto y no había copia válida: se apartó como {}", name,
                   aside.string());
}

}  // namespace

bool is_valid_store_content(std::string_view bytes) {
    // The caller removed the one byte-order mark a file may begin with; the
    // strict reader would skip a second one.
    if (bytes.substr(0, 3) == kBom) return false;
    return json::parse_strict(bytes).ok();
}

void repair_store_files(const fs::path& data_dir) {
    remove_leftover_temporary_files(data_dir);
    for (const char* name : {"settings.json", "state.json"}) repair_one(data_dir, name);
}

std::optional<nlohmann::json> state_store_get(const shell::AppHandle& app, std::string_view key) {
    auto state = app.stores().open("state.json");
    if (!state) return std::nullopt;
    if (auto v = (*state)->get(key)) return v;

    auto settings = app.stores().open("settings.json");
    if (!settings) return std::nullopt;
    auto legacy = (*settings)->get(key);
    if (!legacy) return std::nullopt;

    (*state)->set(std::string(key), *legacy);
    if (auto saved = (*state)->save(); saved)
        log::info(kStoreTarget, "estado migrado de {} a {}: {}", "settings.json", "state.json", key);
    else
        log::warn(kStoreTarget, "no se pudo migrar {} a {}: {}", key, "state.json", saved.error());
    return legacy;
}

}  // namespace halvorix
