#pragma once
// The JavaScript the shell injects into the page, and the scripts it runs to
// deliver events. Toolkit independent text, so it can be tested alone.
//
// Two worlds meet only through DOM CustomEvents on `document`, whose detail is
// always a JSON string (only strings cross worlds cleanly):
//   page  → "halvorix:invoke" {id, cmd, args}
//   isolated world "halvorix" → posts {cmd, args} to the "halvorix" message
//           handler (registered only in that world) and answers with
//   "halvorix:reply" {id, ok, value | error}
//   backend → "halvorix:event" {event, payload}, fanned out by the page API.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace halvorix::shell::gtk {

// The name of the isolated script world and of its message handler.
inline constexpr const char* kBridgeWorld = "halvorix";
inline constexpr const char* kBridgeHandler = "halvorix";

// Runs in the isolated world: relays invoke events to the handler.
std::string_view isolated_world_script();
// Runs in the page world: defines window.__HALVORIX__ {invoke, listen}.
std::string_view page_world_script();

// A script dispatching "halvorix:event" with this name and payload. Fails
// when the payload is not one JSON value or the name is not valid UTF-8.
Result<std::string> event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace halvorix::shell::gtk
