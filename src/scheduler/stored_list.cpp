/*
 * Reads a list through the state store, then parses the file's text again to recover the repeated
 * keys; saving goes through the store alone.
 */
#include "scheduler/stored_list.hpp"

#include "shell/store.hpp"
#include "state_store/state_store.hpp"

#include <fstream>
#include <sstream>

namespace halvorix::scheduler {

namespace {

// Gives nullopt only when the file can't be opened; an empty file gives an empty string.
std::optional<std::string> read_file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

StoredList read_stored_list(const shell::AppHandle& app, std::string_view key) {
    StoredList out;
    out.value = state_store_get(app, key);
    if (!out.value) return out;
    // From here on a failure costs only the duplicate information: `value` is already set, and
    // ref() falls back to it.
    auto store = app.stores().open("state.json");
    if (!store) return out;
    auto text = read_file_text((*store)->path());
    if (!text) return out;
    auto doc = json::parse_strict(*text);
    if (!doc || !doc->json().is_object()) return out;
    out.document.emplace(std::move(*doc));
    // Taken after the move, since `in_document` must point into the parse that `out` owns.
    const auto& root = out.document->json();
    auto it = root.find(key);
    // If the file holds [1] but the store gave [1,2], the pointer stays null and the store's value
    // wins.
    if (it != root.end() && *it == *out.value) out.in_document = &*it;
    return out;
}

Status save_list(const shell::AppHandle& app, std::string_view key, std::string_view unreadable_key,
                 const std::optional<nlohmann::json>& unreadable, nlohmann::json list) {
    auto store = app.stores().open("state.json");
    if (!store) return err(store.error());
    // Both keys go out in the single save below; save_list_copy forgets the kept-aside value only
    // once that succeeds.
    if (unreadable) (*store)->set(std::string(unreadable_key), *unreadable);
    (*store)->set(std::string(key), std::move(list));
    return (*store)->save();
}

}  // namespace halvorix::scheduler
