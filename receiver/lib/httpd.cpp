/*
 * Runs the HTTP/RTSP server on a single thread that polls a wake pipe, IPv4 and optional IPv6
 * listeners, and a fixed table of connection slots. Each pass removes marked, idle or stalled
 * connections, accepts newcomers into free slots, writes waiting output, and feeds received bytes
 * to each slot's request parser; a complete request goes to the conn_request callback, and its
 * response is queued on the slot. While an answer waits, the slot stops reading and parks further
 * request bytes, which gives backpressure. A 101 answer turns a slot into a reverse-HTTP EVENT
 * channel, onto which httpd_queue_data places requests. Other threads only mark slots for removal
 * and wake the thread; run_mutex guards running and joined for start and stop.
 */
#include "httpd.h"

#include "compat.h"
#include "netutils.h"
#include "utils.h"

#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One slot of the table; connected is 0 when the slot is free for a new client.
struct http_connection {
    int connected = 0;
    int socket_fd = -1;
    void *user_data = nullptr;
    connection_type_t type = CONNECTION_TYPE_UNKNOWN;
    http_request_t *request = nullptr;
    // Atomic because other threads set it through the removal calls; the server thread removes the
    // slot on its next pass.
    std::atomic<int> remove{0};
    // Seconds on the server's clock when bytes last arrived; the idle time-out counts from here.
    int64_t last_data = 0;
    // Bytes for the peer that its socket has not taken yet: an answer, or
    // requests on a reverse-HTTP connection. The first outgoing_sent of them
    // have gone.
    std::string outgoing;
    size_t outgoing_sent = 0;
    // When the peer last took some of them, or when they began to wait.
    int64_t last_progress = 0;
    // Bytes the socket has taken, and of them what the peer had acknowledged
    // when last looked at.
    uint64_t sent_total = 0;
    uint64_t acknowledged = 0;
    // Bytes read behind a request whose answer still waits, parsed once it
    // has gone.
    std::string unparsed;
    // Close once the waiting answer has gone.
    bool close_after = false;
};

size_t waiting_bytes(const http_connection &connection) {
    return connection.outgoing.size() - connection.outgoing_sent;
}

// What the peer has acknowledged of the bytes its socket took; all of them
// when the system cannot tell what it still holds.
uint64_t acknowledged_bytes(const http_connection &connection) {
    // A negative count means the system cannot report it.
    long held = compat_socket_unacknowledged_bytes(connection.socket_fd);
    // E.g. 10000 bytes taken by the socket with 3000 still held gives 7000 acknowledged.
    if (held < 0 || static_cast<uint64_t>(held) > connection.sent_total) return connection.sent_total;
    return connection.sent_total - static_cast<uint64_t>(held);
}

// Whether the peer has taken none of the waiting bytes for longer than the
// limit. The socket taking more of them is progress, and so is the peer
// acknowledging more of what the socket took: the system holds up to a few
// MiB for the peer and reports the socket writable again only once about a
// third of that has drained, so a peer that reads slowly but steadily shows
// only in its acknowledgements.
bool stalled(http_connection &connection, int64_t now) {
    // Updates the stored baseline as a side effect, so each call measures from the last
    // acknowledgement seen.
    uint64_t acknowledged = acknowledged_bytes(connection);
    if (acknowledged > connection.acknowledged) {
        connection.acknowledged = acknowledged;
        connection.last_progress = now;
    }
    return now - connection.last_progress > HTTPD_STALL_TIMEOUT_SECONDS;
}

// A steady clock, so changes to the wall clock cannot trigger or delay the time-outs.
int64_t monotonic_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Indexed by connection_type_t value; httpd_get_connection_typename bounds-checks the index
// against these five entries.
const char *const typename_table[] = {"Unknown", "RAOP", "AirPlay", "EVENT (reverse HTTP)", "HLS"};

// Accept failures that say nothing about the listener itself: the server goes
// on. Running out of descriptors or buffers also pauses accepting for a pass,
// since the pending client keeps the listener readable.
bool accept_error_is_transient(int error) {
    switch (error) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
        return true;
    default:
        return false;
    }
}

