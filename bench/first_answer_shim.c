/* Start-up measurement aid for bench/measure_startup.sh, loaded into the
 * release program with LD_PRELOAD (the program itself is not changed and
 * needs no automation build). It wraps the two WebKit calls through which
 * the program answers a command of the page and writes
 * "first-answer <unix-ms>" to standard error the first time either runs:
 * the moment the page got its first answer.
 *
 *   cc -O2 -shared -fPIC bench/first_answer_shim.c -o first_answer_shim.so \
 *      $(pkg-config --cflags webkit2gtk-4.1) -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <sys/time.h>
#include <webkit2/webkit2.h>

static atomic_int answered;

static void mark(void) {
    if (atomic_exchange(&answered, 1)) return;
    struct timeval tv;
    gettimeofday(&tv, NULL);
    fprintf(stderr, "first-answer %lld\n", (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000);
    fflush(stderr);
}

void webkit_script_message_reply_return_value(WebKitScriptMessageReply *reply, JSCValue *value) {
    static void (*real)(WebKitScriptMessageReply *, JSCValue *);
    if (!real) real = (void (*)(WebKitScriptMessageReply *, JSCValue *))dlsym(RTLD_NEXT, __func__);
    mark();
    real(reply, value);
}

void webkit_script_message_reply_return_error_message(WebKitScriptMessageReply *reply, const char *message) {
    static void (*real)(WebKitScriptMessageReply *, const char *);
    if (!real) real = (void (*)(WebKitScriptMessageReply *, const char *))dlsym(RTLD_NEXT, __func__);
    mark();
    real(reply, message);
}
