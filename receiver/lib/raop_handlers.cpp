/*
 * Answers the RTSP control requests that the connection dispatcher routes here: server
 * information, OPTIONS, RECORD, FLUSH, TEARDOWN, GET_PARAMETER, SET_PARAMETER, /feedback and
 * /audioMode. Handlers that read a property-list body go through raop_request_plist, which hands
 * back an owned dictionary the handler must free. Handlers that answer with a property list build
 * it from the server's service record and settings, then pass it to raop_plist_to_body; it
 * serialises the list and frees it, and raop_text_body copies the bytes into the malloc() body the
 * dispatcher later frees. Stream work (flush, volume, cover art, stop and destroy) goes to the
 * connection's raop_rtp and raop_rtp_mirror objects, which only exist after SETUP, so each handler
 * that uses them checks for null first.
 */
#include "raop_handlers.h"

#include "dnssd.h"
#include "pairing.h"
#include "plist_shape.h"
#include "utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Serves two purposes: it is matched against the Content-Type of an info request, and it is set as
// the Content-Type of every info answer.
const char *const binary_plist_type = "application/x-apple-binary-plist";

// Stores length bytes as a data item under key; libplist's dict setter replaces any item already
// under that key.
void add_data(plist_t dict, const char *key, const char *data, int length) {
    plist_dict_set_item(dict, key, plist_new_data(data, static_cast<uint64_t>(length)));
}

// Only the two exact names add anything; any other text, including the empty qualifier that
// qualifier_of returns on failure, leaves the dictionary unchanged.
void add_txt(raop_server *raop, plist_t dict, std::string_view which) {
    int length = 0;
    if (which == "txtAirPlay") {
        const char *txt = dnssd_get_airplay_txt(raop->dnssd, &length);
        add_data(dict, "txtAirPlay", txt, length);
    } else if (which == "txtRAOP") {
        const char *txt = dnssd_get_raop_txt(raop->dnssd, &length);
        add_data(dict, "txtRAOP", txt, length);
    }
}

// The keys that describe the device, in the order senders read them.
void add_device_keys(raop_server *raop, plist_t dict) {
    // One formatted address serves as both deviceID and macAddress; it is empty if formatting
    // fails.
    std::string hwaddr = raop_hwaddr_airplay(raop);
    plist_dict_set_item(dict, "deviceID", plist_new_string(hwaddr.c_str()));
    plist_dict_set_item(dict, "macAddress", plist_new_string(hwaddr.c_str()));
    // The server pairing identity's public key, sent raw as ED25519_KEY_SIZE bytes of data.
    unsigned char pk[ED25519_KEY_SIZE];
    pairing_get_public_key(raop->pairing, pk);
    add_data(dict, "pk", reinterpret_cast<const char *>(pk), sizeof(pk));
    plist_dict_set_item(dict, "features", plist_new_uint(dnssd_get_airplay_features(raop->dnssd)));
    int name_len = 0;
    const char *name = dnssd_get_name(raop->dnssd, &name_len);
    // Built from pointer and length, so exactly name_len bytes are used whether or not the
    // record's name ends in a NUL.
    plist_dict_set_item(dict, "name", plist_new_string(std::string(name, static_cast<size_t>(name_len)).c_str()));
    // These remaining items are fixed values, identical for every server and connection.
    plist_dict_set_item(dict, "pi", plist_new_string("2e388006-13ba-4041-9a67-25dd4a43d536"));
    plist_dict_set_item(dict, "vv", plist_new_uint(2));
    plist_dict_set_item(dict, "statusFlags", plist_new_uint(68));
    plist_dict_set_item(dict, "keepAliveLowPower", plist_new_bool(1));
    plist_dict_set_item(dict, "sourceVersion", plist_new_string("220.68"));
    plist_dict_set_item(dict, "keepAliveSendStatsAsBody", plist_new_bool(1));
    plist_dict_set_item(dict, "model", plist_new_string("AppleTV3,2"));
}

