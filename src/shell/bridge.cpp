/*
 * Decides whether a page request may run and who answers it. invoke() checks the origin and frame,
 * then sends the command either to a registered plugin, after a look in the permission set, or to
 * the program's handler. Refusals, unknown names and exceptions thrown during the call end in a
 * rejected reply. plugins_ and acl_ have no lock, so add_plugin() and allow() belong before
 * requests can arrive on another thread.
 */
#include "shell/bridge.hpp"

#include "shell/log.hpp"

#include <exception>

namespace halvorix::shell {
namespace {

constexpr std::string_view kTarget = "halvorix::shell";
constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

Bridge::Bridge(AppHandle app, std::string allowed_origin, CommandHandler handler)
    : app_(std::move(app)), origin_(std::move(allowed_origin)), handler_(std::move(handler)) {}

void Bridge::add_plugin(std::shared_ptr<Plugin> plugin) {
    // A null plugin is dropped here, so invoke() can dereference the entries unchecked.
    if (plugin) plugins_.push_back(std::move(plugin));
}

void Bridge::allow(std::string plugin_command) { acl_.insert(std::move(plugin_command)); }

void Bridge::invoke(InvokeRequest req, InvokeReply reply) {
    // Checked before anything else: a foreign document or an embedded frame
    // never reaches a command, not even to learn whether it exists.
    if (req.origin != origin_ || !req.top_frame) {
        log::warn(kTarget, "petición rechazada: origen {} (marco principal: {})", req.origin, req.top_frame);
        reply.reject("origen no permitido");
        return;
    }

    const std::string name = req.command;  // the handler may take the request
    try {
        if (name.starts_with(kPluginPrefix)) {
            // For "plugin:store|get" the plugin is "store", the command "get" and the grant
            // "store:get". The views point into name, which outlives them.
            const std::string_view rest = std::string_view(name).substr(kPluginPrefix.size());
            const auto bar = rest.find('|');
            // A name without "|" names no plugin command, so nothing grants it.
            const std::string_view plugin = bar == std::string_view::npos ? rest : rest.substr(0, bar);
            const std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
            std::string grant;
            grant.reserve(plugin.size() + 1 + command.size());
            grant.append(plugin).append(":").append(command);
            // The grant is checked before the plugin list, so an ungranted name gets the same
            // answer whether or not such a plugin exists.
            if (bar == std::string_view::npos || !acl_.contains(grant)) {
                reply.reject("Command " + name + " not allowed by ACL");
                return;
            }
            for (const auto& p : plugins_) {
                if (p->name() != plugin) continue;
                if (p->invoke(app_, command, req.args, reply)) return;
                // Only the first plugin with this name is asked.
                break;
            }
            reply.reject("Command " + name + " not found");
            return;
        }
        if (handler_ && handler_(app_, std::move(req), reply)) return;
        reply.reject("Command " + name + " not found");
    } catch (const std::exception& e) {
        // Covers what is thrown before the handler returns; a reply given later is outside this
        // try.
        log::error(kTarget, "el comando {} falló: {}", name, e.what());
        reply.reject("error interno en " + name + ": " + e.what());
    } catch (...) {
        log::error(kTarget, "el comando {} falló con una excepción desconocida", name);
        reply.reject("error interno en " + name);
    }
}

}  // namespace halvorix::shell
