#include "plist_shape.h"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view MAGIC = "bplist00";
constexpr size_t TRAILER_SIZE = 32;

// Reasons that name a limit keep it in the text.
static_assert(PLIST_SHAPE_MAX_DEPTH == 32 && PLIST_SHAPE_MAX_NODES == 10000 &&
              PLIST_SHAPE_MAX_BYTES == 16 * 1024 * 1024);
constexpr const char *TOO_DEEP = "nested deeper than 32 levels";
constexpr const char *TOO_MANY_NODES = "more than 10000 nodes once expanded";
constexpr const char *TOO_MANY_BYTES = "more than 16 MiB of strings and data once expanded";

uint64_t read_be(const unsigned char *p, unsigned size) {
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) value = value << 8 | p[i];
    return value;
}

// The structures below are left uninitialised until used: the check runs on
// every request body, and most lists are a few dozen objects.

// The part of one object that the walk needs: a container's references, or
// the bytes a string or data node copies.
struct object_view {
    bool container;
    uint64_t refs_at;  // offset of the first reference
    uint64_t refs;     // a dictionary's keys and values together
    uint64_t bytes;
};

// What the walk knows of an object: not reached yet, open on the walk's
// path, or done with the size of its expansion.
struct object_state {
    enum : uint8_t { fresh, open, done } mark;
    uint8_t height;  // containers on the longest path down, itself included
    uint64_t nodes;
    uint64_t bytes;
};

struct frame {
    uint64_t index;
    object_view view;
    uint64_t next;
};

// Lists of up to this many objects keep their states on the stack.
constexpr size_t INLINE_OBJECTS = 64;

class shape_walk {
public:
    explicit shape_walk(std::span<const unsigned char> bytes) : data_(bytes) {}

    plist_shape run() {
        const char *why = check();
        return {why, why ? 0 : states_[root_].bytes};
    }

private:
    // Offset and reference sizes as libplist reads them: any width from 1 to
    // 8 bytes (its own writer uses 3 for lists from 64 KiB to 16 MiB).
    static bool valid_int_size(unsigned size) { return size >= 1 && size <= 8; }

    const char *check() {
        if (data_.size() < MAGIC.size() + TRAILER_SIZE) return "too short for a binary property list";
        if (std::string_view(reinterpret_cast<const char *>(data_.data()), MAGIC.size()) != MAGIC) {
            return "not a binary property list";
        }
        const unsigned char *trailer = data_.data() + data_.size() - TRAILER_SIZE;
        offset_size_ = trailer[6];
        ref_size_ = trailer[7];
        uint64_t count = read_be(trailer + 8, 8);
        root_ = read_be(trailer + 16, 8);
        table_ = read_be(trailer + 24, 8);
        if (!valid_int_size(offset_size_) || !valid_int_size(ref_size_) || count == 0 || root_ >= count) {
            return "its trailer is invalid";
        }
        // Writers store only objects that the root reaches, each one node at
        // least: a larger count cannot pass.
        if (count > PLIST_SHAPE_MAX_NODES) return "more than 10000 objects";
        uint64_t body_end = data_.size() - TRAILER_SIZE;
        if (table_ < MAGIC.size() || table_ > body_end || count * offset_size_ > body_end - table_) {
            return "its offset table lies outside the list";
        }
        if (count <= INLINE_OBJECTS) {
            states_ = std::span(inline_states_).first(count);
        } else {
            more_states_.resize(count);
            states_ = more_states_;
        }
        std::fill(states_.begin(), states_.end(), object_state{});
        return walk(root_);
    }

    const char *walk(uint64_t root) {
        if (const char *why = enter(root)) return why;
        while (depth_ > 0) {
            frame &top = path_[depth_ - 1];
            if (top.next == top.view.refs) {
                object_state &done = states_[top.index];
                depth_--;
                done.mark = object_state::done;
                if (depth_ > 0) {
                    if (const char *why = add_to_top(done)) return why;
                }
                continue;
            }
            uint64_t ref = read_be(data_.data() + top.view.refs_at + top.next * ref_size_, ref_size_);
            top.next++;
            if (ref >= states_.size()) return "a reference past the object count";
            const object_state &child = states_[ref];
            if (child.mark == object_state::open) return "a reference cycle";
            if (child.mark == object_state::done) {
                if (const char *why = add_to_top(child)) return why;
                continue;
            }
            if (const char *why = enter(ref)) return why;
        }
        return nullptr;
    }

    // Reads a newly reached object: a container opens on the path, anything
    // else is done at once and counts towards the container holding it.
    const char *enter(uint64_t index) {
        object_view view{};
        if (const char *why = read_object(index, &view)) return why;
        object_state &state = states_[index];
        state.nodes = 1;
        state.bytes = view.bytes;
        if (view.bytes > PLIST_SHAPE_MAX_BYTES) return TOO_MANY_BYTES;
        if (!view.container) {
            state.mark = object_state::done;
            return depth_ == 0 ? nullptr : add_to_top(state);
        }
        if (depth_ == PLIST_SHAPE_MAX_DEPTH) return TOO_DEEP;
        state.mark = object_state::open;
        state.height = 1;
        path_[depth_++] = {index, view, 0};
        return nullptr;
    }

