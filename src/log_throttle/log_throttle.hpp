#pragma once
// A warning that can repeat many times a second (a failing request, the
// exchange's cool-down, a failing book snapshot) is written once and then
// counted: repeats of the same text under the same key within 30 s are
// silenced, and the next writing reports how many were.

#include <chrono>
#include <string_view>

namespace halvorix {

inline constexpr std::chrono::seconds kWarnThrottleWindow{30};

// Logs "{key}: {text}" at warn under "halvorix::log_throttle", or silences
// it as a repeat. Time comes from shell::clock().
void warn_throttled(std::string_view key, std::string_view text);

}  // namespace halvorix
