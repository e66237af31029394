/* A bare WebKitGTK window for comparison with the application: one window,
 * one view, a tiny static page whose script posts one message back. Prints
 * "ready <unix-ms>" when that message arrives, then keeps running.
 *
 *   cc -O2 bench/bare_webview.c -o bare_webview $(pkg-config --cflags --libs webkit2gtk-4.1)
 *   bare_webview            the static page (start-up and idle benchmarks)
 *   bare_webview --feed     the same page fed the market stream's events
 *
 * --feed delivers what the program's page receives under the window
 * benchmarks' load (bench_market_window.py), the way the program's shell
 * delivers it: every 16 ms one script in an isolated world that dispatches
 * the queued events as "halvorix:event" DOM events, each detail a JSON text
 * of the program's shape and size. Per second: 270 best bid/ask (27 pairs, 10
 * each), 10 trades, 10 running candles and 4 books of 100 levels a side. The
 * page parses every event and counts it, and draws nothing: what the web
 * process needs to receive the stream, without the interface. Prints "sent N"
 * (events delivered so far) and "received N" (the page's count) every 10 s.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <webkit2/webkit2.h>

static long long unix_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static void on_ready(WebKitUserContentManager *m, WebKitJavascriptResult *v, gpointer data) {
    (void)m; (void)v; (void)data;
    printf("ready %lld\n", unix_ms());
    fflush(stdout);
}

static void on_count(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer data) {
    (void)m; (void)data;
    printf("received %lld\n", (long long)jsc_value_to_double(webkit_javascript_result_get_js_value(r)));
    fflush(stdout);
}

/* --- the feed ----------------------------------------------------------- */

static WebKitWebView *fed_view;
static const char *FEED_WORLD = "bench-feed";
static GString *queue;    /* JS string literals, comma-separated */
static long long sent;    /* events queued since the start */
static long long tick;    /* 16 ms ticks since the start */
static unsigned seed = 12345;

static double walk(double *p) {
    seed = seed * 1103515245u + 12345u;
    *p *= 1.0 + (((seed >> 8) & 0xffff) / 65535.0 - 0.5) * 0.0008;
    return *p;
}

/* Appends `json` (no quotes or backslashes inside) as a JS string literal. */
static void enqueue(const char *json) {
    if (queue->len) g_string_append_c(queue, ',');
    g_string_append_c(queue, '"');
    for (const char *c = json; *c; ++c) {
        if (*c == '"') g_string_append_c(queue, '\\');
        g_string_append_c(queue, *c);
    }
    g_string_append_c(queue, '"');
    sent++;
}

static double mids[27];

static void queue_events(void) {
    char buf[512];
    /* Every 100 ms (about every 6th tick): a best bid/ask for 27 pairs, a
       trade and the running candle of the first. */
    if (tick % 6 == 0) {
        for (int i = 0; i < 27; i++) {
            double m = walk(&mids[i]);
            snprintf(buf, sizeof buf,
                     "{\"event\":\"ws:book_ticker\",\"payload\":{\"symbol\":\"LOAD%02dUSDT\",\"bidPrice\":\"%.2f\","
                     "\"bidQuantity\":\"1.2345\",\"askPrice\":\"%.2f\",\"askQuantity\":\"0.5432\",\"eventTime\":%lld}}",
                     i, m - 0.01, m + 0.01, unix_ms());
            enqueue(buf);
        }
        snprintf(buf, sizeof buf,
                 "{\"event\":\"ws:trade\",\"payload\":{\"symbol\":\"BTCUSDT\",\"price\":\"%.2f\",\"quantity\":\"0.0123\","
                 "\"side\":\"BUY\",\"time\":%lld,\"id\":\"%lld\"}}",
                 mids[0], unix_ms(), tick);
        enqueue(buf);
        snprintf(buf, sizeof buf,
                 "{\"event\":\"ws:kline\",\"payload\":{\"symbol\":\"BTCUSDT\",\"interval\":\"Min1\",\"openTime\":%lld,"
                 "\"closeTime\":%lld,\"open\":\"%.2f\",\"high\":\"%.2f\",\"low\":\"%.2f\",\"close\":\"%.2f\","
                 "\"volume\":\"12.345\"}}",
                 unix_ms() / 60000 * 60, unix_ms() / 60000 * 60 + 60, mids[0], mids[0] + 5, mids[0] - 5, mids[0]);
        enqueue(buf);
    }
    /* Every 250 ms (about every 16th tick): a book of 100 levels a side. */
    if (tick % 16 == 0) {
        GString *d = g_string_new("{\"event\":\"ws:depth\",\"payload\":{\"symbol\":\"BTCUSDT\",\"bids\":[");
        for (int i = 0; i < 100; i++)
            g_string_append_printf(d, "%s[\"%.2f\",\"%.4f\"]", i ? "," : "", mids[0] - 0.01 * (i + 1), 0.1 + i * 0.01);
        g_string_append(d, "],\"asks\":[");
        for (int i = 0; i < 100; i++)
            g_string_append_printf(d, "%s[\"%.2f\",\"%.4f\"]", i ? "," : "", mids[0] + 0.01 * (i + 1), 0.1 + i * 0.01);
        g_string_append_printf(d, "],\"lastUpdateId\":%lld}}", tick);
        enqueue(d->str);
        g_string_free(d, TRUE);
    }
}

static gboolean feed(gpointer data) {
    (void)data;
    tick++;
    queue_events();
    if (queue->len) {
        GString *script = g_string_new("(()=>{const d=[");
        g_string_append_len(script, queue->str, (gssize)queue->len);
        g_string_append(script, "];for(let i=0;i<d.length;i++)document.dispatchEvent("
                                "new CustomEvent('halvorix:event',{detail:d[i]}));})();");
        webkit_web_view_evaluate_javascript(fed_view, script->str, (gssize)script->len,
                                            FEED_WORLD, NULL, NULL, NULL, NULL);
        g_string_free(script, TRUE);
        g_string_truncate(queue, 0);
    }
    if (tick % 625 == 0) { /* every 10 s */
        printf("sent %lld\n", sent);
        fflush(stdout);
    }
    return G_SOURCE_CONTINUE;
}

static const char *STATIC_PAGE =
    "<!doctype html><body><script>"
    "window.webkit.messageHandlers.ready.postMessage('x');"
    "</script></body>";

static const char *FED_PAGE =
    "<!doctype html><body><p>bare view</p><script>"
    "let n=0;document.addEventListener('halvorix:event',(e)=>{const m=JSON.parse(e.detail);if(m.event)n++;});"
    "setInterval(()=>window.webkit.messageHandlers.count.postMessage(n),10000);"
    "window.webkit.messageHandlers.ready.postMessage('x');"
    "</script></body>";

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    const gboolean fed = argc > 1 && strcmp(argv[1], "--feed") == 0;
    WebKitUserContentManager *ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::ready", G_CALLBACK(on_ready), NULL);
    webkit_user_content_manager_register_script_message_handler(ucm, "ready");
    g_signal_connect(ucm, "script-message-received::count", G_CALLBACK(on_count), NULL);
    webkit_user_content_manager_register_script_message_handler(ucm, "count");
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(win);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), fed ? FED_PAGE : STATIC_PAGE, "about:blank");
    if (fed) {
        fed_view = WEBKIT_WEB_VIEW(view);
        queue = g_string_new(NULL);
        for (int i = 0; i < 27; i++) mids[i] = 100.0 + i * 37.0;
        g_timeout_add(16, feed, NULL);
    }
    gtk_main();
    return 0;
}
