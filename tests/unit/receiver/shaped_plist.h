#pragma once
// Binary property lists built object by object, in shapes that no encoder
// writes: nested, fanned out to one object, wide. For the shape check's tests
// and benchmark.
#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

namespace shaped_plist {

using bytes = std::vector<unsigned char>;

inline void put_be(bytes &out, uint64_t value, unsigned size) {
    for (unsigned i = size; i-- > 0;) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

inline unsigned int_size(uint64_t value) {
    for (unsigned size : {1u, 2u, 4u}) {
        if (value < uint64_t{1} << (8 * size)) return size;
    }
    return 8;
}

// Objects added one by one, each an index; the expected object count fixes
// the size of a reference.
struct builder {
    explicit builder(uint64_t count) : ref_size(int_size(count)) {}

    unsigned ref_size;
    std::vector<bytes> objects;

    uint64_t add(bytes encoded) {
        objects.push_back(std::move(encoded));
        return objects.size() - 1;
    }
    static bytes marker(unsigned char kind, uint64_t n) {
        if (n < 15) return {static_cast<unsigned char>(kind | n)};
        unsigned size = int_size(n);
        bytes out{static_cast<unsigned char>(kind | 0x0f), static_cast<unsigned char>(0x10 | std::countr_zero(size))};
        put_be(out, n, size);
        return out;
    }
    uint64_t integer(uint64_t value) {
        bytes out{0x13};
        put_be(out, value, 8);
        return add(out);
    }
    uint64_t data(size_t size) {
        bytes out = marker(0x40, size);
        out.resize(out.size() + size, 0xab);
        return add(out);
    }
    uint64_t key(char letter) { return add({0x51, static_cast<unsigned char>(letter)}); }
    uint64_t container(unsigned char kind, uint64_t entries, const std::vector<uint64_t> &refs) {
        bytes out = marker(kind, entries);
        for (uint64_t ref : refs) put_be(out, ref, ref_size);
        return add(out);
    }
    uint64_t array(const std::vector<uint64_t> &items) { return container(0xa0, items.size(), items); }
    uint64_t dict(uint64_t key, uint64_t value) { return container(0xd0, 1, {key, value}); }

    // The list with its root; edit may change the offsets, the object count
    // and the trailer before they are written.
    struct layout {
        std::vector<uint64_t> offsets;
        uint64_t count, root, table;
    };
    bytes build(uint64_t root, const std::function<void(layout &)> &edit = {}) const {
        bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        layout l{{}, objects.size(), root, 0};
        for (const bytes &object : objects) {
            l.offsets.push_back(out.size());
            out.insert(out.end(), object.begin(), object.end());
        }
        l.table = out.size();
        if (edit) edit(l);
        unsigned offset_size = int_size(l.table);
        for (uint64_t offset : l.offsets) put_be(out, offset, offset_size);
        out.insert(out.end(), 6, 0);
        out.push_back(static_cast<unsigned char>(offset_size));
        out.push_back(static_cast<unsigned char>(ref_size));
        put_be(out, l.count, 8);
        put_be(out, l.root, 8);
        put_be(out, l.table, 8);
        return out;
    }
};

// Arrays, or one-entry dictionaries, nested depth levels around an integer.
inline bytes nested(unsigned depth, bool dicts) {
    builder b(2 * depth + 2);
    uint64_t inner = b.integer(1);
    uint64_t key = b.key('k');
    for (unsigned i = 0; i < depth; i++) inner = dicts ? b.dict(key, inner) : b.array({inner});
    return b.build(inner);
}

// levels arrays, each holding width references to the next.
inline bytes fanned(unsigned levels, unsigned width) {
    builder b(levels + 1);
    uint64_t inner = b.integer(1);
    for (unsigned i = 0; i < levels; i++) inner = b.array(std::vector<uint64_t>(width, inner));
    return b.build(inner);
}

// One array of count integers, each its own object or all one.
inline bytes flat(unsigned count, bool distinct) {
    builder b(count + 1);
    std::vector<uint64_t> items;
    for (unsigned i = 0; i < count; i++) items.push_back(distinct || i == 0 ? b.integer(i) : items[0]);
    return b.build(b.array(items));
}

// One array of refs references to one data object of size bytes.
inline bytes fanned_data(unsigned refs, size_t size) {
    builder b(2);
    uint64_t blob = b.data(size);
    return b.build(b.array(std::vector<uint64_t>(refs, blob)));
}

}  // namespace shaped_plist
