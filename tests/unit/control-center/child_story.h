#pragma once

// Stories that change process-wide state (the event channel's sending slot,
// signal actions) run in a fresh child process each, as gtest death tests,
// and report through how the child ends.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

// Ends the story's child with code 1 when the condition fails.
#define CHECK(condition)                                 \
  do {                                                   \
    if (!(condition)) {                                  \
      fprintf(stderr, "check failed: %s\n", #condition); \
      std::_Exit(1);                                     \
    }                                                    \
  } while (0)

// Runs the event loop until `done` or a time limit.
inline bool process_events_until(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::processEvents();
  return done();
}

class ChildStory : public ::testing::Test {
 protected:
  static inline char story_name[] = "story";
  static inline char* story_argv[] = {story_name, nullptr};

  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // Runs a story in a fresh child process (with an event loop unless told
  // otherwise); the child's end must match `ends`. A story that returns
  // exits with 0.
  template <typename Predicate>
  static void expect_story(void (*story)(), Predicate ends, bool with_event_loop = true) {
    EXPECT_EXIT(
        {
          int argc = 1;
          std::optional<QCoreApplication> app;
          if (with_event_loop) app.emplace(argc, story_argv);
          story();
          std::exit(0);
        },
        ends, "");
  }
  static void expect_story(void (*story)(), bool with_event_loop = true) {
    expect_story(story, ::testing::ExitedWithCode(0), with_event_loop);
  }
};
