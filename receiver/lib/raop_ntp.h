#pragma once
// Per-connection NTP-style timing with the sender: a thread that sends timing
// requests to the client, filters the replies and keeps the clock offset.
#include "logger.h"
#include "raop.h"

#include <cstddef>
#include <cstdint>

typedef struct raop_ntp_s raop_ntp_t;
typedef struct kernel_timestamp_session_s kernel_timestamp_session_t;

// Timing protocol codes, as the client asked for them in SETUP.
enum { NTP_PROTOCOL = 0, NTP_NONE = 1, NTP_OTHER = 2, NTP_UNSPECIFIED = 3 };

raop_ntp_t *raop_ntp_init(logger_t *logger, const raop_callback_set *callbacks, const char *remote,
                          int remote_addr_len, unsigned short timing_rport, const int *time_protocol);
// Opens the timing socket on *timing_lport (0 lets the system choose; the
// bound port is written back) and starts the thread, unless one runs. Returns
// whether the thread runs: false when the socket could not be opened.
bool raop_ntp_start(raop_ntp_t *raop_ntp, unsigned short *timing_lport);
void raop_ntp_stop(raop_ntp_t *raop_ntp);
void raop_ntp_destroy(raop_ntp_t *raop_ntp);
unsigned short raop_ntp_get_port(raop_ntp_t *raop_ntp);
void raop_ntp_get_sync_params(raop_ntp_t *raop_ntp, int64_t *offset, double *delay);

uint64_t raop_ntp_get_local_time();
uint64_t raop_ntp_timestamp_to_nano_seconds(raop_ntp_t *raop_ntp, uint64_t ntp_timestamp);
uint64_t raop_ntp_adjust_remote_timestamp_offset(raop_ntp_t *raop_ntp, uint64_t ts, bool add_era);
uint64_t raop_ntp_convert_remote_time(raop_ntp_t *raop_ntp, uint64_t remote_time);
uint64_t raop_ntp_convert_local_time(raop_ntp_t *raop_ntp, uint64_t local_time);
uint64_t raop_ntp_get_remote_time(raop_ntp_t *raop_ntp);
void raop_ntp_set_video_arrival_offset(raop_ntp_t *raop_ntp, const int64_t *offset);
int64_t raop_ntp_get_video_arrival_offset(raop_ntp_t *raop_ntp);
double ntp_diff_to_seconds(uint64_t a, uint64_t b);
int raop_ntp_compare(const void *left, const void *right);
void raop_ntp_global_init();

kernel_timestamp_session_t *kernel_timestamp_session_create(raop_ntp_t *raop_ntp, int sock);
// Receives one datagram; kernel_time is the kernel's receive time (0 when
// there is none) and recv_time the clock right after the receive, both in
// nanoseconds since 1970. Returns the byte count or -1.
long kernel_timestamp_session_recv(kernel_timestamp_session_t *session, void *buf, size_t len, void *from,
                                   unsigned int *fromlen, uint64_t *kernel_time, uint64_t *recv_time);
void kernel_timestamp_session_destroy(kernel_timestamp_session_t *session);
