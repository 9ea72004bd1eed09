/* Test instrument, preloaded into the receiver: once the file named by
 * SLOW_WRITES_FLAG exists, every write to a file whose path begins with
 * SLOW_WRITES_PREFIX waits SLOW_WRITES_MS milliseconds first, as on a slow
 * or busy disk. Every other write goes straight to the C library. Built
 * without the sanitizers: "ip netns exec", which starts the receiver, loads
 * it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static void wait_if_slowed(int fd) {
    const char *prefix = getenv("SLOW_WRITES_PREFIX");
    const char *flag = getenv("SLOW_WRITES_FLAG");
    const char *ms = getenv("SLOW_WRITES_MS");
    if (!prefix || !flag || !ms || access(flag, F_OK) != 0) return;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof(path) - 1);
    if (length <= 0) return;
    path[length] = '\0';
    if (strncmp(path, prefix, strlen(prefix)) != 0) return;
    long wait_ms = atol(ms);
    struct timespec wait = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    nanosleep(&wait, NULL);
}

ssize_t write(int fd, const void *data, size_t size) {
    wait_if_slowed(fd);
    ssize_t (*real)(int, const void *, size_t) = dlsym(RTLD_NEXT, "write");
    return real(fd, data, size);
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
    wait_if_slowed(fd);
    ssize_t (*real)(int, const struct iovec *, int) = dlsym(RTLD_NEXT, "writev");
    return real(fd, parts, count);
}
