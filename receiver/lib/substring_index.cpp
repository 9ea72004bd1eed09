/*
 * Builds and queries a suffix automaton. Appending adds one state per byte, wires it along the
 * suffix-link chain and clones a state when it would stand for texts of different lengths. Lookups
 * walk transitions from the root. Transitions are short lists, searched linearly by follow and set
 * by point.
 */
#include "substring_index.h"

namespace {

using state = substring_index::state;

int follow(const state &from, unsigned char byte) {
    for (const auto &[b, to] : from.next) {
        if (b == byte) return to;
    }
    return -1;
}

void point(state &from, unsigned char byte, int to) {
    for (auto &[b, target] : from.next) {
        if (b == byte) {
            target = to;
            return;
        }
    }
    from.next.emplace_back(byte, to);
}

void append_byte(substring_index &index, unsigned char byte) {
    std::vector<state> &states = index.states;
    const int added = static_cast<int>(states.size());
    // The new state's length is one more than that of the whole text so far.
    states.push_back(state{states[index.last].length + 1, -1, {}});
    int p = index.last;
    // Each suffix state without a transition on byte gets one to the new state, stopping at the
    // first that already has one.
    while (p != -1 && follow(states[p], byte) < 0) {
        point(states[p], byte, added);
        p = states[p].link;
    }
    if (p == -1) {
        states[added].link = 0;
    } else if (int q = follow(states[p], byte); states[p].length + 1 == states[q].length) {
        states[added].link = q;
    } else {
        // Example: with "ab" as states 1 and 2, appending "b" finds the root's b leading to state
        // 2, of length 2 rather than 1. Clone 4, of length 1, takes state 2's transitions, the
        // root's b now leads to 4, and states 2 and 3 link to 4.
        const int clone = static_cast<int>(states.size());
        // Built before push_back, since push_back may reallocate and invalidate references into
        // states.
        state copy{states[p].length + 1, states[q].link, states[q].next};
        states.push_back(std::move(copy));
        while (p != -1 && follow(states[p], byte) == q) {
            point(states[p], byte, clone);
            p = states[p].link;
        }
        states[q].link = clone;
        states[added].link = clone;
    }
    index.last = added;
}

}  // namespace

void substring_index_append(substring_index &index, std::string_view text) {
    for (char c : text) append_byte(index, static_cast<unsigned char>(c));
}

bool substring_index_contains(const substring_index &index, std::string_view text) {
    // State 0 always exists, so even an empty index can be walked.
    int at = 0;
    for (char c : text) {
        at = follow(index.states[at], static_cast<unsigned char>(c));
        if (at < 0) return false;
    }
    return true;
}
