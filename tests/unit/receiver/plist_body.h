#pragma once
// Binary property-list bodies of requests, for the pairing tests and fuzz target.
#include <plist/plist.h>

#include <vector>

// Serialises the list as a binary property list and frees it.
inline std::vector<unsigned char> plist_body_take(plist_t root) {
    char *bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    std::vector<unsigned char> out(bin, bin + len);
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}