// input_first changes only the order in which keys are inserted, not their values: for type 100
// the order is type, inputLatencyMicros, audioType, outputLatencyMicros; for 101 audioType comes
// before inputLatencyMicros.
plist_t audio_latency(uint64_t type, bool input_first) {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "type", plist_new_uint(type));
    if (input_first) plist_dict_set_item(entry, "inputLatencyMicros", plist_new_uint(0));
    plist_dict_set_item(entry, "audioType", plist_new_string("default"));
    if (!input_first) plist_dict_set_item(entry, "inputLatencyMicros", plist_new_uint(0));
    plist_dict_set_item(entry, "outputLatencyMicros", plist_new_bool(0));
    return entry;
}

// Input and output formats carry the same fixed mask; only the type differs between the two
// entries.
plist_t audio_format(uint64_t type) {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "audioOutputFormats", plist_new_uint(67108860));
    plist_dict_set_item(entry, "type", plist_new_uint(type));
    plist_dict_set_item(entry, "audioInputFormats", plist_new_uint(67108860));
    return entry;
}

// Describes a single display from the server's configured size and frame settings; physical
// dimensions are reported as 0.
plist_t display(raop_server *raop) {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "uuid", plist_new_string("e0ff8a27-6738-3d56-8a16-cc53aacee925"));
    plist_dict_set_item(entry, "widthPhysical", plist_new_uint(0));
    plist_dict_set_item(entry, "heightPhysical", plist_new_uint(0));
    plist_dict_set_item(entry, "width", plist_new_uint(raop->width));
    plist_dict_set_item(entry, "height", plist_new_uint(raop->height));
    plist_dict_set_item(entry, "widthPixels", plist_new_uint(raop->width));
    plist_dict_set_item(entry, "heightPixels", plist_new_uint(raop->height));
    plist_dict_set_item(entry, "rotation", plist_new_bool(0));
    // The rate is sent as a period: a refreshRate of 60 becomes 1/60, about 0.0167.
    plist_dict_set_item(entry, "refreshRate", plist_new_real(1.0 / raop->refreshRate));
    plist_dict_set_item(entry, "maxFPS", plist_new_uint(raop->maxFPS));
    plist_dict_set_item(entry, "overscanned", plist_new_bool(raop->overscanned));
    plist_dict_set_item(entry, "features", plist_new_uint(14));
    return entry;
}

// The full answer to an info request that has a CSeq but no Content-Type: the device keys plus
// volume, latencies, formats and one display.
void add_full_info(raop_server *raop, plist_t dict) {
    add_device_keys(raop, dict);
    // The current volume comes from the program's audio_set_client_volume slot; 0.0 when that slot
    // is unset.
    double volume = raop->callbacks.audio_set_client_volume
                        ? raop->callbacks.audio_set_client_volume(raop->callbacks.cls)
                        : 0.0;
    plist_dict_set_item(dict, "initialVolume", plist_new_real(volume));
    plist_t latencies = plist_new_array();
    plist_array_append_item(latencies, audio_latency(100, true));
    plist_array_append_item(latencies, audio_latency(101, false));
    plist_dict_set_item(dict, "audioLatencies", latencies);
    plist_t formats = plist_new_array();
    plist_array_append_item(formats, audio_format(100));
    plist_array_append_item(formats, audio_format(101));
    plist_dict_set_item(dict, "audioFormats", formats);
    plist_t displays = plist_new_array();
    plist_array_append_item(displays, display(raop));
    plist_dict_set_item(dict, "displays", displays);
}

// The first element of the "qualifier" array of a qualifier request.
std::string qualifier_of(raop_conn *conn, http_request_t *request) {
    std::string qualifier;
    plist_t root = raop_request_plist(conn, request);
    // root is null when the body is missing or refused; the qualifier must then be a non-empty
    // array, otherwise the result stays empty.
    plist_t array = root ? plist_dict_get_item(root, "qualifier") : nullptr;
    if (array && plist_get_node_type(array) == PLIST_ARRAY && plist_array_get_size(array) > 0) {
        // A qualifier with a NUL inside names nothing: the answer stays empty.
        qualifier = plist_text_read(plist_array_get_item(array, 0)).value;
    }
    // qualifier holds its own copy of the text, so the list can be freed before returning.
    if (root) plist_free(root);
    return qualifier;
}

