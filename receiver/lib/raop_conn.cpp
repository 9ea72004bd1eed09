/*
 * Serves each connection of the HTTP/RTSP server. conn_init creates the per-connection state,
 * which the server returns as ptr to conn_request for each request and to conn_destroy at the end.
 * On its first request, conn_request gives an untyped connection a type: RAOP control when a CSeq
 * is present, otherwise HLS player, AirPlay or beacon. It then sends the request to the first
 * matching entry of the RTSP or HTTP route table, adds the common headers and logs both sides.
 * set_type keeps the connection's type and the server's record of it in step; admit and
 * type_as_airplay rely on the server's count and lookup by type.
 */
#include "raop_conn.h"

#include "http_handlers.h"
#include "plist_shape.h"
#include "raop_handlers.h"
#include "raop_setup.h"
#include "utils.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

enum class url_match { exact, prefix, contains, any };

// Tables are searched in order and the first entry whose method and URL both match wins.
struct route {
    const char *method;
    url_match match;
    const char *url;
    raop_handler_t handler;
    // -1 leaves raop_server::server_info_seen alone, else the value it gets
    // before the handler runs.
    int server_info_seen;
};

// GET with "/info" anywhere in the URL, e.g. "/info?x", reaches raop_handler_info. SETUP clears
// server_info_seen and GET /server-info sets it.
const route rtsp_routes[] = {
    {"POST", url_match::exact, "/feedback", raop_handler_feedback, -1},
    {"POST", url_match::exact, "/pair-pin-start", raop_handler_pairpinstart, -1},
    {"POST", url_match::exact, "/pair-setup-pin", raop_handler_pairsetup_pin, -1},
    {"POST", url_match::exact, "/pair-setup", raop_handler_pairsetup, -1},
    {"POST", url_match::exact, "/pair-verify", raop_handler_pairverify, -1},
    {"POST", url_match::exact, "/audioMode", raop_handler_audiomode, -1},
    {"GET", url_match::contains, "/info", raop_handler_info, -1},
    {"OPTIONS", url_match::any, nullptr, raop_handler_options, -1},
    {"SETUP", url_match::any, nullptr, raop_handler_setup, 0},
    {"GET_PARAMETER", url_match::any, nullptr, raop_handler_get_parameter, -1},
    {"SET_PARAMETER", url_match::any, nullptr, raop_handler_set_parameter, -1},
    {"RECORD", url_match::any, nullptr, raop_handler_record, -1},
    {"FLUSH", url_match::any, nullptr, raop_handler_flush, -1},
    {"TEARDOWN", url_match::any, nullptr, raop_handler_teardown, -1},
};

const route http_routes[] = {
    {"POST", url_match::exact, "/reverse", http_handler_reverse, -1},
    {"POST", url_match::exact, "/play", http_handler_play, -1},
    {"POST", url_match::prefix, "/getProperty?", http_handler_get_property, -1},
    {"POST", url_match::prefix, "/scrub?", http_handler_scrub, -1},
    {"POST", url_match::prefix, "/rate?", http_handler_rate, -1},
    {"POST", url_match::exact, "/stop", http_handler_stop, -1},
    {"POST", url_match::exact, "/action", http_handler_action, -1},
    {"GET", url_match::exact, "/server-info", http_handler_server_info, 1},
    {"GET", url_match::exact, "/playback-info", http_handler_playback_info, -1},
    {"PUT", url_match::prefix, "/setProperty?", http_handler_set_property, -1},
};

// Requests of the local HLS player.
const route hls_route = {nullptr, url_match::any, nullptr, http_handler_hls, -1};

bool url_matches(const route &r, std::string_view url) {
    switch (r.match) {
    case url_match::exact: return url == r.url;
    case url_match::prefix: return url.starts_with(r.url);
    case url_match::contains: return url.find(r.url) != std::string_view::npos;
    case url_match::any: return true;
    }
    // Reached only for a match value outside the four cases.
    return false;
}

