#pragma once
// "plugin:window|…": the page's own window, for a page that draws its own
// title bar. Every command answers null unless noted; runs on the main thread.
//
//   minimize, maximize, unmaximize, toggle_maximize, unminimize, set_focus,
//   close, start_dragging (moves the window with the pointer while the
//   primary button stays down), is_maximized → bool
//
// The shell emits "window:resized" {width, height} when the window's size or
// maximised state changes.

#include "shell/bridge.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace halvorix::shell::gtk {

// `window` answers the page's window (nullptr once it is gone).
std::shared_ptr<Plugin> make_window_plugin(std::function<GtkWindow*()> window);
const std::vector<std::string_view>& window_plugin_commands();

}  // namespace halvorix::shell::gtk
