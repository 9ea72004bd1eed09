/*
 * Handles the RTSP SETUP request in two parts. A key-carrying SETUP (ekey and eiv) checks the
 * sender's texts, then PIN pairing or the Digest password, admits the client, derives the session
 * key and builds fresh timing, audio and mirror receivers. A SETUP with streams then starts the
 * audio or mirror receiver for each stream and lists its ports in the binary plist answer. The key
 * part must come first, because the stream part uses the receivers it stores on the connection.
 * The password state shared across connections lives on raop_server: random_pw, nonce, auth_count
 * and password_attempts.
 */
#include "raop_setup.h"

#include "attempt_limit.h"
#include "crypto.h"
#include "raop_handlers.h"
#include "utils.h"

#include <plist/plist.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A fixed PIN in the unlikely case that the random source fails.
constexpr int FALLBACK_PIN = 4711;


void challenge(raop_conn *conn, http_request_t *request, http_response_t *response) {
    raop_server *raop = conn->raop;
    unsigned char nonce[16];
    pairing_session_make_nonce(conn->pairing, get_local_time(), http_request_get_url(request), nonce, sizeof(nonce));
    char *hex = utils_hex_to_string(nonce, sizeof(nonce));
    // raop->nonce copies the text, so the hex buffer can be freed on the next line; the nonce is
    // kept to compare against the client's answer.
    raop->nonce = hex;
    free(hex);
    http_response_init(response, "RTSP/1.0", 401, "Unauthorized");
    std::string value = "Digest realm=\"raop\", nonce=\"" + raop->nonce + "\"";
    http_response_add_header(response, "WWW-Authenticate", value.c_str());
}

// The 32 characters after nonce=" in the client's Authorization header.
std::string client_nonce(const char *authorization) {
    // Returns empty when there is no nonce=" or fewer than 32 characters follow it; strnlen never
    // reads past those 32, so a short header such as nonce="abc" yields empty.
    const char *start = strstr(authorization, "nonce=\"");
    if (!start) return {};
    start += strlen("nonce=\"");
    if (strnlen(start, 32) < 32) return {};
    return std::string(start, 32);
}

// challenged means a 401 response has already been written and the caller must stop.
enum class check { passed, challenged };

