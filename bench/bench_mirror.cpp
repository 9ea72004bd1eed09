// Mirror stream throughput: the stream decryption against raw OpenSSL
// AES-128-CTR over the same buffers (1 MiB frames and 1,400-byte payloads),
// decryption with start-code conversion per packet, and the whole receive
// path over loopback TCP (reassembly, decryption, conversion, video_process)
// against raw decryption and against plain loopback TCP of the same bytes,
// all measured in this one run.
#include "logger.h"
#include "mirror_buffer.h"
#include "mirror_sender.h"
#include "raop_ntp.h"
#include "raop_rtp_mirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using mirror_sender::loopback_connect;
using mirror_sender::send_all;
using steady = std::chrono::steady_clock;

// Shared by the sender-side encryption in video_packets and by every receiver, together with
// stream_id below, so the receivers' key stream matches the one the frames were encrypted with.
const unsigned char session_key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const uint64_t stream_id = 0x1234567890ULL;
// 512 MiB (536,870,912 bytes) per decryption run. With 1 MiB payloads that is 512 calls. With
// 1,400-byte payloads it is 383,480 calls, which handle 1,088 bytes more than the count the rate
// is computed from.
constexpr size_t TOTAL_BYTES = 512u << 20;

// MB/s (10^6 bytes) of `work` run over `bytes` bytes, best of three runs.
double throughput(size_t bytes, const std::function<void()> &work) {
    // Worked example: 536,870,912 bytes in 0.5 s give 1,073.7 MB/s. Only the fastest of the three
    // runs is kept, so a run slowed by other load does not lower the figure.
    double best = 0;
    for (int run = 0; run < 3; run++) {
        auto start = steady::now();
        work();
        double seconds = std::chrono::duration<double>(steady::now() - start).count();
        best = std::max(best, static_cast<double>(bytes) / seconds / 1e6);
    }
    return best;
}

// The context is initialised once, so each update continues the CTR key stream where the previous
// one ended. The buffer is changed in place and only its first payload bytes are touched, so the
// 1,400-byte case works on the same bytes every call.
double raw_openssl(std::vector<unsigned char> &buffer, size_t payload) {
    unsigned char key[16] = {1}, iv[16] = {2};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    double result = throughput(TOTAL_BYTES, [&] {
        int len = 0;
        for (size_t done = 0; done < TOTAL_BYTES; done += payload) {
            EVP_EncryptUpdate(ctx, buffer.data(), &len, buffer.data(), static_cast<int>(payload));
        }
    });
    EVP_CIPHER_CTX_free(ctx);
    return result;
}

// Same loop as raw_openssl but through mirror_buffer_decrypt, which gets the session key at init
// and the stream id before any decryption. main divides this rate by raw_openssl's for the same
// payload size.
double mirror_decrypt(logger_t *logger, std::vector<unsigned char> &buffer, size_t payload) {
    mirror_buffer_t *mb = mirror_buffer_init(logger, session_key);
    mirror_buffer_init_aes(mb, &stream_id);
    double result = throughput(TOTAL_BYTES, [&] {
        for (size_t done = 0; done < TOTAL_BYTES; done += payload) {
            mirror_buffer_decrypt(mb, buffer.data(), buffer.data(), payload);
        }
    });
    mirror_buffer_destroy(mb);
    return result;
}

