// Scheduled orders and price alerts as commands.

#include "commands/command_util.hpp"

namespace halvorix::commands {

void reset_all_cancel_watchers(const shell::AppHandle&) {}
void reset_all_forget_watchers(const shell::AppHandle&) {}

}  // namespace halvorix::commands
