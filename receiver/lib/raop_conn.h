#pragma once
// The connection life of the engine: the per-connection record and the three
// functions the HTTP/RTSP server calls when it accepts a client, receives a
// complete request and closes the connection.
#include "http_request.h"
#include "http_response.h"
#include "httpd.h"
#include "pairing.h"
#include "raop.h"
#include "raop_ntp.h"
#include "raop_rtp.h"
#include "raop_rtp_mirror.h"

#include <string>
#include <vector>

struct raop_conn {
    raop_server *raop = nullptr;
    raop_rtp_t *raop_rtp = nullptr;
    raop_rtp_mirror_t *raop_rtp_mirror = nullptr;
    pairing_session_t *pairing = nullptr;  // this connection's pairing session
    std::vector<unsigned char> local;
    std::vector<unsigned char> remote;
    unsigned int zone_id = 0;
    connection_type_t connection_type = CONNECTION_TYPE_UNKNOWN;
    // The X-Apple-Session-ID of an AirPlay connection.
    std::string session_id;
    bool active_remote_seen = false;
    // Set up by the key-carrying SETUP: the timing client, and whether the
    // password check passed on this connection.
    raop_ntp_t *raop_ntp = nullptr;
    bool authenticated = false;
};
typedef struct raop_conn raop_conn;

// Every request handler: a handler that answers with a body allocates it with
// malloc() and sets both out values; the dispatcher frees it.
typedef void (*raop_handler_t)(raop_conn *conn, http_request_t *request, http_response_t *response,
                               char **response_data, int *response_datalen);

// A connection's address as text ("" when it cannot be written).
std::string raop_address_text(const std::vector<unsigned char> &address, unsigned int zone_id);

void *conn_init(void *opaque, unsigned char *local, int local_len, unsigned char *remote, int remote_len,
                unsigned int zone_id);
void conn_request(void *ptr, http_request_t *request, http_response_t **response);
void conn_destroy(void *ptr);
