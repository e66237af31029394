#pragma once
// Deleting keys of one of the backend's store files ("settings.json",
// "state.json") through the file's shared store object, the one every reader
// and writer of the file in the process goes through: a later save of the
// file, by the backend or the interface, never brings a deleted key back.

#include "common/result.hpp"
#include "shell/app_handle.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace halvorix::commands {

// Removes every listed key the store holds and, only when at least one was
// there, saves the file and logs one info line. Fails with a text when the
// name is not a plain file name, the store cannot be opened or the write
// fails.
Status remove_store_keys(const shell::AppHandle& app, std::string_view file_name,
                         const std::vector<std::string>& keys);

}  // namespace halvorix::commands
