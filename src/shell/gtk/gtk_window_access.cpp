/*
 * Answers questions about one GTK top-level window and its monitors, and passes move, resize and
 * state requests on to GTK. The state shared by the methods is the window pointer, which GObject
 * sets to null when the window goes away, so they test it before touching GTK. Size and position
 * queries report failure as an error text, while the yes/no queries fall back to a plain value.
 * Frame measurements also need the GDK window, which exists only once the widget is realised.
 */
#include "shell/gtk/gtk_window_access.hpp"

#include <gtk/gtk.h>

#include <climits>
#include <cstring>

namespace halvorix::shell {
namespace {

constexpr const char* kGone = "la ventana ya no existe";
constexpr const char* kNotRealized = "la ventana aún no está creada";

// GDK sizes are signed and WindowRect's are not: a width of -1 becomes 0 here, where a bare cast
// would give 4294967295.
WindowRect to_rect(const GdkRectangle& r) {
    return {r.x, r.y, static_cast<std::uint32_t>(r.width < 0 ? 0 : r.width),
            static_cast<std::uint32_t>(r.height < 0 ? 0 : r.height)};
}

MonitorInfo describe(GdkMonitor* m) {
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    return {to_rect(geometry), to_rect(work), gdk_monitor_get_scale_factor(m), gdk_monitor_is_primary(m) != FALSE};
}

// The GDK state of a realised window, 0 otherwise.
GdkWindowState window_state(GtkWindow* w) {
    // A state of 0 has no flag set, so a missing or unrealised window reads as neither minimised
    // nor fullscreen.
    if (w == nullptr) return GdkWindowState(0);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

}  // namespace

std::vector<MonitorInfo> display_monitors(GdkDisplay* display) {
    std::vector<MonitorInfo> out;
    if (!display) return out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(describe(m));
    return out;
}

std::optional<MonitorInfo> monitor_of_window(GtkWindow* window) {
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!m) return std::nullopt;
    return describe(m);
}

GtkWindowAccess::GtkWindowAccess(GtkWindow* window) : window_(window) {
    // GObject keeps the address of window_ itself, not a copy of its value, so this object must
    // stay at one address while registered.
    if (window_) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

GtkWindowAccess::~GtkWindowAccess() {
    // Without this, a window outliving this object would later write null into freed memory. A
    // window already gone has left window_ null and needs no removal.
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

bool GtkWindowAccess::is_x11() const {
    // Compared by type name: including gdkx.h would pull in Xlib's macros.
    GdkDisplay* d = window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
    return d != nullptr && std::strcmp(G_OBJECT_TYPE_NAME(d), "GdkX11Display") == 0;
}

Result<WindowPoint> GtkWindowAccess::outer_position() const {
    if (!window_) return err(kGone);
    if (!is_x11()) return err("la posición global de la ventana solo existe en X11");
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) return err(kNotRealized);
    // Frame extents include the window manager's title bar and borders and are in root-window
    // coordinates.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return WindowPoint{frame.x, frame.y};
}

Result<WindowSize> GtkWindowAccess::outer_size() const {
    if (!window_) return err(kGone);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) return err(kNotRealized);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const WindowRect r = to_rect(frame);
    return WindowSize{r.width, r.height};
}

Result<WindowSize> GtkWindowAccess::inner_size() const {
    if (!window_) return err(kGone);
    int w = 0, h = 0;
    // GTK answers this without a GDK window, so unlike outer_size() it needs no realised window.
    gtk_window_get_size(window_, &w, &h);
    return WindowSize{static_cast<std::uint32_t>(w < 0 ? 0 : w), static_cast<std::uint32_t>(h < 0 ? 0 : h)};
}

int GtkWindowAccess::scale_factor() const {
    return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1;
}

Result<std::vector<MonitorInfo>> GtkWindowAccess::monitors() const {
    if (!window_) return err(kGone);
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!d) return err("no hay pantalla");
    return display_monitors(d);
}

Result<MonitorInfo> GtkWindowAccess::primary_monitor() const {
    if (!window_) return err(kGone);
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    // GDK may name no primary monitor, so null is an ordinary answer here and becomes an error.
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m) return err("no hay monitor principal");
    return describe(m);
}

Status GtkWindowAccess::move_to(WindowPoint p) {
    if (!window_) return err(kGone);
    // Default gravity (north-west): the position is the frame's top-left corner.
    gtk_window_move(window_, p.x, p.y);
    // Success means the request was handed to GTK; the window manager may still place the window
    // elsewhere.
    return {};
}

Status GtkWindowAccess::resize(WindowSize s) {
    if (!window_) return err(kGone);
    // GTK takes positive ints: 3000000000 fits the unsigned field but would turn negative in the
    // cast below.
    if (s.width == 0 || s.height == 0 || s.width > INT_MAX || s.height > INT_MAX)
        return err("tamaño de ventana no válido");
    gtk_window_resize(window_, static_cast<int>(s.width), static_cast<int>(s.height));
    return {};
}

bool GtkWindowAccess::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool GtkWindowAccess::is_maximized() const { return window_ && gtk_window_is_maximized(window_); }

bool GtkWindowAccess::is_minimized() const { return (window_state(window_) & GDK_WINDOW_STATE_ICONIFIED) != 0; }

bool GtkWindowAccess::is_fullscreen() const { return (window_state(window_) & GDK_WINDOW_STATE_FULLSCREEN) != 0; }

// The change is only requested, so is_maximized() may still give the old answer right after this
// returns.
void GtkWindowAccess::set_maximized(bool on) {
    if (!window_) return;
    if (on)
        gtk_window_maximize(window_);
    else
        gtk_window_unmaximize(window_);
}

void GtkWindowAccess::set_fullscreen(bool on) {
    if (!window_) return;
    if (on)
        gtk_window_fullscreen(window_);
    else
        gtk_window_unfullscreen(window_);
}

}  // namespace halvorix::shell