// One encrypted video packet: a 1 MiB frame of four length-prefixed units,
// encrypted with the sender's key stream (CTR encryption is decryption).
std::vector<unsigned char> video_packets(logger_t *logger, size_t frame_size, size_t count) {
    // One cipher object for all frames: each frame is encrypted at the key stream position where
    // the previous one ended. A receiver must therefore decrypt the frames once each, in order,
    // starting from a fresh cipher.
    mirror_buffer_t *sender = mirror_buffer_init(logger, session_key);
    mirror_buffer_init_aes(sender, &stream_id);
    std::vector<unsigned char> out;
    for (size_t f = 0; f < count; f++) {
        std::vector<unsigned char> plain(frame_size, 0x55);
        // Four units of frame_size/4 bytes each. For 1 MiB that is 262,144 bytes per unit, whose
        // 4-byte big-endian prefix gives 262,140, the bytes that follow the prefix.
        size_t unit = frame_size / 4;
        for (size_t u = 0; u < 4; u++) {
            uint32_t len = htonl(static_cast<uint32_t>(unit - 4));
            memcpy(plain.data() + u * unit, &len, 4);
            plain[u * unit + 4] = 0x41;
        }
        // Only the frame is encrypted. The header from make_header is put in front of it
        // afterwards, unencrypted.
        mirror_buffer_decrypt(sender, plain.data(), plain.data(), plain.size());
        auto header = mirror_sender::make_header(static_cast<uint32_t>(frame_size), mirror_sender::VIDEO, 0);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), plain.begin(), plain.end());
    }
    mirror_buffer_destroy(sender);
    return out;
}

// Payload bytes reported through video_process. It is atomic because loopback_path polls it from
// the benchmark thread while the receiver adds to it.
std::atomic<size_t> delivered{0};
void audio_process(void *, raop_ntp_t *, audio_frame_info *) {}
void video_process(void *, raop_ntp_t *, video_frame_info *info) {
    // Only frames whose first byte is zero are counted. loopback_path waits until the total
    // reaches frames times frame_size.
    if (info->data[0] == 0) delivered += static_cast<size_t>(info->data_len);
}

raop_callback_set bench_callbacks() {
    raop_callback_set callbacks = {};
    callbacks.audio_process = audio_process;
    callbacks.video_process = video_process;
    return callbacks;
}

// The rate counts frame bytes, not headers: 256 frames of 1 MiB give 268,435,456 bytes per run.
double decrypt_and_convert(logger_t *logger, raop_ntp_t *ntp, const std::vector<unsigned char> &packets,
                           size_t frame_size) {
    raop_callback_set callbacks = bench_callbacks();
    size_t packet = MIRROR_HEADER_SIZE + frame_size;
    std::vector<unsigned char> payload(frame_size);
    return throughput(packets.size() / packet * frame_size, [&] {
        // A fresh receiver per run, created and destroyed inside the timed work. Each run
        // therefore starts the key stream at the first frame, as video_packets encrypted it.
        raop_rtp_mirror_t *mirror = raop_rtp_mirror_init(logger, &callbacks, ntp, "127.0.0.1", 4, session_key);
        raop_rtp_mirror_init_aes(mirror, &stream_id);
        for (size_t at = 0; at < packets.size(); at += packet) {
            // The frame is copied out before handling, so packets stays unchanged for the next run
            // whatever the handler writes into its payload buffer.
            memcpy(payload.data(), packets.data() + at + MIRROR_HEADER_SIZE, frame_size);
            raop_rtp_mirror_handle_packet(mirror, packets.data() + at, payload.data(), static_cast<int>(frame_size));
        }
        raop_rtp_mirror_destroy(mirror);
    });
}

