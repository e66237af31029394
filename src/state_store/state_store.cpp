#include "state_store/state_store.hpp"

#include "shell/log.hpp"
#include "shell/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace halvorix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepairTarget = "halvorix";
constexpr std::string_view kStoreTarget = "halvorix::state_store";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string os_error_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Reads the whole file; on failure answers the operating system's error text.
Result<std::string> read_whole_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return err(os_error_text(e));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The content without one leading byte-order mark; `removed` tells whether
// there was one.
std::string_view strip_bom(std::string_view bytes, bool& removed) {
    removed = bytes.size() >= 3 && bytes.substr(0, 3) == kBom;
    return removed ? bytes.substr(3) : bytes;
}

// A strict, non-recursive check of the JSON grammar (RFC 8259). Raw bytes of
// strings must be valid UTF-8; numbers of any magnitude are accepted.
class JsonChecker {
public:
    explicit JsonChecker(std::string_view s) : s_(s) {}

    bool run() {
        enum class Next { Value, Key, AfterValue };
        std::vector<char> open;  // '{' or '[' of every container not yet closed
        Next next = Next::Value;
        for (;;) {
            skip_ws();
            switch (next) {
                case Next::Value: {
                    if (at_end()) return false;
                    const char c = s_[i_];
                    if (c == '{' || c == '[') {
                        ++i_;
                        skip_ws();
                        if (!at_end() && s_[i_] == (c == '{' ? '}' : ']')) {
                            ++i_;
                            next = Next::AfterValue;
                        } else {
                            open.push_back(c);
                            next = c == '{' ? Next::Key : Next::Value;
                        }
                        break;
                    }
                    if (!scalar()) return false;
                    next = Next::AfterValue;
                    break;
                }
                case Next::Key:
                    if (at_end() || s_[i_] != '"' || !string()) return false;
                    skip_ws();
                    if (at_end() || s_[i_] != ':') return false;
                    ++i_;
                    next = Next::Value;
                    break;
                case Next::AfterValue: {
                    if (open.empty()) return at_end();
                    if (at_end()) return false;
                    const char c = s_[i_++];
                    if (c == ',') {
                        next = open.back() == '{' ? Next::Key : Next::Value;
                    } else if (c == (open.back() == '{' ? '}' : ']')) {
                        open.pop_back();
                    } else {
                        return false;
                    }
                    break;
                }
            }
        }
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    unsigned char byte(std::size_t k) const { return static_cast<unsigned char>(s_[k]); }

    void skip_ws() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool scalar() {
        const char c = s_[i_];
        if (c == '"') return string();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return literal("true") || literal("false") || literal("null");
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool digits() {
        const std::size_t start = i_;
        while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    bool number() {
        if (s_[i_] == '-') ++i_;
        if (at_end()) return false;
        if (s_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        if (!at_end() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // One UTF-8 sequence starting at i_ (a lead byte >= 0x80).
    bool utf8_sequence() {
        const unsigned char b0 = byte(i_);
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (s_.size() - i_ < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char b = byte(i_ + k);
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) return false;
        }
        i_ += len;
        return true;
    }

    bool string() {
        ++i_;  // opening quote
        while (!at_end()) {
            const unsigned char b = byte(i_);
            if (b == '"') {
                ++i_;
                return true;
            }
            if (b < 0x20) return false;
            if (b == '\\') {
                ++i_;
                if (at_end()) return false;
                const char e = s_[i_++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k, ++i_)
                        if (at_end() || !hex(s_[i_])) return false;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            } else if (b >= 0x80) {
                if (!utf8_sequence()) return false;
            } else {
                ++i_;
            }
        }
        return false;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

void repair_one(const fs::path& dir, const std::string& name) {
    const fs::path file = dir / name;
    const fs::path bak = dir / (name + ".bak");

    std::error_code ec;
    const auto st = fs::status(file, ec);
    if (ec || !fs::exists(st)) return;

    auto read = read_whole_file(file);
    if (!read) {
        log::warn(kRepairTarget, "no se pudo leer {}: {}", name, read.error());
        return;
    }
    bool had_bom = false;
    const std::string_view content = strip_bom(*read, had_bom);

    if (is_valid_store_content(content)) {
        if (had_bom) {
            log::warn(kRepairTarget, "{} tenía BOM: se reescribe sin él", name);
            if (auto w = shell::write_file_atomic(file, content); !w)
                log::warn(kRepairTarget, "no se pudo reescribir {} sin BOM: {}", name, w.error());
        }
        if (auto w = shell::write_file_atomic(bak, content); !w)
            log::warn(kRepairTarget, "no se pudo guardar la copia de {}: {}", name, w.error());
        return;
    }

    if (auto copy = read_whole_file(bak); copy) {
        bool copy_bom = false;
        const std::string_view good = strip_bom(*copy, copy_bom);
        if (is_valid_store_content(good)) {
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

bool is_valid_store_content(std::string_view bytes) { return JsonChecker(bytes).run(); }

void repair_store_files(const fs::path& data_dir) {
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
