#pragma once
// Reading and writing one of the watchers' stored lists in "state.json"
// (`scheduled_orders`, `price_alerts`), shared by the scheduler and the
// price alerts.

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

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

}  // namespace halvorix::scheduler