// The Content-Type of a parameter request; without one the answer becomes 451.
const char *parameter_content_type(http_request_t *request, http_response_t *response) {
    // The 451 status is set here, but the caller must still return without adding a body.
    const char *content_type = http_request_get_header(request, "Content-Type");
    if (!content_type) http_response_init(response, "RTSP/1.0", 451, "Parameter not understood");
    return content_type;
}


}  // namespace

// A null dictionary is allowed and gives null; the type check ensures later libplist getters only
// see a node of the type they expect.
plist_t dict_item(plist_t dict, const char *key, plist_type type) {
    plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
    return item && plist_get_node_type(item) == type ? item : nullptr;
}

// A missing key and a stored 0 both give 0, so callers cannot tell them apart.
uint64_t dict_uint(plist_t dict, const char *key) {
    plist_t item = dict_item(dict, key, PLIST_UINT);
    uint64_t value = 0;
    if (item) plist_get_uint_val(item, &value);
    return value;
}

bool dict_bool(plist_t dict, const char *key) {
    plist_t item = dict_item(dict, key, PLIST_BOOLEAN);
    uint8_t value = 0;
    if (item) plist_get_bool_val(item, &value);
    return value != 0;
}

// The bytes are copied with their explicit length, so embedded zero bytes survive; libplist's
// buffer is then released with free().
std::string dict_data(plist_t dict, const char *key) {
    plist_t item = dict_item(dict, key, PLIST_DATA);
    if (!item) return {};
    char *bytes = nullptr;
    uint64_t len = 0;
    plist_get_data_val(item, &bytes, &len);
    std::string value(bytes ? bytes : "", bytes ? len : 0);
    free(bytes);
    return value;
}

// Used where 0 is a meaningful value, so the caller chooses what a missing or wrong-typed item
// gives.
double dict_real(plist_t dict, const char *key, double fallback) {
    plist_t item = dict_item(dict, key, PLIST_REAL);
    double value = fallback;
    if (item) plist_get_real_val(item, &value);
    return value;
}

// Copies exactly the text's bytes with no terminating NUL: "volume: 0.0\r\n" gives a 13-byte body.
// For empty text or a failed malloc, both out values stay untouched, so the answer has no body.
void raop_text_body(std::string_view text, char **response_data, int *response_datalen) {
    if (text.empty()) return;
    *response_data = static_cast<char *>(malloc(text.size()));
    if (!*response_data) return;
    memcpy(*response_data, text.data(), text.size());
    *response_datalen = static_cast<int>(text.size());
}

void raop_call_video_reset(raop_server *raop, reset_type_t type) {
    if (raop->callbacks.video_reset) raop->callbacks.video_reset(raop->callbacks.cls, type);
}

plist_t raop_request_plist(raop_conn *conn, http_request_t *request) {
    int datalen = 0;
    const char *data = http_request_get_data(request, &datalen);
    if (!data || datalen <= 0) return nullptr;
    // The "METHOD url" label is used only in plist_from_peer's error log, identifying which
    // request carried a refused body.
    std::string source = std::string(http_request_get_method(request)) + " " +
                         utils_log_text(http_request_get_url(request));
    plist_ptr root = plist_from_peer({reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(datalen)},
                                     conn->raop->logger, LOGGER_ERR, source.c_str());
    // A root that is not a dictionary stays in plist_ptr and is released on return; release()
    // hands a dictionary over to the caller, who must plist_free it.
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return nullptr;
    return root.release();
}

// The root is freed on every path, including a failed serialisation, so callers must not touch it
// afterwards.
void raop_plist_to_body(plist_t root, bool xml, char **response_data, int *response_datalen) {
    char *bytes = nullptr;
    uint32_t length = 0;
    if (xml) {
        plist_to_xml(root, &bytes, &length);
    } else {
        plist_to_bin(root, &bytes, &length);
    }
    plist_free(root);
    if (!bytes) return;
    // The libplist buffer is copied into a malloc() body and then released with the free function
    // that matches its format.
    raop_text_body(std::string_view(bytes, length), response_data, response_datalen);
    if (xml) {
        plist_to_xml_free(bytes);
    } else {
        plist_to_bin_free(bytes);
    }
}

