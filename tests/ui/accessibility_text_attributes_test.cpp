// The attribute run at an offset, from what an element's text interface
// answers: Qt's runs where it has them, the characters around with the same
// attributes where it answers an empty run, and the ends of the text.
#include "accessibility_text_attributes.h"

#include <QAccessible>

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

namespace vantorel::ui::test {
namespace {

// A text whose characters each answer their attributes, and a run that is
// either their own (start < end) or empty at the offset, as Qt Quick's
// elements answer every offset.
struct Character {
  const char* attributes;
  int run_start;
  int run_end;
};

class FakeText final : public QAccessibleTextInterface {
public:
  explicit FakeText(std::vector<Character> characters) : characters_(std::move(characters)) {}

  QString attributes(int offset, int* start, int* end) const override {
    if (offset < 0 || offset >= characterCount()) {
      *start = *end = offset;
      return {};
    }
    const Character& c = characters_[size_t(offset)];
    *start = c.run_start < c.run_end ? c.run_start : offset;
    *end = c.run_start < c.run_end ? c.run_end : offset;
    return QString::fromLatin1(c.attributes);
  }
  int characterCount() const override { return int(characters_.size()); }

  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int, int) const override { return {}; }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}

private:
  std::vector<Character> characters_;
};

// The run at each offset: (offset, start, end).
void expect_runs(const FakeText& text, std::initializer_list<std::array<int, 3>> cases) {
  for (const auto& [offset, start, end] : cases) {
    const AttributeRun got = attribute_run(text, offset);
    EXPECT_EQ(std::pair(got.start, got.end), std::pair(start, end)) << "offset " << offset;
  }
}

constexpr Character plain{"", 0, 0};
constexpr Character bold{"font-weight:700;", 0, 0};

TEST(AttributeRunTest, EmptyRunsAreWidenedToTheCharactersWithTheSameAttributes) {
  // "plain" x3, "bold" x2, "plain" x3: each character answers an empty run.
  const FakeText text({plain, plain, plain, bold, bold, plain, plain, plain});
  expect_runs(text, {{0, 0, 3}, {2, 0, 3}, {3, 3, 5}, {4, 3, 5}, {5, 5, 8}, {7, 5, 8},
                     // The end, -1 and past it stand for the last character, lower offsets for the first.
                     {8, 5, 8}, {-1, 5, 8}, {2147483647, 5, 8}, {-7, 0, 3}});
}

TEST(AttributeRunTest, UniformAndEmptyTexts) {
  expect_runs(FakeText(std::vector<Character>(19, plain)),
              {{0, 0, 19}, {1, 0, 19}, {9, 0, 19}, {18, 0, 19}, {19, 0, 19}, {-1, 0, 19}});
  expect_runs(FakeText({}), {{0, 0, 0}, {3, 0, 0}, {-1, 0, 0}});
}

TEST(AttributeRunTest, QtsOwnRunsAreKeptAndJoinedWithLikeNeighbours) {
  // Qt answers runs of its own at 2-4 and 4-6 (both bold), an empty run
  // elsewhere; a bold character without a run of its own follows them.
  const Character bold_2_4{"font-weight:700;", 2, 4};
  const Character bold_4_6{"font-weight:700;", 4, 6};
  const Character italic_8_10{"font-style:italic;", 8, 10};
  const FakeText text({plain, plain, bold_2_4, bold_2_4, bold_4_6, bold_4_6, bold, plain, italic_8_10, italic_8_10});
  expect_runs(text, {{0, 0, 2}, {3, 2, 7}, {5, 2, 7}, {6, 2, 7}, {7, 7, 8}, {8, 8, 10}, {-1, 8, 10}});
}

}  // namespace
}  // namespace vantorel::ui::test
