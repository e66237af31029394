#pragma once
// "plugin:dialog|…": native dialogs, shown on the main thread and answered
// when the user closes them.
//
//   message {message, title?, kind?: "info"|"warning"|"error",
//            buttons?: "ok"|"okCancel"|"yesNo"}      → true (OK/Yes) | false
//   open    {title?, directory?, multiple?, defaultPath?,
//            filters?: [{name, extensions: ["png", …]}]} → path | [paths] | null
//   save    {title?, defaultPath?, filters?}         → path | null

#include "shell/bridge.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace halvorix::shell::gtk {

// `parent` answers the window dialogs belong to (nullptr when none).
std::shared_ptr<Plugin> make_dialog_plugin(std::function<GtkWindow*()> parent);
const std::vector<std::string_view>& dialog_plugin_commands();

}  // namespace halvorix::shell::gtk
