#pragma once
// The window guard: shortly after start-up, when the restored main window
// overlaps no monitor (a monitor was unplugged, the resolution changed), it
// is moved to the centre of the primary monitor. One pass, no state.

#include "shell/app_handle.hpp"
#include "shell/window_access.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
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

// Where the main window opens from its remembered frame.
struct RestoredPlacement {
    std::optional<shell::WindowPoint> position;  // nullopt: the toolkit centres the window
    shell::WindowSize size;
};

// The target monitor is the one the remembered frame (`position`, `size`)
// overlaps most, else the primary one (else the first). A position is kept
// when the frame overlaps any monitor by at least a pixel, the same rule as
// the start-up pass. The size is limited to the target's work area, never
// below `min_size`, and a kept position is shifted so the frame lies inside
// that work area (at its left/top edge when the minimum is larger): a window
// remembered from a larger screen must not open with its right end, where
// the page draws the window buttons, off-screen. No monitors: the position
// is dropped and the size kept.
RestoredPlacement place_restored_window(std::optional<shell::WindowPoint> position, shell::WindowSize size,
                                        std::span<const shell::MonitorInfo> monitors, shell::WindowSize min_size);

// The normal (unmaximised) position to remember for a window maximised on
// `now_on`: unchanged when the normal frame lies mostly on that monitor,
// else the frame centred in its work area, so the window comes back
// maximised where it was last, not where it was last unmaximised.
shell::WindowPoint normal_position_on(std::optional<shell::WindowPoint> position, shell::WindowSize size,
                                      std::span<const shell::MonitorInfo> monitors, const shell::MonitorInfo& now_on);

// One pass on the main thread over `window` (nullptr: nothing happens).
void window_guard_pass(shell::WindowAccess* window);

// The task body: waits kWindowGuardDelay on the clock seam, then runs one
// pass over the window "main" on the shell's main thread.
boost::asio::awaitable<void> window_guard_task(shell::AppHandle app);

}  // namespace halvorix
