/*
 * Turns page command names into GTK calls on one window. invoke() looks the name up in a static
 * table of functions, asks the window_ callback for the window afresh on each call, answers the
 * page and then runs the action. is_maximized stands outside the table because it reads a value
 * and changes nothing. The list returned by window_plugin_commands() is kept apart from the table,
 * so a new command has to be added in both places.
 */
#include "shell/gtk/window_plugin.hpp"

#include <gtk/gtk.h>

#include <map>

namespace halvorix::shell::gtk {
namespace {

// Starts a move of the window from where the pointer is now, as a press on a
// system title bar would.
void begin_drag(GtkWindow* win) {
    // A widget has no GdkWindow until it is realized, so a drag asked for before that does
    // nothing.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
    if (!gdk) return;
    GdkDisplay* display = gdk_window_get_display(gdk);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The command carries no coordinates, so the pointer's current root position stands in for the
    // press; 1 is the primary button.
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
}

class WindowPlugin final : public Plugin {
public:
    explicit WindowPlugin(std::function<GtkWindow*()> window) : window_(std::move(window)) {}

    std::string_view name() const override { return "window"; }

    bool invoke(const AppHandle&, std::string_view command, const nlohmann::json&, InvokeReply reply) override {
        using Fn = void (*)(GtkWindow*);
        // Built once, on the first call. The lambdas capture nothing, which lets them convert to
        // plain function pointers.
        static const std::map<std::string_view, Fn> actions = {
            {"minimize", [](GtkWindow* w) { gtk_window_iconify(w); }},
            {"unminimize", [](GtkWindow* w) { gtk_window_deiconify(w); }},
            {"maximize", [](GtkWindow* w) { gtk_window_maximize(w); }},
            {"unmaximize", [](GtkWindow* w) { gtk_window_unmaximize(w); }},
            {"toggle_maximize",
             [](GtkWindow* w) { gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w); }},
            {"set_focus", [](GtkWindow* w) { gtk_window_present(w); }},
            {"close", [](GtkWindow* w) { gtk_window_close(w); }},
            {"start_dragging", &begin_drag},
        };
        const bool query = command == "is_maximized";
        auto it = actions.find(command);
        // An unknown name returns false with the reply unanswered, before the window is even asked
        // for.
        if (!query && it == actions.end()) return false;
        GtkWindow* win = window_ ? window_() : nullptr;
        if (!win) {
            reply.reject("la ventana ya no existe");
            return true;
        }
        if (query) {
            // gboolean is an int; without the cast the page would get 1 or 0 instead of true or
            // false.
            reply.resolve_json(nlohmann::json(static_cast<bool>(gtk_window_is_maximized(win))));
            return true;
        }
        // Answer first: closing the window may end the page before the reply.
        reply.resolve_null();
        // `it` is a real entry here: unknown names and the query have already returned.
        it->second(win);
        return true;
    }

private:
    std::function<GtkWindow*()> window_;
};

}  // namespace

std::shared_ptr<Plugin> make_window_plugin(std::function<GtkWindow*()> window) {
    return std::make_shared<WindowPlugin>(std::move(window));
}

const std::vector<std::string_view>& window_plugin_commands() {
    static const std::vector<std::string_view> commands = {
        "close",    "is_maximized", "maximize",        "minimize",  "set_focus",
        "start_dragging", "toggle_maximize", "unmaximize", "unminimize",
    };
    return commands;
}

}  // namespace halvorix::shell::gtk
