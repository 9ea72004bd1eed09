#pragma once
// The RTP audio receiver of one client connection: a thread that receives the
// sender's audio packets (data socket) and sync and retransmitted packets
// (control socket), orders and decrypts them through the audio packet buffer,
// asks the sender for missing packets, gives each frame a presentation time
// and hands it to the program's audio_process callback. The same thread
// passes on volume, metadata, cover art, remote-control identifiers, track
// progress and flushes from the request handlers, so that the program sees
// every audio event on one thread.
#include "logger.h"
#include "raop.h"

#include <sys/socket.h>

#include <cstdint>

typedef struct raop_rtp_s raop_rtp_t;

// Compression types of SETUP's "ct".
enum { RAOP_CT_ALAC = 2, RAOP_CT_AAC_ELD = 8 };

// remote is the client's address as text and remote_addr_len its kind (4 IPv4,
// 16 IPv6); aeskey and aesiv the 16-byte session key and IV. Null for another
// kind, an address that does not parse, or no memory.
raop_rtp_t *raop_rtp_init(logger_t *logger, const raop_callback_set *callbacks, raop_ntp_t *ntp, const char *remote,
                          int remote_addr_len, const unsigned char *aeskey, const unsigned char *aesiv);
// Opens the control and data sockets on *control_lport and *data_lport (0 lets
// the system choose; the bound ports are written back) and starts the thread,
// unless one runs. *control_rport is the client's control port (0: none, then
// no resends are asked for and missing packets are skipped). Returns whether
// the thread runs: false when the sockets could not be opened.
bool raop_rtp_start_audio(raop_rtp_t *raop_rtp, const unsigned short *control_rport, unsigned short *control_lport,
                          unsigned short *data_lport, const unsigned char *ct, const unsigned int *sr);
// Clamped to -144..0 dB.
void raop_rtp_set_volume(raop_rtp_t *raop_rtp, float volume);
// A length of 0 or less is ignored; otherwise the bytes are copied and replace
// a copy the thread has not taken yet.
void raop_rtp_set_metadata(raop_rtp_t *raop_rtp, const char *data, int datalen);
// As the metadata, but dropped where no cover callback is set. Empty covers
// and covers replaced before the thread took them are counted and warned of
// in one line per burst (a burst ends after a second without a cover, or with
// the thread).
void raop_rtp_set_coverart(raop_rtp_t *raop_rtp, const char *data, int datalen);
// Both texts must be present.
void raop_rtp_remote_control_id(raop_rtp_t *raop_rtp, const char *dacp_id, const char *active_remote_header);
void raop_rtp_set_progress(raop_rtp_t *raop_rtp, uint32_t start, uint32_t curr, uint32_t end);
// Marks a flush pending; next_seq is the sender's next sequence number or -1.
void raop_rtp_flush(raop_rtp_t *raop_rtp, int next_seq);
int raop_rtp_is_running(raop_rtp_t *raop_rtp);
// Stops and joins the thread (also one that ended by itself), closes both
// sockets and empties the packet buffer; a later start opens them again.
void raop_rtp_stop(raop_rtp_t *raop_rtp);
void raop_rtp_destroy(raop_rtp_t *raop_rtp);

// The packet handling of the audio thread, without sockets: sets the stream
// parameters as raop_rtp_start_audio does, without opening sockets or
// starting the thread (call it only while no thread runs).
void raop_rtp_set_stream(raop_rtp_t *raop_rtp, unsigned short control_rport, unsigned char ct, unsigned int sr);
// One datagram received on the control socket, or on the data socket, from
// the given source. Datagrams that do not come from the client's address are
// dropped. Data packets are delivered through audio_process as far as the
// buffer releases them.
void raop_rtp_handle_control_packet(raop_rtp_t *raop_rtp, const unsigned char *packet, long len,
                                    const struct sockaddr_storage *from, socklen_t fromlen);
void raop_rtp_handle_data_packet(raop_rtp_t *raop_rtp, const unsigned char *packet, long len,
                                 const struct sockaddr_storage *from);
