#pragma once
// Levelled logger of the protocol engine: every engine module logs through one
// of these; the receiver program installs its sink as the callback.
#include <cstdarg>

#define LOGGER_ERR 3
#define LOGGER_WARNING 4
#define LOGGER_INFO 6
#define LOGGER_DEBUG 7
#define LOGGER_DEBUG_DATA 8

typedef void (*logger_callback_t)(void *cls, int level, const char *msg);

typedef struct logger_s logger_t;

logger_t *logger_init();
void logger_destroy(logger_t *logger);
void logger_set_level(logger_t *logger, int level);
int logger_get_level(logger_t *logger);
void logger_set_callback(logger_t *logger, logger_callback_t callback, void *cls);
void logger_log(logger_t *logger, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