template <size_t N>
const route *find_route(const route (&routes)[N], std::string_view method, std::string_view url) {
    for (const route &r : routes) {
        if (method == r.method && url_matches(r, url)) return &r;
    }
    return nullptr;
}

// Lets an RTSP method with a table entry but no matching URL keep its prepared response; only
// methods absent from the table get 501.
template <size_t N>
bool method_known(const route (&routes)[N], std::string_view method) {
    for (const route &r : routes) {
        if (method == r.method) return true;
    }
    return false;
}

// The server's record of the type is what httpd_count_connection_type and
// httpd_get_connection_by_type consult.
void set_type(raop_conn *conn, connection_type_t type) {
    conn->connection_type = type;
    httpd_set_connection_type(conn->raop->httpd, conn, type);
}

// Makes an untyped connection the RAOP control connection, unless another
// client holds the server and nohold is off. Returns false for that refusal.
bool admit(raop_conn *conn, http_response_t *response, const char *protocol) {
    raop_server *raop = conn->raop;
    // Any existing RAOP connection means another client holds the server.
    if (httpd_count_connection_type(raop->httpd, CONNECTION_TYPE_RAOP) > 0) {
        std::string address = raop_address_text(conn->remote, conn->zone_id);
        if (!httpd_nohold(raop->httpd)) {
            logger_log(raop->logger, LOGGER_WARNING, "rejecting new connection request from %s", address.c_str());
            http_response_init(response, protocol, 409, "Conflict: Server is connected to another client");
            return false;
        }
        logger_log(raop->logger, LOGGER_INFO, "*****\"nohold\" feature: switch to new connection request from %s",
                   address.c_str());
        // With nohold the known connections are dropped and the program resets its video (NoHold)
        // before this connection takes over.
        httpd_remove_known_connections(raop->httpd);
        raop_call_video_reset(raop, NoHold);
    }
    logger_log(raop->logger, LOGGER_DEBUG, "New connection %p identified as Connection type RAOP", (void *)conn);
    set_type(conn, CONNECTION_TYPE_RAOP);
    http_response_init(response, protocol, 200, "OK");
    return true;
}

void type_as_airplay(raop_conn *conn, http_response_t *response, const char *protocol, const char *session_id) {
    logger_log(conn->raop->logger, LOGGER_DEBUG, "New connection %p identified as Connection type AirPlay",
               (void *)conn);
    set_type(conn, CONNECTION_TYPE_AIRPLAY);
    conn->session_id = session_id;
    // Opening an AirPlay session stops the mirror and audio receivers of the RAOP control
    // connection, if any. Its NTP service is stopped only together with an audio receiver.
    auto *control = static_cast<raop_conn *>(httpd_get_connection_by_type(conn->raop->httpd, CONNECTION_TYPE_RAOP, 1));
    if (control && control->raop_rtp_mirror) {
        logger_log(conn->raop->logger, LOGGER_DEBUG,
                   "New AirPlay connection: stopping RAOP mirror service on RAOP connection %p", (void *)control);
        raop_rtp_mirror_stop(control->raop_rtp_mirror);
    }
    if (control && control->raop_rtp) {
        logger_log(conn->raop->logger, LOGGER_DEBUG,
                   "New AirPlay connection: stopping RAOP audio service on RAOP connection %p", (void *)control);
        raop_rtp_stop(control->raop_rtp);
        logger_log(conn->raop->logger, LOGGER_DEBUG,
                   "New AirPlay connection: stopping NTP time service on RAOP connection %p", (void *)control);
        if (control->raop_ntp) raop_ntp_stop(control->raop_ntp);
    }
    http_response_init(response, protocol, 200, "OK");
}

