#pragma once
// Owning handle of a libplist node: frees the node and everything under it.
// Used by the request handlers on the HTTP server thread, and by the mirror
// thread for its performance packets.
#include <plist/plist.h>

#include <memory>

struct plist_deleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using plist_ptr = std::unique_ptr<void, plist_deleter>;
