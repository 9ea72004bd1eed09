// The shape check that every peer's binary property list passes before
// libplist reads it: its time on the largest list the test senders send (the
// audio stream's SETUP, three levels and 18 nodes) as a ratio of
// plist_from_bin's time on the same bytes, and its time on 4 MiB lists shaped
// to stall, bloat or end the parser (which plist_from_bin is not given).
#include "../tests/unit/receiver/shaped_plist.h"
#include "plist_shape.h"

#include <plist/plist.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
using shaped_plist::bytes;

// The audio stream's SETUP as the test sender writes it.
const bytes SENDER_SETUP = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x57, 0x73, 0x74, 0x72, 0x65,
    0x61, 0x6d, 0x73, 0xa1, 0x03, 0xd7, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
    0x0e, 0x0f, 0x10, 0x11, 0x5b, 0x61, 0x75, 0x64, 0x69, 0x6f, 0x46, 0x6f, 0x72, 0x6d, 0x61, 0x74,
    0x5b, 0x63, 0x6f, 0x6e, 0x74, 0x72, 0x6f, 0x6c, 0x50, 0x6f, 0x72, 0x74, 0x52, 0x63, 0x74, 0x57,
    0x69, 0x73, 0x4d, 0x65, 0x64, 0x69, 0x61, 0x53, 0x73, 0x70, 0x66, 0x54, 0x74, 0x79, 0x70, 0x65,
    0x5b, 0x75, 0x73, 0x69, 0x6e, 0x67, 0x53, 0x63, 0x72, 0x65, 0x65, 0x6e, 0x12, 0x00, 0x04, 0x00,
    0x00, 0x11, 0x17, 0x71, 0x10, 0x02, 0x09, 0x11, 0x01, 0x60, 0x10, 0x60, 0x08, 0x08, 0x0b, 0x13,
    0x15, 0x24, 0x30, 0x3c, 0x3f, 0x47, 0x4b, 0x50, 0x5c, 0x61, 0x64, 0x66, 0x67, 0x6a, 0x6c, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6d,
};

constexpr size_t FOUR_MIB = 4 << 20;

// Seconds per call of work, over count calls.
double per_call(size_t count, const std::function<void()> &work) {
    auto start = steady::now();
    for (size_t i = 0; i < count; i++) work();
    return std::chrono::duration<double>(steady::now() - start).count() / count;
}

// Seconds per call of each, best of nine runs taken in turns, so that both
// see the same load.
std::vector<double> best_in_turns(size_t count, const std::vector<std::function<void()>> &works) {
    std::vector<double> best(works.size(), 1e9);
    for (int run = 0; run < 9; run++) {
        for (size_t i = 0; i < works.size(); i++) best[i] = std::min(best[i], per_call(count, works[i]));
    }
    return best;
}

volatile const char *sink;

}  // namespace

int main() {
    if (plist_shape_check(SENDER_SETUP)) {
        std::fprintf(stderr, "the sender's SETUP does not pass the check\n");
        return 1;
    }
    std::vector<double> best = best_in_turns(100000, {[] { sink = plist_shape_check(SENDER_SETUP); },
                                                      [] {
                                                          plist_t root = nullptr;
                                                          plist_from_bin(
                                                              reinterpret_cast<const char *>(SENDER_SETUP.data()),
                                                              SENDER_SETUP.size(), &root);
                                                          plist_free(root);
                                                      }});
    double check = best[0], parse = best[1];
    std::printf("plist_shape_sender_setup_check: %.0f ns\n", check * 1e9);
    std::printf("plist_shape_sender_setup_parse: %.0f ns\n", parse * 1e9);
    std::printf("plist_shape_sender_setup_check_to_parse: %.3f ratio\n", check / parse);

    // Each about 4 MiB: arrays nested as deep as fits, one array of
    // references to one object, one data object referenced from an array
    // until the bytes once expanded pass the budget, and the most objects
    // that pass (the check reads every one of them).
    shaped_plist::builder most(PLIST_SHAPE_MAX_NODES);
    std::vector<uint64_t> blobs;
    while (blobs.size() + 1 < PLIST_SHAPE_MAX_NODES) blobs.push_back(most.data(FOUR_MIB / PLIST_SHAPE_MAX_NODES));
    struct adversarial {
        const char *name;
        bytes list;
    } lists[] = {
        {"deep", shaped_plist::nested(FOUR_MIB / 9, false)},
        {"wide_references", shaped_plist::flat(FOUR_MIB / 4, false)},
        {"fanned_data", shaped_plist::fanned_data(4096, FOUR_MIB - 16384)},
        {"most_objects", most.build(most.array(blobs))},
    };
    if (plist_shape_check(lists[3].list)) {
        std::fprintf(stderr, "the list of the most objects does not pass the check\n");
        return 1;
    }
    for (const adversarial &a : lists) {
        double seconds = best_in_turns(20, {[&] { sink = plist_shape_check(a.list); }})[0];
        std::printf("plist_shape_4mib_%s_check: %.6f ms\n", a.name, seconds * 1e3);
    }
    return 0;
}
