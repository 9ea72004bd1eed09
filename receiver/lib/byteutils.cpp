/*
 * These are fixed-width loads and stores at any byte offset of a packet buffer, in host order
 * through memcpy or in big-endian order byte by byte, plus conversion between 64-bit NTP
 * timestamps and nanoseconds since 1970. The host-order functions rely on a little-endian build,
 * which the static_assert enforces.
 */
#include "byteutils.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000ULL;

// memcpy reads the value at any offset, aligned or not, without breaking the strict aliasing rule.
template <typename T>
T load(const unsigned char *buffer, size_t offset) {
    T value;
    memcpy(&value, buffer + offset, sizeof(value));
    return value;
}

template <typename T>
void store(unsigned char *buffer, size_t offset, T value) {
    memcpy(buffer + offset, &value, sizeof(value));
}

// The most significant byte comes first: the bytes 0x12 0x34 load as 0x1234 for uint16_t.
template <typename T>
T load_be(const unsigned char *buffer, size_t offset) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); i++) value = static_cast<T>(value << 8 | buffer[offset + i]);
    return value;
}

template <typename T>
void store_be(unsigned char *buffer, size_t offset, T value) {
    // Filling from the last byte backward puts the low byte at the highest offset, which is
    // big-endian order.
    for (size_t i = sizeof(T); i-- > 0;) {
        buffer[offset + i] = static_cast<unsigned char>(value);
        value = static_cast<T>(value >> 8);
    }
}

}  // namespace

// The host-order accessors copy bytes unchanged, so they read little-endian fields only on a
// little-endian host; any other target fails to build.
static_assert(std::endian::native == std::endian::little, "packet fields in host order are little-endian");

uint16_t byteutils_get_short(const unsigned char *buffer, size_t offset) { return load<uint16_t>(buffer, offset); }
uint32_t byteutils_get_int(const unsigned char *buffer, size_t offset) { return load<uint32_t>(buffer, offset); }
uint64_t byteutils_get_long(const unsigned char *buffer, size_t offset) { return load<uint64_t>(buffer, offset); }
float byteutils_get_float(const unsigned char *buffer, size_t offset) { return load<float>(buffer, offset); }
void byteutils_put_int(unsigned char *buffer, size_t offset, uint32_t value) { store(buffer, offset, value); }

uint16_t byteutils_get_short_be(const unsigned char *buffer, size_t offset) { return load_be<uint16_t>(buffer, offset); }
uint32_t byteutils_get_int_be(const unsigned char *buffer, size_t offset) { return load_be<uint32_t>(buffer, offset); }
uint64_t byteutils_get_long_be(const unsigned char *buffer, size_t offset) { return load_be<uint64_t>(buffer, offset); }
void byteutils_put_long_be(unsigned char *buffer, size_t offset, uint64_t value) { store_be(buffer, offset, value); }

uint64_t byteutils_get_ntp_timestamp(const unsigned char *buffer, size_t offset) {
    // The uint32_t subtraction wraps. A seconds field of 2208988801 with fraction 0x80000000 gives
    // 1 s plus 500000000 ns, so 1500000000.
    uint32_t seconds = load_be<uint32_t>(buffer, offset) - static_cast<uint32_t>(SECONDS_FROM_1900_TO_1970);
    uint64_t fraction = load_be<uint32_t>(buffer, offset + 4);
    return seconds * kNanosPerSecond + ((fraction * kNanosPerSecond) >> 32);
}

void byteutils_put_ntp_timestamp(unsigned char *buffer, size_t offset, uint64_t nanoseconds) {
    // Adding the era offset before the cast to 32 bits lets seconds past 2^32 wrap into the next
    // NTP era. A remainder of 500000000 ns times 2^23, divided by 1953125, gives 2^31, half a
    // second.
    auto seconds = static_cast<uint32_t>(nanoseconds / kNanosPerSecond + SECONDS_FROM_1900_TO_1970);
    // 2^32 / 10^9 reduced to 2^23 / 5^9 keeps the product inside 64 bits.
    auto fraction = static_cast<uint32_t>((nanoseconds % kNanosPerSecond) * (1ULL << 23) / 1953125ULL);
    store_be(buffer, offset, seconds);
    store_be(buffer, offset + 4, fraction);
}
