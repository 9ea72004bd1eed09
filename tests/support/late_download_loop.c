/* Test instrument, preloaded into the receiver: the first
 * LATE_DOWNLOAD_LOOPS download loops of playbin3's HLS demuxer start to run
 * only once they were told to quit, as when a loaded machine has not yet
 * scheduled the downloader's new thread by the time the demuxer, failing at
 * once, is set down again. A download loop is a GLib main loop the demuxer's
 * library makes on one thread and runs on another (its scheduler makes and
 * runs its own on one thread). The hold is bounded (LATE_DOWNLOAD_HOLD_MS,
 * 10 s unless set), so that a loop nothing quits still runs. A held thread
 * naps until it may go on, never in a poll (as a thread not yet in its loop
 * never is); nothing on its way takes a lock, and GLib's functions are
 * looked up before any thread runs. Every other call goes straight to GLib.
 * Built without the sanitizers: "ip netns exec", which starts the receiver,
 * loads it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { max_loops = 64, default_hold_ms = 10000 };

struct made_loop {
    _Atomic(void *) loop;
    pthread_t maker;
    atomic_int quit;
};

static struct made_loop loops[max_loops];
static atomic_int n_loops;
static atomic_int holds_left;
static long hold_ms;

static void *(*real_new)(void *, int);
static void (*real_quit)(void *);
static void (*real_run)(void *);

__attribute__((constructor)) static void look_up(void) {
    real_new = (void *(*)(void *, int))dlsym(RTLD_NEXT, "g_main_loop_new");
    real_quit = (void (*)(void *))dlsym(RTLD_NEXT, "g_main_loop_quit");
    real_run = (void (*)(void *))dlsym(RTLD_NEXT, "g_main_loop_run");
    const char *loops_held = getenv("LATE_DOWNLOAD_LOOPS");
    const char *hold = getenv("LATE_DOWNLOAD_HOLD_MS");
    atomic_store(&holds_left, loops_held ? atoi(loops_held) : 0);
    hold_ms = hold ? atol(hold) : default_hold_ms;
}

static int from_demuxer(const void *caller) {
    Dl_info info;
    return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "libgstadaptivedemux2");
}

static struct made_loop *find(void *loop) {
    int made = atomic_load(&n_loops);
    for (int i = 0; i < made && i < max_loops; i++) {
        if (atomic_load(&loops[i].loop) == loop) return &loops[i];
    }
    return NULL;
}

static long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

/* Takes one of the holds left; false when none is. */
static int take_hold(void) {
    int left = atomic_load(&holds_left);
    while (left > 0 && !atomic_compare_exchange_weak(&holds_left, &left, left - 1)) {
    }
    return left > 0;
}

void *g_main_loop_new(void *context, int is_running) {
    void *loop = real_new(context, is_running);
    if (atomic_load(&holds_left) > 0 && from_demuxer(__builtin_return_address(0))) {
        int slot = atomic_fetch_add(&n_loops, 1);
        if (slot < max_loops) {
            loops[slot].maker = pthread_self();
            atomic_store(&loops[slot].quit, 0);
            atomic_store(&loops[slot].loop, loop);
        }
    }
    return loop;
}

void g_main_loop_quit(void *loop) {
    struct made_loop *made = find(loop);
    if (made) atomic_store(&made->quit, 1);
    real_quit(loop);
}

void g_main_loop_run(void *loop) {
    struct made_loop *made = find(loop);
    if (made && !pthread_equal(made->maker, pthread_self()) && take_hold()) {
        const long end = now_ms() + hold_ms;
        const struct timespec nap = {0, 1000000L};
        while (!atomic_load(&made->quit) && now_ms() < end) nanosleep(&nap, NULL);
    }
    real_run(loop);
}
