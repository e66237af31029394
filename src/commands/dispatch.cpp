#include "commands/dispatch.hpp"

#include <string_view>

namespace halvorix::commands {
namespace {

using shell::AppHandle;
using shell::InvokeReply;
using shell::InvokeRequest;

void greet(InvokeReply reply) { reply.resolve_json(nlohmann::json("Hello from Halvorix")); }

}  // namespace

bool dispatch_command(const AppHandle& app, const InvokeRequest& req, InvokeReply reply) {
    (void)app;
    const std::string_view name = req.command;
    if (name == "greet") {
        greet(std::move(reply));
        return true;
    }
    return false;
}

}  // namespace halvorix::commands
