/* Test instrument, preloaded into the receiver: the system keeps what each
 * of the process's threads waits in to itself, as a kernel without
 * /proc/<pid>/task/<tid>/syscall (or one that refuses it) does: opening
 * such a file fails. Every other file opens as it would. Built without the
 * sanitizers: "ip netns exec", which starts the receiver, loads it too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

static int hidden(const char *path) {
    size_t length = path ? strlen(path) : 0;
    return length > 8 && strcmp(path + length - 8, "/syscall") == 0 && strstr(path, "/task/") != NULL;
}

static FILE *open_unless_hidden(const char *symbol, const char *path, const char *mode) {
    if (hidden(path)) {
        errno = EACCES;
        return NULL;
    }
    FILE *(*real)(const char *, const char *) = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, symbol);
    return real(path, mode);
}

FILE *fopen(const char *path, const char *mode) { return open_unless_hidden("fopen", path, mode); }
FILE *fopen64(const char *path, const char *mode) { return open_unless_hidden("fopen64", path, mode); }
