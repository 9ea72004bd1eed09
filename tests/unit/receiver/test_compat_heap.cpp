#include "compat.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZER_HEAP 1
#endif
#endif

// Bytes of the blocks that are mapped on their own.
size_t mapped_bytes() { return mallinfo2().hblkhd; }

// A decoded 1280x720 frame, allocated and written as a decoder does.
void *frame(size_t size) {
    void *block = std::malloc(size);
    std::memset(block, 1, size);
    return block;
}

// The case the setting exists for: a frame set freed at the end of a session
// raises glibc's own limit, so the next session's frames, allocated by a new
// decoder thread, would stay in that thread's heap after being freed.
TEST(CompatHeap, FramesOfALaterSessionAreStillMappedAndGivenBack) {
#ifdef SANITIZER_HEAP
    GTEST_SKIP() << "the sanitizers' allocator replaces glibc's";
#endif
    constexpr size_t size = 1280 * 720 * 3 / 2;
    compat_unmap_large_blocks();
    std::free(frame(size));
    size_t before = mapped_bytes();
    std::thread([&] {
        void *block = frame(size);
        EXPECT_GE(mapped_bytes(), before + size);
        std::free(block);
    }).join();
    EXPECT_EQ(mapped_bytes(), before);
}

}  // namespace
