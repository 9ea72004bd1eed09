// The shape check of a peer's binary property list, on lists built object by
// object, and on the lists the test senders send (the seeds written for the
// check's fuzz target from the senders' own code).
#include "plist_body.h"
#include "plist_shape.h"
#include "shaped_plist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace shaped_plist;

// Two arrays holding each other.
bytes cycle() {
    // Object 0 refers to object 1 and object 1 refers back to object 0, so following references
    // from the root at 0 never reaches a leaf; the check has to report this as a cycle instead of
    // walking it forever.
    builder b(2);
    b.container(0xa0, 1, {1});
    b.container(0xa0, 1, {0});
    return b.build(0);
}

// An array holding an integer and a string.
bytes with_layout(const std::function<void(builder::layout &)> &edit) {
    // The array at object 0 refers to objects 1 and 2, and the edit callback changes the offsets,
    // count, table position or root before the bytes are written, so each case below breaks a
    // well-formed list in a known place.
    builder b(3);
    b.container(0xa0, 2, {1, 2});
    b.integer(1);
    b.key('x');
    return b.build(0, edit);
}

// The list with the width of its offsets (at 6) or references (at 7) in the
// trailer replaced.
bytes with_int_size(bytes list, size_t at, unsigned char size) {
    // The trailer is the last 32 bytes, so size - 32 + at addresses trailer byte at; for a
    // 100-byte list and at = 6 that is byte 74.
    list[list.size() - 32 + at] = size;
    return list;
}

// A dictionary holding one data object of size bytes, written by libplist.
bytes libplist_data_dict(size_t size) {
    // Every blob byte is the same fill value; the 4-byte key "data" also counts toward the strings
    // and data, which is why callers below add or subtract 4 from size.
    plist_t dict = plist_new_dict();
    std::vector<char> blob(size, '\xab');
    plist_dict_set_item(dict, "data", plist_new_data(blob.data(), size));
    return plist_body_take(dict);
}

// Null means the list passed, and anything else is the reason it was refused.
const char *check(const bytes &list) { return plist_shape_check(list); }

// Turns both results into text so EXPECT_EQ compares reasons by content rather than by pointer and
// prints a readable message on failure.
std::string reason(const char *why) { return why ? why : "(passes)"; }

}  // namespace

TEST(PlistShape, ShapedListsPassOrAreRefusedWithTheReason) {
    const char *passes = nullptr;
    // Limits read from the reasons are 32 levels of nesting, 10000 objects, 10000 nodes and 16 MiB
    // of strings and data, with each repeated reference counted again; for example
    // fanned_data(5000, 4096) expands to 5000 × 4096 = 20,480,000 bytes, over 16 × 1,048,576 =
    // 16,777,216, while a root set to count is one past the last valid index.
    struct shaped {
        const char *name;
        bytes list;
        const char *expected;
    } cases[] = {
        {"arrays at the depth limit", nested(32, false), passes},
        {"arrays one level deeper", nested(33, false), "nested deeper than 32 levels"},
        {"dictionaries at the depth limit", nested(32, true), passes},
        {"dictionaries one level deeper", nested(33, true), "nested deeper than 32 levels"},
        {"arrays 5,000 deep", nested(5000, false), "nested deeper than 32 levels"},
        // Each level its own object: the count alone shows the list too large.
        {"arrays 100,000 deep", nested(100000, false), "more than 10000 objects"},
        // 1 + 99 + 99*99 = 9901 nodes, and one level of 100 more is far over.
        {"fanned within the budget", fanned(2, 99), passes},
        {"fanned over the budget", fanned(4, 100), "more than 10000 nodes once expanded"},
        {"wide references at the budget", flat(9999, false), passes},
        {"wide references past the budget", flat(10000, false), "more than 10000 nodes once expanded"},
        {"a streams array of 10,001 integers", flat(10001, true), "more than 10000 objects"},
        {"one large data object referenced once", fanned_data(1, 1 << 20), passes},
        {"one data object referenced past the byte budget", fanned_data(5000, 4096),
         "more than 16 MiB of strings and data once expanded"},
        {"a cycle", cycle(), "a reference cycle"},
        {"a reference past the object count",
         with_layout([](builder::layout &l) { l.offsets.pop_back(), l.count--; }),
         "a reference past the object count"},
        {"an offset outside the body", with_layout([](builder::layout &l) { l.offsets[0] = l.table; }),
         "an object outside the list's body"},
        {"an offset table outside the list", with_layout([](builder::layout &l) { l.table += 100; }),
         "its offset table lies outside the list"},
        {"a root past the object count", with_layout([](builder::layout &l) { l.root = l.count; }),
         "its trailer is invalid"},
        {"offsets 0 bytes wide", with_int_size(flat(3, true), 6, 0), "its trailer is invalid"},
        {"offsets 9 bytes wide", with_int_size(flat(3, true), 6, 9), "its trailer is invalid"},
        {"references 0 bytes wide", with_int_size(flat(3, true), 7, 0), "its trailer is invalid"},
        {"references 9 bytes wide", with_int_size(flat(3, true), 7, 9), "its trailer is invalid"},
    };
    for (const shaped &c : cases) {
        // Both sides go through reason, so a null expectation compares as "(passes)".
        EXPECT_EQ(reason(check(c.list)), reason(c.expected)) << c.name;
        // What passes, libplist reads.
        if (!c.expected) {
            // No logger is given; only whether a root comes back is checked.
            EXPECT_TRUE(plist_from_peer(c.list, nullptr, LOGGER_ERR, "test")) << c.name;
        }
    }
}

