#pragma once
// Byte-order and NTP-timestamp access to packet buffers at any byte offset
// (no alignment needed).
#include <cstddef>
#include <cstdint>

// Seconds from the NTP era (1900) to the Unix epoch (1970).
inline constexpr uint64_t SECONDS_FROM_1900_TO_1970 = 2208988800ULL;

// Host (little-endian) order.
uint16_t byteutils_get_short(const unsigned char *buffer, size_t offset);
uint32_t byteutils_get_int(const unsigned char *buffer, size_t offset);
uint64_t byteutils_get_long(const unsigned char *buffer, size_t offset);
float byteutils_get_float(const unsigned char *buffer, size_t offset);
void byteutils_put_int(unsigned char *buffer, size_t offset, uint32_t value);

// Big-endian (network) order.
uint16_t byteutils_get_short_be(const unsigned char *buffer, size_t offset);
uint32_t byteutils_get_int_be(const unsigned char *buffer, size_t offset);
uint64_t byteutils_get_long_be(const unsigned char *buffer, size_t offset);
void byteutils_put_long_be(unsigned char *buffer, size_t offset, uint64_t value);

// An NTP timestamp (big-endian 32-bit seconds since 1900, then a 32-bit
// fraction) as nanoseconds since 1970, and back. Seconds wrap modulo 2^32, so
// the conversion holds across the NTP era change of 2036.
uint64_t byteutils_get_ntp_timestamp(const unsigned char *buffer, size_t offset);
void byteutils_put_ntp_timestamp(unsigned char *buffer, size_t offset, uint64_t nanoseconds);
