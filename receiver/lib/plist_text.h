#pragma once
// Strings of a sender's property list. libplist keeps a string's stored
// length beside a NUL-terminated copy; a UTF-16 string of a binary list that
// holds U+0000 makes the two differ, and the library's own getters
// (plist_get_string_val, plist_get_key_val) then abort the process. Every
// request handler reads a peer's string here instead: by its stored length,
// and refusing a text with a NUL inside, which no sender has reason to send.
// Used by the request handlers on the HTTP server thread.
#include <plist/plist.h>

#include <string_view>

enum class plist_text_state {
    missing,    // no node, or a node of another type
    valid,      // a string without NUL
    holds_nul,  // a string with U+0000 inside: invalid
};

struct plist_text {
    plist_text_state state = plist_text_state::missing;
    // The string of a valid node, empty otherwise; lives as long as the node.
    std::string_view value;

    bool valid() const { return state == plist_text_state::valid; }
    bool holds_nul() const { return state == plist_text_state::holds_nul; }
};

plist_text plist_text_read(plist_t node);
// The text of a dictionary's item; missing without the dictionary or the item.
plist_text dict_text(plist_t dict, const char *key);