// Only these pause accepting; the other transient errors just leave the client for the next pass.
bool accept_error_is_exhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// Server state shared by the API calls and the server thread.
struct httpd_s {
    logger_t *logger = nullptr;
    httpd_callback_set callbacks{};
    int max_connections = HTTPD_MAX_CONNECTIONS;
    // Changed only when the server thread accepts or removes a connection; compared with
    // max_connections to decide whether to poll the listeners.
    int open_connections = 0;
    http_connection connections[HTTPD_MAX_CONNECTIONS];
    bool nohold = false;
    int running = 0;
    // 1 while no thread is running or the last one has been joined; a new start is refused until
    // then.
    int joined = 1;
    std::thread thread;
    std::mutex run_mutex;
    int server_fd4 = -1;
    int server_fd6 = -1;
    // Wakes the server thread from its wait, so that a stop or a removal
    // takes effect at once instead of after the wait's time-out.
    int wake_pipe[2] = {-1, -1};
    // Atomic, so httpd_set_clock can replace the function while the thread calls it.
    std::atomic<httpd_clock_t> clock{monotonic_seconds};
};

static void httpd_wake(httpd_t *httpd) {
    char byte = 1;
    // A full pipe already wakes the thread.
    (void)!write(httpd->wake_pipe[1], &byte, 1);
}

httpd_t *httpd_init(logger_t *logger, httpd_callback_set *callbacks, bool nohold) {
    int wake_pipe[2];
    // Non-blocking, so the thread's drain loop ends when the pipe is empty.
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto *httpd = new httpd_s();
    httpd->wake_pipe[0] = wake_pipe[0];
    httpd->wake_pipe[1] = wake_pipe[1];
    httpd->logger = logger;
    httpd->callbacks = *callbacks;
    httpd->nohold = nohold;
    int64_t now = monotonic_seconds();
    // Free slots get a start time too; accepting sets it again.
    for (auto &connection : httpd->connections) connection.last_data = now;
    return httpd;
}

void httpd_destroy(httpd_t *httpd) {
    if (!httpd) return;
    // The thread is stopped and joined first, because it polls the pipe that is closed next.
    httpd_stop(httpd);
    close(httpd->wake_pipe[0]);
    close(httpd->wake_pipe[1]);
    delete httpd;
}

void httpd_set_clock(httpd_t *httpd, httpd_clock_t clock) { httpd->clock = clock; }

bool httpd_nohold(httpd_t *httpd) { return httpd->nohold; }

const char *httpd_get_connection_typename(connection_type_t type) {
    int index = static_cast<int>(type);
    // Values outside the table give "Unknown".
    return index >= 0 && index < 5 ? typename_table[index] : "Unknown";
}

int httpd_set_connection_type(httpd_t *httpd, void *user_data, connection_type_t type) {
    for (int i = 0; i < httpd->max_connections; i++) {
        // Returns the slot index; -1 when no slot holds that user_data.
        if (httpd->connections[i].user_data == user_data) {
            httpd->connections[i].type = type;
            return i;
        }
    }
    return -1;
}

int httpd_count_connection_type(httpd_t *httpd, connection_type_t type) {
    int count = 0;
    for (auto &connection : httpd->connections) {
        if (connection.connected && connection.type == type) count++;
    }
    return count;
}

static http_connection *nth_connection_of_type(httpd_t *httpd, connection_type_t type, int instance) {
    int count = 0;
    for (auto &connection : httpd->connections) {
        // Instances count from 1 in slot order, so instance 2 is the second connected slot of the
        // type, and 0 never matches.
        if (connection.connected && connection.type == type && ++count == instance) return &connection;
    }
    return nullptr;
}

void *httpd_get_connection_by_type(httpd_t *httpd, connection_type_t type, int instance) {
    http_connection *connection = nth_connection_of_type(httpd, type, instance);
    return connection ? connection->user_data : nullptr;
}

int httpd_get_connection_slot_by_type(httpd_t *httpd, connection_type_t type, int instance) {
    http_connection *connection = nth_connection_of_type(httpd, type, instance);
    return connection ? static_cast<int>(connection - httpd->connections) : -1;
}

int httpd_get_connection_socket(httpd_t *httpd, void *user_data) {
    for (auto &connection : httpd->connections) {
        if (connection.connected && connection.user_data == user_data) return connection.socket_fd;
    }
    return -1;
}

void httpd_remove_known_connections(httpd_t *httpd) {
    for (auto &connection : httpd->connections) {
        // Connections whose type is still unknown stay open; the rest are only marked, and the
        // wake makes the thread remove them without waiting for poll's time-out.
        if (connection.connected && connection.type != CONNECTION_TYPE_UNKNOWN) connection.remove = 1;
    }
    httpd_wake(httpd);
}

void httpd_remove_connections_by_type(httpd_t *httpd, connection_type_t type) {
    for (auto &connection : httpd->connections) {
        if (connection.connected && connection.type == type) connection.remove = 1;
    }
    httpd_wake(httpd);
}