// The 503 reuses the request's own protocol, so both RTSP and HTTP requests get a matching status
// line.
bool raop_require_dnssd(raop_conn *conn, http_request_t *request, http_response_t *response) {
    if (conn->raop->dnssd) return true;
    logger_log(conn->raop->logger, LOGGER_ERR, "no service record attached yet; cannot answer %s",
               utils_log_text(http_request_get_url(request)).c_str());
    http_response_init(response, http_request_get_protocol(request), 503, "Service Unavailable");
    return false;
}

std::string raop_hwaddr_airplay(raop_server *raop) {
    int hw_len = 0;
    const char *hw = dnssd_get_hw_addr(raop->dnssd, &hw_len);
    // Three characters per octet plus one: 6 octets give 19 bytes, which holds "aa:bb:cc:dd:ee:ff"
    // (17) and its NUL.
    std::string text(static_cast<size_t>(3 * hw_len + 1), '\0');
    if (utils_hwaddr_airplay(text.data(), static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(hw),
                             hw_len) < 0) {
        return {};
    }
    // Constructing from c_str() cuts at the first NUL, dropping the unused trailing zeros of the
    // buffer.
    return text.c_str();
}

// With a CSeq header: a binary-plist Content-Type gives only the TXT record named by the body's
// qualifier, no Content-Type gives the full information, and any other type gives an empty
// dictionary. Without CSeq, the URL selects the TXT records (both may be added) and a missing
// Content-Type adds the device keys. The answer is always a binary property list, even when it is
// empty.
void raop_handler_info(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                       int *response_datalen) {
    raop_server *raop = conn->raop;
    if (!raop_require_dnssd(conn, request, response)) return;
    const char *content_type = http_request_get_header(request, "Content-Type");
    bool has_cseq = http_request_get_header(request, "CSeq") != nullptr;
    plist_t dict = plist_new_dict();
    if (has_cseq) {
        // A substring match, so a Content-Type that carries extra parameters still counts.
        if (content_type && strstr(content_type, binary_plist_type)) {
            add_txt(raop, dict, qualifier_of(conn, request));
        } else if (!content_type) {
            add_full_info(raop, dict);
        }
    } else {
        const char *url = http_request_get_url(request);
        if (strstr(url, "txtAirPlay")) add_txt(raop, dict, "txtAirPlay");
        if (strstr(url, "txtRAOP")) add_txt(raop, dict, "txtRAOP");
        if (!content_type) add_device_keys(raop, dict);
    }
    raop_plist_to_body(dict, false, response_data, response_datalen);
    http_response_add_header(response, "Content-Type", binary_plist_type);
}

void raop_handler_options(raop_conn *, http_request_t *, http_response_t *response, char **, int *) {
    http_response_add_header(response, "Public",
                             "SETUP, RECORD, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER");
}

void raop_handler_record(raop_conn *conn, http_request_t *, http_response_t *response, char **, int *) {
    logger_log(conn->raop->logger, LOGGER_DEBUG, "raop_handler_record");
    // Converts the delay to samples at 44100 Hz, widening to 64 bits before multiplying: 250000
    // micros gives 250000 * 44100 / 1000000 = 11025.
    uint64_t latency = static_cast<uint64_t>(conn->raop->audio_delay_micros) * 44100 / 1000000;
    http_response_add_header(response, "Audio-Latency", std::to_string(latency).c_str());
    http_response_add_header(response, "Audio-Jack-Status", "connected; type=analog");
}

// next_seq stays -1 unless RTP-Info starts with "seq="; "seq=1234;rtptime=5" gives 1234, because
// strtol stops at the ';'.
void raop_handler_flush(raop_conn *conn, http_request_t *request, http_response_t *, char **, int *) {
    const char *rtp_info = http_request_get_header(request, "RTP-Info");
    int next_seq = -1;
    if (rtp_info) {
        logger_log(conn->raop->logger, LOGGER_DEBUG, "Flush with RTP-Info: %s", utils_log_text(rtp_info).c_str());
        if (strncmp(rtp_info, "seq=", 4) == 0) next_seq = static_cast<int>(strtol(rtp_info + 4, nullptr, 10));
    }
    // raop_rtp only exists after SETUP; without it the flush is just logged.
    if (conn->raop_rtp) {
        raop_rtp_flush(conn->raop_rtp, next_seq);
    } else {
        logger_log(conn->raop->logger, LOGGER_WARNING, "RAOP not initialized at FLUSH");
    }
}

