/*
 * Keeps the page's allow-lists and a store plug-in that enforces them on each call.
 * PageStorePlugin::invoke checks the command, then the file, then, for get and set, the key, and
 * hands the call to the wrapped store once these checks pass. The lists are function-local statics
 * returned by reference, so they are built on first use and their views of string literals stay
 * valid. grant turns such a list into the bridge's entries.
 */
#include "app-config/permissions.hpp"

#include "shell/plugins/plugins.hpp"

#include <algorithm>
#include <string>

namespace halvorix::app_config {
namespace {

using nlohmann::json;

// Exact, case-sensitive comparison: "Settings.json" does not match "settings.json".
bool listed(const std::vector<std::string_view>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

class PageStorePlugin final : public shell::Plugin {
public:
    PageStorePlugin() : inner_(shell::make_store_plugin()) {}

    std::string_view name() const override { return "store"; }

    bool invoke(const shell::AppHandle& app, std::string_view command, const json& args,
                shell::InvokeReply reply) override {
        // Returns false with the reply untouched, whereas a refused file or key returns true, the
        // rejection having answered the call.
        if (!listed(page_store_commands(), command)) return false;
        // Arguments that are not an object take the same route as a missing path. is_string must
        // come before get_ref, which throws on another type.
        const auto path = args.is_object() ? args.find("path") : args.end();
        if (path == args.end() || !path->is_string() || !listed(page_store_files(), path->get_ref<const std::string&>())) {
            reply.reject("archivo de store no permitido: " + (path != args.end() && path->is_string()
                                                                    ? path->get<std::string>()
                                                                    : std::string("(ninguno)")));
            return true;
        }
        if (command == "load" || command == "save") {
            // Only the file name goes on: "load" options could set keys.
            return inner_->invoke(app, command, json{{"path", *path}}, std::move(reply));
        }
        const auto key = args.find("key");
        if (key == args.end() || !key->is_string() || !listed(page_store_keys(), key->get_ref<const std::string&>())) {
            reply.reject("clave de store no permitida: " +
                         (key != args.end() && key->is_string() ? key->get<std::string>() : std::string("(ninguna)")));
            return true;
        }
        return inner_->invoke(app, command, args, std::move(reply));
    }

private:
    std::shared_ptr<shell::Plugin> inner_;
};

}  // namespace

const std::vector<std::string_view>& page_store_files() {
    static const std::vector<std::string_view> files = {"settings.json", "history.json"};
    return files;
}

const std::vector<std::string_view>& page_store_keys() {
    static const std::vector<std::string_view> keys = {
        "preferences",   "ui_state",       "logs_state",     "market_state",
        "favorites_state", "symbols_cache", "delisted_symbols_state", "drawings_state",
        "chart_notes",   "holdings_state", "orders_state",   "kline_history",
    };
    return keys;
}

std::shared_ptr<shell::Plugin> make_page_store_plugin() { return std::make_shared<PageStorePlugin>(); }

// invoke treats a command listed here, other than load and save, as one that needs a listed key.
const std::vector<std::string_view>& page_store_commands() {
    static const std::vector<std::string_view> commands = {"load", "get", "set", "save"};
    return commands;
}

const std::vector<std::string_view>& page_dialog_commands() {
    static const std::vector<std::string_view> commands = {"message", "save"};
    return commands;
}

void grant(shell::Bridge& bridge, std::string_view plugin, const std::vector<std::string_view>& commands) {
    // Plugin "store" with command "get" becomes "store:get".
    for (auto c : commands) bridge.allow(std::string(plugin) + ":" + std::string(c));
}

}  // namespace halvorix::app_config