// Frees everything the slot holds and resets it for reuse. Runs on the server thread; the owner's
// conn_destroy is called while the socket is still open.
static void httpd_remove_connection(httpd_t *httpd, http_connection *connection, bool shutdown_send = true) {
    if (connection->remove) {
        logger_log(httpd->logger, LOGGER_DEBUG, "connection removal was requested");
        connection->remove = 0;
    }
    http_request_destroy(connection->request);
    connection->request = nullptr;
    logger_log(httpd->logger, LOGGER_DEBUG, "removing connection type %s socket %d conn %p",
               httpd_get_connection_typename(connection->type), connection->socket_fd, connection->user_data);
    httpd->callbacks.conn_destroy(connection->user_data);
    connection->user_data = nullptr;
    if (connection->socket_fd != -1) {
        // SHUT_WR sends the peer a FIN before close; after a receive error the caller passes false
        // and skips it.
        if (shutdown_send) shutdown(connection->socket_fd, SHUT_WR);
        if (close(connection->socket_fd) == -1) {
            int error = errno;
            logger_log(httpd->logger, LOGGER_ERR, "httpd error in CLOSESOCKET: %d %s", error,
                       compat_socket_strerror(error));
        } else {
            logger_log(httpd->logger, LOGGER_INFO, "Connection closed on socket %d", connection->socket_fd);
        }
        connection->socket_fd = -1;
    }
    connection->connected = 0;
    // Lowers the count that lets the thread poll the listeners again once the table was full.
    httpd->open_connections--;
    connection->type = CONNECTION_TYPE_UNKNOWN;
    connection->outgoing.clear();
    connection->outgoing_sent = 0;
    connection->sent_total = 0;
    connection->acknowledged = 0;
    connection->unparsed.clear();
    connection->close_after = false;
}

// Returns 1 accepted, 0 refused (the pass starts over), -1 accept failed
// (its error code in *error).
static int httpd_accept_connection(httpd_t *httpd, int server_fd, bool is_ipv6, int *error) {
    struct sockaddr_storage remote_saddr = {};
    socklen_t remote_saddrlen = sizeof(remote_saddr);
    // The socket stays blocking: sends pass MSG_DONTWAIT, and recv is called only after poll
    // reports the socket.
    int fd = accept4(server_fd, reinterpret_cast<struct sockaddr *>(&remote_saddr), &remote_saddrlen, SOCK_CLOEXEC);
    if (fd == -1) {
        *error = errno;
        logger_log(httpd->logger, LOGGER_ERR, "httpd: error in accept: %d %s", *error,
                   compat_socket_strerror(*error));
        return -1;
    }
    // Used for refusals after a successful accept: the client is cut off and 0 starts a new pass.
    auto refuse = [&] {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return 0;
    };
    struct sockaddr_storage local_saddr = {};
    socklen_t local_saddrlen = sizeof(local_saddr);
    // Without the local address the client cannot be described to conn_init, so it is closed at
    // once.
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local_saddr), &local_saddrlen) != 0) {
        close(fd);
        return 0;
    }
    int local_len = 0, remote_len = 0;
    unsigned int local_zone_id = 0, remote_zone_id = 0;
    unsigned short local_port = 0;
    unsigned char *local = netutils_get_address(&local_saddr, &local_len, &local_zone_id, &local_port);
    unsigned char *remote = netutils_get_address(&remote_saddr, &remote_len, &remote_zone_id, nullptr);
    logger_log(httpd->logger, LOGGER_INFO, "Accepted %s client on socket %d, port %u", is_ipv6 ? "IPv6" : "IPv4", fd,
               local_port);
    // A zone mismatch is only logged; the connection is still accepted.
    if (local_zone_id != remote_zone_id) {
        logger_log(httpd->logger, LOGGER_INFO, "ipv6 zone_id mismatch: local_zone_id = %u, remote_zone_id = %u",
                   local_zone_id, remote_zone_id);
    }
    http_connection *slot = nullptr;
    for (auto &connection : httpd->connections) {
        if (!connection.connected) {
            slot = &connection;
            break;
        }
    }
    if (!slot) {
        logger_log(httpd->logger, LOGGER_INFO, "Max connections reached");
        return refuse();
    }
    // The owner creates its per-connection object from the local and remote address bytes; null
    // refuses the client.
    void *user_data = httpd->callbacks.conn_init(httpd->callbacks.opaque, local, local_len, remote, remote_len,
                                                 local_zone_id);
    if (!user_data) {
        logger_log(httpd->logger, LOGGER_ERR, "Error initializing HTTP request handler");
        return refuse();
    }
    slot->connected = 1;
    slot->socket_fd = fd;
    slot->user_data = user_data;
    slot->type = CONNECTION_TYPE_UNKNOWN;
    slot->remove = 0;
    // Starts the idle time-out from the moment of accepting.
    slot->last_data = httpd->clock.load()();
    httpd->open_connections++;
    return 1;
}

