/* Test instrument, preloaded into the receiver: every response libsoup's
 * session hands back (the body's stream of a request sent) waits
 * LATE_RESPONSES_MS milliseconds on the session's thread first, as when
 * that thread is not scheduled for a while on a busy machine. A download
 * cancelled meanwhile meets libsoup 3.2 at the moment its response has
 * arrived but is not yet taken. With LATE_RESPONSES_UNTIL_CANCEL set, a
 * response waits only until its request is cancelled (at most that long):
 * it arrives just as a stop that gave up waiting for it cancels, every
 * time. Every other task's result goes straight to GLib. Built without the
 * sanitizers: "ip netns exec", which starts the receiver, loads it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* GIO is loaded by GStreamer's plugins, out of the global scope: its
 * functions are looked up in it by name. */
static void *gio(const char *name) {
    void *library = dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    return library ? dlsym(library, name) : NULL;
}

static int is_response(GTask *task, gpointer result) {
    gpointer (*source_of)(GTask *) = gio("g_task_get_source_object");
    GType (*stream_type)(void) = gio("g_input_stream_get_type");
    GObject *source = source_of(task);
    return result && source && strcmp(G_OBJECT_TYPE_NAME(source), "SoupSession") == 0 &&
           G_TYPE_CHECK_INSTANCE_TYPE(result, stream_type());
}

static long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

static int cancelled(GTask *task) {
    GCancellable *(*cancellable_of)(GTask *) = gio("g_task_get_cancellable");
    gboolean (*is_cancelled)(GCancellable *) = gio("g_cancellable_is_cancelled");
    GCancellable *cancellable = cancellable_of(task);
    return cancellable && is_cancelled(cancellable);
}

void g_task_return_pointer(GTask *task, gpointer result, GDestroyNotify result_destroy) {
    void (*real)(GTask *, gpointer, GDestroyNotify) = gio("g_task_return_pointer");
    const char *ms = getenv("LATE_RESPONSES_MS");
    if (ms && is_response(task, result)) {
        const int until_cancel = getenv("LATE_RESPONSES_UNTIL_CANCEL") != NULL;
        const struct timespec tick = {0, 1000000L};
        const long end = now_ms() + atol(ms);
        while (now_ms() < end && !(until_cancel && cancelled(task))) nanosleep(&tick, NULL);
    }
    real(task, result, result_destroy);
}
