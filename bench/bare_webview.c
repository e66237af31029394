/* A bare WebKitGTK window for comparison with the application: one window,
 * one view, a tiny inline page whose script posts one message back. Prints
 * "ready <unix-ms>" when that message arrives, then keeps running.
 *
 *   cc -O2 bench/bare_webview.c -o bare_webview $(pkg-config --cflags --libs webkit2gtk-4.1)
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <sys/time.h>
#include <webkit2/webkit2.h>

static long long unix_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static void on_ready(WebKitUserContentManager *m, JSCValue *v, gpointer data) {
    (void)m; (void)v; (void)data;
    printf("ready %lld\n", unix_ms());
    fflush(stdout);
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager *ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::ready", G_CALLBACK(on_ready), NULL);
    webkit_user_content_manager_register_script_message_handler(ucm, "ready");
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(win);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><body><script>"
                              "window.webkit.messageHandlers.ready.postMessage('x');"
                              "</script></body>",
                              "about:blank");
    gtk_main();
    return 0;
}
