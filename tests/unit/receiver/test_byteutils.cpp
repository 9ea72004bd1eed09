#include "byteutils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Bytes 1..8 at offset 1, so that every multi-byte field below is unaligned.
const unsigned char kBytes[] = {0xee, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xee};

TEST(ByteUtils, BigEndianGettersAtUnalignedOffsets) {
    EXPECT_EQ(byteutils_get_short_be(kBytes, 1), 0x0102);
    EXPECT_EQ(byteutils_get_int_be(kBytes, 1), 0x01020304u);
    EXPECT_EQ(byteutils_get_long_be(kBytes, 1), 0x0102030405060708ULL);
    EXPECT_EQ(byteutils_get_short_be(kBytes, 8), 0x08ee);
}

TEST(ByteUtils, HostOrderGettersAtUnalignedOffsets) {
    EXPECT_EQ(byteutils_get_short(kBytes, 1), 0x0201);
    EXPECT_EQ(byteutils_get_int(kBytes, 1), 0x04030201u);
    EXPECT_EQ(byteutils_get_long(kBytes, 1), 0x0807060504030201ULL);
    EXPECT_EQ(byteutils_get_int(kBytes, 3), 0x06050403u);

    // 1.5f is 0x3fc00000, stored little-endian.
    const unsigned char f[] = {0xee, 0xee, 0xee, 0x00, 0x00, 0xc0, 0x3f};
    EXPECT_EQ(byteutils_get_float(f, 3), 1.5f);
}

TEST(ByteUtils, PuttersWriteOnlyTheirBytes) {
    std::vector<unsigned char> buf(12, 0xee);
    byteutils_put_int(buf.data(), 1, 0x04030201u);
    byteutils_put_long_be(buf.data(), 3, 0x1122334455667788ULL);
    EXPECT_EQ(buf, (std::vector<unsigned char>{0xee, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xee}));
}

TEST(NtpTimestamp, EraConstant) {
    EXPECT_EQ(SECONDS_FROM_1900_TO_1970, 2208988800ULL);
    // 2208988800 = 0x83aa7e80: the Unix epoch in NTP seconds.
    const unsigned char epoch[] = {0x83, 0xaa, 0x7e, 0x80, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(byteutils_get_ntp_timestamp(epoch, 0), 0u);
}

TEST(NtpTimestamp, KnownEncodings) {
    struct Case {
        uint64_t nanoseconds;
        unsigned char bytes[8];
    } cases[] = {
        {0, {0x83, 0xaa, 0x7e, 0x80, 0x00, 0x00, 0x00, 0x00}},
        {1500000000ULL, {0x83, 0xaa, 0x7e, 0x81, 0x80, 0x00, 0x00, 0x00}},
        {1700000000250000000ULL, {0xe8, 0xfe, 0x6f, 0x80, 0x40, 0x00, 0x00, 0x00}},
        // 2040-01-01: past the NTP era change of 2036, the seconds field has wrapped.
        {2208988800000000000ULL, {0x07, 0x54, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        unsigned char buf[10];
        memset(buf, 0xee, sizeof(buf));
        byteutils_put_ntp_timestamp(buf, 1, c.nanoseconds);
        EXPECT_EQ(memcmp(buf + 1, c.bytes, 8), 0) << c.nanoseconds;
        EXPECT_EQ(buf[0], 0xee);
        EXPECT_EQ(buf[9], 0xee);
        EXPECT_EQ(byteutils_get_ntp_timestamp(buf, 1), c.nanoseconds);
    }
}

TEST(NtpTimestamp, RoundTripRoundsDownToTheFractionResolution) {
    // The fraction counts 2^-32 s; only multiples of 1953125 ns (2^-9 s) survive exactly.
    struct Case {
        uint64_t in;
        uint64_t out;
    } cases[] = {
        {1700000000000000000ULL, 1700000000000000000ULL},
        {1700000000000000001ULL, 1700000000000000000ULL},
        {1700000000001953125ULL, 1700000000001953125ULL},
        {1700000000123456789ULL, 1700000000123456788ULL},
        {1700000000999999999ULL, 1700000000999999998ULL},
        {2208988800123456789ULL, 2208988800123456788ULL},
    };
    for (const auto &c : cases) {
        unsigned char buf[8];
        byteutils_put_ntp_timestamp(buf, 0, c.in);
        EXPECT_EQ(byteutils_get_ntp_timestamp(buf, 0), c.out) << c.in;
    }
}

}  // namespace
