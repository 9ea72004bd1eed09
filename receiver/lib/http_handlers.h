#pragma once
// Handlers of the HTTP/1.1 requests that AirPlay video senders make on the
// same port: HLS playback (play, scrub, rate, stop, playback information,
// properties, actions), the reverse-HTTP (PTTH) channel over which the
// receiver asks the sender for playlists ("FCUP" requests), and the requests
// of the receiver's own HLS player for those playlists. All run on the HTTP
// server thread; the HLS video table is used under raop_server::hls_lock,
// never held while a callback runs.
#include "raop_conn.h"

#include <string>

// POST /reverse: turns the connection into the reverse-HTTP (PTTH) channel.
void http_handler_reverse(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                          int *response_datalen);
// GET /server-info: the receiver's identity as an XML property list.
void http_handler_server_info(raop_conn *conn, http_request_t *request, http_response_t *response,
                              char **response_data, int *response_datalen);
void http_handler_play(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                       int *response_datalen);
void http_handler_action(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                         int *response_datalen);
void http_handler_scrub(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                        int *response_datalen);
void http_handler_rate(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                       int *response_datalen);
void http_handler_stop(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                       int *response_datalen);
void http_handler_playback_info(raop_conn *conn, http_request_t *request, http_response_t *response,
                                char **response_data, int *response_datalen);
void http_handler_get_property(raop_conn *conn, http_request_t *request, http_response_t *response,
                               char **response_data, int *response_datalen);
void http_handler_set_property(raop_conn *conn, http_request_t *request, http_response_t *response,
                               char **response_data, int *response_datalen);
// Any request of the local HLS player (a connection typed HLS): the stored
// master or media playlist; only for loopback peers.
void http_handler_hls(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                      int *response_datalen);

// Whether a sender's request from this connection may go on: while a RAOP
// client is connected, only requests from its address may.
bool http_sender_admitted(raop_conn *conn);

// Sends request number request_id for the URL over the first EVENT
// connection, behind what already waits there for the sender to read. 0, or
// -1 when there is none or too much would wait.
int fcup_request(raop_conn *conn, const char *url, const char *apple_session_id, int request_id);
// The XML property list of an FCUP request.
std::string create_fcup_request(const char *url, int request_id, const char *apple_session_id);
// The XML property list answering GET /playback-info.
std::string create_playback_info_plist_xml(const playback_info_record *info);
