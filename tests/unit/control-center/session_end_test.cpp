/*
 * Checks a watch that reports the first session-ending signal by name on the event loop. The
 * signal handler itself only records the signal, and the former signal actions come back so that a
 * later signal takes its usual course. Each story runs in a child process and is judged by how
 * that child ends.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "child_story.h"
#include "win.h"

// Signal actions belong to the whole process: each story runs in a child of
// its own.

namespace {

using SignalAction = void (*)(int);

// Reads the current action without changing it, because the new action passed is null.
SignalAction action_of(int number) {
  struct sigaction action {};
  sigaction(number, nullptr, &action);
  return action.sa_handler;
}

class SessionEnd : public ChildStory {};

void first_signal_reaches_the_loop_and_gives_back_the_former_actions() {
  ::signal(SIGHUP, SIG_IGN);  // as under nohup
  std::vector<std::string> taken;
  auto watch = win::SessionEndWatch::create([&](std::string_view name) { taken.emplace_back(name); });
  CHECK(watch);
  ::raise(SIGHUP);
  ::raise(SIGINT);
  CHECK(taken.empty());  // the handler only wrote its byte
  CHECK(process_events_until([&] { return !taken.empty(); }));
  CHECK(taken == std::vector<std::string>{"SIGINT"});
  // Once the first signal has arrived, SIGINT and SIGTERM are back at their defaults and SIGHUP
  // stays ignored, so the ignored SIGHUP raised first was never reported.
  CHECK(action_of(SIGINT) == SIG_DFL);
  CHECK(action_of(SIGTERM) == SIG_DFL);
  CHECK(action_of(SIGHUP) == SIG_IGN);
}

TEST_F(SessionEnd, FirstSignalReachesTheLoopAndGivesBackTheFormerActions) {
  expect_story(first_signal_reaches_the_loop_and_gives_back_the_former_actions);
}

void second_signal_while_the_first_is_handled() {
  auto watch = win::SessionEndWatch::create([](std::string_view) {
    ::raise(SIGTERM);  // the session's second word, while the program ends
    std::_Exit(3);
  });
  CHECK(watch);
  ::raise(SIGHUP);
  process_events_until([] { return false; });
}

void two_signals_before_the_loop_ran() {
  auto watch = win::SessionEndWatch::create([](std::string_view) { std::_Exit(3); });
  CHECK(watch);
  ::raise(SIGINT);
  ::raise(SIGTERM);
  process_events_until([] { return false; });
}

TEST_F(SessionEnd, SecondSignalEndsTheProgramAtOnce) {
  // Both stories must die by SIGTERM. Reaching _Exit(3) would end them with status 3 instead, so
  // the second signal must not be caught. In the second story that signal comes before the loop
  // runs, which shows the defaults return as soon as the handler runs.
  expect_story(second_signal_while_the_first_is_handled, ::testing::KilledBySignal(SIGTERM));
  expect_story(two_signals_before_the_loop_ran, ::testing::KilledBySignal(SIGTERM));
}

}  // namespace
