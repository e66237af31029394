#pragma once
// Helpers shared by the command bodies' sources (not a public interface).

#include "commands/commands.hpp"

// Reads one argument into `var`, or ends the body with the reader's text.
#define HLX_ARG(var, expr)                                  \
    auto var##_arg_ = (expr);                               \
    if (!var##_arg_) return ::halvorix::err(var##_arg_.error()); \
    auto var = std::move(var##_arg_.value())

// The same inside a coroutine body.
#define HLX_CO_ARG(var, expr)                                  \
    auto var##_arg_ = (expr);                                  \
    if (!var##_arg_) co_return ::halvorix::err(var##_arg_.error()); \
    auto var = std::move(var##_arg_.value())

namespace halvorix::commands {

// A value of a record type (anything with a to_json overload) as an answer.
template <class T>
Answer answer_of(const Result<T>& r) {
    if (!r) return err(r.error());
    return nlohmann::ordered_json(to_json(r.value()));
}

// Control characters of an outside text escaped as the log writes them
// (log::escape_controls); every log line is escaped anyway where it is
// written, this is for texts that also go elsewhere.
std::string log_safe(std::string_view text);

// reset_all's part on the price watchers: first every scheduled order is
// cancelled and every alert removed (refusals logged), then, after the stored
// keys are gone, their lists, timers and indexes are emptied in memory.
void reset_all_cancel_watchers(const shell::AppHandle& app);
void reset_all_forget_watchers(const shell::AppHandle& app);

// A random version-4 UUID, lower-case 8-4-4-4-12.
std::string new_uuid_v4();

}  // namespace halvorix::commands
