#pragma once
// The mirror stream receiver of one client connection: a thread that listens
// on the mirror data port, reads the sender's packets (a 128-byte header and a
// payload each), decrypts the video, turns it into start-code form and hands
// every frame to the program's video_process callback.
#include "crypto.h"
#include "logger.h"
#include "raop.h"

#include <cstddef>
#include <cstdint>

// One frame handed to video_process. It lives on the mirror thread's stack for
// the call; data belongs to the thread and is freed after the call returns.
typedef struct raop_rtp_mirror_s raop_rtp_mirror_t;

#define MIRROR_HEADER_SIZE 128
// Larger payloads are refused: no frame of a 4K stream comes near this, and
// the size field is the sender's to choose.
#define MIRROR_MAX_PAYLOAD_SIZE (16 * 1024 * 1024)

// remote is the client's address as text and remote_addr_len its kind (4 IPv4,
// 16 IPv6); aeskey the 16-byte session key. Null for another kind, an address
// that does not parse, or no memory.
raop_rtp_mirror_t *raop_rtp_mirror_init(logger_t *logger, const raop_callback_set *callbacks, raop_ntp_t *ntp,
                                        const char *remote, int remote_addr_len, const unsigned char *aeskey);
// Derives the stream key from the stream connection ID; call before start.
// The context stays owned by the receiver.
aes_ctx_t *raop_rtp_mirror_init_aes(raop_rtp_mirror_t *raop_rtp_mirror, const uint64_t *streamConnectionID);
// Listens on *mirror_data_lport (0 lets the system choose; the bound port is
// written back) and starts the thread, unless one is running. Returns whether
// the thread runs: false when the socket could not be opened.
bool raop_rtp_mirror_start(raop_rtp_mirror_t *raop_rtp_mirror, unsigned short *mirror_data_lport,
                           uint8_t show_client_FPS_data);
// Stops and joins the thread (also one that ended by itself) and closes the
// listening socket; a later start listens again.
void raop_rtp_mirror_stop(raop_rtp_mirror_t *raop_rtp_mirror);
void raop_rtp_mirror_destroy(raop_rtp_mirror_t *raop_rtp_mirror);

// The payload size of a packet header, or -1 when it is negative or above
// MIRROR_MAX_PAYLOAD_SIZE.
int raop_rtp_mirror_payload_size(const unsigned char *header);
// Handles one complete packet as the mirror thread does (codec, video, pause
// and resume, performance information), without a socket. The packet state
// (codec, prefix, paused) runs on from the previous call. Returns false when
// the packet ends the stream (an empty codec packet).
bool raop_rtp_mirror_handle_packet(raop_rtp_mirror_t *raop_rtp_mirror, const unsigned char *header,
                                   unsigned char *payload, int payload_size);