// Logs a message body the way its head says it is encoded; a request's text
// is the peer's and is blanked.
void log_body(logger_t *logger, std::string_view head, const char *data, int datalen, bool from_peer) {
    if (!data || datalen <= 0) return;
    if (head.find("apple-binary-plist") != std::string_view::npos) {
        plist_ptr root = plist_from_peer_for_log(
            {reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(datalen)}, logger, LOGGER_DEBUG,
            LOGGER_DEBUG, "message body not logged");
        if (!root) return;
        // The session key material stays out of the log.
        if (plist_get_node_type(root.get()) == PLIST_DICT && plist_dict_get_item(root.get(), "ekey")) {
            plist_dict_set_item(root.get(), "ekey", plist_new_string("(not logged)"));
        }
        std::string xml = utils_plist_log_xml(root.get());
        if (xml.empty()) return;
        char *stripped = utils_strip_data_from_plist_xml(xml.c_str());
        logger_log(logger, LOGGER_DEBUG, "%s", stripped ? stripped : xml.c_str());
        free(stripped);
    } else if (head.find("text/") != std::string_view::npos || head.find("x-mpegURL") != std::string_view::npos) {
        std::string_view text(data, static_cast<size_t>(datalen));
        logger_log(logger, LOGGER_DEBUG, "%s", from_peer ? utils_log_text(text).c_str() : std::string(text).c_str());
    } else {
        logger_log(logger, LOGGER_DEBUG, "%s", utils_data_dump(data, static_cast<size_t>(datalen)).c_str());
    }
}

// Header text comes from the request and is freed here; the body is logged by the content type
// named in that header text.
void log_request(logger_t *logger, http_request_t *request) {
    char *header_str = nullptr;
    http_request_get_header_string(request, &header_str);
    if (!header_str) return;
    logger_log(logger, LOGGER_DEBUG, "%s", header_str);
    int datalen = 0;
    const char *data = http_request_get_data(request, &datalen);
    log_body(logger, header_str, data, datalen, true);
    free(header_str);
}

void log_response(logger_t *logger, http_response_t *response, bool details) {
    int length = 0;
    const char *data = http_response_get_data(response, &length);
    std::string_view bytes(data, static_cast<size_t>(length));
    // Without details only the status line, up to the first CRLF, is logged.
    if (!details) {
        std::string_view status = bytes.substr(0, bytes.find("\r\n"));
        logger_log(logger, LOGGER_DEBUG, "%.*s", static_cast<int>(status.size()), status.data());
        return;
    }
    size_t head_end = bytes.find("\r\n\r\n");
    std::string_view head = bytes.substr(0, head_end);
    char *head_text = utils_data_to_text(head.data(), static_cast<int>(head.size()));
    if (head_text) logger_log(logger, LOGGER_DEBUG, "%s", head_text);
    free(head_text);
    // When no blank line ends the head, the whole response is logged as head and no body is
    // logged.
    if (head_end != std::string_view::npos) {
        std::string_view body = bytes.substr(head_end + 4);
        log_body(logger, head, body.data(), static_cast<int>(body.size()), false);
    }
}

}  // namespace

// 40 characters hold the longest IPv6 text form plus NUL.
std::string raop_address_text(const std::vector<unsigned char> &address, unsigned int zone_id) {
    char text[40] = {};
    utils_ipaddress_to_string(static_cast<int>(address.size()), address.data(), zone_id, text, sizeof(text));
    return text;
}

void *conn_init(void *opaque, unsigned char *local, int local_len, unsigned char *remote, int remote_len,
                unsigned int zone_id) {
    auto *raop = static_cast<raop_server *>(opaque);
    auto *conn = new raop_conn();
    conn->raop = raop;
    conn->pairing = pairing_session_init(raop->pairing);
    // Null from here refuses the connection; no program callback has run yet.
    if (!conn->pairing) {
        delete conn;
        return nullptr;
    }
    conn->local.assign(local, local + local_len);
    conn->remote.assign(remote, remote + remote_len);
    conn->zone_id = zone_id;
    logger_log(raop->logger, LOGGER_INFO, "Local : %s", raop_address_text(conn->local, zone_id).c_str());
    logger_log(raop->logger, LOGGER_INFO, "Remote: %s", raop_address_text(conn->remote, zone_id).c_str());
    // The program hears of the connection only after the pairing session and addresses are in
    // place.
    if (raop->callbacks.conn_init) raop->callbacks.conn_init(raop->callbacks.cls);
    return conn;
}

