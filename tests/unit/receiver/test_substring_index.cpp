#include "substring_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Texts grown piece by piece over small alphabets, so that they repeat
// themselves (where the automaton clones states most), asked random questions
// (half of them texts that occur) against a plain search.
TEST(SubstringIndex, AnswersAsAPlainSearch) {
    std::mt19937 random(44);
    for (const char *alphabet : {"ab", "abc,", "a-,n"}) {
        const std::string letters = alphabet;
        std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
        substring_index index;
        std::string text;
        for (int step = 0; step < 60; step++) {
            std::string piece;
            for (size_t n = 1 + pick(random); n > 0; n--) piece += letters[pick(random)];
            text += piece;
            substring_index_append(index, piece);
            for (int i = 0; i < 40; i++) {
                std::string question;
                for (size_t n = pick(random) + pick(random); n > 0; n--) question += letters[pick(random)];
                // Half of the questions are texts that occur.
                if (i % 2 && !text.empty()) {
                    size_t from = std::uniform_int_distribution<size_t>(0, text.size() - 1)(random);
                    question = text.substr(from, question.size() + 1);
                }
                ASSERT_EQ(substring_index_contains(index, question), text.find(question) != std::string::npos)
                    << text << " / " << question;
            }
        }
    }
}

TEST(SubstringIndex, TheEmptyTextAndHighBytes) {
    substring_index index;
    EXPECT_TRUE(substring_index_contains(index, ""));
    EXPECT_FALSE(substring_index_contains(index, "a"));
    substring_index_append(index, "\xff\x80,\xff");
    EXPECT_TRUE(substring_index_contains(index, "\x80,\xff"));
    EXPECT_FALSE(substring_index_contains(index, "\xff\xff"));
}

}  // namespace
