/*
 * Reads a string node by its stored length rather than as a C string: null or non-string nodes
 * come back missing, and a string with U+0000 inside comes back as holds_nul.
 */
#include "plist_text.h"

plist_text dict_text(plist_t dict, const char *key) {
    return plist_text_read(dict ? plist_dict_get_item(dict, key) : nullptr);
}

plist_text plist_text_read(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
    uint64_t length = 0;
    const char *text = plist_get_string_ptr(node, &length);
    if (!text) return {};
    std::string_view value(text, static_cast<size_t>(length));
    if (value.find('\0') != std::string_view::npos) return {plist_text_state::holds_nul, {}};
    return {plist_text_state::valid, value};
}