void conn_destroy(void *ptr) {
    auto *conn = static_cast<raop_conn *>(ptr);
    raop_server *raop = conn->raop;
    logger_log(raop->logger, LOGGER_DEBUG, "Destroying connection");
    if (raop->callbacks.conn_destroy) raop->callbacks.conn_destroy(raop->callbacks.cls);
    raop_rtp_destroy(conn->raop_rtp);
    raop_rtp_mirror_destroy(conn->raop_rtp_mirror);
    // The program's video is flushed after the mirror receiver has been destroyed; NTP and pairing
    // go last.
    if (raop->callbacks.video_flush) raop->callbacks.video_flush(raop->callbacks.cls);
    raop_ntp_destroy(conn->raop_ntp);
    pairing_session_destroy(conn->pairing);
    delete conn;
}

void conn_request(void *ptr, http_request_t *request, http_response_t **response_out) {
    auto *conn = static_cast<raop_conn *>(ptr);
    raop_server *raop = conn->raop;
    logger_t *logger = raop->logger;
    logger_log(logger, LOGGER_DEBUG, "conn_request");
    int level = logger_get_level(logger);
    const char *method = http_request_get_method(request);
    const char *url = http_request_get_url(request);
    const char *protocol = http_request_get_protocol(request);
    // Without method, URL or protocol no response is produced.
    if (!method || !url || !protocol) return;

    int nfields = 0, max_name = 0, max_value = 0;
    http_request_header_get_size(request, &nfields, &max_name, &max_value);
    // Requests with more than 20 header fields, a name over 64 or a value over 1024 characters get
    // 431 and no handler.
    if (nfields > 20 || max_name > 64 || max_value > 1024) {
        logger_log(logger, LOGGER_ERR,
                   "rejecting request with overlong headers: %d fields,max field_name length %d, max field value "
                   "length %d",
                   nfields, max_name, max_value);
        http_response_t *response = http_response_create();
        http_response_init(response, protocol, 431, "Request Header Fields Too Large");
        http_response_finish(response, nullptr, 0);
        *response_out = response;
        return;
    }
    // Full request and response logging only above LOGGER_INFO.
    bool details = level > LOGGER_INFO;

    http_response_t *response = http_response_create();
    const char *cseq_header = http_request_get_header(request, "CSeq");
    std::string cseq;
    bool hls = false;
    bool refused = false;
    if (cseq_header) {
        int number = parse_int(cseq_header);
        // A negative parse result drops the request with no response at all.
        if (number < 0) {
            logger_log(logger, LOGGER_ERR, "rejecting request with invalid CSeq value %s",
                       utils_log_text(cseq_header).c_str());
            http_response_destroy(response);
            return;
        }
        // Echoes the parsed number rather than the peer's text.
        cseq = std::to_string(number);
        if (conn->connection_type != CONNECTION_TYPE_UNKNOWN) {
            http_response_init(response, protocol, 200, "OK");
        } else {
            // Only an untyped connection is checked for a conflicting client; a refused one gets
            // 409 and no handler.
            refused = !admit(conn, response, protocol);
        }
        if (!refused && strcmp(method, "RECORD") != 0) {
            http_response_add_header(response, "Audio-Jack-Status", "connected; type=digital");
        }
    } else {
        // An RTSP request without CSeq whose URL names txtAirPlay or txtRAOP is treated as a
        // beacon advertisement response and is served even without HLS support.
        bool beacon = strcmp(protocol, "RTSP/1.0") == 0 && (strstr(url, "txtAirPlay") || strstr(url, "txtRAOP"));
        if (beacon) {
            logger_log(logger, LOGGER_INFO, "response to Bluetooth LE beacon advertisement received)");
        } else if (!raop->hls_support) {
            logger_log(logger, LOGGER_INFO,
                       "ignoring AirPlay video streaming request (use option -hls to activate HLS support)");
            http_response_destroy(response);
            return;
        }
        const char *session_id = http_request_get_header(request, "X-Apple-Session-ID");
        const char *host = http_request_get_header(request, "Host");
        // A Host header without X-Apple-Session-ID marks the local HLS player.
        hls = host && !session_id;
        // Senders other than the beacon and the HLS player must be admitted first; a refusal gets
        // 403 and leaves the connection's type unchanged.
        if (!beacon && !hls && !http_sender_admitted(conn)) {
            // Typing it AirPlay would stop the connected client's streams.
            logger_log(logger, LOGGER_WARNING, "refusing %s %s from %s: another client is connected", method,
                       utils_log_text(url).c_str(), raop_address_text(conn->remote, conn->zone_id).c_str());
            http_response_init(response, protocol, 403, "Forbidden");
            refused = true;
        } else if (conn->connection_type != CONNECTION_TYPE_UNKNOWN) {
            http_response_init(response, protocol, 200, "OK");
        } else if (beacon) {
            refused = !admit(conn, response, protocol);
        } else if (hls) {
            logger_log(logger, LOGGER_DEBUG, "New connection %p identified as Connection type HLS", (void *)conn);
            set_type(conn, CONNECTION_TYPE_HLS);
            http_response_init(response, protocol, 200, "OK");
        } else if (session_id) {
            type_as_airplay(conn, response, protocol, session_id);
        } else {
            logger_log(logger, LOGGER_WARNING, "connection from unknown connection type");
            http_response_init(response, protocol, 200, "OK");
        }
    }

    char *response_data = nullptr;
    int response_datalen = 0;
    if (!refused) {
        const char *active_remote = http_request_get_header(request, "Active-Remote");
        // Active-Remote and DACP-ID go to the program once per connection, from the first request
        // that carries Active-Remote.
        if (!conn->active_remote_seen && active_remote) {
            conn->active_remote_seen = true;
            if (raop->callbacks.export_dacp) {
                raop->callbacks.export_dacp(raop->callbacks.cls, active_remote,
                                            http_request_get_header(request, "DACP-ID"));
            }
        }

        std::string logged_url = utils_log_text(url);
        logger_log(logger, LOGGER_DEBUG, "\n%s %s %s", method, logged_url.c_str(), protocol);
        // /playback-info is logged in detail only above LOGGER_DEBUG, overriding the choice made
        // from the level above.
        if (strcmp(url, "/playback-info") == 0) details = level > LOGGER_DEBUG;
        if (details) log_request(logger, request);
        logger_log(logger, LOGGER_DEBUG, "Handling request %s with URL %s", method, logged_url.c_str());

        const route *r = nullptr;
        bool rtsp = strcmp(protocol, "RTSP/1.0") == 0;
        // HLS connections go to the single HLS handler whatever their method; only RTSP/1.0 and
        // HTTP/1.1 are routed by table, and other protocols find no route.
        if (hls) {
            r = &hls_route;
        } else if (rtsp) {
            r = find_route(rtsp_routes, method, url);
        } else if (strcmp(protocol, "HTTP/1.1") == 0) {
            r = find_route(http_routes, method, url);
        }
        if (r) {
            // The flag is set before the handler runs, so the handler already sees the new value.
            if (r->server_info_seen >= 0) raop->server_info_seen = static_cast<uint8_t>(r->server_info_seen);
            r->handler(conn, request, response, &response_data, &response_datalen);
        } else {
            logger_log(logger, LOGGER_INFO, "Unhandled Client Request: %s %s %s", method, logged_url.c_str(), protocol);
            // Other unhandled requests keep the response prepared above, such as 200 OK.
            if (rtsp && !method_known(rtsp_routes, method)) {
                http_response_init(response, protocol, 501, "Not Implemented");
            }
        }
    }

    // HLS responses get neither the Server nor the CSeq header.
    if (!hls) {
        http_response_add_header(response, "Server", "AirTunes/220.68");
        if (cseq_header) http_response_add_header(response, "CSeq", cseq.c_str());
    }
    http_response_finish(response, response_data, response_datalen);
    log_response(logger, response, details);
    // response_data belongs to this function after the handler and is freed once the response is
    // finished.
    free(response_data);
    *response_out = response;
}
