/*
 * Holds one logger's level and sink behind separate mutexes, so reading or changing the level
 * never waits on a sink that is busy. logger_log drops messages above the level, formats into a
 * fixed buffer, then hands the text and, when it overflowed, a truncation notice to the callback.
 */
#include "logger.h"

#include <cstdio>
#include <cstring>
#include <mutex>

struct logger_s {
    std::mutex level_lock;
    std::mutex cb_lock;
    int level = LOGGER_WARNING;
    void *cls = nullptr;
    logger_callback_t callback = nullptr;
};

logger_t *logger_init() { return new logger_s(); }

void logger_destroy(logger_t *logger) { delete logger; }

void logger_set_level(logger_t *logger, int level) {
    std::lock_guard lock(logger->level_lock);
    logger->level = level;
}

int logger_get_level(logger_t *logger) {
    std::lock_guard lock(logger->level_lock);
    return logger->level;
}

void logger_set_callback(logger_t *logger, logger_callback_t callback, void *cls) {
    std::lock_guard lock(logger->cb_lock);
    logger->callback = callback;
    logger->cls = cls;
}

void logger_log(logger_t *logger, int level, const char *fmt, ...) {
    if (!logger) return;
    {
        std::lock_guard lock(logger->level_lock);
        if (level > logger->level) return;
    }
    char buffer[4096] = {};
    va_list ap;
    va_start(ap, fmt);
    int full = vsnprintf(buffer, sizeof(buffer), fmt, ap);
    va_end(ap);
    char cut[128] = {};
    // vsnprintf returns the length the whole text needed, so a 5000-character message leaves 4095
    // characters and a terminator in buffer, with full at 5000 for the notice.
    if (full > 4095) {
        snprintf(cut, sizeof(cut), "---logger message is truncated from %d to %d chars---\n", full, 4095);
    }
    // One lock across both calls: lines from several threads reach the sink whole and in order.
    std::lock_guard lock(logger->cb_lock);
    if (!logger->callback) return;
    logger->callback(logger->cls, level, buffer);
    if (cut[0]) logger->callback(logger->cls, level, cut);
}
