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

#include <span>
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

// A script dispatching "halvorix:event" with this name and payload. The
// detail travels as one ASCII-only string literal (quotes, line separators
// and script end tags cannot break out of it). Fails when the payload is not
// one JSON value or the name is not valid UTF-8.
Result<std::string> event_dispatch_script(std::string_view event, std::string_view payload_json);

// The same for a payload the program serialised itself (every emitted
// event's): it is not parsed again, only escaped, in one pass. Whatever the
// text, it stays inside the literal; text that is not JSON would only be
// dropped by the page's reader. Fails when the name is not valid UTF-8.
Result<std::string> event_dispatch_script_of_own_json(std::string_view event, std::string_view payload_json);

// The detail {"event":name,"payload":payload} of one event the program
// serialised itself, as one double-quoted, ASCII-only string literal (the
// same escaping as above). Fails when the name is not valid UTF-8.
Result<std::string> event_detail_literal_of_own_json(std::string_view event, std::string_view payload_json);
// The same for a payload from elsewhere: fails when it is not one JSON value.
Result<std::string> event_detail_literal(std::string_view event, std::string_view payload_json);

// One script dispatching "halvorix:event" once per detail, in the given
// order, each detail one of the literals above. The page sees the same
// events, one by one, as from one script per event.
std::string batch_dispatch_script(std::span<const std::string> literals);

}  // namespace halvorix::shell::gtk
