#pragma once
// Handlers of the HTTP/1.1 requests that AirPlay video senders make on the
// same port.
#include "raop_conn.h"

// POST /reverse: turns the connection into the reverse-HTTP (PTTH) channel.
void http_handler_reverse(raop_conn *conn, http_request_t *request, http_response_t *response, char **response_data,
                          int *response_datalen);
// GET /server-info: the receiver's identity as an XML property list.
void http_handler_server_info(raop_conn *conn, http_request_t *request, http_response_t *response,
                              char **response_data, int *response_datalen);
