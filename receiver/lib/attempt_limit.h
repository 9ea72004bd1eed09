#pragma once
// Failed attempts at a secret per client address (4 or 16 bytes): the third
// failure in a row locks the address out for a minute, so guessing a
// four-digit secret costs a minute per three tries. Times are seconds of a
// monotonic clock. Used on the HTTP server thread only.
#include <cstdint>
#include <map>
#include <string>

class attempt_limit {
public:
    static constexpr int max_failures = 3;
    static constexpr uint64_t lock_seconds = 60;

    bool allowed(const unsigned char *address, int address_len, uint64_t now);
    void failed(const unsigned char *address, int address_len, uint64_t now);
    void succeeded(const unsigned char *address, int address_len);

private:
    struct failures {
        int count = 0;
        uint64_t last_failure = 0;
        uint64_t locked_until = 0;
    };
    // Forgets lock-outs that ran out and failures older than a lock-out, so
    // the table holds only addresses that failed recently.
    void prune(uint64_t now);
    std::map<std::string, failures> table_;
};

// Seconds of the monotonic clock.
uint64_t monotonic_seconds();
