/*
 * Formats a status line in full, flushes buffered standard output, then writes the line straight
 * to the descriptor, retrying after interrupts and partial writes.
 */
#include "vantorel_status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

bool vantorel_embedded() { return getenv("VANTOREL_EMBEDDED") != nullptr; }

void vantorel_status_line(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    // The first pass only measures and uses up ap, so the copy formats the second pass.
    int length = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string line(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    line.pop_back();
    // Whatever stdio still holds was printed before this line.
    fflush(stdout);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A failed or empty write drops the rest of the line.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}
