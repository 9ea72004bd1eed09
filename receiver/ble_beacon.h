#pragma once
// The beacon file of "-ble": what a Bluetooth LE beacon service needs to
// point senders at this receiver when they cannot find it by mDNS. Written
// once at start-up on the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The largest process id the file's 4 bytes are meant to carry.
constexpr long PID_MAX = 4194304;

// The file's bytes: the HTTP/RTSP port (2 bytes) and the process id (4
// bytes), both little-endian, then the program path without a terminator;
// none when the process id exceeds PID_MAX.
std::optional<std::string> ble_beacon_bytes(uint16_t port, long pid, std::string_view program);

// Writes the beacon file for this process and reports it; true when the
// file holds the data, false (with the reason on the output) otherwise.
bool ble_beacon_write(const std::string &path, uint16_t port, const char *program);