// The same bytes over loopback TCP into a plain reading thread: what the
// machine's loopback allows at all.
double loopback_tcp(const std::vector<unsigned char> &packets) {
    // Socket setup, accept, transfer and teardown all fall inside the timed work, as they do in
    // loopback_path.
    return throughput(packets.size(), [&] {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is zero, so the system picks a free port, which getsockname then reads back for
        // the connecting side.
        bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(listener, 1);
        socklen_t len = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        // The reader starts after listen, so the connect below is queued even if accept has not
        // run yet. It stops once packets.size() bytes have arrived or recv reports end or error.
        std::thread reader([&] {
            int sock = accept(listener, nullptr, nullptr);
            std::vector<unsigned char> buffer(1 << 20);
            size_t got = 0;
            while (got < packets.size()) {
                ssize_t n = recv(sock, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            close(sock);
        });
        int sock = loopback_connect(ntohs(addr.sin_port));
        send_all(sock, packets);
        reader.join();
        close(sock);
        close(listener);
    });
}

double loopback_path(logger_t *logger, raop_ntp_t *ntp, const std::vector<unsigned char> &packets,
                     size_t frame_size) {
    raop_callback_set callbacks = bench_callbacks();
    // Whole packets only, header plus frame each, so 256 packets give 256 frames.
    size_t frames = packets.size() / (MIRROR_HEADER_SIZE + frame_size);
    return throughput(frames * frame_size, [&] {
        raop_rtp_mirror_t *mirror = raop_rtp_mirror_init(logger, &callbacks, ntp, "127.0.0.1", 4, session_key);
        raop_rtp_mirror_init_aes(mirror, &stream_id);
        unsigned short port = 0;
        // port starts at zero and is passed by pointer; the value it holds after start is the one
        // connected to.
        raop_rtp_mirror_start(mirror, &port, 0);
        // Reset before the first byte is sent, so counts left by an earlier run cannot end the
        // wait early.
        delivered = 0;
        int sock = loopback_connect(port);
        // The wait after sending polls every 100 microseconds, so a run's measured time can exceed
        // the real delivery time by up to about that much.
        send_all(sock, packets);
        while (delivered < frames * frame_size) std::this_thread::sleep_for(std::chrono::microseconds(100));
        close(sock);
        raop_rtp_mirror_destroy(mirror);
    });
}

}  // namespace

int main() {
    logger_t *logger = logger_init();
    logger_set_level(logger, LOGGER_ERR);
    std::vector<unsigned char> buffer(1 << 20, 0xa5);
    // Both payload sizes share buffer, which each benchmark changes in place; the changing
    // contents do not change the work. A printed ratio of 0.900 means the mirror decryption runs
    // at 90 percent of raw OpenSSL's speed.
    for (auto [name, payload] : {std::pair{"1MiB", size_t{1} << 20}, std::pair{"1400B", size_t{1400}}}) {
        double raw = raw_openssl(buffer, payload);
        double ours = mirror_decrypt(logger, buffer, payload);
        printf("openssl_aes_ctr_%s: %.0f MB/s\n", name, raw);
        printf("mirror_decrypt_%s: %.0f MB/s\n", name, ours);
        printf("mirror_decrypt_ratio_%s: %.3f ratio\n", name, ours / raw);
    }

    int protocol = NTP_PROTOCOL;
    raop_callback_set callbacks = bench_callbacks();
    raop_ntp_t *ntp = raop_ntp_init(logger, &callbacks, "127.0.0.1", 4, 7010, &protocol);
    const size_t frame_size = 1 << 20;
    // 256 frames of 1 MiB, built once and reused by the three path measurements.
    std::vector<unsigned char> packets = video_packets(logger, frame_size, 256);
    // The raw CTR rate at 1 MiB is measured again here, as the reference for the whole-path ratio.
    double raw = raw_openssl(buffer, frame_size);
    double convert = decrypt_and_convert(logger, ntp, packets, frame_size);
    double path = loopback_path(logger, ntp, packets, frame_size);
    double tcp = loopback_tcp(packets);
    printf("mirror_decrypt_convert_1MiB: %.0f MB/s\n", convert);
    printf("mirror_loopback_path_1MiB: %.0f MB/s\n", path);
    printf("mirror_loopback_path_ratio: %.3f ratio\n", path / raw);
    printf("loopback_tcp_1MiB: %.0f MB/s\n", tcp);
    // The TCP rate counts header bytes too, while the path rate counts only frame bytes.
    printf("mirror_loopback_path_vs_tcp_ratio: %.3f ratio\n", path / tcp);
    raop_ntp_destroy(ntp);
    logger_destroy(logger);
    return 0;
}
