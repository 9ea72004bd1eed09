// Per-packet cost of the RTP audio path for 352-sample ALAC packets (1,412-byte
// payloads): raw OpenSSL AES-128-CBC decryption of the same payloads (one
// fresh IV per packet, as the receiver does), the receiver's packet handling
// without sockets (enqueue, decrypt, dequeue, audio_process), and the whole
// path over loopback UDP (receive on the audio thread as well), as packets
// per second and as ratios against raw decryption, all measured in this run.
#include "logger.h"
#include "raop_ntp.h"
#include "raop_rtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// Passed to raop_rtp_init together with IV and used by raw_cbc, so both measurements decrypt with
// the same key and IV.
const unsigned char KEY[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const unsigned char IV[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 0, 1, 2};
constexpr size_t PAYLOAD = 1412;  // 352 stereo samples in ALAC's uncompressed form
// Packets per run for raw_cbc and handling_without_sockets; the loopback path runs the smaller
// count below.
constexpr size_t PACKETS = 200000;
constexpr size_t LOOPBACK_PACKETS = 100000;
// Packets in flight over loopback: far below what the socket buffer holds.
constexpr size_t WINDOW = 32;

// Counts audio_process calls. It is atomic because path_over_loopback reads it from the sending
// thread while the receiver calls audio_process.
std::atomic<size_t> delivered{0};

void audio_process(void *, raop_ntp_t *, audio_frame_info *) { delivered++; }
void video_process(void *, raop_ntp_t *, video_frame_info *) {}

// Packets per second of `work` over `count` packets, best of three runs.
double rate(size_t count, const std::function<void()> &work) {
    // Worked example: 200,000 packets in 0.25 s give 800,000 packets/s. The best of three runs is
    // kept.
    double best = 0;
    for (int run = 0; run < 3; run++) {
        auto start = steady::now();
        work();
        double seconds = std::chrono::duration<double>(steady::now() - start).count();
        best = std::max(best, static_cast<double>(count) / seconds);
    }
    return best;
}

// A 12-byte header followed by the 1,412-byte payload, all first filled with 0x5a. Bytes 2-3 carry
// seq and bytes 4-7 rtp_time, big-endian; rtp_time 704 is written 00 00 02 C0. Bytes 8-11 keep
// 0x5a.
std::vector<unsigned char> packet(uint16_t seq, uint32_t rtp_time) {
    std::vector<unsigned char> p(12 + PAYLOAD, 0x5a);
    p[0] = 0x80;
    p[1] = 0x60;
    p[2] = static_cast<unsigned char>(seq >> 8);
    p[3] = static_cast<unsigned char>(seq);
    for (int i = 0; i < 4; i++) p[4 + i] = static_cast<unsigned char>(rtp_time >> (24 - 8 * i));
    return p;
}

// whole is 1,408 bytes (88 blocks); the trailing 4 bytes that make no full block are copied
// unchanged. The context is re-initialised with the same IV and padding off before every packet,
// and in is never written, so each packet starts from the same state and input.
double raw_cbc() {
    std::vector<unsigned char> in(PAYLOAD, 0x5a), out(PAYLOAD);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const int whole = static_cast<int>(PAYLOAD / 16 * 16);
    double result = rate(PACKETS, [&] {
        int len = 0;
        for (size_t i = 0; i < PACKETS; i++) {
            EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, KEY, IV);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), whole);
            memcpy(out.data() + whole, in.data() + whole, PAYLOAD - whole);
        }
    });
    EVP_CIPHER_CTX_free(ctx);
    return result;
}

// Owns one logger, NTP instance and RTP instance. The destructor frees the RTP instance before the
// NTP instance it was given, then the logger both were given.
struct receiver {
    logger_t *logger = logger_init();
    raop_callback_set callbacks{};
    raop_ntp_t *ntp = nullptr;
    raop_rtp_t *rtp = nullptr;

    receiver() {
        callbacks.audio_process = audio_process;
        callbacks.video_process = video_process;
        int protocol = NTP_PROTOCOL;
        ntp = raop_ntp_init(logger, &callbacks, "127.0.0.1", 4, 9, &protocol);
        rtp = raop_rtp_init(logger, &callbacks, ntp, "127.0.0.1", 4, KEY, IV);
    }
    ~receiver() {
        raop_rtp_destroy(rtp);
        raop_ntp_destroy(ntp);
        logger_destroy(logger);
    }
};

