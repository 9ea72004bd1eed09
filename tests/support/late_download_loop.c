/* Test instrument, preloaded into the receiver: the first
 * LATE_DOWNLOAD_LOOPS download loops of playbin3's HLS demuxer start to run
 * only once they were told to quit, as when a loaded machine has not yet
 * scheduled the downloader's new thread by the time the demuxer, failing at
 * once, is set down again. A download loop is a GLib main loop the demuxer's
 * library makes on one thread and runs on another (its scheduler makes and
 * runs its own on one thread). The hold is bounded (hold_limit_s), so that a
 * loop nothing quits still runs. Every other call goes straight to GLib.
 * Built without the sanitizers: "ip netns exec", which starts the receiver,
 * loads it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { max_loops = 64, hold_limit_s = 10 };

struct made_loop {
    void *loop;
    pthread_t maker;
    int quit;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t quit_came = PTHREAD_COND_INITIALIZER;
static struct made_loop loops[max_loops];
static int n_loops;
static int holds_left = -1; /* read from the environment on first use */

static int from_demuxer(const void *caller) {
    Dl_info info;
    return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "libgstadaptivedemux2");
}

static struct made_loop *find(void *loop) {
    for (int i = 0; i < n_loops; i++) {
        if (loops[i].loop == loop) return &loops[i];
    }
    return NULL;
}

void *g_main_loop_new(void *context, int is_running) {
    void *(*real)(void *, int) = (void *(*)(void *, int))dlsym(RTLD_NEXT, "g_main_loop_new");
    void *loop = real(context, is_running);
    if (from_demuxer(__builtin_return_address(0))) {
        pthread_mutex_lock(&lock);
        if (holds_left < 0) holds_left = atoi(getenv("LATE_DOWNLOAD_LOOPS") ? getenv("LATE_DOWNLOAD_LOOPS") : "0");
        if (holds_left > 0 && n_loops < max_loops) loops[n_loops++] = (struct made_loop){loop, pthread_self(), 0};
        pthread_mutex_unlock(&lock);
    }
    return loop;
}

void g_main_loop_quit(void *loop) {
    void (*real)(void *) = (void (*)(void *))dlsym(RTLD_NEXT, "g_main_loop_quit");
    pthread_mutex_lock(&lock);
    struct made_loop *made = find(loop);
    if (made) made->quit = 1;
    pthread_cond_broadcast(&quit_came);
    pthread_mutex_unlock(&lock);
    real(loop);
}

void g_main_loop_run(void *loop) {
    void (*real)(void *) = (void (*)(void *))dlsym(RTLD_NEXT, "g_main_loop_run");
    pthread_mutex_lock(&lock);
    struct made_loop *made = find(loop);
    if (made && !pthread_equal(made->maker, pthread_self()) && holds_left > 0) {
        holds_left--;
        struct timespec limit;
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += hold_limit_s;
        while (!made->quit && pthread_cond_timedwait(&quit_came, &lock, &limit) == 0) {
        }
    }
    pthread_mutex_unlock(&lock);
    real(loop);
}