// The HTTP Digest password check (realm "raop") of a key-carrying SETUP.
check check_password(raop_conn *conn, http_request_t *request, http_response_t *response, const std::string &device_id) {
    raop_server *raop = conn->raop;
    const char *authorization = http_request_get_header(request, "Authorization");
    // random_pw is laid out as four PIN digits, a NUL, then up to 17 characters of the device ID
    // the PIN was made for, so the device part starts at offset 5.
    auto random_pw_device = [&]() { return raop->random_pw.size() > 5 ? raop->random_pw.substr(5) : std::string(); };
    // A first request (no Authorization) from a device other than the one the current PIN was made
    // for drops that PIN, so a new one is generated for this device.
    if (!authorization && !raop->random_pw.empty() && random_pw_device().compare(0, 17, device_id, 0, 17) != 0) {
        raop->random_pw.clear();
    }
    int len = 0;
    // The callback reports the mode through len: 0 means no password, a positive value is a fixed
    // password of len bytes, and a negative value selects a generated PIN.
    const char *password = raop->callbacks.passwd(raop->callbacks.cls, &len);
    if (len == 0) return check::passed;

    std::string pw;
    bool fixed = len > 0;
    const unsigned char *address = conn->remote.data();
    int address_len = static_cast<int>(conn->remote.size());
    if (fixed) {
        pw.assign(password, static_cast<size_t>(len));
        // An address that failed too often is refused without a check, so a
        // four-digit password cannot be guessed quickly.
        if (!raop->password_attempts.allowed(address, address_len, monotonic_seconds())) {
            logger_log(raop->logger, LOGGER_INFO, "Client authentication %s", "refused (too many failures)");
            challenge(conn, request, response);
            return check::challenged;
        }
    } else {
        // auth_count rises once per PIN shown; after three showings without success a fresh PIN
        // replaces the old one.
        if (!raop->random_pw.empty() && raop->auth_count > 2) {
            logger_log(raop->logger, LOGGER_INFO, "Too many authentication failures: generate new random password");
            raop->random_pw.clear();
        }
        if (raop->random_pw.empty()) {
            // random_pin reports failure with a negative value.
            int pin = random_pin();
            if (pin < 0) {
                logger_log(raop->logger, LOGGER_ERR, "Failed to generate random pin");
                pin = FALLBACK_PIN;
            }
            char digits[5];
            // The modulo and %04u always give four digits, e.g. 123 becomes "0123"; digits holds
            // them plus the terminator.
            snprintf(digits, sizeof(digits), "%04u", static_cast<unsigned>(pin % 10000));
            raop->random_pw = std::string(digits) + '\0' + device_id.substr(0, 17);
            raop->auth_count = 0;
        }
        // The first four characters of random_pw are the PIN itself.
        pw = raop->random_pw.substr(0, 4);
        if (!authorization) {
            // The callback gets a writable copy, so pw is unchanged whatever it does with the
            // text.
            std::string shown = pw;
            if (raop->callbacks.display_pin) raop->callbacks.display_pin(raop->callbacks.cls, shown.data());
            logger_log(raop->logger, LOGGER_INFO, "*** CLIENT MUST NOW ENTER PIN = \"%s\" AS AIRPLAY PASSWORD",
                       pw.c_str());
            raop->auth_count++;
        }
    }
    // Without an Authorization header the client is challenged and is expected to retry with a
    // Digest answer.
    if (!authorization) {
        challenge(conn, request, response);
        return check::challenged;
    }
    std::string nonce = client_nonce(authorization);
    // Success needs both a 32-character nonce and a digest that verifies against pw.
    conn->authenticated =
        !nonce.empty() && pairing_digest_verify(http_request_get_method(request), authorization, pw.c_str());
    // The digest must also answer the nonce this server issued last. On success the PIN and nonce
    // are cleared, so each serves one login, and a fixed password also clears the address's
    // failure record.
    if (conn->authenticated && !raop->nonce.empty() && nonce == raop->nonce) {
        raop->random_pw.clear();
        raop->nonce.clear();
        if (fixed) raop->password_attempts.succeeded(address, address_len);
        logger_log(raop->logger, LOGGER_INFO, "Client authentication %s", "success");
        return check::passed;
    }
    // A valid digest for a stale or foreign nonce is rejected but not counted as a failure.
    if (conn->authenticated) {
        conn->authenticated = false;
        logger_log(raop->logger, LOGGER_INFO, "authentication rejected (nonce mismatch) %s %s",
                   utils_log_text(nonce).c_str(), raop->nonce.c_str());
    } else {
        // Only fixed-password failures count toward auth_count and the per-address limit; in PIN
        // mode the count rises per PIN shown instead.
        if (fixed) {
            raop->auth_count++;
            raop->password_attempts.failed(address, address_len, monotonic_seconds());
        }
        logger_log(raop->logger, LOGGER_INFO, "*** authentication failure: count = %u", raop->auth_count);
    }
    // Every failure clears the nonce; the new challenge stores a fresh one.
    raop->nonce.clear();
    logger_log(raop->logger, LOGGER_INFO, "Client authentication %s", "failure");
    challenge(conn, request, response);
    return check::challenged;
}

// In PIN mode only a client that proved the PIN may set up streams: one that
// paired with it on this connection, or a verified client whose key paired
// with it before (or is registered).
bool pin_client_known(raop_conn *conn) {
    // A client verified with a known key counts; otherwise a client public key in the pairing
    // session shows it paired on this connection.
    if (pairing_session_verified_known_client(conn->pairing)) return true;
    const char *device_id = nullptr;
    char *pk = nullptr;
    get_pairing_session_client_data(conn->pairing, &device_id, &pk);
    bool paired = pk != nullptr;
    // The key text is released here; only its presence matters.
    free(pk);
    return paired;
}

// With no passwd callback len stays 0, so password mode is off.
bool password_mode(raop_server *raop) {
    int len = 0;
    if (raop->callbacks.passwd) raop->callbacks.passwd(raop->callbacks.cls, &len);
    return len != 0;
}

}  // namespace

// Proof is needed when PIN mode is on, a password is configured, or both.
bool raop_client_proof_required(raop_server *raop) { return raop->use_pin || password_mode(raop); }

// When both modes are on, the client must have paired and also passed the password check.
bool raop_client_proven(raop_conn *conn) {
    if (conn->raop->use_pin && !pin_client_known(conn)) return false;
    return !password_mode(conn->raop) || conn->authenticated;
}