TEST(PlistShape, TruncatedAndForeignBytesAreRefused) {
    bytes list = flat(3, true);
    // Cutting 1 or 8 bytes damages the 32-byte trailer, and cutting size - 8 leaves just 8 bytes;
    // any non-null reason is accepted because which check fails first is not pinned down.
    for (size_t cut : {size_t{1}, size_t{8}, list.size() - 8}) {
        bytes truncated(list.begin(), list.end() - static_cast<std::ptrdiff_t>(cut));
        EXPECT_NE(check(truncated), nullptr) << "cut by " << cut;
    }
    // The trailing spaces make the text long enough that it is refused for its header rather than
    // for its length.
    const std::string xml = "<?xml version=\"1.0\"?><plist><dict/></plist>                                ";
    EXPECT_EQ(reason(check(bytes(xml.begin(), xml.end()))), "not a binary property list");
    EXPECT_EQ(reason(check({})), "too short for a binary property list");
}

// Lists produced by libplist must pass, including ones large enough to need 3-byte offsets.
TEST(PlistShape, ListsWrittenByLibplistPass) {
    plist_t dict = plist_new_dict();
    plist_t streams = plist_new_array();
    for (uint64_t type : {96, 110}) {
        plist_t stream = plist_new_dict();
        plist_dict_set_item(stream, "type", plist_new_uint(type));
        plist_dict_set_item(stream, "name", plist_new_string("Wohnzimmer \u00e9"));
        plist_array_append_item(streams, stream);
    }
    plist_dict_set_item(dict, "streams", streams);
    plist_dict_set_item(dict, "ekey", plist_new_data("0123456789abcdef", 16));
    // libplist writes offsets 3 bytes wide for lists from 64 KiB to 16 MiB.
    struct written {
        const char *name;
        bytes list;
        // Offset width the trailer is expected to record.
        unsigned offset_size;
        // Expected total, counted once per reference: in the SETUP case the keys "type" and "name"
        // appear in both streams, hence the factor 2, plus "streams" (7), "ekey" (4) and the 16
        // data bytes; the data cases add the 4-byte key "data".
        uint64_t strings_and_data;
    } cases[] = {
        {"a SETUP with streams", plist_body_take(dict), 1, 2 * (4 + 4 + 3 * 12) + 7 + 4 + 16},
        {"70 KiB of data", libplist_data_dict(70 << 10), 3, (70 << 10) + 4},
        {"1 MiB of data", libplist_data_dict(1 << 20), 3, (1 << 20) + 4},
        {"15 MiB of data", libplist_data_dict(15 << 20), 3, (15 << 20) + 4},
    };
    for (const written &c : cases) {
        // Byte size - 26 is trailer byte 6 (32 - 6 = 26), the offset width; ASSERT ends the test
        // if libplist wrote another width, since the case would then not cover 3-byte offsets.
        ASSERT_EQ(c.list[c.list.size() - 26], c.offset_size) << c.name;
        plist_shape shape = plist_shape_measure(c.list);
        EXPECT_EQ(reason(shape.refused), reason(nullptr)) << c.name;
        EXPECT_EQ(shape.bytes, c.strings_and_data) << c.name;
        EXPECT_TRUE(plist_from_peer(c.list, nullptr, LOGGER_ERR, "test")) << c.name;
    }
}

TEST(PlistShape, TheTestSendersListsPassUnchanged) {
    // TEST_DATA_DIR must be set; the seed corpus lies under its parent directory in
    // fuzz/corpus/fuzz_plist_shape.
    const char *data_dir = std::getenv("TEST_DATA_DIR");
    ASSERT_TRUE(data_dir);
    std::filesystem::path seeds = std::filesystem::path(data_dir).parent_path() / "fuzz" / "corpus" / "fuzz_plist_shape";
    int senders = 0;
    for (const auto &entry : std::filesystem::directory_iterator(seeds)) {
        // Only seeds named with the sender- prefix are checked here; other corpus files are
        // skipped.
        if (!entry.path().filename().string().starts_with("sender-")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        bytes list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(reason(check(list)), reason(nullptr)) << entry.path();
        senders++;
    }
    // Stops the test from passing with nothing checked when no sender seed is found.
    EXPECT_GT(senders, 0) << "no sender lists in " << seeds;
}

TEST(PlistShape, OnlyListsWithinTheLogBudgetAreParsedForTheLog) {
    logger_t *logger = logger_init();
    logger_set_level(logger, LOGGER_DEBUG);
    std::vector<std::string> lines;
    logger_set_callback(
        logger, [](void *cls, int, const char *msg) { static_cast<std::vector<std::string> *>(cls)->push_back(msg); },
        &lines);
    // The key "data" counts as well.
    for (size_t strings_and_data : {PLIST_LOG_MAX_BYTES, PLIST_LOG_MAX_BYTES + 1}) {
        lines.clear();
        // Subtracting the key's 4 bytes makes the list hold exactly strings_and_data bytes, so the
        // loop tests the limit itself and one byte past it.
        bytes list = libplist_data_dict(strings_and_data - 4);
        plist_ptr root = plist_from_peer_for_log(list, logger, LOGGER_DEBUG, LOGGER_ERR, "test");
        bool shown = strings_and_data <= PLIST_LOG_MAX_BYTES;
        EXPECT_EQ(root != nullptr, shown) << strings_and_data;
        std::vector<std::string> expected;
        // A list over the limit yields no root and exactly one line giving its size in bytes; a
        // list at the limit logs nothing here.
        if (!shown) expected.push_back("binary property list of " + std::to_string(list.size()) + " bytes, not shown");
        EXPECT_EQ(lines, expected) << strings_and_data;
    }
    logger_destroy(logger);
}
