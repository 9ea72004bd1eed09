/* Test instrument, preloaded into the receiver: the main thread's first
 * g_main_loop_new waits 300 ms, as a loaded machine may hold the receiver
 * between the moment its port answers and its main loop's first run. Every
 * other call, and every other thread's, goes straight to GLib. Built without
 * the sanitizers: "ip netns exec", which starts the receiver, loads it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <time.h>
#include <unistd.h>

typedef void *(*loop_new)(void *context, int is_running);

void *g_main_loop_new(void *context, int is_running) {
    static atomic_flag done = ATOMIC_FLAG_INIT;
    loop_new real = (loop_new)dlsym(RTLD_NEXT, "g_main_loop_new");
    if (getpid() == gettid() && !atomic_flag_test_and_set(&done)) {
        struct timespec wait = {0, 300 * 1000000L};
        nanosleep(&wait, NULL);
    }
    return real(context, is_running);
}
