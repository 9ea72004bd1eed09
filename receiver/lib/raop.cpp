/*
 * Builds, configures and tears down a raop_server. raop_init copies the callbacks and sets
 * defaults, and raop_init2 then adds the pairing identity, its hex public key and the HTTP daemon
 * wired to the conn_init, conn_request and conn_destroy callbacks. raop_init2 has to run before
 * raop_set_dnssd, which reads pk_hex, and before raop_start_httpd. The HLS video slots are shared
 * with other threads and guarded by hls_lock. The play counter hls_plays lets a caller with a
 * stale play be turned away.
 */
#include "raop.h"

#include "airplay_video.h"
#include "dnssd.h"
#include "httpd.h"
#include "netutils.h"
#include "pairing.h"
#include "raop_conn.h"
#include "raop_handlers.h"
#include "raop_ntp.h"

#include <cstdio>
#include <cstring>
#include <string_view>

// Returns null when netutils fails or when audio_process or video_process is missing. In the
// second case netutils is cleaned up again, so every later netutils_cleanup in raop_destroy
// matches a successful init. The callback set is copied by value.
raop_server *raop_init(raop_callback_set *callbacks) {
    if (netutils_init() < 0) return nullptr;
    if (!callbacks->audio_process || !callbacks->video_process) {
        netutils_cleanup();
        return nullptr;
    }
    auto *raop = new raop_server();
    raop->logger = logger_init();
    raop->callbacks = *callbacks;
    raop->width = 1920;
    raop->height = 1080;
    raop->refreshRate = 60;
    raop->maxFPS = 30;
    raop->audio_delay_micros = 250000;
    return raop;
}

int raop_init2(raop_server *raop, int nohold, const char *device_id, const char *keyfile) {
    int new_key = 0;
    raop->pairing = pairing_init_generate(device_id, keyfile, &new_key);
    // On failure only the logger and server from raop_init exist, and raop_destroy is left to free
    // them.
    if (!raop->pairing) {
        logger_log(raop->logger, LOGGER_ERR, "failed to create new public key for pairing");
        return -1;
    }
    unsigned char pk[ED25519_KEY_SIZE];
    pairing_get_public_key(raop->pairing, pk);
    // Each byte becomes two hex digits. A size of 3 lets snprintf write its NUL after them, and
    // the next byte overwrites that NUL, so the last byte leaves pk_hex terminated after 2 *
    // ED25519_KEY_SIZE characters.
    for (size_t i = 0; i < sizeof(pk); i++) snprintf(raop->pk_hex + 2 * i, 3, "%2.2x", pk[i]);
    if (new_key) {
        logger_log(raop->logger, LOGGER_INFO, "*** A new Public Key has been created and stored in %s", keyfile);
    }
    httpd_callback_set httpd_cbs = {raop, conn_init, conn_request, conn_destroy};
    raop->httpd = httpd_init(raop->logger, &httpd_cbs, nohold != 0);
    if (!raop->httpd) {
        logger_log(raop->logger, LOGGER_ERR, "failed to initialize http daemon");
        pairing_destroy(raop->pairing);
        // Nulled so raop_destroy does not destroy the same pairing a second time.
        raop->pairing = nullptr;
        return -1;
    }
    return 0;
}

// The daemon is stopped first, before the videos and the pairing that its connections use are
// destroyed. An index of -1 clears every video slot, and netutils_cleanup comes last to balance
// raop_init.
void raop_destroy(raop_server *raop) {
    if (!raop) return;
    if (raop->httpd) httpd_stop(raop->httpd);
    raop_destroy_airplay_video(raop, -1);
    pairing_destroy(raop->pairing);
    httpd_destroy(raop->httpd);
    logger_destroy(raop->logger);
    delete raop;
    netutils_cleanup();
}

int raop_is_running(raop_server *raop) { return raop->httpd && httpd_is_running(raop->httpd); }

void raop_set_log_level(raop_server *raop, int level) { logger_set_level(raop->logger, level); }

void raop_set_log_callback(raop_server *raop, logger_callback_t callback, void *cls) {
    logger_set_callback(raop->logger, callback, cls);
}

// Returns -1 for an unknown item, 1 for a value out of range and 0 otherwise. An out-of-range
// width, height or rate is still stored truncated: width 70000 stores 4464 and returns 1.
// audio_delay_micros above 10 s is refused and the old value kept. Setting pin turns on use_pin.
int raop_set_plist(raop_server *raop, const char *plist_item, const uint32_t value) {
    std::string_view item = plist_item;
    if (item == "width") {
        raop->width = static_cast<uint16_t>(value);
        return value > 65535 ? 1 : 0;
    }
    if (item == "height") {
        raop->height = static_cast<uint16_t>(value);
        return value > 65535 ? 1 : 0;
    }
    if (item == "refreshRate") {
        raop->refreshRate = static_cast<uint8_t>(value);
        return value > 255 ? 1 : 0;
    }
    if (item == "maxFPS") {
        raop->maxFPS = static_cast<uint8_t>(value);
        return value > 255 ? 1 : 0;
    }
    if (item == "overscanned") {
        raop->overscanned = value ? 1 : 0;
        return value > 1 ? 1 : 0;
    }
    if (item == "clientFPSdata") {
        raop->clientFPSdata = value ? 1 : 0;
        return value > 1 ? 1 : 0;
    }
    if (item == "audio_delay_micros") {
        if (value > 10000000) return 1;
        raop->audio_delay_micros = value;
        return 0;
    }
    if (item == "pin") {
        raop->pin = static_cast<uint16_t>(value);
        raop->use_pin = 1;
        return 0;
    }
    if (item == "hls") {
        raop->hls_support = static_cast<int>(value) > 0 ? 1 : 0;
        return 0;
    }
    return -1;
}

