#pragma once
// The two state files of the backend, "settings.json" and "state.json", in
// the application-data folder.
//
// repair_store_files runs once at start-up, before any store is opened: it
// drops a leading byte-order mark, keeps the last valid content of each file
// as "<name>.bak", restores a damaged file from a valid copy and otherwise
// moves the damaged file aside as "<name>.corrupto". Valid content here is
// content that is_valid_store_content accepts and whose top level is an
// object: a store reads anything else as empty. Every problem is logged
// and the next file is checked; nothing here fails the start. It first
// removes the temporary files ("<file>.tmp-<pid>-<n>") of saves that a crash
// or a kill interrupted. Only regular files are read: anything else at a
// file's path (a FIFO...) is reported as unreadable and left alone.
//
// state_store_get reads one of the backend's own keys from "state.json";
// a key that is still only in "settings.json" (where state was kept before
// "state.json" existed) is copied into "state.json" on its first read.

#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace halvorix {

// Checks "settings.json", then "state.json", in `data_dir`.
void repair_store_files(const std::filesystem::path& data_dir);

// The value of `key` in "state.json" (JSON null included), else the value
// in "settings.json" (copied into "state.json" and saved), else nothing.
// A store that cannot be opened reads as absent, without a message.
std::optional<nlohmann::json> state_store_get(const shell::AppHandle& app, std::string_view key);

// The repair's validity test: after an optional leading UTF-8 byte-order
// mark has been removed by the caller, `bytes` hold exactly one JSON value
// of any kind, surrounded by nothing but JSON white space, that the strict
// reader reads, the same reader the store files are opened with: no number
// beyond a double, no lone surrogate escape, no NUL byte, nesting at most
// json::kMaxDepth deep, valid UTF-8.
bool is_valid_store_content(std::string_view bytes);

}  // namespace halvorix
