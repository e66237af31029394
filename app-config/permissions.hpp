#pragma once
// The permission list of the page in window "main": which of the shell's
// plug-in commands it may call, and, for the store plug-in, which files and
// keys. The program's own commands are not governed by this list.
//
//   window  close is_maximized maximize minimize set_focus start_dragging
//           toggle_maximize unmaximize unminimize
//   dialog  message save
//   opener  open_url (http and https only; the opener checks)
//   store   load get set save — the operations the interface uses — only
//           "settings.json" and "history.json", and in them only the
//           interface's own keys
//   event   listen (the page's word that its listener of an event is in
//           place: the log bus holds early "log:entry" lines until then)
//
// Nothing of the notification, log or window-state plug-ins: the backend
// alone uses them. Any other plug-in command is refused by the bridge with
// "Command {} not allowed by ACL".

#include "shell/bridge.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace halvorix::app_config {

// The store files and keys the page may reach.
const std::vector<std::string_view>& page_store_files();
const std::vector<std::string_view>& page_store_keys();

// The store plug-in as the page sees it: the shell's store plug-in behind a
// check of the file and the key of every command. Refused accesses answer
// "archivo de store no permitido: {}" or "clave de store no permitida: {}".
std::shared_ptr<shell::Plugin> make_page_store_plugin();
const std::vector<std::string_view>& page_store_commands();

// The dialog commands the page is granted (no "open": nothing asks for it).
const std::vector<std::string_view>& page_dialog_commands();

// Grants `plugin`'s `commands` to the page ("plugin:command" entries).
void grant(shell::Bridge& bridge, std::string_view plugin, const std::vector<std::string_view>& commands);

}  // namespace halvorix::app_config
