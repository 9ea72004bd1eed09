#include "http_handlers.h"

#include "raop_handlers.h"
#include "utils.h"

#include <plist/plist.h>

void http_handler_reverse(raop_conn *conn, http_request_t *request, http_response_t *response, char **, int *) {
    raop_server *raop = conn->raop;
    auto header = [request](const char *name) {
        const char *value = http_request_get_header(request, name);
        return utils_log_text(value ? value : "(null)");
    };
    std::string purpose = header("X-Apple-Purpose");
    logger_log(raop->logger, LOGGER_INFO, "client requested reverse connection: %s; purpose: %s  \"%s\"",
               header("Connection").c_str(), header("Upgrade").c_str(), purpose.c_str());
    conn->connection_type = CONNECTION_TYPE_EVENT;
    httpd_set_connection_type(raop->httpd, conn, CONNECTION_TYPE_EVENT);
    int count = httpd_count_connection_type(raop->httpd, CONNECTION_TYPE_EVENT);
    if (count != 1) {
        logger_log(raop->logger, LOGGER_ERR, "multiple EVENT (PTTH) connections (%d) are forbidden", count);
        return;
    }
    int socket_fd = httpd_get_connection_socket(raop->httpd, conn);
    if (socket_fd < 0) logger_log(raop->logger, LOGGER_ERR, "fcup_request failed to retrieve socket_fd from httpd");
    logger_log(raop->logger, LOGGER_DEBUG, "will use socket %d for %s connections", socket_fd, purpose.c_str());
    http_response_init(response, "HTTP/1.1", 101, "Switching Protocols");
    http_response_add_header(response, "Connection", "Upgrade");
    http_response_add_header(response, "Upgrade", "PTTH/1.0");
}

void http_handler_server_info(raop_conn *conn, http_request_t *request, http_response_t *response,
                              char **response_data, int *response_datalen) {
    if (!raop_require_dnssd(conn, request, response)) return;
    std::string hwaddr = raop_hwaddr_airplay(conn->raop);
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "features", plist_new_uint(639));
    plist_dict_set_item(dict, "macAddress", plist_new_string(hwaddr.c_str()));
    plist_dict_set_item(dict, "model", plist_new_string("AppleTV3,2"));
    plist_dict_set_item(dict, "osBuildVersion", plist_new_string("12B435"));
    plist_dict_set_item(dict, "protovers", plist_new_string("1.0"));
    plist_dict_set_item(dict, "srcvers", plist_new_string("220.68"));
    plist_dict_set_item(dict, "vv", plist_new_uint(2));
    plist_dict_set_item(dict, "deviceid", plist_new_string(hwaddr.c_str()));
    raop_plist_to_body(dict, true, response_data, response_datalen);
    http_response_add_header(response, "Content-Type", "text/x-apple-plist+xml");
}
