#pragma once
// Handlers of the RTSP control connection: server information, OPTIONS,
// RECORD, FLUSH, TEARDOWN, GET_PARAMETER, SET_PARAMETER, /feedback,
// /audioMode and the pairing requests. Each runs on the HTTP server thread with the status line
// 200 "OK" already prepared.
#include "plist_ptr.h"
#include "plist_text.h"
#include "raop_conn.h"

#include <plist/plist.h>

#include <string>
#include <string_view>

void raop_handler_info(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                       int *response_datalen);
void raop_handler_options(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                          int *response_datalen);
void raop_handler_record(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                         int *response_datalen);
void raop_handler_flush(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                        int *response_datalen);
void raop_handler_teardown(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                           int *response_datalen);
void raop_handler_get_parameter(raop_conn *conn, http_request_t *request, http_response_t *response,
                                char **response_data, int *response_datalen);
void raop_handler_set_parameter(raop_conn *conn, http_request_t *request, http_response_t *response,
                                char **response_data, int *response_datalen);
void raop_handler_feedback(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                           int *response_datalen);
// Pairing: "/pair-setup", "/pair-verify", "/pair-pin-start", "/pair-setup-pin".
void raop_handler_pairsetup(raop_conn *conn, http_request_t *request, http_response_t *response,
                            char **response_data, int *response_datalen);
void raop_handler_pairverify(raop_conn *conn, http_request_t *request, http_response_t *response,
                             char **response_data, int *response_datalen);
void raop_handler_pairpinstart(raop_conn *conn, http_request_t *request, http_response_t *response,
                               char **response_data, int *response_datalen);
void raop_handler_pairsetup_pin(raop_conn *conn, http_request_t *request, http_response_t *response,
                                char **response_data, int *response_datalen);
void raop_handler_audiomode(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                            int *response_datalen);

// Calls the program's video_reset slot when it is set.
void raop_call_video_reset(raop_server *raop, reset_type_t type);
// Reads a request body as a binary property-list dictionary; null when it is
// none, or when its shape is refused (logged as an error).
plist_t raop_request_plist(raop_conn *conn, http_request_t *request);

// Copies the text into a new malloc() body (none for the empty text).
void raop_text_body(std::string_view text, char **response_data, int *response_datalen);
// Typed reads of a dictionary's items (texts: dict_text): an item that is
// missing or of another type gives null, 0 or false (dict_real: the
// fallback). Every getter is reached only for a node of its own type:
// libplist aborts on any other.
plist_t dict_item(plist_t dict, const char *key, plist_type type);
uint64_t dict_uint(plist_t dict, const char *key);
bool dict_bool(plist_t dict, const char *key);
std::string dict_data(plist_t dict, const char *key);
double dict_real(plist_t dict, const char *key, double fallback);
// Serialises the property list (binary or XML) into a new malloc() body and
// frees the list.
void raop_plist_to_body(plist_t root, bool xml, char **response_data, int *response_datalen);
// The service record is attached right after the server starts; a request
// that needs it before then gets 503. Returns whether it is attached.
bool raop_require_dnssd(raop_conn *conn, http_request_t *request, http_response_t *response);
// The service record's hardware address as "aa:bb:cc:dd:ee:ff".
std::string raop_hwaddr_airplay(raop_server *raop);
