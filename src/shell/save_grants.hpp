#pragma once
// Paths the user chose in the shell's own save dialog during this run. A
// command that writes a file the page names (the chart capture) writes only
// to such a path, once: the page alone can never pick where a file goes.

#include <string>
#include <string_view>

namespace halvorix::shell {

// Records a path the save dialog answered (trimmed of white space).
void grant_save_path(std::string_view path);
// Whether `path` (trimmed) was granted and not used yet.
bool has_save_grant(std::string_view path);
// Uses the grant up; answers whether there was one.
bool consume_save_grant(std::string_view path);
// Forgets every grant (tests only).
void clear_save_grants_for_testing();

}  // namespace halvorix::shell
