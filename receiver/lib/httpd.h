#pragma once
// The engine's one TCP server: up to twelve HTTP/1.1 and RTSP/1.0 client
// connections over IPv4 and IPv6 on one port, served by a single thread that
// parses requests as their bytes arrive and hands each complete one to the
// request layer. It never waits for one peer: what a socket does not take at
// once waits in its connection, which reads no further request until its
// answer has gone.
#include "http_request.h"
#include "http_response.h"
#include "logger.h"

#include <cstdint>

typedef struct httpd_s httpd_t;

typedef enum connection_type_e {
    CONNECTION_TYPE_UNKNOWN = 0,
    CONNECTION_TYPE_RAOP = 1,
    CONNECTION_TYPE_AIRPLAY = 2,
    CONNECTION_TYPE_EVENT = 3,
    CONNECTION_TYPE_HLS = 4,
} connection_type_t;

struct httpd_callback_set {
    void *opaque;
    // Creates the per-connection record; null refuses the client.
    void *(*conn_init)(void *opaque, unsigned char *local, int local_len, unsigned char *remote, int remote_len,
                       unsigned int zone_id);
    // Handles one complete request; may set *response.
    void (*conn_request)(void *ptr, http_request_t *request, http_response_t **response);
    void (*conn_destroy)(void *ptr);
};
typedef struct httpd_callback_set httpd_callback_set;

#define HTTPD_MAX_CONNECTIONS 12
#define HTTPD_IDLE_TIMEOUT_SECONDS 60
// A connection whose peer takes none of its waiting bytes for longer than
// this is closed: its socket takes no more of them, and the peer acknowledges
// no more of what the socket took.
#define HTTPD_STALL_TIMEOUT_SECONDS 5
// What httpd_queue_data lets wait on one connection; more is refused.
#define HTTPD_MAX_QUEUED_BYTES (4 * 1024 * 1024)

httpd_t *httpd_init(logger_t *logger, httpd_callback_set *callbacks, bool nohold);
void httpd_destroy(httpd_t *httpd);
// 1 started, 0 already running, -1 IPv4 socket failure, -2 listen failure,
// HTTPD_PORT_TAKEN when another socket holds the IPv4 port.
// Port 0 lets the system choose; the port in use is written back.
constexpr int HTTPD_PORT_TAKEN = -3;
int httpd_start(httpd_t *httpd, unsigned short *port);
void httpd_stop(httpd_t *httpd);
bool httpd_is_running(httpd_t *httpd);
bool httpd_nohold(httpd_t *httpd);

// Lookups for request handlers on the server thread.
int httpd_set_connection_type(httpd_t *httpd, void *user_data, connection_type_t type);
int httpd_count_connection_type(httpd_t *httpd, connection_type_t type);
void *httpd_get_connection_by_type(httpd_t *httpd, connection_type_t type, int instance);
// The slot of the n-th connection of that type (counting from 1), or -1.
int httpd_get_connection_slot_by_type(httpd_t *httpd, connection_type_t type, int instance);
int httpd_get_connection_socket(httpd_t *httpd, void *user_data);
const char *httpd_get_connection_typename(connection_type_t type);
// Sends bytes on the connection in the slot behind those already waiting
// there (requests on the reverse-HTTP connection); what its socket does not
// take now goes out as the peer reads. Server thread only. 0, -1 when the
// slot holds no connection, -2 (nothing queued) when more than
// HTTPD_MAX_QUEUED_BYTES would then wait.
int httpd_queue_data(httpd_t *httpd, int slot, const char *data, int datalen);

// Marking for removal: safe from any thread; the server thread closes the
// marked connections at the start of its next pass.
void httpd_remove_known_connections(httpd_t *httpd);
void httpd_remove_connections_by_type(httpd_t *httpd, connection_type_t type);

// The clock (seconds) behind the idle and stall limits; a monotonic clock
// unless a test replaces it.
typedef int64_t (*httpd_clock_t)();
void httpd_set_clock(httpd_t *httpd, httpd_clock_t clock);
