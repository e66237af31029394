/*
 * Reads and writes whole files through POSIX calls and builds JSON key-value stores on top. A
 * StoreFile loads its file when constructed and then works in memory under mu_; changes reach the
 * disk only through save(), which hands the dumped object to write_file_atomic(). StoreRegistry
 * shares one StoreFile per name, so its callers see each other's unsaved changes. Failures travel
 * as Result or Status values, but a store whose file can't be read just starts empty.
 */
#include "shell/store.hpp"

#include "common/json_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace halvorix::shell {
namespace fs = std::filesystem;

namespace {

// The same reading the start-up repair applies (is_valid_store_content):
// whatever fails here is what the repair sets aside.
nlohmann::json read_object_or_empty(const fs::path& p) {
    auto text = read_regular_file(p);
    if (!text) return nlohmann::json::object();
    auto parsed = json::parse_strict(*text);
    if (!parsed || !parsed->json().is_object()) return nlohmann::json::object();
    return std::move(*parsed).release();
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

Result<std::string> read_regular_file(const fs::path& path) {
    // O_NONBLOCK keeps a FIFO without a writer from stalling the open. The type is checked
    // afterwards on the descriptor, so the check covers the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return err(errno_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return err("no es un archivo regular");
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxReadFileSize)
        return err("el archivo es demasiado grande (" + std::to_string(st.st_size) + " bytes)");
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno_text(errno));
        }
        out.append(buf, static_cast<std::size_t>(n));
        // The file may grow after fstat, so the limit is checked again on the bytes really read;
        // exactly 268435456 bytes still pass.
        if (out.size() > kMaxReadFileSize) return err("el archivo es demasiado grande");
    }
    return out;
}

Status create_private_directories(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    const fs::path parent = dir.parent_path();
    // mkdir makes one level, so parents come first: for a/b/c with only a present, b is made, then
    // c. The comparison with dir ends the recursion at the root.
    if (!parent.empty() && parent != dir) {
        if (auto st = create_private_directories(parent); !st) return st;
    }
    // EEXIST is accepted because another process may create the folder after the check above; the
    // next check rejects a non-folder of that name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_text(errno));
    if (!fs::is_directory(dir, ec)) return err(ec ? ec.message() : "no es una carpeta: " + dir.string());
    return {};
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
    static std::atomic<unsigned> seq{0};
    if (target.has_parent_path()) {
        if (auto made = create_private_directories(target.parent_path()); !made) return made;
    }
    fs::path tmp = target;
    // The pid separates processes and the counter separates calls within one. The start-up repair
    // parses this pattern to find leftovers, so both must change together.
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err(errno_text(errno));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may overwrite errno.
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return err(errno_text(e));
        }
        // write may take less than asked: if 60 of 100 bytes are accepted, the next turn writes
        // 40.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must be synced before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return err(errno_text(e));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(errno_text(e));
    }
    // Make the rename itself durable.
    if (target.has_parent_path()) {
        int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return {};
}

StoreFile::StoreFile(fs::path path) : path_(std::move(path)) { data_ = read_object_or_empty(path_); }

std::optional<nlohmann::json> StoreFile::get(std::string_view key) const {
    std::lock_guard lk(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    // A stored JSON null comes back as a value, distinct from the nullopt of an absent key.
    return *it;
}

bool StoreFile::has(std::string_view key) const {
    std::lock_guard lk(mu_);
    return data_.contains(key);
}

void StoreFile::set(std::string key, nlohmann::json value) {
    std::lock_guard lk(mu_);
    data_[std::move(key)] = std::move(value);
}

bool StoreFile::remove(std::string_view key) {
    std::lock_guard lk(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return false;
    data_.erase(it);
    return true;
}

std::size_t StoreFile::remove_keys(const std::vector<std::string>& keys) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& k : keys) n += data_.erase(k);
    return n;
}

std::vector<std::string> StoreFile::keys() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
}

std::size_t StoreFile::length() const {
    std::lock_guard lk(mu_);
    return data_.size();
}

void StoreFile::clear() {
    std::lock_guard lk(mu_);
    data_ = nlohmann::json::object();
}

nlohmann::json StoreFile::entries() const {
    std::lock_guard lk(mu_);
    return data_;
}

Status StoreFile::save() const {
    // The copy is taken under the save lock, so two saves land in the order
    // their copies were taken: an older copy never overwrites a newer one.
    std::lock_guard save_lk(save_mu_);
    std::string text;
    // dump throws on a string that is not valid UTF-8; this becomes an error before the file is
    // touched. mu_ is released before the disk write, so key access doesn't wait for it.
    try {
        std::lock_guard lk(mu_);
        text = data_.dump(2);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    return write_file_atomic(path_, text);
}

void StoreFile::reload() {
    // Read before locking, so other calls aren't held up by the disk; unsaved changes are then
    // discarded.
    auto fresh = read_object_or_empty(path_);
    std::lock_guard lk(mu_);
    data_ = std::move(fresh);
}

StoreRegistry::StoreRegistry(DirResolver data_dir) : data_dir_(std::move(data_dir)) {}

Result<std::shared_ptr<StoreFile>> StoreRegistry::open(std::string_view file_name) {
    if (!is_plain_file_name(file_name)) return err("nombre de archivo de store no válido");
    {
        std::lock_guard lk(mu_);
        if (auto it = open_.find(file_name); it != open_.end()) return it->second;
    }
    auto dir = data_dir_();
    if (!dir) return err(dir.error());
    auto store = std::make_shared<StoreFile>(*dir / std::string(file_name));
    std::lock_guard lk(mu_);
    // The lock was dropped while the file was read, so two threads may both have loaded it.
    // try_emplace keeps the first store and both callers receive that one.
    auto [it, inserted] = open_.try_emplace(std::string(file_name), store);
    return it->second;
}

std::shared_ptr<StoreFile> StoreRegistry::find(std::string_view file_name) const {
    std::lock_guard lk(mu_);
    auto it = open_.find(file_name);
    return it == open_.end() ? nullptr : it->second;
}

}  // namespace halvorix::shell
