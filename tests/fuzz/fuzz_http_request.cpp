// Feeds arbitrary bytes through request parsing and dispatch the way the
// server thread does: split into reads, parsed request by request (pipelined
// bytes go to the next request), every complete request dispatched on one
// connection of a real engine instance, and the rest buffered as reverse-HTTP
// event data.
#include "dnssd.h"
#include "http_request.h"
#include "http_response.h"
#include "raop.h"
#include "raop_conn.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

void audio_process(void *, raop_ntp_t *, audio_frame_info *) {}
void video_process(void *, raop_ntp_t *, video_frame_info *) {}
double client_volume(void *) { return -10.0; }

raop_server *make_engine() {
    raop_callback_set callbacks = {};
    callbacks.audio_process = audio_process;
    callbacks.video_process = video_process;
    callbacks.audio_set_client_volume = client_volume;
    raop_server *raop = raop_init(&callbacks);
    // The most detailed logging, so that the logging paths see the input too.
    raop_set_log_level(raop, LOGGER_DEBUG_DATA);
    raop_init2(raop, 0, "01:23:45:67:89:ab", "");
    raop_set_plist(raop, "hls", 1);
    const char hw_addr[6] = {1, 2, 3, 4, 5, 6};
    raop_set_dnssd(raop, dnssd_init("Fuzz", 4, hw_addr, sizeof(hw_addr), 0, nullptr));
    return raop;
}

raop_server *const engine = make_engine();

void drain_event_data(const uint8_t *data, size_t size) {
    http_request_t *request = http_request_init();
    http_request_upgrade_data(request);
    http_request_set_reverse(request);
    for (size_t pos = 0; pos < size; pos += 1024) {
        int chunk = static_cast<int>(std::min<size_t>(1024, size - pos));
        if (http_request_add_event_data(request, reinterpret_cast<const char *>(data + pos), chunk) < 0) break;
        char *head = nullptr, *body = nullptr;
        int head_len = 0, body_len = 0;
        while (http_request_parse_event_data(request, &head, &head_len, &body, &body_len)) {
            free(head);
            free(body);
        }
    }
    http_request_destroy(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t read_size = 1 + data[0] % 64;
    data++;
    size--;
    unsigned char local[4] = {127, 0, 0, 1};
    void *conn = conn_init(engine, local, 4, local, 4, 0);
    http_request_t *request = nullptr;
    size_t pos = 0;
    bool failed = false;
    while (pos < size && !failed) {
        const char *chunk = reinterpret_cast<const char *>(data + pos);
        int length = static_cast<int>(std::min(read_size, size - pos));
        pos += static_cast<size_t>(length);
        while (length > 0) {
            if (!request) request = http_request_init();
            if (http_request_add_data(request, chunk, length) != 0) {
                failed = true;
                break;
            }
            if (!http_request_is_complete(request)) break;
            int used = http_request_get_used_length(request);
            http_response_t *response = nullptr;
            conn_request(conn, request, &response);
            http_response_destroy(response);
            http_request_destroy(request);
            request = nullptr;
            chunk += used;
            length -= used;
        }
    }
    http_request_destroy(request);
    conn_destroy(conn);
    drain_event_data(data, size);
    return 0;
}