static void log_connection_table(httpd_t *httpd, const std::vector<int> &readable) {
    logger_log(httpd->logger, LOGGER_DEBUG, "\nhttpd: current connections:");
    for (int i = 0; i < httpd->max_connections; i++) {
        http_connection &connection = httpd->connections[i];
        if (!connection.connected) continue;
        bool active = false;
        // Marks slots that poll reported in this pass; used only for the log.
        for (int fd : readable) active = active || fd == connection.socket_fd;
        logger_log(httpd->logger, LOGGER_DEBUG, "connection %d type %d socket %d  conn %p %s%s", i, connection.type,
                   connection.socket_fd, connection.user_data, httpd_get_connection_typename(connection.type),
                   active ? " ACTIVE CONNECTION" : "");
    }
    logger_log(httpd->logger, LOGGER_DEBUG, " ");
}

// Writes what the socket takes of the waiting bytes without blocking. A send
// error drops them and marks the connection for closing; returns false then.
static bool httpd_flush(httpd_t *httpd, http_connection *connection) {
    // Sends until everything is written or the socket is full; each successful send also counts as
    // progress for the stall check.
    while (waiting_bytes(*connection) > 0) {
        ssize_t sent = send(connection->socket_fd, connection->outgoing.data() + connection->outgoing_sent,
                            waiting_bytes(*connection), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        // Socket full: the rest waits and the next pass polls for POLLOUT.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // A return of 0 for a non-empty send is treated like an error.
        if (sent <= 0) {
            logger_log(httpd->logger, LOGGER_ERR, "httpd error in sending data");
            connection->outgoing.clear();
            connection->outgoing_sent = 0;
            connection->remove = 1;
            return false;
        }
        connection->outgoing_sent += static_cast<size_t>(sent);
        connection->sent_total += static_cast<uint64_t>(sent);
        connection->last_progress = httpd->clock.load()();
    }
    // Everything went: the buffer is emptied so the next answer starts at offset 0.
    connection->outgoing.clear();
    connection->outgoing_sent = 0;
    return true;
}

// Puts bytes behind those waiting on the connection and writes what its
// socket takes now. False when the send failed.
static bool httpd_send(httpd_t *httpd, http_connection *connection, const char *data, size_t length) {
    // Nothing waiting: bytes already sent are dropped, and the stall clock and acknowledged
    // baseline restart, so idle time before this answer is not counted as a stall.
    if (waiting_bytes(*connection) == 0) {
        connection->outgoing.clear();
        connection->outgoing_sent = 0;
        connection->last_progress = httpd->clock.load()();
        connection->acknowledged = acknowledged_bytes(*connection);
    } else {
        // Something still waiting: the sent prefix is dropped before appending. With 5000 bytes of
        // which 3000 went, 2000 remain, and appending 1000 leaves 3000.
        connection->outgoing.erase(0, connection->outgoing_sent);
        connection->outgoing_sent = 0;
    }
    connection->outgoing.append(data, length);
    return httpd_flush(httpd, connection);
}

int httpd_queue_data(httpd_t *httpd, int slot, const char *data, int datalen) {
    if (slot < 0 || slot >= httpd->max_connections) return -1;
    http_connection &connection = httpd->connections[slot];
    // Slots that are free or marked for removal take nothing.
    if (!connection.connected || connection.remove) return -1;
    // -2 when the waiting bytes plus this data would exceed HTTPD_MAX_QUEUED_BYTES; nothing is
    // queued then.
    if (waiting_bytes(connection) + static_cast<size_t>(datalen) > HTTPD_MAX_QUEUED_BYTES) return -2;
    // A failed send still returns 0: httpd_flush has marked the slot, and the next pass removes
    // it.
    httpd_send(httpd, &connection, data, static_cast<size_t>(datalen));
    return 0;
}

// Closes a connection that asked for it once its answer has gone; false when
// it was closed.
static bool httpd_close_when_answered(httpd_t *httpd, http_connection *connection) {
    if (!connection->close_after || waiting_bytes(*connection) > 0) return true;
    logger_log(httpd->logger, LOGGER_INFO, "Disconnecting on software request");
    httpd_remove_connection(httpd, connection);
    return false;
}

// Collects reverse-HTTP responses and event messages on an EVENT connection;
// they are only logged.
static void httpd_handle_event_data(httpd_t *httpd, http_connection *connection, const char *data, int datalen) {
    // Overflowing the event buffer closes the EVENT connection.
    if (http_request_add_event_data(connection->request, data, datalen) < 0) {
        int size = 0;
        http_request_get_data(connection->request, &size);
        logger_log(httpd->logger, LOGGER_ERR, "httd error in adding event data (too large?)): size = %d",
                   size + datalen);
        httpd_remove_connection(httpd, connection);
        return;
    }
    char *head = nullptr, *body = nullptr;
    int head_len = 0, body_len = 0;
    // Handles every complete message now in the buffer; a partial one stays for the next read.
    while (http_request_parse_event_data(connection->request, &head, &head_len, &body, &body_len)) {
        if (strncmp(head, "HTTP/1.1", 8) == 0) {
            logger_log(httpd->logger, LOGGER_DEBUG, "<<<<<< reverse-HTTP response:\n%s\n",
                       utils_log_text(head).c_str());
        } else if (head_len > 9 && strncmp(head, "EVENT/1.0", 9) == 0) {
            if (body) {
                logger_log(httpd->logger, LOGGER_INFO, "<<<<<< event message with Body:\n%s\n",
                           utils_log_text(body).c_str());
            } else {
                logger_log(httpd->logger, LOGGER_DEBUG, "<<<<<< event message without Body:\n%s\n",
                           utils_log_text(head).c_str());
            }
        } else {
            logger_log(httpd->logger, LOGGER_ERR, "<<<<<< unrecognized message on EVENT channel:\n%s\n",
                       utils_log_text(std::string_view(head, strnlen(head, 32))).c_str());
        }
        free(head);
        free(body);
    }
}

// Sends the response to a complete request, or begins to, and acts on what it
// asks for. Returns false when the connection was closed or its send failed.
static bool httpd_respond(httpd_t *httpd, http_connection *connection, int index) {
    // The summary is only built at log levels above LOGGER_INFO.
    if (logger_get_level(httpd->logger) > LOGGER_INFO) {
        logger_log(httpd->logger, LOGGER_INFO,
                   "httpd request received on socket %d, connection %d, method = %s, url = %s, protocol = %s",
                   connection->socket_fd, index, http_request_get_method(connection->request),
                   utils_log_text(http_request_get_url(connection->request)).c_str(),
                   http_request_get_protocol(connection->request));
    }
    http_response_t *response = nullptr;
    httpd->callbacks.conn_request(connection->user_data, connection->request, &response);
    // Without a response nothing is sent and the connection stays as it is.
    if (!response) {
        logger_log(httpd->logger, LOGGER_WARNING, "httpd didn't get response");
        return true;
    }
    int datalen = 0;
    const char *data = http_response_get_data(response, &datalen);
    bool sent = httpd_send(httpd, connection, data, static_cast<size_t>(datalen));
    // The status line of the bytes just queued decides the upgrade: after "HTTP/1.1 101" the
    // request object becomes the event buffer and the slot an EVENT connection.
    if (datalen >= 12 && strncmp(data, "HTTP/1.1 101", 12) == 0) {
        http_request_upgrade_data(connection->request);
        http_request_set_reverse(connection->request);
        connection->type = CONNECTION_TYPE_EVENT;
        logger_log(httpd->logger, LOGGER_INFO, "socket %d upgraded to PTTH reverse-HTTP protocol",
                   connection->socket_fd);
    }
    // Read before the response is destroyed; acted on once all its bytes have gone.
    connection->close_after = http_response_get_disconnect(response) != 0;
    http_response_destroy(response);
    // The close check runs even when the send failed, so a connection that asked to close is
    // closed either way.
    return httpd_close_when_answered(httpd, connection) && sent;
}

// Feeds received bytes to the connection's request parser; one read may end
// one request and begin the next (pipelining), so the loop goes on with the
// bytes the finished request did not take, unless its answer still waits:
// then they wait too, so that answers cannot pile up.
static void httpd_handle_data(httpd_t *httpd, http_connection *connection, int index, const char *data,
                              int datalen) {
    while (datalen > 0) {
        // On an EVENT connection all bytes go to the event buffer at once, including bytes left
        // behind the request that caused the upgrade.
        if (connection->type == CONNECTION_TYPE_EVENT) {
            httpd_handle_event_data(httpd, connection, data, datalen);
            return;
        }
        // A request object is made when the first bytes of the next request arrive.
        if (!connection->request) {
            connection->request = http_request_init();
            logger_log(httpd->logger, LOGGER_DEBUG, "new request, connection %d, socket %d type %s", index,
                       connection->socket_fd, httpd_get_connection_typename(connection->type));
        }
        int ret = http_request_add_data(connection->request, data, datalen);
        // Any parse error, including the size bounds, closes the connection.
        if (ret != 0) {
            logger_log(httpd->logger, LOGGER_ERR, "httpd error in parsing: %s\n%s\n%s",
                       http_request_get_error_name(connection->request),
                       http_request_get_error_description(connection->request),
                       utils_log_text(std::string_view(data, strnlen(data, static_cast<size_t>(datalen)))).c_str());
            httpd_remove_connection(httpd, connection);
            return;
        }
        if (!http_request_is_complete(connection->request)) {
            logger_log(httpd->logger, LOGGER_DEBUG, "Request not complete, waiting for more data...");
            return;
        }
        // Read before responding, because httpd_respond may remove the connection and destroy its
        // request.
        int used = http_request_get_used_length(connection->request);
        if (!httpd_respond(httpd, connection, index)) return;
        // An upgraded connection keeps its request object, which now holds the event buffer.
        if (connection->type != CONNECTION_TYPE_EVENT) {
            http_request_destroy(connection->request);
            connection->request = nullptr;
        }
        // Moves to the bytes of the next pipelined request; after an upgrade the loop sends them
        // to the EVENT branch.
        data += used;
        datalen -= used;
        // An answer still waits: the rest is parked and reading stops until httpd_drain has sent
        // the answer.
        if (waiting_bytes(*connection) > 0 && connection->type != CONNECTION_TYPE_EVENT) {
            connection->unparsed.assign(data, static_cast<size_t>(datalen));
            return;
        }
    }
}

// Writes what the peer takes of the waiting bytes; once an answer has gone,
// closes the connection if it asked for that, else parses the request bytes
// read behind it. False when the connection was closed or its send failed.
static bool httpd_drain(httpd_t *httpd, http_connection *connection, int index) {
    if (!httpd_flush(httpd, connection)) return false;
    // Still waiting: the parked bytes stay parked.
    if (waiting_bytes(*connection) > 0) return true;
    if (!httpd_close_when_answered(httpd, connection)) return false;
    // Moved into a local copy and cleared, because httpd_handle_data may park bytes in
    // connection->unparsed again.
    std::string unparsed = std::move(connection->unparsed);
    connection->unparsed.clear();
    if (!unparsed.empty()) {
        httpd_handle_data(httpd, connection, index, unparsed.data(), static_cast<int>(unparsed.size()));
    }
    // Handling the parked bytes may have closed the connection.
    return connection->connected != 0;
}

static void httpd_thread(httpd_t *httpd) {
    // One recv takes at most 1024 bytes; a longer request arrives over several passes.
    char buffer[1024];
    bool accept_paused = false;
    while (true) {
        // Read once per pass, so all time-out checks in the pass use the same time.
        int64_t now = httpd->clock.load()();
        {
            std::lock_guard lock(httpd->run_mutex);
            if (!httpd->running) break;
        }
        // Entry 0 is always the wake pipe (slot marker -2); listener entries, marked -1, follow
        // directly, which the accept loop below relies on; then connections with their slot index.
        std::vector<struct pollfd> fds = {{httpd->wake_pipe[0], POLLIN, 0}};
        std::vector<int> slot_of_fd = {-2};
        // Listeners are left out while the table is full or for one pass after running out of
        // descriptors or memory, since a pending client would keep poll returning at once.
        bool listening = httpd->open_connections < httpd->max_connections && !accept_paused;
        accept_paused = false;
        int listeners[2] = {httpd->server_fd4, httpd->server_fd6};
        for (int fd : listeners) {
            if (listening && fd != -1) {
                fds.push_back({fd, POLLIN, 0});
                slot_of_fd.push_back(-1);
            }
        }
        for (int i = 0; i < httpd->max_connections; i++) {
            http_connection &connection = httpd->connections[i];
            if (!connection.connected) continue;
            // Removals requested by other threads or by a failed send happen here on the server
            // thread.
            if (connection.remove) {
                httpd_remove_connection(httpd, &connection);
                continue;
            }
            // Only received bytes update last_data, so a connection that sends nothing for
            // HTTPD_IDLE_TIMEOUT_SECONDS is closed even while answers go out.
            if (now - connection.last_data > HTTPD_IDLE_TIMEOUT_SECONDS) {
                logger_log(httpd->logger, LOGGER_WARNING,
                           "httpd closing dead connection on socket %d after timeout_limit = %d seconds of inactivity",
                           connection.socket_fd, HTTPD_IDLE_TIMEOUT_SECONDS);
                httpd_remove_connection(httpd, &connection);
                continue;
            }
            size_t waiting = waiting_bytes(connection);
            if (waiting > 0 && stalled(connection, now)) {
                // Waiting: those not sent yet and those the system still holds.
                logger_log(httpd->logger, LOGGER_WARNING,
                           "httpd closing stalled connection on socket %d: the peer took none of %llu waiting bytes "
                           "for %d seconds, having taken %llu bytes before",
                           connection.socket_fd,
                           static_cast<unsigned long long>(waiting + connection.sent_total - connection.acknowledged),
                           HTTPD_STALL_TIMEOUT_SECONDS, static_cast<unsigned long long>(connection.acknowledged));
                httpd_remove_connection(httpd, &connection);
                continue;
            }
            // A connection whose answer waits reads nothing more; the
            // reverse-HTTP one reads on, as its peer answers the requests.
            short events = POLLIN;
            // Other connections wait only for POLLOUT while an answer waits, so they read nothing
            // new.
            if (waiting > 0) events = connection.type == CONNECTION_TYPE_EVENT ? POLLIN | POLLOUT : POLLOUT;
            fds.push_back({connection.socket_fd, events, 0});
            slot_of_fd.push_back(i);
        }

        // The time-out of about one second lets the idle and stall checks run while no socket is
        // active.
        int ret = poll(fds.data(), fds.size(), 1005);
        if (ret == 0) continue;
        if (ret < 0) {
            int error = errno;
            logger_log(httpd->logger, LOGGER_ERR, "httpd error in select: %d %s", error,
                       compat_socket_strerror(error));
            // EINTR, ENOMEM and EAGAIN retry the pass; any other poll error ends the thread, which
            // then closes everything.
            if (error == EINTR || error == ENOMEM || error == EAGAIN) continue;
            break;
        }

        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Emptied fully, or the pipe would keep waking poll.
            while (read(httpd->wake_pipe[0], drain, sizeof(drain)) > 0) {
            }
        }
        bool fatal = false, refused = false;
        for (size_t k = 1; k < fds.size() && slot_of_fd[k] == -1; k++) {
            // Checked again for each listener, since accepting on the first one may fill the
            // table.
            if (!(fds[k].revents & POLLIN) || httpd->open_connections >= httpd->max_connections) continue;
            bool is_ipv6 = fds[k].fd == httpd->server_fd6;
            int error = 0;
            int accepted = httpd_accept_connection(httpd, fds[k].fd, is_ipv6, &error);
            if (accepted == -1) {
                if (!accept_error_is_transient(error)) {
                    logger_log(httpd->logger, LOGGER_ERR, "httpd error in accept %s", is_ipv6 ? "ipv6" : "ipv4");
                    fatal = true;
                    break;
                }
                // Other transient errors go on, and the client is tried again next pass.
                accept_paused = accept_paused || accept_error_is_exhaustion(error);
            } else if (accepted == 0) {
                refused = true;
                break;
            }
        }
        if (fatal) break;
        // A refused client starts a new pass before any connection is served.
        if (refused) continue;

        // Only for the connection log.
        std::vector<int> readable;
        for (size_t k = 0; k < fds.size(); k++) {
            if (slot_of_fd[k] >= 0 && fds[k].revents) readable.push_back(fds[k].fd);
        }
        for (size_t k = 0; k < fds.size(); k++) {
            int i = slot_of_fd[k];
            if (i < 0 || !fds[k].revents) continue;
            http_connection &connection = httpd->connections[i];
            // Skips slots closed earlier in this pass, and slots whose socket no longer matches
            // the polled one.
            if (!connection.connected || connection.socket_fd != fds[k].fd) continue;
            // Waiting output is written first; a slot that was closed or failed to send is not
            // read.
            if (waiting_bytes(connection) > 0 && !httpd_drain(httpd, &connection, i)) continue;
            // Reads only when reading was polled for and something other than POLLOUT was
            // reported; errors and hang-ups are also found by recv.
            if (!(fds[k].events & POLLIN) || !(fds[k].revents & ~POLLOUT)) continue;
            logger_log(httpd->logger, LOGGER_DEBUG, "httpd receiving on socket %d, connection %d",
                       connection.socket_fd, i);
            if (logger_get_level(httpd->logger) > LOGGER_INFO) log_connection_table(httpd, readable);
            ssize_t received = recv(connection.socket_fd, buffer, sizeof(buffer), 0);
            // 0 means the peer closed its side.
            if (received == 0) {
                httpd_remove_connection(httpd, &connection);
                continue;
            }
            if (received < 0) {
                int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
                logger_log(httpd->logger, LOGGER_ERR, "httpd: recv error %d on socket %d: %s", error,
                           connection.socket_fd, compat_socket_strerror(error));
                // After a receive error the socket is closed without shutting down its send side
                // first.
                httpd_remove_connection(httpd, &connection, false);
                continue;
            }
            connection.last_data = now;
            httpd_handle_data(httpd, &connection, i, buffer, static_cast<int>(received));
        }
    }

    // Reached on stop or a fatal error: every connection is closed through the owner's callbacks.
    for (auto &connection : httpd->connections) {
        if (!connection.connected) continue;
        logger_log(httpd->logger, LOGGER_INFO, "Removing connection for socket %d", connection.socket_fd);
        httpd_remove_connection(httpd, &connection);
    }
    for (int *fd : {&httpd->server_fd4, &httpd->server_fd6}) {
        if (*fd == -1) continue;
        shutdown(*fd, SHUT_RDWR);
        close(*fd);
        *fd = -1;
    }
    {
        std::lock_guard lock(httpd->run_mutex);
        // running drops to 0 here, but joined stays 0 until httpd_stop has joined the thread.
        httpd->running = 0;
    }
    logger_log(httpd->logger, LOGGER_DEBUG, "Exiting httpd thread");
}

