// Feeds arbitrary bytes to the shape check of a peer's binary property list
// and parses what it lets through: the tree libplist builds must then stay
// within the check's depth, node and byte limits.
#include "plist_shape.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct tally {
    uint64_t nodes = 0;
    uint64_t bytes = 0;
};

// Counts the tree as the check counts it (keys' bytes aside); traps as soon as a container lies
// deeper than the limit, so the walk's own recursion stays bounded.
void count(plist_t node, unsigned depth, tally &t) {
    t.nodes++;
    uint64_t length = 0;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING:
        plist_get_string_ptr(node, &length);
        t.bytes += length;
        return;
    case PLIST_DATA:
        plist_get_data_ptr(node, &length);
        t.bytes += length;
        return;
    case PLIST_ARRAY:
    case PLIST_DICT: break;
    default: return;
    }
    if (depth + 1 > PLIST_SHAPE_MAX_DEPTH) __builtin_trap();
    if (t.nodes > PLIST_SHAPE_MAX_NODES) __builtin_trap();
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        for (plist_t item = nullptr;;) {
            plist_array_next_item(node, it, &item);
            if (!item) break;
            count(item, depth + 1, t);
        }
        free(it);
        return;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
        // No key text: the library's getter aborts on a key with a NUL inside.
        plist_t value = nullptr;
        plist_dict_next_item(node, it, nullptr, &value);
        if (!value) break;
        t.nodes++;  // the key node
        count(value, depth + 1, t);
    }
    free(it);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static logger_t *logger = logger_init();  // no sink: messages are formatted and dropped
    plist_ptr root = plist_from_peer({data, size}, logger, LOGGER_ERR, "fuzz");
    if (!root) return 0;
    tally t;
    count(root.get(), 0, t);
    if (t.nodes > PLIST_SHAPE_MAX_NODES || t.bytes > PLIST_SHAPE_MAX_BYTES) __builtin_trap();
    return 0;
}
