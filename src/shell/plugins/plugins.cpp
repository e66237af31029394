#include "shell/plugins/plugins.hpp"

#include <string>

namespace halvorix::shell {

void install_plugin(Bridge& bridge, std::shared_ptr<Plugin> plugin, const std::vector<std::string_view>& commands) {
    const std::string prefix = std::string(plugin->name()) + ":";
    for (auto c : commands) bridge.allow(prefix + std::string(c));
    bridge.add_plugin(std::move(plugin));
}

void install_default_plugins(Bridge& bridge, bool desktop_plugins) {
    install_plugin(bridge, make_store_plugin(), store_commands());
    install_plugin(bridge, make_log_plugin(), log_commands());
    if (desktop_plugins) {
        install_plugin(bridge, make_opener_plugin(), opener_commands());
        install_plugin(bridge, make_notification_plugin(), notification_commands());
    }
}

}  // namespace halvorix::shell
