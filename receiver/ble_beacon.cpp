/*
 * Builds and writes the beacon file: a 6-byte little-endian header of port and process id,
 * followed by the program path. ble_beacon_bytes only computes the bytes. ble_beacon_write adds
 * getpid, the file creation and the reports on the output.
 */
#include "ble_beacon.h"

#include "logger.h"
#include "program_files.h"
#include "taviro.h"

#include <unistd.h>

#include <cstdio>

std::optional<std::string> ble_beacon_bytes(uint16_t port, long pid, std::string_view program) {
    // A negative id or one above PID_MAX gives no bytes.
    if (pid < 0 || pid > PID_MAX) return std::nullopt;
    std::string bytes;
    // Low byte first: port 7000 (0x1B58) gives 0x58, then 0x1B.
    for (int i = 0; i < 2; i++) bytes += static_cast<char>(port >> (8 * i));
    for (int i = 0; i < 4; i++) bytes += static_cast<char>(static_cast<uint32_t>(pid) >> (8 * i));
    bytes += program;
    return bytes;
}

bool ble_beacon_write(const std::string &path, uint16_t port, const char *program) {
    const long pid = getpid();
    // A null program writes just the 6 header bytes.
    const auto bytes = ble_beacon_bytes(port, pid, program ? program : "");
    if (!bytes) {
        log(LOGGER_ERR, "process id %ld exceeds %ld: no Bluetooth LE beacon file written to %s", pid, PID_MAX,
            path.c_str());
        return false;
    }
    // When creation fails this returns false without a message of its own.
    if (!program_file_create(path, *bytes)) return false;
    // The port goes to standard output as a plain line.
    printf("port %u\n", port);
    log(LOGGER_INFO, "Bluetooth LE beacon-based service discovery is possible: PID data written to %s", path.c_str());
    return true;
}
