#pragma once
// Opening a web address in the user's browser. Only plain http:// and
// https:// addresses with a host are opened; the address goes to the desktop's
// default handler through GIO, never through a shell command.

#include "common/result.hpp"

#include <string_view>

namespace halvorix::shell {

// Checks that `url` is an absolute http:// or https:// address with a host
// (optionally a port), made only of URI characters with valid %-escapes and
// without user information. Fails with a Spanish text otherwise.
Status validate_external_url(std::string_view url);

// Validates `url` and asks the desktop to open it with the default browser.
Status open_url(std::string_view url);

}  // namespace halvorix::shell
