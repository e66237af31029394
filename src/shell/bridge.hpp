#pragma once
// The bridge between the page and the backend, independent of the window
// toolkit. Every request names a command; "plugin:<plugin>|<command>" goes to
// a shell plugin (if the permission list grants it), anything else to the
// program's command handler. Only the top frame of the application's own
// origin may call; anything else is refused before any command runs.

#include "shell/app_handle.hpp"
#include "shell/invoke.hpp"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::shell {

// The program's command handler: answers true when it knows the name (and
// then answers the reply, now or later; it may have taken the request, moved
// from it), false to let the shell answer "Command {} not found" (the request
// is then left as it was). Requests are moved, never copied, on their way:
// copying a JSON value costs one stack frame per level of nesting.
using CommandHandler = std::function<bool(const AppHandle& app, InvokeRequest&& req, InvokeReply reply)>;

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Handles "plugin:<name>|<command>". Answers false for an unknown command.
    virtual bool invoke(const AppHandle& app, std::string_view command, const nlohmann::json& args,
                        InvokeReply reply) = 0;
};

class Bridge {
public:
    Bridge(AppHandle app, std::string allowed_origin, CommandHandler handler);

    void add_plugin(std::shared_ptr<Plugin> plugin);
    // Grants the page "<plugin>:<command>" (e.g. "store:get").
    void allow(std::string plugin_command);

    void invoke(InvokeRequest req, InvokeReply reply);

    const std::string& allowed_origin() const { return origin_; }

private:
    AppHandle app_;
    std::string origin_;
    CommandHandler handler_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
    std::set<std::string, std::less<>> acl_;
};

}  // namespace halvorix::shell
