// The audio packet buffer: ordering in 16-bit sequence space, resend ranges,
// flush, and decryption checked against OpenSSL encrypting the way a sender
// does (whole blocks in CBC from the session IV for every packet, the tail in
// the clear).
#include "raop_buffer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The session key and IV go both to sender_encrypt and to raop_buffer_init, so a packet comes back
// as its plain payload only when the buffer decrypts with this same pair.
constexpr unsigned char KEY[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
constexpr unsigned char IV[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                  0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
// 1416 bytes is 88 whole blocks (1408 bytes) plus an 8-byte tail, so the default packet exercises
// both the CBC part and the clear tail.
constexpr size_t ALAC_PAYLOAD = 1416;  // a 352-sample stereo ALAC frame with some header bits

using Bytes = std::vector<uint8_t>;

// The sender's side, independent of the engine's crypto module.
Bytes sender_encrypt(const Bytes &plain) {
    // The copy keeps the tail: whole rounds down to a multiple of 16, so a 20-byte payload has 16
    // bytes encrypted and 4 left as they were, and anything under 16 bytes comes back unchanged.
    Bytes out = plain;
    const size_t whole = plain.size() / 16 * 16;
    if (whole == 0) return out;
    // A fresh context per call restarts CBC from IV for every packet; there is no chaining from
    // one packet's last block into the next.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, KEY, IV), 1);
    // With padding off, only the whole blocks are processed, and the output length must equal
    // whole, as checked below.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    // Only the first whole bytes of out are overwritten; the bytes after them stay the clear copy
    // made above.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(whole)), 1);
    EXPECT_EQ(static_cast<size_t>(len), whole);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Each byte depends on the sequence number and the position, so a packet released under the wrong
// number or decrypted wrongly fails the comparison.
Bytes plain_payload(uint16_t seqnum, size_t size) {
    Bytes p(size);
    // Without the i >> 8 term the bytes would repeat every 256 positions, because 13 * 256 is 0
    // modulo 256; for seqnum 2, byte 0 is 14 and byte 256 is 15.
    for (size_t i = 0; i < size; i++) p[i] = static_cast<uint8_t>(seqnum * 7 + i * 13 + (i >> 8));
    return p;
}

// The timestamp advances 352 per sequence number, one frame of samples; for example, seqnum 2
// gives 0x01000000 + 704.
uint32_t timestamp_of(uint16_t seqnum) { return 0x01000000u + seqnum * 352u; }

// An RTP audio packet as a sender puts it on the wire.
Bytes rtp_packet(uint16_t seqnum, const Bytes &payload, bool encrypt = true) {
    // These are the 12-byte RTP header's first bytes: version 2 with payload type 96, then the
    // sequence number big-endian in bytes 2 and 3.
    Bytes packet = {0x80, 0x60, static_cast<uint8_t>(seqnum >> 8), static_cast<uint8_t>(seqnum)};
    uint32_t ts = timestamp_of(seqnum);
    // Bytes 4 to 7 hold the timestamp big-endian, and bytes 8 to 11 hold a fixed SSRC, so the
    // payload always starts at offset 12.
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(ts >> shift));
    for (uint8_t b : {0x12, 0x34, 0x56, 0x78}) packet.push_back(b);
    // encrypt false puts the payload on the wire as it is, as the empty-packet marker test needs.
    Bytes body = encrypt ? sender_encrypt(payload) : payload;
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

Bytes audio_packet(uint16_t seqnum, size_t size = ALAC_PAYLOAD) {
    return rtp_packet(seqnum, plain_payload(seqnum, size));
}

struct Released {
    uint16_t seqnum;
    uint32_t rtp_timestamp;
    Bytes payload;
};

class Buffer {
public:
    // logger_ is declared before buffer_, so it exists before raop_buffer_init receives it; the
    // destructor tears them down in reverse order.
    Buffer() : logger_(logger_init()), buffer_(raop_buffer_init(logger_, KEY, IV)) {}
    ~Buffer() {
        raop_buffer_destroy(buffer_);
        logger_destroy(logger_);
    }
    // Copying is deleted so that two wrappers never destroy the same buffer and logger.
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    // use_seqnum 1 takes the number from the header; with 0 the buffer assigns the next number
    // itself, as the test without sequence numbers shows.
    int enqueue(const Bytes &packet, int use_seqnum = 1) {
        return raop_buffer_enqueue(buffer_, packet.data(), packet.size(), use_seqnum);
    }

    std::optional<Released> dequeue(bool no_resend = false) {
        int length = -1;
        uint32_t ts = 0;
        unsigned short seqnum = 0;
        // A null result means nothing can be released now; otherwise the caller owns the returned
        // memory, so it is copied into Bytes and freed.
        unsigned char *payload = raop_buffer_dequeue(buffer_, &length, &ts, &seqnum, no_resend ? 1 : 0);
        if (!payload) return std::nullopt;
        Released r{seqnum, ts, Bytes(payload, payload + length)};
        free(payload);
        return r;
    }

    // Everything the buffer releases now, as the audio thread takes it.
    std::vector<Released> drain() {
        // Draining stops at the first gap, because dequeue is called with resends allowed and so
        // waits for a missing number.
        std::vector<Released> out;
        while (auto r = dequeue()) out.push_back(std::move(*r));
        return out;
    }

    std::vector<std::pair<uint16_t, uint16_t>> resends() {
        std::vector<std::pair<uint16_t, uint16_t>> calls;
        // The capture-less lambda converts to a plain function pointer; it appends each (first
        // seqnum, count) request to the vector passed as opaque and returns 0.
        raop_buffer_handle_resends(
            buffer_,
            [](void *opaque, unsigned short seqnum, unsigned short count) {
                static_cast<std::vector<std::pair<uint16_t, uint16_t>> *>(opaque)->emplace_back(seqnum, count);
                return 0;
            },
            &calls);
        return calls;
    }

    // Negative numbers and numbers above 65535 both mean "no number": the next packet to arrive
    // then starts the stream.
    void flush(int next_seq) { raop_buffer_flush(buffer_, next_seq); }
    // The raw handle is for tests that call the C functions directly with their own arguments.
    raop_buffer_t *get() { return buffer_; }

private:
    logger_t *logger_;
    raop_buffer_t *buffer_;
};

std::vector<uint16_t> seqnums(const std::vector<Released> &released) {
    std::vector<uint16_t> out;
    for (const auto &r : released) out.push_back(r.seqnum);
    return out;
}

// Each released packet is the one sent under that number, decrypted.
void expect_intact(const std::vector<Released> &released) {
    // The expected payload is regenerated at ALAC_PAYLOAD size, so this applies only to packets
    // built with the default size.
    for (const auto &r : released) {
        EXPECT_EQ(r.rtp_timestamp, timestamp_of(r.seqnum));
        EXPECT_EQ(r.payload, plain_payload(r.seqnum, ALAC_PAYLOAD)) << "seqnum " << r.seqnum;
    }
}

struct OrderCase {
    const char *name;
    std::vector<uint16_t> arrivals;
    // An enqueue result of 1 means stored; 0 means refused as a duplicate or a late packet.
    std::vector<int> results;  // of each enqueue
    std::vector<uint16_t> released;
};

class Ordering : public ::testing::TestWithParam<OrderCase> {};

// The audio thread drains the buffer after every packet.
TEST_P(Ordering, ReleasesEachPacketOnceInSequenceOrder) {
    const OrderCase &c = GetParam();
    Buffer buffer;
    std::vector<int> results;
    std::vector<Released> released;
    for (uint16_t seqnum : c.arrivals) {
        results.push_back(buffer.enqueue(audio_packet(seqnum)));
        // Draining after every enqueue lets each release happen as soon as the front number is
        // present, as the audio thread would take it.
        for (auto &r : buffer.drain()) released.push_back(std::move(r));
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(seqnums(released), c.released);
    expect_intact(released);
}

// In FarAheadAcrossTheWrap, 65501 is next and 221 is (221 - 65501) mod 65536 = 256 ahead, so the
// ring restarts at 221 and the stored 65502 is dropped, just as in FarAheadRestarts.
INSTANTIATE_TEST_SUITE_P(
    RaopBuffer, Ordering,
    ::testing::Values(
        OrderCase{"InOrder", {100, 101, 102, 103}, {1, 1, 1, 1}, {100, 101, 102, 103}},
        OrderCase{"Reordered", {100, 102, 104, 101, 103, 105}, {1, 1, 1, 1, 1, 1}, {100, 101, 102, 103, 104, 105}},
        OrderCase{"DuplicateWhileWaiting", {100, 102, 102, 101}, {1, 1, 0, 1}, {100, 101, 102}},
        OrderCase{"DuplicateAfterRelease", {100, 101, 101, 100, 102}, {1, 1, 0, 0, 1}, {100, 101, 102}},
        OrderCase{"AcrossTheWrap", {65534, 65535, 0, 1}, {1, 1, 1, 1}, {65534, 65535, 0, 1}},
        OrderCase{"ReorderedAcrossTheWrap", {65533, 0, 65535, 65534, 1}, {1, 1, 1, 1, 1}, {65533, 65534, 65535, 0, 1}},
        OrderCase{"LateAcrossTheWrap", {0, 1, 65535}, {1, 1, 0}, {0, 1}},
        // With 10 next and 11 stored, 266 is 256 ahead: the ring restarts there.
        OrderCase{"FarAheadRestarts", {9, 11, 266, 267}, {1, 1, 1, 1}, {9, 266, 267}},
        OrderCase{"FarAheadAcrossTheWrap", {65500, 65502, 221, 222}, {1, 1, 1, 1}, {65500, 221, 222}}),
    [](const auto &info) { return std::string(info.param.name); });

struct ResendCase {
    const char *name;
    std::vector<uint16_t> released;  // enqueued and taken first
    std::vector<uint16_t> pending;   // enqueued, not taken
    std::vector<std::pair<uint16_t, uint16_t>> requests;
};

class Resends : public ::testing::TestWithParam<ResendCase> {};

TEST_P(Resends, AskOnceForTheMissingRunAtTheFront) {
    const ResendCase &c = GetParam();
    Buffer buffer;
    for (uint16_t seqnum : c.released) {
        ASSERT_EQ(buffer.enqueue(audio_packet(seqnum)), 1);
        // Each released packet is taken at once, which moves the front of the buffer past it
        // before the pending packets arrive.
        ASSERT_TRUE(buffer.dequeue());
    }
    for (uint16_t seqnum : c.pending) ASSERT_EQ(buffer.enqueue(audio_packet(seqnum)), 1);
    EXPECT_EQ(buffer.resends(), c.requests);
}

// Only the run in front of the first stored packet is requested: after 65534, 1 leaves 65535 and 0
// missing, count 2; after 0, 255 leaves 1 to 254 missing, count 254.
INSTANTIATE_TEST_SUITE_P(RaopBuffer, Resends,
                         ::testing::Values(ResendCase{"TwoMissing", {10}, {13}, {{11, 2}}},
                                           ResendCase{"OnlyTheFirstRun", {10}, {12, 14, 15}, {{11, 1}}},
                                           ResendCase{"NoGap", {10}, {11, 12}, {}},
                                           ResendCase{"NothingPending", {10, 11}, {}, {}},
                                           ResendCase{"FrontPresentGapBehind", {}, {20, 22}, {}},
                                           ResendCase{"AcrossTheWrap", {65534}, {1}, {{65535, 2}}},
                                           ResendCase{"NearlyFullRing", {0}, {255}, {{1, 254}}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RaopBuffer, ResendsStopWhenTheMissingPacketArrives) {
    Buffer buffer;
    buffer.enqueue(audio_packet(10));
    buffer.drain();
    buffer.enqueue(audio_packet(13));
    EXPECT_EQ(buffer.resends(), (std::vector<std::pair<uint16_t, uint16_t>>{{11, 2}}));
    // A retransmission comes in: the front of the gap is filled.
    buffer.enqueue(audio_packet(11));
    EXPECT_EQ(seqnums(buffer.drain()), std::vector<uint16_t>{11});
    // Once 11 is released the request shrinks to the remaining single number, 12.
    EXPECT_EQ(buffer.resends(), (std::vector<std::pair<uint16_t, uint16_t>>{{12, 1}}));
    buffer.enqueue(audio_packet(12));
    EXPECT_EQ(seqnums(buffer.drain()), (std::vector<uint16_t>{12, 13}));
    EXPECT_TRUE(buffer.resends().empty());
}

TEST(RaopBuffer, WithoutResendsAMissingPacketIsSkippedByOneCall) {
    Buffer buffer;
    buffer.enqueue(audio_packet(10));
    buffer.drain();
    buffer.enqueue(audio_packet(12));
    EXPECT_FALSE(buffer.dequeue(false));  // waits for 11
    // The first no-resend call gives 11 up but returns nothing; only the next call releases 12.
    EXPECT_FALSE(buffer.dequeue(true));   // gives 11 up
    auto next = buffer.dequeue(true);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seqnum, 12);
    // 11 is now late.
    EXPECT_EQ(buffer.enqueue(audio_packet(11)), 0);
}

TEST(RaopBuffer, AFullRingOfPendingNumbersGivesTheFrontUp) {
    Buffer buffer;
    buffer.enqueue(audio_packet(9));
    buffer.drain();
    // 265 is 255 ahead of 10: stored, and 256 numbers are now pending, as
    // many as the ring holds; waiting for 10 could only lose more.
    ASSERT_EQ(buffer.enqueue(audio_packet(265)), 1);
    EXPECT_FALSE(buffer.dequeue());
    // The dequeue above gave 10 up, so 10 arriving now counts as late.
    EXPECT_EQ(buffer.enqueue(audio_packet(10)), 0);
    // With room in the ring again the buffer waits for 11.
    EXPECT_FALSE(buffer.dequeue());
    // The request covers 11 up to 264, just before the stored 265: 265 - 11 = 254 numbers.
    EXPECT_EQ(buffer.resends(), (std::vector<std::pair<uint16_t, uint16_t>>{{11, 254}}));
    EXPECT_EQ(buffer.enqueue(audio_packet(11)), 1);
    EXPECT_EQ(seqnums(buffer.drain()), std::vector<uint16_t>{11});
}

TEST(RaopBuffer, WithoutSequenceNumbersPacketsTakeTheNextNumber) {
    Buffer buffer;
    ASSERT_EQ(buffer.enqueue(audio_packet(500)), 1);
    buffer.drain();
    // The packet's own number (7) is not used: it becomes 501.
    ASSERT_EQ(buffer.enqueue(rtp_packet(7, plain_payload(501, ALAC_PAYLOAD)), 0), 1);
    EXPECT_EQ(buffer.enqueue(audio_packet(501)), 0);  // 501 is taken
    auto r = buffer.dequeue();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 501);
    EXPECT_EQ(r->payload, plain_payload(501, ALAC_PAYLOAD));
}

TEST(RaopBuffer, FlushToANumberDropsEverythingBeforeIt) {
    Buffer buffer;
    for (uint16_t s : {100, 101, 103}) buffer.enqueue(audio_packet(s));
    // Flushing to 500 discards 100, 101 and 103 and makes 500 the front, so nothing is released
    // and no resends are requested.
    buffer.flush(500);
    EXPECT_TRUE(buffer.drain().empty());
    EXPECT_TRUE(buffer.resends().empty());
    // 499 is before the new front and is refused; 501 is stored, which leaves 500 as a one-number
    // gap.
    EXPECT_EQ(buffer.enqueue(audio_packet(499)), 0);
    EXPECT_EQ(buffer.enqueue(audio_packet(501)), 1);
    EXPECT_EQ(buffer.resends(), (std::vector<std::pair<uint16_t, uint16_t>>{{500, 1}}));
    EXPECT_EQ(buffer.enqueue(audio_packet(500)), 1);
    EXPECT_EQ(seqnums(buffer.drain()), (std::vector<uint16_t>{500, 501}));
}

TEST(RaopBuffer, FlushWithNoNumberEmptiesTheBuffer) {
    Buffer buffer;
    for (uint16_t s : {100, 101, 105}) buffer.enqueue(audio_packet(s));
    buffer.drain();
    buffer.flush(-1);
    EXPECT_TRUE(buffer.drain().empty());
    // The numbers of the stream before ask for nothing.
    EXPECT_TRUE(buffer.resends().empty());
    // Any number starts the buffer afresh, also one below the old stream's.
    EXPECT_EQ(buffer.enqueue(audio_packet(40)), 1);
    EXPECT_EQ(buffer.enqueue(audio_packet(41)), 1);
    std::vector<Released> released = buffer.drain();
    EXPECT_EQ(seqnums(released), (std::vector<uint16_t>{40, 41}));
    expect_intact(released);
    buffer.flush(70000);  // above 65535: also "no number"
    EXPECT_EQ(buffer.enqueue(audio_packet(3)), 1);
    EXPECT_EQ(seqnums(buffer.drain()), std::vector<uint16_t>{3});
}

class Decryption : public ::testing::TestWithParam<size_t> {};

// Several packets in a row: each is decrypted from the session IV.
TEST_P(Decryption, WholeBlocksFromTheSessionIvTailInTheClear) {
    const size_t size = GetParam();
    Buffer buffer;
    for (uint16_t seqnum = 1; seqnum <= 3; seqnum++) {
        Bytes plain = plain_payload(seqnum, size);
        Bytes packet = rtp_packet(seqnum, plain);
        ASSERT_EQ(buffer.enqueue(packet), 1);
        auto r = buffer.dequeue();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->payload, plain);

        Bytes out(size);
        unsigned int outlen = 0;
        // The whole packet, header included, is passed with the payload length; the call must
        // return 0 and write exactly the plain payload.
        EXPECT_EQ(raop_buffer_decrypt(buffer.get(), packet.data(), out.data(), static_cast<unsigned int>(size), &outlen),
                  0);
        EXPECT_EQ(outlen, size);
        EXPECT_EQ(out, plain);
    }
}

INSTANTIATE_TEST_SUITE_P(RaopBuffer, Decryption,
                         ::testing::Values(1, 4, 15, 16, 20, 31, 32, 33, ALAC_PAYLOAD, RAOP_PACKET_LEN - 12));

TEST(RaopBuffer, TwentyBytePayloadDecryptsOneBlockAndCopiesFour) {
    Buffer buffer;
    Bytes plain = plain_payload(1, 20);
    Bytes packet = rtp_packet(1, plain);
    // The sender left the last four bytes as they were.
    EXPECT_TRUE(std::equal(plain.begin() + 16, plain.end(), packet.begin() + 28));
    EXPECT_FALSE(std::equal(plain.begin(), plain.begin() + 16, packet.begin() + 12));
    buffer.enqueue(packet);
    EXPECT_EQ(buffer.dequeue()->payload, plain);
}

TEST(RaopBuffer, EmptyPacketMarkerIsStoredAsItIs) {
    Buffer buffer;
    Bytes marker(RAOP_EMPTY_PACKET_MARKER, RAOP_EMPTY_PACKET_MARKER + 4);
    // The 4-byte marker is sent unencrypted; it is shorter than one block, so it is returned byte
    // for byte.
    ASSERT_EQ(buffer.enqueue(rtp_packet(30, marker, false)), 1);
    auto r = buffer.dequeue();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seqnum, 30);
    EXPECT_EQ(r->payload, marker);
}

struct LengthCase {
    const char *name;
    size_t length;
    int result;
};

class Lengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Lengths, AreCheckedBeforeTheHeaderIsRead) {
    const LengthCase &c = GetParam();
    Buffer buffer;
    // Exactly the bytes claimed, so that the address sanitizer sees any over-read.
    auto data = std::make_unique<uint8_t[]>(c.length ? c.length : 1);
    // The source payload is sized so that the packet is exactly c.length bytes whenever c.length
    // exceeds 12; shorter cases copy only the first header bytes.
    Bytes source = audio_packet(5, c.length > 12 ? c.length - 12 : 0);
    std::copy_n(source.begin(), std::min(c.length, source.size()), data.get());
    EXPECT_EQ(raop_buffer_enqueue(buffer.get(), data.get(), c.length, 1), c.result);
    auto r = buffer.dequeue();
    // Only a stored packet (result 1) can be taken; a result of 0 for a header-only packet stores
    // nothing.
    EXPECT_EQ(r.has_value(), c.result == 1);
}

INSTANTIATE_TEST_SUITE_P(RaopBuffer, Lengths,
                         ::testing::Values(LengthCase{"Empty", 0, -1}, LengthCase{"ShortHeader", 11, -1},
                                           LengthCase{"HeaderOnly", 12, 0}, LengthCase{"OneByte", 13, 1},
                                           LengthCase{"Largest", RAOP_PACKET_LEN, 1},
                                           LengthCase{"TooLarge", RAOP_PACKET_LEN + 1, -1},
                                           LengthCase{"BeyondSixteenBits", 65536 + 20, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RaopBuffer, NullPacketIsRejected) {
    Buffer buffer;
    // A null pointer is refused with -1 even though the length claims 100 bytes.
    EXPECT_EQ(raop_buffer_enqueue(buffer.get(), nullptr, 100, 1), -1);
}

}  // namespace