namespace {

void register_pin_client(raop_conn *conn, const std::string &device_id, const std::string &name) {
    raop_server *raop = conn->raop;
    // Nothing is registered without the callback, a device ID and a name.
    if (!raop->callbacks.register_client || device_id.empty() || name.empty()) return;
    const char *paired_id = nullptr;
    char *pk = nullptr;
    get_pairing_session_client_data(conn->pairing, &paired_id, &pk);
    // The key is registered only when the pairing session's device ID matches the SETUP's
    // deviceID, so it is stored under the device that paired.
    if (pk && paired_id && device_id == paired_id) {
        raop->callbacks.register_client(raop->callbacks.cls, device_id.c_str(), pk, name.c_str());
    }
    free(pk);
}

// Stops and frees the receivers of an earlier key-carrying SETUP, so that the
// new ones can bind the same ports.
void drop_receivers(raop_conn *conn) {
    // Both stream receivers were built with conn->raop_ntp, so they are destroyed before it.
    raop_rtp_destroy(conn->raop_rtp);
    conn->raop_rtp = nullptr;
    raop_rtp_mirror_destroy(conn->raop_rtp_mirror);
    conn->raop_rtp_mirror = nullptr;
    raop_ntp_destroy(conn->raop_ntp);
    conn->raop_ntp = nullptr;
}

// A text with a NUL inside was refused before this.
int timing_protocol_code(raop_server *raop, plist_t root) {
    // An absent text gives NTP_UNSPECIFIED. One starting with "NTP" gives NTP_PROTOCOL, "None"
    // gives NTP_NONE, and anything else, e.g. "PTP", gives NTP_OTHER with an error logged.
    plist_text text = dict_text(root, "timingProtocol");
    if (!text.valid()) {
        logger_log(raop->logger, LOGGER_DEBUG,
                   "Client did not specify timingProtocol, old protocol without offset will be used");
        return NTP_UNSPECIFIED;
    }
    std::string_view protocol = text.value;
    if (protocol.starts_with("NTP")) return NTP_PROTOCOL;
    logger_log(raop->logger, LOGGER_ERR, "Client specified timingProtocol=%s, but timingProtocol= NTP is required here",
               utils_log_text(protocol).c_str());
    return protocol.starts_with("None") ? NTP_NONE : NTP_OTHER;
}

// answered means the response is final and no stream setup may follow; go_on lets the streams be
// processed.
enum class setup_result { go_on, answered };

// A receiver that is missing or could not open its socket leaves the port the
// answer names without a listener: the sender learns it from the connection
// closing after the answer instead of streaming to nobody.
void close_after_answer(raop_server *raop, http_response_t *response, const char *error) {
    logger_log(raop->logger, LOGGER_ERR, "%s", error);
    // Only the disconnect flag is set; the response status is left as it is.
    http_response_set_disconnect(response, 1);
}

// The sender's texts that a key-carrying SETUP reads.
constexpr const char *SETUP_TEXT_KEYS[] = {"deviceID", "model", "name", "timingProtocol"};

// The first of those texts that holds a NUL, or null.
const char *key_of_text_with_nul(plist_t root) {
    for (const char *key : SETUP_TEXT_KEYS) {
        if (dict_text(root, key).holds_nul()) return key;
    }
    return nullptr;
}

// Checks run in a fixed order: key sizes, NUL characters, PIN pairing, password, admission. Only
// then is the key derived and are the receivers rebuilt, so a refused SETUP leaves earlier
// receivers untouched.
setup_result key_setup(raop_conn *conn, http_request_t *request, http_response_t *response, plist_t root,
                       plist_t answer) {
    raop_server *raop = conn->raop;
    logger_log(raop->logger, LOGGER_DEBUG, "SETUP 1");
    std::string device_id(dict_text(root, "deviceID").value);
    std::string ekey = dict_data(root, "ekey");
    std::string eiv = dict_data(root, "eiv");
    // Both must be exact sizes; this also guarantees raop_session_key below cannot fail on length.
    if (ekey.size() != RAOP_SESSION_KEY_SIZE || eiv.size() != 16) {
        logger_log(raop->logger, LOGGER_ERR, "SETUP with ekey of %zu and eiv of %zu bytes: both must be 16 bytes",
                   ekey.size(), eiv.size());
        http_response_init(response, "RTSP/1.0", 400, "Bad Request");
        return setup_result::answered;
    }
    // Texts are checked for an embedded NUL before any is used, so a name cannot be cut short
    // silently.
    if (const char *key = key_of_text_with_nul(root)) {
        logger_log(raop->logger, LOGGER_ERR, "SETUP with a NUL character in %s", key);
        http_response_init(response, "RTSP/1.0", 400, "Bad Request");
        return setup_result::answered;
    }
    if (raop->use_pin && !pin_client_known(conn)) {
        logger_log(raop->logger, LOGGER_ERR, "SETUP refused: the client has not paired with the PIN");
        http_response_init(response, "RTSP/1.0", 470, "Client Authentication Failure");
        return setup_result::answered;
    }
    // The check is skipped once the connection has authenticated or when no passwd callback
    // exists.
    if (!conn->authenticated && raop->callbacks.passwd &&
        check_password(conn, request, response, device_id) == check::challenged) {
        return setup_result::answered;
    }

    std::string model(dict_text(root, "model").value);
    std::string name(dict_text(root, "name").value);
    bool admit = true;
    // The callback may set admit to false; such a client gets no receivers and no streams are set
    // up.
    if (raop->callbacks.report_client_request) {
        raop->callbacks.report_client_request(raop->callbacks.cls, device_id.data(), model.data(), name.data(), &admit);
    }
    if (admit) register_pin_client(conn, device_id, name);
    if (!admit) return setup_result::answered;

    logger_log(raop->logger, LOGGER_DEBUG, "eiv_len = %llu", static_cast<unsigned long long>(eiv.size()));
    // The IV is dumped only at the most verbose log levels.
    if (logger_get_level(raop->logger) > 6) {
        logger_log(raop->logger, LOGGER_DEBUG, "16 byte aesiv (needed for AES-CBC audio decryption iv):\n%s",
                   utils_data_dump(eiv.data(), eiv.size()).c_str());
    }
    unsigned char key[RAOP_SESSION_KEY_SIZE];
    // The return value is not checked: the only failure, a wrong ekey length, was refused above.
    raop_session_key(reinterpret_cast<const unsigned char *>(ekey.data()), static_cast<int>(ekey.size()),
                     conn->pairing, key);
    // A remote-control-only client is logged but still served.
    if (dict_bool(root, "isRemoteControlOnly")) {
        logger_log(raop->logger, LOGGER_ERR,
                   "Client specified AirPlay2 \"Remote Control\" protocol\n Only AirPlay v1 protocol (using NTP and "
                   "timing port) is supported");
    }
    int protocol = timing_protocol_code(raop, root);
    // A missing timingPort reads as 0. The cast below keeps only 16 bits, e.g. 70000 becomes 4464.
    uint64_t timing_rport = dict_uint(root, "timingPort");
    if (timing_rport) {
        logger_log(raop->logger, LOGGER_DEBUG, "timing_rport = %llu", static_cast<unsigned long long>(timing_rport));
    } else {
        logger_log(raop->logger, LOGGER_ERR,
                   "Client did not supply timing_rport, may be using unsupported AirPlay2 \"Remote Control\" protocol");
    }

    // Earlier receivers must release their ports before the new ones bind them.
    drop_receivers(conn);
    char address[40] = {};
    int address_len = static_cast<int>(conn->remote.size());
    int text_len = utils_ipaddress_to_string(address_len, conn->remote.data(), conn->zone_id, address, sizeof(address));
    // An address that does not convert is only logged; setup goes on with whatever text was
    // produced.
    if (text_len == 0 || text_len > 40) {
        logger_log(raop->logger, LOGGER_ERR,
                   "failed to extract valid client ip address:\n*** Taviro will be unable to send communications to "
                   "client.\n*** address length %d, zone_id %u address data:\n%sparser returned \"%s\"\n",
                   address_len, conn->zone_id, utils_data_dump(conn->remote.data(), conn->remote.size()).c_str(), address);
    }
    conn->raop_ntp = raop_ntp_init(raop->logger, &raop->callbacks, address, address_len,
                                   static_cast<unsigned short>(timing_rport), &protocol);
    // A local copy of the configured port is passed; what start writes back goes into the answer,
    // and raop->timing_lport stays as configured.
    unsigned short timing_lport = raop->timing_lport;
    if (!conn->raop_ntp || !raop_ntp_start(conn->raop_ntp, &timing_lport)) {
        // Without timing nothing plays: no receivers, so that streams of the
        // same body find none and start nothing.
        close_after_answer(raop, response, "NTP timing could not be started at SETUP, playing will fail!");
        raop_ntp_destroy(conn->raop_ntp);
        conn->raop_ntp = nullptr;
    } else {
        // Audio gets the session key and the IV. The mirror gets only the key; its stream key is
        // derived later from streamConnectionID.
        conn->raop_rtp = raop_rtp_init(raop->logger, &raop->callbacks, conn->raop_ntp, address, address_len, key,
                                       reinterpret_cast<const unsigned char *>(eiv.data()));
        conn->raop_rtp_mirror =
            raop_rtp_mirror_init(raop->logger, &raop->callbacks, conn->raop_ntp, address, address_len, key);
    }
    // The derived key is wiped from the stack once the receivers have been built.
    OPENSSL_cleanse(key, sizeof(key));

    // eventPort is always answered as 0.
    plist_dict_set_item(answer, "timingPort", plist_new_uint(timing_lport));
    plist_dict_set_item(answer, "eventPort", plist_new_uint(0));
    logger_log(raop->logger, LOGGER_DEBUG, "eport = %d, tport = %d", 0, timing_lport);
    return setup_result::go_on;
}

// Starts the audio receiver for a stream of type 96; without one, or when its
// sockets cannot be opened, the connection closes after the answer.
void start_audio(raop_conn *conn, http_response_t *response, plist_t stream) {
    raop_server *raop = conn->raop;
    auto control_rport = static_cast<unsigned short>(dict_uint(stream, "controlPort"));
    // Only the low byte of ct is kept; the callback may change it, and only ct of the values
    // handed over is used below.
    auto ct = static_cast<unsigned char>(dict_uint(stream, "ct") & 0xff);
    if (raop->callbacks.audio_get_format) {
        auto spf = static_cast<unsigned short>(dict_uint(stream, "spf"));
        uint64_t audio_format = dict_uint(stream, "audioFormat");
        bool is_media = dict_bool(stream, "isMedia");
        bool using_screen = dict_bool(stream, "usingScreen");
        raop->callbacks.audio_get_format(raop->callbacks.cls, &ct, &spf, &using_screen, &is_media, &audio_format);
    }
    if (!conn->raop_rtp) {
        close_after_answer(raop, response, "RAOP not initialized at SETUP, playing will fail!");
        return;
    }
    // The receiver is always started at 44100 Hz.
    const unsigned int sample_rate = 44100;
    // The bound local ports are written into raop->control_lport and raop->data_lport, which the
    // stream answer then reports.
    if (!raop_rtp_start_audio(conn->raop_rtp, &control_rport, &raop->control_lport, &raop->data_lport, &ct,
                              &sample_rate)) {
        close_after_answer(raop, response, "RAOP audio could not be started at SETUP, playing will fail!");
        return;
    }
    logger_log(raop->logger, LOGGER_DEBUG, "RAOP initialized success");
}

// Drops every HLS video (the screen takes over) and starts the mirror receiver
// for a stream of type 110; without one, or when its socket cannot be opened,
// the connection closes after the answer.
void start_mirror(raop_conn *conn, http_response_t *response, plist_t stream) {
    raop_server *raop = conn->raop;
    raop_destroy_airplay_video(raop, -1);
    uint64_t stream_id = dict_uint(stream, "streamConnectionID");
    logger_log(raop->logger, LOGGER_DEBUG, "streamConnectionID (needed for AES-CTR video decryption key and iv): %llu",
               static_cast<unsigned long long>(stream_id));
    if (!conn->raop_rtp_mirror) {
        close_after_answer(raop, response, "Mirroring not initialized at SETUP, playing will fail!");
        return;
    }
    // The stream key must be set before the thread starts.
    raop_rtp_mirror_init_aes(conn->raop_rtp_mirror, &stream_id);
    // The bound port is written back into raop->mirror_data_lport for the answer.
    if (!raop_rtp_mirror_start(conn->raop_rtp_mirror, &raop->mirror_data_lport, raop->clientFPSdata)) {
        close_after_answer(raop, response, "Mirroring could not be started at SETUP, playing will fail!");
        return;
    }
    logger_log(raop->logger, LOGGER_DEBUG, "Mirroring initialized successfully");
}

void stream_setup(raop_conn *conn, http_response_t *response, plist_t streams, plist_t answer) {
    raop_server *raop = conn->raop;
    // The streams array is always set in the answer, even when empty.
    plist_t answered = plist_new_array();
    for (uint32_t i = 0; i < plist_array_get_size(streams); i++) {
        plist_t stream = plist_array_get_item(streams, i);
        // Entries that are not dictionaries are skipped silently.
        if (plist_get_node_type(stream) != PLIST_DICT) continue;
        uint64_t type = dict_uint(stream, "type");
        logger_log(raop->logger, LOGGER_DEBUG, "type = %llu", static_cast<unsigned long long>(type));
        // An entry is answered even when its receiver failed to start, with the ports raop holds;
        // the disconnect flag tells the sender instead.
        if (type == 96) {
            start_audio(conn, response, stream);
            plist_t entry = plist_new_dict();
            plist_dict_set_item(entry, "dataPort", plist_new_uint(raop->data_lport));
            plist_dict_set_item(entry, "controlPort", plist_new_uint(raop->control_lport));
            plist_dict_set_item(entry, "type", plist_new_uint(96));
            plist_array_append_item(answered, entry);
        } else if (type == 110) {
            start_mirror(conn, response, stream);
            plist_t entry = plist_new_dict();
            plist_dict_set_item(entry, "dataPort", plist_new_uint(raop->mirror_data_lport));
            plist_dict_set_item(entry, "type", plist_new_uint(110));
            plist_array_append_item(answered, entry);
        } else {
            logger_log(raop->logger, LOGGER_ERR, "SETUP tries to setup stream of unknown type %llu",
                       static_cast<unsigned long long>(type));
            // An unknown type closes the connection after the answer, but the remaining streams
            // are still handled.
            http_response_set_disconnect(response, 1);
        }
    }
    plist_dict_set_item(answer, "streams", answered);
}

}  // namespace