// The body's stream types decide the scope: 96 stops audio, 110 stops mirroring, and with neither,
// or with no readable body, the whole session is torn down. When both types are listed, only audio
// is stopped.
void raop_handler_teardown(raop_conn *conn, http_request_t *request, http_response_t *response, char **, int *) {
    raop_server *raop = conn->raop;
    bool audio = false, mirror = false;
    plist_t root = raop_request_plist(conn, request);
    plist_t streams = root ? plist_dict_get_item(root, "streams") : nullptr;
    if (streams && plist_get_node_type(streams) == PLIST_ARRAY) {
        for (uint32_t i = 0; i < plist_array_get_size(streams); i++) {
            plist_t stream = plist_array_get_item(streams, i);
            // Elements that are not dictionaries, or whose type is missing or not an unsigned
            // integer, are skipped rather than rejected.
            plist_t type = plist_get_node_type(stream) == PLIST_DICT ? plist_dict_get_item(stream, "type") : nullptr;
            if (!type || plist_get_node_type(type) != PLIST_UINT) continue;
            uint64_t value = 0;
            plist_get_uint_val(type, &value);
            audio = audio || value == 96;
            mirror = mirror || value == 110;
        }
    }
    if (root) plist_free(root);
    logger_log(raop->logger, LOGGER_DEBUG, "TEARDOWN request,  96=%d, 110=%d", audio, mirror);
    // Every TEARDOWN answer asks the client to close, whatever scope was chosen.
    http_response_add_header(response, "Connection", "close");
    if (audio) {
        if (conn->raop_rtp) raop_rtp_stop(conn->raop_rtp);
        if (raop->callbacks.audio_stop_coverart_rendering) {
            raop->callbacks.audio_stop_coverart_rendering(raop->callbacks.cls);
        }
    } else if (mirror) {
        // Which reset the program receives depends on whether server information was requested
        // earlier on this server.
        raop_call_video_reset(raop, raop->server_info_seen ? RTP_to_HLS_Shutdown : RTP_Shutdown);
        if (conn->raop_rtp_mirror) raop_rtp_mirror_stop(conn->raop_rtp_mirror);
    } else {
        raop_rtp_destroy(conn->raop_rtp);
        // Cleared so that later requests on this connection find no audio stream.
        conn->raop_rtp = nullptr;
        if (conn->raop_rtp_mirror) {
            raop_rtp_mirror_destroy(conn->raop_rtp_mirror);
            conn->raop_rtp_mirror = nullptr;
            raop_call_video_reset(raop, RTP_Shutdown);
        }
        // HLS connections are counted across the whole server, not just this connection.
        if (httpd_count_connection_type(raop->httpd, CONNECTION_TYPE_HLS) > 0) raop_call_video_reset(raop, HLS_Shutdown);
    }
}

// Scans the body line by line: the first line that is exactly "volume" is answered and ends the
// scan; other non-empty lines are logged and skipped. For "foo\r\nvolume\r\n", foo is logged and
// then the volume is answered. A line without CRLF ends the scan with no body.
void raop_handler_get_parameter(raop_conn *conn, http_request_t *request, http_response_t *response,
                                char **response_data, int *response_datalen) {
    raop_server *raop = conn->raop;
    const char *content_type = parameter_content_type(request, response);
    if (!content_type) return;
    int datalen = 0;
    const char *data = http_request_get_data(request, &datalen);
    // Another content type or an empty body still gets 200, with no body.
    if (strcmp(content_type, "text/parameters") != 0 || !data || datalen <= 0) return;
    std::string_view rest(data, static_cast<size_t>(datalen));
    while (!rest.empty()) {
        if (rest.starts_with("volume\r\n")) {
            char text[64];
            if (raop->callbacks.audio_set_client_volume) {
                // Six decimals with a minimum width of 9: -15 becomes "volume: -15.000000\r\n".
                snprintf(text, sizeof(text), "volume: %9.6f\r\n",
                         raop->callbacks.audio_set_client_volume(raop->callbacks.cls));
            } else {
                snprintf(text, sizeof(text), "volume: 0.0\r\n");
            }
            raop_text_body(text, response_data, response_datalen);
            http_response_add_header(response, "Content-Type", "text/parameters");
            return;
        }
        size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) return;
        if (end > 0) {
            logger_log(raop->logger, LOGGER_WARNING, "Found an unknown parameter: %s",
                       utils_log_text(rest.substr(0, end)).c_str());
        }
        rest.remove_prefix(end + 2);
    }
}

