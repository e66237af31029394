#pragma once
// WindowAccess over a GTK 3 top-level window. Main thread only. The window is
// not owned: a weak pointer notices its destruction, after which every query
// answers an error and every change does nothing.

#include "shell/window_access.hpp"

#include <optional>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _GdkDisplay GdkDisplay;

namespace halvorix::shell {

// Every monitor of `display` in its order (none for nullptr).
std::vector<MonitorInfo> display_monitors(GdkDisplay* display);
// The monitor a realised `window` is on (most of it); nullopt otherwise.
std::optional<MonitorInfo> monitor_of_window(GtkWindow* window);

class GtkWindowAccess final : public WindowAccess {
public:
    explicit GtkWindowAccess(GtkWindow* window);
    ~GtkWindowAccess() override;
    GtkWindowAccess(const GtkWindowAccess&) = delete;
    GtkWindowAccess& operator=(const GtkWindowAccess&) = delete;

    bool is_x11() const override;
    Result<WindowPoint> outer_position() const override;
    Result<WindowSize> outer_size() const override;
    Result<WindowSize> inner_size() const override;
    int scale_factor() const override;
    Result<std::vector<MonitorInfo>> monitors() const override;
    Result<MonitorInfo> primary_monitor() const override;
    Status move_to(WindowPoint p) override;
    Status resize(WindowSize s) override;
    bool is_visible() const override;
    bool is_maximized() const override;
    bool is_minimized() const override;
    bool is_fullscreen() const override;
    void set_maximized(bool on) override;
    void set_fullscreen(bool on) override;

private:
    GtkWindow* window_;  // cleared by GObject when the window is finalised
};

}  // namespace halvorix::shell
