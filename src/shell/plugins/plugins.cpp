/*
 * Turns each plugin's command list into grants on the bridge and then registers the plugin. The
 * event plugin is defined here too: it passes the event name to one process-wide hook before it
 * resolves the reply. The hook is atomic, so setting it may overlap with a running command.
 */
#include "shell/plugins/plugins.hpp"

#include <atomic>
#include <string>

namespace halvorix::shell {

namespace {

std::atomic<void (*)(std::string_view)> g_listen_hook{nullptr};

// "listen {event}": the page has registered its listener of a named event.
class EventPlugin final : public Plugin {
public:
    std::string_view name() const override { return "event"; }
    bool invoke(const AppHandle&, std::string_view command, const nlohmann::json& args, InvokeReply reply) override {
        if (command != "listen") return false;
        const auto event = args.is_object() ? args.find("event") : args.end();
        if (!args.is_object() || event == args.end() || !event->is_string()) {
            reply.reject("se esperaba {event: texto}");
            return true;
        }
        // Loaded once, so the pointer tested is the one called even if the hook is cleared
        // meanwhile. The name is a view into args; a hook that keeps it must copy it.
        if (auto hook = g_listen_hook.load()) hook(event->get_ref<const std::string&>());
        reply.resolve_null();
        return true;
    }
};

}  // namespace

std::shared_ptr<Plugin> make_event_plugin() { return std::make_shared<EventPlugin>(); }

const std::vector<std::string_view>& event_commands() {
    static const std::vector<std::string_view> list = {"listen"};
    return list;
}

void set_page_listen_hook(void (*hook)(std::string_view event)) { g_listen_hook.store(hook); }

void install_plugin(Bridge& bridge, std::shared_ptr<Plugin> plugin, const std::vector<std::string_view>& commands) {
    // Builds grants such as "event:listen". The name is read before the plugin is moved away
    // below.
    const std::string prefix = std::string(plugin->name()) + ":";
    for (auto c : commands) bridge.allow(prefix + std::string(c));
    bridge.add_plugin(std::move(plugin));
}

void install_default_plugins(Bridge& bridge, bool desktop_plugins) {
    install_plugin(bridge, make_store_plugin(), store_commands());
    install_plugin(bridge, make_log_plugin(), log_commands());
    install_plugin(bridge, make_event_plugin(), event_commands());
    if (desktop_plugins) {
        install_plugin(bridge, make_opener_plugin(), opener_commands());
        install_plugin(bridge, make_notification_plugin(), notification_commands());
    }
}

}  // namespace halvorix::shell