    // Counts a child's expansion once more in the open container on top.
    const char *add_to_top(const object_state &child) {
        object_state &parent = states_[path_[depth_ - 1].index];
        parent.nodes += child.nodes;
        parent.bytes += child.bytes;
        parent.height = std::max<uint8_t>(parent.height, child.height + 1);
        if (parent.height + depth_ - 1 > PLIST_SHAPE_MAX_DEPTH) return TOO_DEEP;
        if (parent.nodes > PLIST_SHAPE_MAX_NODES) return TOO_MANY_NODES;
        if (parent.bytes > PLIST_SHAPE_MAX_BYTES) return TOO_MANY_BYTES;
        return nullptr;
    }

    const char *read_object(uint64_t index, object_view *view) const {
        uint64_t offset = read_be(data_.data() + table_ + index * offset_size_, offset_size_);
        if (offset < MAGIC.size() || offset >= table_) return "an object outside the list's body";
        const uint64_t end = table_;
        uint64_t pos = offset + 1;
        const unsigned char marker = data_[offset];
        const unsigned type = marker >> 4, low = marker & 0x0f;
        uint64_t length = low;
        // Strings, data and containers with 15 or more entries give their
        // length as an integer object after the marker.
        bool lengthed = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xa || type == 0xc || type == 0xd;
        if (lengthed && low == 0x0f) {
            if (pos >= end || data_[pos] >> 4 != 0x1 || (data_[pos] & 0x0f) > 3) return "an invalid length";
            unsigned size = 1u << (data_[pos] & 0x0f);
            if (size > end - pos - 1) return "an object running past the list's body";
            length = read_be(data_.data() + pos + 1, size);
            pos += 1 + size;
        }
        const uint64_t room = end - pos;
        uint64_t size = 0;
        switch (type) {
        case 0x0: break;  // null, booleans, fill
        case 0x1:
            if (low > 4) return "an object of unknown type";
            size = uint64_t{1} << low;
            break;
        case 0x2:
            if (low > 3) return "an object of unknown type";
            size = uint64_t{1} << low;
            break;
        case 0x3:
            if (low != 3) return "an object of unknown type";
            size = 8;
            break;
        case 0x4:
        case 0x5:
            size = view->bytes = length;
            break;
        case 0x6:
            if (length > room / 2) return "an object running past the list's body";
            size = 2 * length;
            view->bytes = 3 * length;  // as UTF-8, as libplist keeps it
            break;
        case 0x8: size = low + 1; break;
        case 0xa:
        case 0xc:
        case 0xd: {
            uint64_t per_entry = type == 0xd ? 2 : 1;
            if (length > room / ref_size_ / per_entry) return "an object running past the list's body";
            view->container = true;
            view->refs_at = pos;
            view->refs = length * per_entry;
            size = view->refs * ref_size_;
            break;
        }
        default: return "an object of unknown type";
        }
        if (size > room) return "an object running past the list's body";
        return nullptr;
    }

    std::span<const unsigned char> data_;
    unsigned offset_size_ = 0, ref_size_ = 0;
    uint64_t root_ = 0, table_ = 0;
    std::array<object_state, INLINE_OBJECTS> inline_states_;
    std::vector<object_state> more_states_;
    std::span<object_state> states_;
    // The open containers from the root down; the depth limit bounds them.
    std::array<frame, PLIST_SHAPE_MAX_DEPTH> path_;
    unsigned depth_ = 0;
};

}  // namespace

plist_shape plist_shape_measure(std::span<const unsigned char> bytes) { return shape_walk(bytes).run(); }

const char *plist_shape_check(std::span<const unsigned char> bytes) { return plist_shape_measure(bytes).refused; }

namespace {

// The list's shape; a refusal is logged at level.
plist_shape checked(std::span<const unsigned char> bytes, logger_t *logger, int level, const char *source) {
    plist_shape shape = plist_shape_measure(bytes);
    if (shape.refused) logger_log(logger, level, "%s: property list refused, %s", source, shape.refused);
    return shape;
}

bool within_log_budget(const plist_shape &shape) { return !shape.refused && shape.bytes <= PLIST_LOG_MAX_BYTES; }

plist_ptr parse(std::span<const unsigned char> bytes) {
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    return plist_ptr(root);
}

}  // namespace

plist_ptr plist_from_peer(std::span<const unsigned char> bytes, logger_t *logger, int level, const char *source) {
    return checked(bytes, logger, level, source).refused ? nullptr : parse(bytes);
}

plist_ptr plist_from_peer_for_log(std::span<const unsigned char> bytes, logger_t *logger, int level,
                                  int refusal_level, const char *source) {
    plist_shape shape = checked(bytes, logger, refusal_level, source);
    if (shape.refused) return nullptr;
    if (!within_log_budget(shape)) {
        logger_log(logger, level, "%s", plist_not_shown(bytes.size()).c_str());
        return nullptr;
    }
    return parse(bytes);
}

bool plist_log_shows(std::span<const unsigned char> bytes) { return within_log_budget(plist_shape_measure(bytes)); }

std::string plist_not_shown(size_t bytes) {
    return "binary property list of " + std::to_string(bytes) + " bytes, not shown";
}
