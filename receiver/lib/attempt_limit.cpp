/*
 * Per-address failure records sit in a map keyed by the raw address bytes. allowed and failed
 * prune expired records first, so the map holds only recent offenders; succeeded erases the
 * address's record outright. Callers pass monotonic seconds, as monotonic_seconds gives.
 */
#include "attempt_limit.h"

#include <time.h>

#include <iterator>

namespace {

std::string key(const unsigned char *address, int address_len) {
    return std::string(reinterpret_cast<const char *>(address), address_len > 0 ? address_len : 0);
}

}  // namespace

void attempt_limit::prune(uint64_t now) {
    for (auto it = table_.begin(); it != table_.end();) {
        const failures &f = it->second;
        bool stale = now >= f.locked_until && now - f.last_failure >= lock_seconds;
        it = stale ? table_.erase(it) : std::next(it);
    }
}

bool attempt_limit::allowed(const unsigned char *address, int address_len, uint64_t now) {
    prune(now);
    auto it = table_.find(key(address, address_len));
    return it == table_.end() || now >= it->second.locked_until;
}

void attempt_limit::failed(const unsigned char *address, int address_len, uint64_t now) {
    prune(now);
    failures &f = table_[key(address, address_len)];
    f.last_failure = now;
    // Restarting the count when a lock begins gives three fresh tries once it ends: failures at
    // 10, 11 and 12 lock the address until 72. At 72 prune also erases the record, because 72 - 12
    // reaches lock_seconds.
    if (++f.count >= max_failures) {
        f.count = 0;
        f.locked_until = now + lock_seconds;
    }
}

void attempt_limit::succeeded(const unsigned char *address, int address_len) { table_.erase(key(address, address_len)); }

uint64_t monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}
