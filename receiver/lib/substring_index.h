#pragma once
// A text that grows at its end and answers whether another text occurs
// anywhere in it, in time linear in that other text: a suffix automaton,
// which appending extends in amortised constant time per byte. The HLS
// language choice asks it whether a language already stands in the list of
// those it found, on the HTTP server thread. Plain data, no locking.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

struct substring_index {
    struct state {
        size_t length = 0;  // of the longest text that ends in this state
        int link = -1;      // the state of its longest suffix of another state, -1 at the root
        std::vector<std::pair<unsigned char, int>> next;
    };
    std::vector<state> states{1};
    int last = 0;  // the state of the whole text
};

void substring_index_append(substring_index &index, std::string_view text);
// Whether the text occurs in what was appended; the empty text always does.
bool substring_index_contains(const substring_index &index, std::string_view text);
