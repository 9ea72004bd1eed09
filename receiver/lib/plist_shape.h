#pragma once
// The shape of a peer's binary property list, checked before libplist reads
// it. libplist parses recursively without a depth limit, and builds a fresh
// copy of an object for every reference to it: a small list can nest deep
// enough to overflow the stack, or expand to millions of nodes. The check is
// one pass over the objects that the root reaches, without recursion; only a
// list that passes reaches plist_from_bin. Every parse of peer bytes goes
// through plist_from_peer, or plist_from_peer_for_log for the log. Called on
// the HTTP server thread (requests, their debug log, pairing) and on the
// mirror thread (performance packets).
#include "logger.h"
#include "plist_ptr.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Containers nested deeper than this are refused; the deepest list a sender
// sends (SETUP with its streams) has three levels.
constexpr unsigned PLIST_SHAPE_MAX_DEPTH = 32;
// Nodes that libplist would build, a referenced object counted once per
// reference; also bounds the handlers' walks over arrays and dictionaries.
constexpr uint64_t PLIST_SHAPE_MAX_NODES = 10000;
// Bytes of strings and data once expanded the same way: the largest list the
// receiver reads (a performance packet) holds up to 16 MiB.
constexpr uint64_t PLIST_SHAPE_MAX_BYTES = 16 * 1024 * 1024;

// What the check found: why the list is refused ("nested deeper than 32
// levels", ...), or null when libplist may read it; and for a list that
// passes, the bytes of its strings and data (keys included) once expanded.
struct plist_shape {
    const char *refused;
    uint64_t bytes;
};
plist_shape plist_shape_measure(std::span<const unsigned char> bytes);
// The reason alone.
const char *plist_shape_check(std::span<const unsigned char> bytes);

// The list parsed, once its shape passed the check; null for a list that
// libplist does not read or that the check refuses. A refusal is logged at
// level as "<source>: property list refused, <why>".
plist_ptr plist_from_peer(std::span<const unsigned char> bytes, logger_t *logger, int level, const char *source);

// Strings and data a list may hold, once expanded, to be shown in the log:
// its XML costs several times that (each "&" becomes "&amp;"), while the
// logger keeps 4,095 characters of a message.
constexpr uint64_t PLIST_LOG_MAX_BYTES = 64 * 1024;

// The list parsed to be shown in the log at level; null when the check
// refuses it (logged at refusal_level, as plist_from_peer logs it) or when
// it holds more than PLIST_LOG_MAX_BYTES: then "binary property list of N
// bytes, not shown" is logged at level in its place.
plist_ptr plist_from_peer_for_log(std::span<const unsigned char> bytes, logger_t *logger, int level,
                                  int refusal_level, const char *source);
// Whether a list, already read, is small enough to be shown in full.
bool plist_log_shows(std::span<const unsigned char> bytes);
// The text that stands in the log for a list of that many bytes not shown.
std::string plist_not_shown(size_t bytes);
