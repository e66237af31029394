#pragma once
// The window guard: shortly after start-up, when the restored main window
// overlaps no monitor (a monitor was unplugged, the resolution changed), it
// is moved to the centre of the primary monitor. One pass, no state.

#include "shell/app_handle.hpp"
#include "shell/window_access.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <span>

namespace halvorix {

inline constexpr std::chrono::milliseconds kWindowGuardDelay{600};

// Whether `window` shares at least one pixel with `monitor` (touching edges
// do not count). Computed in 64 bits: no coordinate can overflow.
bool window_overlaps(const shell::WindowRect& window, const shell::WindowRect& monitor);
bool window_overlaps_any(const shell::WindowRect& window, std::span<const shell::WindowRect> monitors);

// Where a window of `size` goes on `primary`: centred, or at the monitor's
// left/top edge in a direction where the window is larger than the monitor.
shell::WindowPoint centred_on(shell::WindowSize size, const shell::WindowRect& primary);

// One pass on the main thread over `window` (nullptr: nothing happens).
void window_guard_pass(shell::WindowAccess* window);

// The task body: waits kWindowGuardDelay on the clock seam, then runs one
// pass over the window "main" on the shell's main thread.
boost::asio::awaitable<void> window_guard_task(shell::AppHandle app);

}  // namespace halvorix
