#pragma once
// The shell's own plugins for the page, reached as "plugin:<name>|<command>".
//
//   store         load get set has delete keys values entries length clear
//                 reset reload save get_store (see store_plugin.cpp)
//   opener        open_url {url}
//   notification  notify {title, body}, is_permission_granted, request_permission
//   log           log {level, message, location?}
//   event         listen {event}: the page has its listener of that event
//
// Each maker answers a new plugin; the *_commands lists name every command
// the plugin has, for granting them.

#include "shell/bridge.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace halvorix::shell {

std::shared_ptr<Plugin> make_store_plugin();
std::shared_ptr<Plugin> make_opener_plugin();
std::shared_ptr<Plugin> make_notification_plugin();
std::shared_ptr<Plugin> make_log_plugin();
std::shared_ptr<Plugin> make_event_plugin();

const std::vector<std::string_view>& store_commands();
const std::vector<std::string_view>& opener_commands();
const std::vector<std::string_view>& notification_commands();
const std::vector<std::string_view>& log_commands();
const std::vector<std::string_view>& event_commands();

// What "plugin:event|listen" runs with the event's name (the log bus holds
// "log:entry" lines until the page listens). Set once; nullptr clears it.
void set_page_listen_hook(void (*hook)(std::string_view event));

// Adds `plugin` and grants the page each of `commands`.
void install_plugin(Bridge& bridge, std::shared_ptr<Plugin> plugin, const std::vector<std::string_view>& commands);

// Adds the store, log and event plugins with every command granted; with
// `desktop_plugins` also the opener and notification plugins, which reach
// the desktop (a browser, the notification service).
void install_default_plugins(Bridge& bridge, bool desktop_plugins = true);

}  // namespace halvorix::shell
