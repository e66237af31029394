#pragma once
// Reading and writing one of the watchers' stored lists in "state.json"
// (`scheduled_orders`, `price_alerts`), shared by the scheduler and the
// price alerts.

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace halvorix::scheduler {

// A stored value together with the repeated keys of the file it came from.
struct StoredList {
    std::optional<nlohmann::json> value;  // none when the key is absent
    // The file's own parse, when it holds the same value: the store keeps the
    // last of two equal keys silently, the file's text still shows them.
    std::optional<json::StrictValue> document;
    const nlohmann::json* in_document = nullptr;

    json::JsonRef ref() const {
        if (in_document) return json::JsonRef(*in_document, &document->duplicates());
        return json::JsonRef(*value);
    }
};

// The key's value through state_store_get (which moves a legacy copy over
// from "settings.json").
StoredList read_stored_list(const shell::AppHandle& app, std::string_view key);

// Sets `key` to `list` (and, first, `unreadable_key` to the kept-aside value
// when there is one) and saves "state.json"; the store's error text.
Status save_list(const shell::AppHandle& app, std::string_view key, std::string_view unreadable_key,
                 const std::optional<nlohmann::json>& unreadable, nlohmann::json list);

// Versioned saves of a list kept in memory (the scheduled orders, the price
// alerts). Every change bumps the list's version and copies it under the
// list's lock; the copies are saved outside it, and an older copy never lands
// after a newer one.
template <class Item>
struct ListCopy {
    std::vector<Item> items;
    std::uint64_t version = 0;
    std::optional<nlohmann::json> unreadable;  // the kept-aside unreadable list
};

// `list` has `list`, `version` and `unreadable`; call with its lock held.
template <class List>
auto copy_locked(List& list) -> ListCopy<typename decltype(list.list)::value_type> {
    ++list.version;
    return {list.list, list.version, list.unreadable};
}

// Saves `copy` (each item through `to_json`) unless a newer copy was saved
// already; a kept-aside unreadable list is written in the same save and then
// forgotten. `saves` has `mu` and `saved_version`; `list` is the list the copy
// came from. The store's error text.
template <class Item, class Saves, class List, class ToJson>
Status save_list_copy(const shell::AppHandle& app, Saves& saves, List& list, std::string_view key,
                      std::string_view unreadable_key, const ListCopy<Item>& copy, ToJson to_json) {
    std::lock_guard lk(saves.mu);
    if (copy.version < saves.saved_version) return {};
    nlohmann::json array = nlohmann::json::array();
    for (const auto& item : copy.items) array.push_back(to_json(item));
    auto saved = save_list(app, key, unreadable_key, copy.unreadable, std::move(array));
    if (!saved) return saved;
    saves.saved_version = copy.version;
    if (copy.unreadable) {
        std::lock_guard list_lock(list.mu);
        list.unreadable.reset();
    }
    return {};
}

}  // namespace halvorix::scheduler