int raop_session_key(const unsigned char *ekey, int ekey_len, pairing_session_t *session,
                     unsigned char key[RAOP_SESSION_KEY_SIZE]) {
    // Only a missing or wrongly sized ekey returns -1.
    if (!ekey || ekey_len != RAOP_SESSION_KEY_SIZE) return -1;
    unsigned char secret[X25519_KEY_SIZE];
    // Without a session at status 3 that yields an ECDH secret, ekey is used unchanged as the key.
    if (!session || pairing_session_get_status(session) != 3 || !pairing_get_ecdh_secret_key(session, secret)) {
        memcpy(key, ekey, RAOP_SESSION_KEY_SIZE);
        return 0;
    }
    // Otherwise the key is the first RAOP_SESSION_KEY_SIZE bytes of the 64-byte hash of ekey
    // followed by the shared secret; the secret and the digest are then wiped.
    unsigned char digest[64];
    sha_ctx_t *sha = sha_init();
    sha_update(sha, ekey, static_cast<size_t>(ekey_len));
    sha_update(sha, secret, sizeof(secret));
    sha_final(sha, digest);
    sha_destroy(sha);
    memcpy(key, digest, RAOP_SESSION_KEY_SIZE);
    OPENSSL_cleanse(secret, sizeof(secret));
    OPENSSL_cleanse(digest, sizeof(digest));
    return 0;
}

