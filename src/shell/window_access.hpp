#pragma once
// What the backend may ask of and do to a native window: its frame's place
// on the desktop, the monitors, and its state. Implemented by each shell that
// has real windows; only used on the shell's main thread.
//
// Coordinates are those of the windowing system's desktop in the toolkit's
// units (logical pixels, `scale_factor` physical pixels each), the same units
// for windows and monitors, so they can be compared directly. Global desktop
// positions exist only on X11; elsewhere `is_x11()` is false and positions
// answer an error.

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace halvorix::shell {

struct WindowPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct WindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct WindowRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowRect&) const = default;
};

struct MonitorInfo {
    WindowRect geometry;   // the whole screen area
    WindowRect work_area;  // without panels and task bars
    int scale_factor = 1;
    bool primary = false;
};

class WindowAccess {
public:
    virtual ~WindowAccess() = default;

    // Whether the display is X11 (the only one with global window positions).
    virtual bool is_x11() const = 0;

    // The outer frame (decorations and title bar included).
    virtual Result<WindowPoint> outer_position() const = 0;
    virtual Result<WindowSize> outer_size() const = 0;
    // The client area's size, as the window-state memory restores it.
    virtual Result<WindowSize> inner_size() const = 0;
    virtual int scale_factor() const = 0;

    // Every monitor, in the display's order.
    virtual Result<std::vector<MonitorInfo>> monitors() const = 0;
    // The primary monitor; an error when the display names none.
    virtual Result<MonitorInfo> primary_monitor() const = 0;

    // Moves the outer frame's top-left corner to `p`.
    virtual Status move_to(WindowPoint p) = 0;
    // Resizes the client area.
    virtual Status resize(WindowSize s) = 0;

    virtual bool is_visible() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_fullscreen() const = 0;
    virtual void set_maximized(bool on) = 0;
    virtual void set_fullscreen(bool on) = 0;
};

}  // namespace halvorix::shell
