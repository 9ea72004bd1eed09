#pragma once
// Output and option parsing shared by the test host programs: one line per
// event on standard output, safe from every engine thread.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace host_io {

inline void emit(const std::string &line) {
    static std::mutex out_mutex;
    std::lock_guard lock(out_mutex);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// The engine's log callback: "LOG <level> <text>", line feeds shown as "|".
inline void log_callback(void *, int level, const char *msg) {
    std::string text = msg;
    for (char &c : text) {
        if (c == '\n') c = '|';
    }
    emit("LOG " + std::to_string(level) + " " + text);
}

inline std::string option_value(int argc, char **argv, const char *name, const char *fallback) {
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return fallback;
}

inline bool has_flag(int argc, char **argv, const char *name) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

}  // namespace host_io