// Returns 1 when started, 0 when a thread runs or has not been joined, HTTPD_PORT_TAKEN when the
// IPv4 port is in use, -1 for other socket errors and -2 when listen fails.
int httpd_start(httpd_t *httpd, unsigned short *port) {
    std::lock_guard lock(httpd->run_mutex);
    if (httpd->running || !httpd->joined) return 0;

    httpd->server_fd4 = netutils_init_socket(port, 0, 0);
    if (httpd->server_fd4 == -1) {
        int error = compat_last_socket_error();
        logger_log(httpd->logger, LOGGER_ERR, "Error initialising socket %d", error);
        return error == EADDRINUSE ? HTTPD_PORT_TAKEN : -1;
    }
    // IPv6 is optional: its failure only leaves server_fd6 at -1.
    httpd->server_fd6 = netutils_init_socket(port, 1, 0);
    if (httpd->server_fd6 == -1) {
        logger_log(httpd->logger, LOGGER_WARNING, "Error initialising IPv6 socket %d", compat_last_socket_error());
        logger_log(httpd->logger, LOGGER_WARNING, "Continuing without IPv6 support");
    }
    auto close_listeners = [httpd] {
        for (int *fd : {&httpd->server_fd4, &httpd->server_fd6}) {
            if (*fd != -1) close(*fd);
            *fd = -1;
        }
    };
    // A backlog of 5 pending clients per listener.
    if (listen(httpd->server_fd4, 5) == -1) {
        logger_log(httpd->logger, LOGGER_ERR, "Error listening to IPv4 socket");
        close_listeners();
        return -2;
    }
    if (httpd->server_fd6 != -1 && listen(httpd->server_fd6, 5) == -1) {
        logger_log(httpd->logger, LOGGER_ERR, "Error listening to IPv6 socket");
        close_listeners();
        return -2;
    }
    logger_log(httpd->logger, LOGGER_INFO, "Initialized server socket(s)");
    httpd->running = 1;
    httpd->joined = 0;
    httpd->thread = std::thread(httpd_thread, httpd);
    return 1;
}

bool httpd_is_running(httpd_t *httpd) {
    std::lock_guard lock(httpd->run_mutex);
    return httpd->running || !httpd->joined;
}

// Does nothing when no thread has been started or it was already joined.
void httpd_stop(httpd_t *httpd) {
    {
        std::lock_guard lock(httpd->run_mutex);
        if (httpd->joined) return;
        httpd->running = 0;
    }
    // The lock is released before waking and joining, because the thread takes run_mutex on every
    // pass and on exit.
    httpd_wake(httpd);
    httpd->thread.join();
    std::lock_guard lock(httpd->run_mutex);
    // Set only after the join, so httpd_start and httpd_is_running do not see a stopped server
    // while its thread still runs.
    httpd->joined = 1;
}