void raop_set_port(raop_server *raop, unsigned short port) { raop->port = port; }

unsigned short raop_get_port(raop_server *raop) { return raop->port; }

void raop_set_udp_ports(raop_server *raop, unsigned short port[3]) {
    raop->timing_lport = port[0];
    raop->control_lport = port[1];
    raop->data_lport = port[2];
}

// port[1] replaces the HTTP port set by raop_set_port.
void raop_set_tcp_ports(raop_server *raop, unsigned short port[2]) {
    raop->mirror_data_lport = port[0];
    raop->port = port[1];
}

void *raop_get_callback_cls(raop_server *raop) { return raop->callbacks.cls; }

void raop_set_dnssd(raop_server *raop, dnssd_service *dnssd) {
    dnssd_set_pk(dnssd, raop->pk_hex);
    raop->dnssd = dnssd;
}

void raop_set_lang(raop_server *raop, const char *lang_audio, const char *lang_subtitles, const char *lang_system) {
    // A null or empty audio or subtitle language keeps the previous value, while the system
    // language is assigned as given.
    if (lang_audio && *lang_audio) raop->lang_audio = lang_audio;
    if (lang_subtitles && *lang_subtitles) raop->lang_subtitles = lang_subtitles;
    raop->lang_system = lang_system;
}

void raop_set_hls_picture_cap(raop_server *raop, unsigned side) { raop->hls_picture_cap = side; }

int raop_start_httpd(raop_server *raop, unsigned short *port) { return httpd_start(raop->httpd, port); }

void raop_stop_httpd(raop_server *raop) { httpd_stop(raop->httpd); }

void raop_remove_known_connections(raop_server *raop) { httpd_remove_known_connections(raop->httpd); }

void raop_remove_hls_connections(raop_server *raop) {
    httpd_remove_connections_by_type(raop->httpd, CONNECTION_TYPE_HLS);
    httpd_remove_connections_by_type(raop->httpd, CONNECTION_TYPE_EVENT);
    httpd_remove_connections_by_type(raop->httpd, CONNECTION_TYPE_AIRPLAY);
}

// Takes no lock itself. Inside this file it is called through destroy_videos with hls_lock held,
// and the index is not range-checked here.
void raop_clear_hls_slot(raop_server *raop, int index) {
    airplay_video_destroy(raop->hls_videos[index]);
    raop->hls_videos[index] = nullptr;
    if (raop->current_hls_video == index) raop->current_hls_video = -1;
}

namespace {

// A negative index clears every slot, an index in range clears only that slot, and
// MAX_AIRPLAY_VIDEO or above clears none. The caller holds hls_lock.
void destroy_videos(raop_server *raop, int index) {
    if (index >= MAX_AIRPLAY_VIDEO) return;
    for (int i = 0; i < MAX_AIRPLAY_VIDEO; i++) {
        if (index < 0 || i == index) raop_clear_hls_slot(raop, i);
    }
}

}  // namespace

void raop_destroy_airplay_video(raop_server *raop, int index) {
    std::lock_guard lock(raop->hls_lock);
    destroy_videos(raop, index);
}

// A play that differs from hls_plays belongs to an earlier play, and that play is no longer
// current.
bool raop_video_current(raop_server *raop, uint64_t play) {
    std::lock_guard lock(raop->hls_lock);
    return play == raop->hls_plays && raop->current_hls_video >= 0;
}

// A stale play returns false and leaves the slots untouched. The lock is released before the reset
// callback runs.
bool raop_handle_eos(raop_server *raop, uint64_t play) {
    {
        std::lock_guard lock(raop->hls_lock);
        if (play != raop->hls_plays) return false;
        destroy_videos(raop, raop->current_hls_video);
        raop->current_hls_video = -1;
    }
    raop_call_video_reset(raop, HLS_eos);
    return true;
}

// Indexes 0 to 3 name a codec, and any other index gives null.
const char *get_codec_string(unsigned int index) {
    static const char *const codecs[] = {"AVC", "HEVC", "VP9", "AV1"};
    return index < 4 ? codecs[index] : nullptr;
}

uint64_t get_local_time() { return raop_ntp_get_local_time(); }

void ntp_global_init() { raop_ntp_global_init(); }
