#pragma once
// The shape of a peer's binary property list, checked before libplist reads
// it. libplist parses recursively without a depth limit, and builds a fresh
// copy of an object for every reference to it: a small list can nest deep
// enough to overflow the stack, or expand to millions of nodes. The check is
// one pass over the objects that the root reaches, without recursion; only a
// list that passes reaches plist_from_bin. Every parse of peer bytes goes
// through plist_from_peer. Called on the HTTP server thread (requests, their
// debug log, pairing) and on the mirror thread (performance packets).
#include "logger.h"
#include "plist_ptr.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Containers nested deeper than this are refused; the deepest list a sender
// sends (SETUP with its streams) has three levels.
constexpr unsigned PLIST_SHAPE_MAX_DEPTH = 32;
// Nodes that libplist would build, a referenced object counted once per
// reference; also bounds the handlers' walks over arrays and dictionaries.
constexpr uint64_t PLIST_SHAPE_MAX_NODES = 10000;
// Bytes of strings and data once expanded the same way: the largest list the
// receiver reads (a performance packet) holds up to 16 MiB.
constexpr uint64_t PLIST_SHAPE_MAX_BYTES = 16 * 1024 * 1024;

// Why the list is refused ("nested deeper than 32 levels", ...), or null when
// libplist may read it.
const char *plist_shape_check(std::span<const unsigned char> bytes);

// The list parsed, once its shape passed the check; null for a list that
// libplist does not read or that the check refuses. A refusal is logged at
// level as "<source>: property list refused, <why>".
plist_ptr plist_from_peer(std::span<const unsigned char> bytes, logger_t *logger, int level, const char *source);