// An IPv4 loopback address held in a sockaddr_storage; callers pass sizeof(sockaddr_in) as its
// length.
sockaddr_storage loopback(unsigned short port) {
    sockaddr_storage addr{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Handed to the control handler once before any data packet, in both receiver measurements.
unsigned char sync_packet[20] = {0x90, 0xd4, 0, 7, 0, 0, 0, 0, 0xe0};

// Calls the data handler directly, with no sockets or audio thread in between.
double handling_without_sockets() {
    receiver r;
    raop_rtp_set_stream(r.rtp, 0, RAOP_CT_ALAC, 44100);
    sockaddr_storage from = loopback(6001);
    raop_rtp_handle_control_packet(r.rtp, sync_packet, sizeof sync_packet, &from, sizeof(sockaddr_in));
    std::vector<std::vector<unsigned char>> packets;
    // 65,536 packets cover every 16-bit sequence number, with timestamps 352 samples apart.
    for (size_t i = 0; i < 65536; i++) packets.push_back(packet(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 352)));
    // next carries on across the three runs, so the second run starts at sequence 200,000 mod
    // 65,536 = 3,392 rather than repeating the first run's numbers.
    size_t next = 0;
    return rate(PACKETS, [&] {
        for (size_t i = 0; i < PACKETS; i++, next++) {
            const auto &p = packets[next % packets.size()];
            raop_rtp_handle_data_packet(r.rtp, p.data(), static_cast<long>(p.size()), &from);
        }
    });
}

double path_over_loopback() {
    receiver r;
    unsigned short control_rport = 0, control_lport = 0, data_lport = 0;
    unsigned char ct = RAOP_CT_ALAC;
    unsigned int sr = 44100;
    // start_audio fills in the local control and data ports that the sends below use.
    raop_rtp_start_audio(r.rtp, &control_rport, &control_lport, &data_lport, &ct, &sr);
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage control = loopback(control_lport), data = loopback(data_lport);
    sendto(sock, sync_packet, sizeof sync_packet, 0, reinterpret_cast<sockaddr *>(&control), sizeof(sockaddr_in));
    // Gives the audio thread time to take the control packet before the first data packet arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::vector<unsigned char>> packets;
    for (size_t i = 0; i < 65536; i++) packets.push_back(packet(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 352)));
    size_t next = 0;
    // A packet lost on loopback would stall the window: give up after a minute.
    auto deadline = steady::now() + std::chrono::seconds(60);
    bool stalled = false;
    // Sets stalled once the one-minute deadline, shared by all three runs, has passed. After that
    // the send loop stops, later waits return at once and the function reports 0.
    auto wait_until = [&](const std::function<bool()> &done) {
        while (!done() && !(stalled = steady::now() > deadline)) std::this_thread::yield();
    };
    double result = rate(LOOPBACK_PACKETS, [&] {
        // base is taken at the start of each run, since delivered keeps counting across runs.
        size_t base = delivered;
        for (size_t sent = 0; sent < LOOPBACK_PACKETS && !stalled; sent++, next++) {
            // A packet is sent only while fewer than WINDOW packets are outstanding. With sent =
            // 40, at least 9 must already have been delivered in this run.
            wait_until([&] { return delivered - base + WINDOW > sent; });
            const auto &p = packets[next % packets.size()];
            sendto(sock, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&data), sizeof(sockaddr_in));
        }
        // The run ends only when every packet sent has reached audio_process, so the rate measures
        // delivery, not just sending.
        wait_until([&] { return delivered - base >= LOOPBACK_PACKETS; });
    });
    close(sock);
    return stalled ? 0.0 : result;
}

}  // namespace

// Ratios are taken against raw CBC. For example, 500,000 handled against 2,000,000 raw packets/s
// prints 0.250.
int main() {
    double raw = raw_cbc();
    double handling = handling_without_sockets();
    double loop = path_over_loopback();
    printf("openssl_aes_cbc_alac_packet: %.0f packets/s\n", raw);
    printf("raop_rtp_handling_alac_packet: %.0f packets/s\n", handling);
    printf("raop_rtp_handling_ratio: %.3f ratio\n", handling / raw);
    printf("raop_rtp_loopback_path_alac_packet: %.0f packets/s\n", loop);
    printf("raop_rtp_loopback_path_ratio: %.3f ratio\n", loop / raw);
    return 0;
}
