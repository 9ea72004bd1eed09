#pragma once
// RTSP SETUP: the key-carrying set-up of a session (password check,
// admission, timing) and the set-up of its mirror and audio streams.
#include "raop_conn.h"

constexpr int RAOP_SESSION_KEY_SIZE = 16;

// The session key of the audio and mirror streams: the first 16 bytes of
// SHA-512(ekey, pair-verify shared secret) on a verified connection, else the
// ekey itself. -1 (nothing written) unless ekey is 16 bytes.
int raop_session_key(const unsigned char *ekey, int ekey_len, pairing_session_t *session,
                     unsigned char key[RAOP_SESSION_KEY_SIZE]);

void raop_handler_setup(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                        int *response_datalen);

// Whether the receiver demands proof of its clients: PIN mode, or a password.
bool raop_client_proof_required(raop_server *raop);
// Whether this RAOP connection gave that proof: in PIN mode a pair-verify with
// a registered or PIN-paired key, with a password a passed password check.
bool raop_client_proven(raop_conn *conn);