// Volume is accepted even before SETUP: it goes to a running stream if one exists, otherwise to
// the program's audio_set_volume slot. Progress, cover art and metadata need raop_rtp. Unknown
// content types get 200 and are ignored.
void raop_handler_set_parameter(raop_conn *conn, http_request_t *request, http_response_t *response, char **,
                                int *) {
    raop_server *raop = conn->raop;
    const char *content_type = parameter_content_type(request, response);
    if (!content_type) return;
    int datalen = 0;
    const char *data = http_request_get_data(request, &datalen);
    raop_rtp_t *rtp = conn->raop_rtp;
    if (strcmp(content_type, "text/parameters") == 0) {
        std::string text(data ? data : "", data ? static_cast<size_t>(datalen) : 0);
        float volume = 0.0f;
        uint32_t start = 0, current = 0, end = 0;
        if (text.size() > 7 && text.starts_with("volume: ")) {
            // "volume: -20.5" gives -20.5; a value that cannot be read is dropped silently with
            // 200.
            if (sscanf(text.c_str() + 8, "%f", &volume) != 1) return;
            if (rtp && raop_rtp_is_running(rtp)) {
                raop_rtp_set_volume(rtp, volume);
            } else if (raop->callbacks.audio_set_volume) {
                raop->callbacks.audio_set_volume(raop->callbacks.cls, volume);
            }
        } else if (!rtp) {
            logger_log(raop->logger, LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER");
        } else if (text.size() >= 10 && text.starts_with("progress: ") &&
                   sscanf(text.c_str() + 10, "%u/%u/%u", &start, &current, &end) == 3) {
            raop_rtp_set_progress(rtp, start, current, end);
        }
    } else if (strcmp(content_type, "image/jpeg") == 0 || strcmp(content_type, "image/png") == 0) {
        logger_log(raop->logger, LOGGER_DEBUG, "Got image data of %d bytes", datalen);
        if (rtp) {
            raop_rtp_set_coverart(rtp, data, datalen);
        } else {
            logger_log(raop->logger, LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER coverart");
        }
    } else if (strcmp(content_type, "application/x-dmap-tagged") == 0) {
        logger_log(raop->logger, LOGGER_DEBUG, "Got metadata of %d bytes", datalen);
        if (rtp) {
            raop_rtp_set_metadata(rtp, data, datalen);
        } else {
            logger_log(raop->logger, LOGGER_WARNING, "RAOP not initialized at SET_PARAMETER metadata");
        }
    }
}

void raop_handler_feedback(raop_conn *conn, http_request_t *, http_response_t *, char **, int *) {
    raop_server *raop = conn->raop;
    logger_log(raop->logger, LOGGER_DEBUG, "raop_handler_feedback");
    // Only notifies the program through conn_feedback when that slot is set; the answer carries no
    // body.
    if (raop->callbacks.conn_feedback) raop->callbacks.conn_feedback(raop->callbacks.cls);
}

void raop_handler_audiomode(raop_conn *conn, http_request_t *request, http_response_t *, char **, int *) {
    plist_t root = raop_request_plist(conn, request);
    // A mode with a NUL inside counts as none, as an unreadable body does.
    plist_text mode = dict_text(root, "audioMode");
    if (mode.valid()) {
        // Modes that contain "default" are logged at debug level and all others at info level; no
        // mode changes any state.
        int level = mode.value.find("default") != std::string_view::npos ? LOGGER_DEBUG : LOGGER_INFO;
        logger_log(conn->raop->logger, level, "Unhandled RTSP request \"audioMode: %s\"",
                   utils_log_text(mode.value).c_str());
    }
    if (root) plist_free(root);
}
