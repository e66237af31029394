/*
 * Shows native GTK message boxes and file choosers for the page and answers each request when its
 * dialog ends. The plugin checks the command, then hands copies of its arguments and reply to the
 * main thread, where the dialog is built and shown without blocking. From there a heap-allocated
 * Pending carries the reply: the "response" handler answers it, and the notify that runs when the
 * signal connection goes away gives a fallback answer and frees it.
 */
#include "shell/gtk/dialog_plugin.hpp"

#include "shell/save_grants.hpp"

#include <gtk/gtk.h>

#include <string>

namespace halvorix::shell::gtk {
namespace {

using nlohmann::json;

// A missing key, a value of another type or arguments that are no object all give the fallback, so
// a numeric title counts as absent. An empty string is returned as it is.
std::string str_arg(const json& args, const char* key, std::string fallback = {}) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true counts: 1 or "true" reads as false.
bool bool_arg(const json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Each object in "filters" becomes one choice in the dialog: extensions ["png", "jpg"] give the
// patterns *.png and *.jpg. Entries of the wrong type are skipped.
void add_filters(GtkFileChooser* chooser, const json& args) {
    if (!args.is_object()) return;
    auto it = args.find("filters");
    if (it == args.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, str_arg(f, "name", "Archivos").c_str());
        if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
            for (const auto& e : *ext)
                if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// An existing folder is opened directly. Any other path is split, so "/tmp/a.png" opens /tmp and,
// when saving, suggests a.png. A bare "a.png" has "." as its folder, the working directory.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
    if (path.empty()) return;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* base = g_path_get_basename(path.c_str());
    // A folder that does not exist is left out, yet the file name is still suggested below.
    if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
    if (saving) gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
}

// A reply kept alive by a dialog until its "response".
struct Pending {
    InvokeReply reply;
    // Decides the shape of the answer: a list even for one file, or a bare path.
    bool multiple = false;
    bool saving = false;
};

// Unknown kinds fall back to an information box and unknown buttons to a single OK.
void show_message(GtkWindow* parent, const json& args, InvokeReply reply) {
    const std::string message = str_arg(args, "message");
    const std::string kind = str_arg(args, "kind", "info");
    const std::string buttons = str_arg(args, "buttons", "ok");
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (kind == "warning") type = GTK_MESSAGE_WARNING;
    else if (kind == "error") type = GTK_MESSAGE_ERROR;
    GtkButtonsType bt = GTK_BUTTONS_OK;
    if (buttons == "okCancel") bt = GTK_BUTTONS_OK_CANCEL;
    else if (buttons == "yesNo") bt = GTK_BUTTONS_YES_NO;

    // The text goes through "%s" so that a percent sign in it is shown, not read as a format.
    GtkWidget* dlg = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, bt,
                                            "%s", message.c_str());
    const std::string title = str_arg(args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    // Owned by the signal connection from here on; the notify below deletes it.
    auto* pending = new Pending{std::move(reply)};
    g_signal_connect_data(
        dlg, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // Cancel, No and closing the box all answer false.
            p->reply.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true" : "false");
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending, +[](gpointer data, GClosure*) {
            // This also runs after a normal answer. The page's reply keeps its first answer, so
            // this one counts only if no response came.
            auto* p = static_cast<Pending*>(data);
            p->reply.resolve("false");  // destroyed without an answer (window closed)
            delete p;
        },
        GConnectFlags(0));
    gtk_widget_show(dlg);
}

// Saving takes precedence: "directory" and "multiple" are then ignored.
void show_chooser(GtkWindow* parent, const json& args, InvokeReply reply, bool saving) {
    const bool directory = !saving && bool_arg(args, "directory");
    const GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = str_arg(args, "title", saving ? "Guardar" : "Abrir");
    // A native chooser is no widget and no parent container owns it, so this reference must be
    // dropped by the response handler.
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), parent, action, saving ? "_Guardar" : "_Abrir", "_Cancelar");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* pending = new Pending{std::move(reply), !saving && bool_arg(args, "multiple"), saving};
    gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, args);
    set_default_path(chooser, str_arg(args, "defaultPath"), saving);

    g_signal_connect_data(
        native, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            // Stays null unless the user accepts, which is how a cancelled chooser is reported.
            json answer = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                // Both the list and its strings belong to this handler; the JSON array copies the
                // strings before they are freed.
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                json list = json::array();
                for (GSList* l = files; l; l = l->next) {
                    list.push_back(static_cast<const char*>(l->data));
                }
                g_slist_free_full(files, g_free);
                if (p->multiple) answer = std::move(list);
                else if (!list.empty()) answer = list.front();
                // The one path a later capture may be written to.
                if (p->saving && answer.is_string()) grant_save_path(answer.get<std::string>());
            }
            // Answered after the grant, so the page cannot learn the path before it may be used.
            p->reply.resolve_json(answer);
            g_object_unref(d);  // the reference taken at creation
        }),
        pending, +[](gpointer data, GClosure*) {
            auto* p = static_cast<Pending*>(data);
            p->reply.resolve("null");
            delete p;
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class DialogPlugin final : public Plugin {
public:
    explicit DialogPlugin(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    std::string_view name() const override { return "dialog"; }

    // False means the command is not one of these and the reply is left untouched; true means this
    // plugin takes charge of answering.
    bool invoke(const AppHandle& app, std::string_view command, const nlohmann::json& args,
                InvokeReply reply) override {
        if (command != "message" && command != "open" && command != "save") return false;
        // Only the message text is mandatory. Optional arguments of a wrong type fall back to
        // defaults later.
        if (command == "message" && (!args.is_object() || !args.contains("message") || !args["message"].is_string())) {
            reply.reject("falta el texto del mensaje");
            return true;
        }
        // The command is copied into a string because the task may run after this call returns,
        // when the view could dangle.
        app.backend().run_on_main([parent = parent_, cmd = std::string(command), args, reply]() {
            // Asked at show time, since the window may have closed in the meantime.
            GtkWindow* p = parent ? parent() : nullptr;
            if (cmd == "message") show_message(p, args, reply);
            else show_chooser(p, args, reply, cmd == "save");
        });
        return true;
    }

private:
    std::function<GtkWindow*()> parent_;
};

}  // namespace

std::shared_ptr<Plugin> make_dialog_plugin(std::function<GtkWindow*()> parent) {
    return std::make_shared<DialogPlugin>(std::move(parent));
}

// These names must match the ones invoke() accepts.
const std::vector<std::string_view>& dialog_plugin_commands() {
    static const std::vector<std::string_view> kCommands = {"message", "open", "save"};
    return kCommands;
}

}  // namespace halvorix::shell::gtk
