#pragma once
// Key-value JSON store files in the application-data folder. The process
// keeps one in-memory store object per file, shared by the backend and the
// interface: a key read through it sees every change made through it, and a
// save writes all of its keys as one JSON object. A file that is absent,
// unreadable (not a regular file, not UTF-8, deeper than the strict reader's
// cap...) or not a JSON object opens as an empty store that its next save
// replaces. A save never leaves a half-written file: it writes a temporary
// file beside the target, syncs it and renames it over the old one.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::shell {

class StoreFile {
public:
    explicit StoreFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    std::optional<nlohmann::json> get(std::string_view key) const;
    bool has(std::string_view key) const;
    void set(std::string key, nlohmann::json value);
    // Removes the key; answers whether it was present.
    bool remove(std::string_view key);
    // Removes every listed key; answers how many were present.
    std::size_t remove_keys(const std::vector<std::string>& keys);
    std::vector<std::string> keys() const;
    std::size_t length() const;
    void clear();
    // The whole content as one JSON object.
    nlohmann::json entries() const;

    // Writes every key to the file (temporary file, sync, rename).
    Status save() const;
    // Reads the file again, replacing the in-memory content (absent,
    // unreadable or non-object content reads as empty).
    void reload();

private:
    std::filesystem::path path_;
    mutable std::mutex mu_;
    mutable std::mutex save_mu_;  // serialises saves so an older copy never lands last
    nlohmann::json data_ = nlohmann::json::object();
};

class StoreRegistry {
public:
    using DirResolver = std::function<Result<std::filesystem::path>()>;
    explicit StoreRegistry(DirResolver data_dir);

    // The shared store of `file_name` in the application-data folder, opened
    // (read from disk) on first use. The name must be a plain file name.
    Result<std::shared_ptr<StoreFile>> open(std::string_view file_name);
    // The store if it is already open.
    std::shared_ptr<StoreFile> find(std::string_view file_name) const;

private:
    DirResolver data_dir_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<StoreFile>, std::less<>> open_;
};

// Whether `name` is a plain file name (no folder part, not "." or "..").
bool is_plain_file_name(std::string_view name);

// Writes `bytes` to `target` through a temporary file in the same folder
// ("<target>.tmp-<pid>-<n>"), synced and renamed over the target. A missing
// folder is created readable by the user alone.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The largest file read_regular_file() reads.
inline constexpr std::uintmax_t kMaxReadFileSize = 256u << 20;

// Reads a whole file without ever blocking on what sits at the path: it is
// opened non-blocking and must be a regular file (a FIFO or a device fails
// at once) of at most kMaxReadFileSize bytes. The error is the operating
// system's text or says what was wrong with the file.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// Creates `dir` and any missing parent, each readable by the user alone
// (mode 0700, as the XDG base directories ask for folders created on the
// user's behalf). Folders that exist already are left as they are.
Status create_private_directories(const std::filesystem::path& dir);

}  // namespace halvorix::shell