void raop_handler_setup(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                        int *response_datalen) {
    raop_server *raop = conn->raop;
    const char *dacp_id = http_request_get_header(request, "DACP-ID");
    const char *active_remote = http_request_get_header(request, "Active-Remote");
    if (dacp_id && active_remote) {
        logger_log(raop->logger, LOGGER_DEBUG, "DACP-ID: %s", utils_log_text(dacp_id).c_str());
        logger_log(raop->logger, LOGGER_DEBUG, "Active-Remote: %s", utils_log_text(active_remote).c_str());
        // The remote-control IDs reach only an audio receiver built by an earlier SETUP.
        if (conn->raop_rtp) raop_rtp_remote_control_id(conn->raop_rtp, dacp_id, active_remote);
    }
    plist_ptr root(raop_request_plist(conn, request));
    plist_t answer = plist_new_dict();
    // Key setup runs only when both eiv and ekey are present as data items.
    if (dict_item(root.get(), "eiv", PLIST_DATA) && dict_item(root.get(), "ekey", PLIST_DATA)) {
        if (key_setup(conn, request, response, root.get(), answer) == setup_result::answered) {
            // An answered key setup leaves no body; the prepared answer is discarded.
            plist_free(answer);
            return;
        }
    }
    if (plist_t streams = dict_item(root.get(), "streams", PLIST_ARRAY)) stream_setup(conn, response, streams, answer);
    // The answer is sent as a binary plist.
    raop_plist_to_body(answer, false, response_data, response_datalen);
    http_response_add_header(response, "Content-Type", "application/x-apple-binary-plist");
}
