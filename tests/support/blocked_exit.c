/* Test instrument, preloaded into the receiver: an exit handler that never
 * returns, as an exit-time destructor that waits on something a thread
 * still holds. Only in the receiver: "ip netns exec", which starts it, and
 * GStreamer's plugin scanner, which it may start, load it too. Built
 * without the sanitizers. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void never_return(void) {
    for (;;) pause();
}

__attribute__((constructor)) static void arm(void) {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return;
    path[length] = '\0';
    const char *name = strrchr(path, '/');
    if (name && strncmp(name + 1, "taviro", 6) == 0) atexit(never_return);
}
