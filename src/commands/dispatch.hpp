#pragma once
// The program's command surface: every named command the interface sends
// reaches `dispatch_command`, which reads its arguments, runs its body (at once
// on the delivering thread, or as a task on the runtime for commands that
// wait on the exchange) and answers the request exactly once.

#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

#include <string_view>
#include <vector>

namespace halvorix::commands {

// True when the name is one of the program's commands (the request is then
// taken and answered, now or later); false for any other name, which the
// shell answers (the request is then left as it was). Names are compared
// exactly: no case folding, trimming or prefixes. A task's request is moved
// into the task, never copied.
bool dispatch_command(const shell::AppHandle& app, shell::InvokeRequest&& req, shell::InvokeReply reply);

// The command names in table order, and whether one runs as a task.
std::vector<std::string_view> command_names();
bool runs_as_task(std::string_view name);

}  // namespace halvorix::commands
