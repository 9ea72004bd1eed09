/* Test instrument, preloaded into the receiver: a line the receiver writes
 * to standard output that holds LATE_LINE_TEXT waits until the file
 * LATE_LINE_RELEASE exists (at most LATE_LINE_MS milliseconds), as the
 * thread writing it may wait on a loaded machine, its work before the line
 * done and the rest not yet. Every other write goes straight to the C
 * library. Built without the sanitizers: "ip netns exec", which starts the
 * receiver, loads it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void wait_if_held(const void *data, size_t size, FILE *stream) {
    const char *text = getenv("LATE_LINE_TEXT");
    const char *release = getenv("LATE_LINE_RELEASE");
    const char *ms = getenv("LATE_LINE_MS");
    if (stream != stdout || !text || !release || !ms || !memmem(data, size, text, strlen(text))) return;
    struct timespec pause = {0, 10 * 1000000L};
    for (long waited = 0; waited < atol(ms) && access(release, F_OK) != 0; waited += 10) nanosleep(&pause, NULL);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
    wait_if_held(data, size * count, stream);
    size_t (*real)(const void *, size_t, size_t, FILE *) = dlsym(RTLD_NEXT, "fwrite");
    return real(data, size, count, stream);
}
