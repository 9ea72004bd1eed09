// The pure parts of receiver supervision and launch: the command line and
// environment built from the settings, the fatal-line rules, the output tail
// and what each receiver line means for the run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "receiver_run.h"
#include "supervision.h"

namespace {

namespace ev = receiver_event;
namespace line = receiver_line;

// True only when some element equals the entry exactly; a prefix such as a variable name followed
// by "=" does not match, which is why the PIN checks below count prefixes instead.
bool has(const std::vector<std::string>& list, std::string_view entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// Returns the elements after the first occurrence of option, or an empty list when option is
// absent or last, so a missing option and an option with nothing after it look the same.
std::vector<std::string> after(const std::vector<std::string>& args, std::string_view option) {
  auto at = std::find(args.begin(), args.end(), option);
  return at == args.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, args.end());
}

TEST(ReceiverArguments, QualityDecoderAndPin) {
  struct Case {
    std::uint8_t quality;
    bool decoder;
    bool pin;
    const char* size;
    const char* fps;
    std::vector<std::string> tail;  // what follows "-key" and its value
  };
  // The quality index picks size and frame rate: 0 gives 1280x720 at 30, 1 gives 1920x1080 at 60,
  // and both 2 and 7 give 3840x2160 at 60 with "-h265"; the flags that follow keep the order
  // -h265, -avdec, -pin.
  const Case cases[] = {
      {0, false, false, "1280x720@30", "30", {}},
      {1, true, false, "1920x1080@60", "60", {"-avdec"}},
      {2, false, true, "3840x2160@60", "60", {"-h265", "-pin"}},
      {7, true, true, "3840x2160@60", "60", {"-h265", "-avdec", "-pin"}},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.name = "Wohnzimmer PC";
    settings.quality = c.quality;
    settings.softwareDecoder = c.decoder;
    settings.pinEnabled = c.pin;
    settings.pin = "4711";
    // With the third argument false the full command line is built; with true, as at the end of
    // this test, only the self-test switch comes back.
    const auto args = receiver_arguments(settings, "/data/Vantorel", false);
    const std::vector<std::string> head{"-rc", "/data/Vantorel/receiver.conf", "-n", "Wohnzimmer PC", "-nh", "-p",
                                        "48000", "-s", c.size, "-fps", c.fps, "-vs",
                                        "glimagesink force-aspect-ratio=true", "-as", "autoaudiosink", "-key",
                                        "/data/Vantorel/receiver.pem"};
    ASSERT_GE(args.size(), head.size());
    // Only the fixed prefix is compared exactly; the static_cast turns the unsigned size into a
    // signed iterator offset.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(head.size())), head);
    // The key file path appears once, so everything after it is the optional flag tail.
    auto tail = after(args, "/data/Vantorel/receiver.pem");
    // int() makes the uint8_t quality print as a number, not as a character.
    EXPECT_EQ(tail, c.tail) << int(c.quality);
    EXPECT_FALSE(has(args, "4711")) << "a fixed PIN never goes on the command line";
  }
  // With the self-test flag the settings and data folder play no part; the list holds that single
  // switch.
  EXPECT_EQ(receiver_arguments(Settings{}, "/d", true), std::vector<std::string>{"--vantorel-selftest"});
}

TEST(ReceiverEnvironment, VariablesSetReplacedAndRemoved) {
  // The inherited list holds a PATH and a PIN that must not pass through unchanged, and a plug-in
  // path that must.
  const std::vector<std::string> inherited{"HOME=/home/u", "PATH=/somewhere", "VANTOREL_PIN=9999",
                                           "GST_PLUGIN_PATH_1_0=/mine", "VANTOREL_HWND=1"};
  Settings settings;
  settings.ipadFill = true;
  settings.pinEnabled = true;
  settings.pin = "";
  // The window handle 0x2a00007 is passed as a number and must show up in decimal, as 44040199.
  auto env = receiver_environment(inherited, settings, "/opt/nowhere-vantorel/bin", "/data/Vantorel", 0x2a00007);
  EXPECT_TRUE(has(env, "HOME=/home/u"));
  // The bin folder goes first, followed by a fixed list of system folders; the inherited
  // "/somewhere" is dropped, not appended.
  EXPECT_TRUE(has(env, "PATH=/opt/nowhere-vantorel/bin:/usr/local/bin:/usr/bin:/bin"));
  EXPECT_TRUE(has(env, "GST_REGISTRY_1_0=/data/Vantorel/gstreamer-registry.bin"));
  EXPECT_TRUE(has(env, "GST_PLUGIN_PATH_1_0=/mine")) << "a system install leaves the plug-in variables alone";
  EXPECT_TRUE(has(env, "VANTOREL_EMBEDDED=1"));
  EXPECT_TRUE(has(env, "VANTOREL_HWND=44040199"));
  EXPECT_TRUE(has(env, "VANTOREL_IPAD_FILL=1"));
  // PIN protection on with an empty PIN counts as a random PIN, so no PIN variable survives, not
  // even the inherited 9999.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("VANTOREL_PIN="); }), 0)
      << "a random PIN: the receiver must not find an inherited one";
  // Exactly one PATH entry shows the inherited one was replaced rather than added to.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("PATH="); }), 1);

  settings.pin = "0042";
  settings.ipadFill = false;
  // A set PIN is passed through the environment, and ipadFill false is written as 0 rather than
  // left out.
  env = receiver_environment(inherited, settings, "/opt/nowhere-vantorel/bin", "/data/Vantorel", 1);
  EXPECT_TRUE(has(env, "VANTOREL_PIN=0042"));
  EXPECT_TRUE(has(env, "VANTOREL_IPAD_FILL=0"));
  settings.pinEnabled = false;
  env = receiver_environment(inherited, settings, "/opt/nowhere-vantorel/bin", "/data/Vantorel", 1);
  // Turning PIN protection off removes the variable even though a PIN value is still set.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("VANTOREL_PIN="); }), 0);
}

TEST(FatalLines, PatternsAnyTimeErrorsOnlyBeforeReady) {
  struct Case {
    const char* text;
    bool before_ready;
    bool after_ready;
  };
  // "Address already in use" and the dnssd failure are fatal at any time; "ERROR:" and a failed
  // mDNS start count only before the receiver is ready; a warning that mentions a failure, and a
  // plain line, never count.
  const Case cases[] = {
      {"bind: Address Already In Use", true, true},
      {"Could not initialize dnssd", true, true},
      {"ERROR: pipeline broke", true, false},
      {"mDNS start Failed", true, false},
      {"WARN: decoder failed once", false, false},
      {"all fine", false, false},
  };
  for (const Case& c : cases) {
    // The second argument tells whether the receiver has already reported ready.
    EXPECT_EQ(is_fatal_line(c.text, false), c.before_ready) << c.text;
    EXPECT_EQ(is_fatal_line(c.text, true), c.after_ready) << c.text;
  }
}

TEST(OutputTail, KeepsTheLastBytesWithoutSplittingCharacters) {
  std::string tail;
  // Each append puts a line feed before the text, so kOutputTailLimit - 1 bytes plus that line
  // feed fill the tail exactly.
  append_output_tail(tail, std::string(kOutputTailLimit - 1, 'a'));
  EXPECT_EQ(tail.size(), kOutputTailLimit);
  append_output_tail(tail, "");  // one more byte, the line feed
  // With L the limit, the tail has grown to L + 1 bytes; the oldest byte, the leading line feed,
  // is dropped, so the tail now starts with an 'a'.
  EXPECT_EQ(tail.size(), kOutputTailLimit);
  EXPECT_EQ(tail.front(), 'a');
  // "ä" is two bytes; a cut inside it moves on to the next character start.
  tail = "\xC3\xA4" + std::string(kOutputTailLimit - 2, 'b');
  append_output_tail(tail, "");
  // Two bytes of ä plus L - 2 bytes of 'b' make L; the append adds one, and dropping a single byte
  // would split ä, so both of its bytes go and L - 1 remain.
  EXPECT_EQ(tail.size(), kOutputTailLimit - 1);
  EXPECT_EQ(tail.front(), 'b');
}

TEST(PinMask, OnlyWholeDigitRunsEqualToThePin) {
  const struct {
    const char* text;
    const char* pin;
    const char* masked;
  } cases[] = {
      {"*** CLIENT MUST NOW ENTER PIN = \"0427\" AS AIRPLAY PASSWORD", "0427",
       "*** CLIENT MUST NOW ENTER PIN = \"****\" AS AIRPLAY PASSWORD"},
      {"0427 and 0427", "0427", "**** and ****"},
      {"port 104270, id 04270", "0427", "port 104270, id 04270"},
      {"nothing to hide 0427", "", "nothing to hide 0427"},
  };
  // Digit runs are masked only when the whole run equals the PIN, each digit becoming one '*';
  // 104270 and 04270 merely contain it and stay, and an empty PIN masks nothing.
  for (const auto& c : cases) EXPECT_EQ(mask_pin(c.text, c.pin), c.masked) << c.text;
}

TEST(ReceiverLines, WhatEachLineMeansForTheRun) {
  ReceiverRun run;
  // The run starts not ready, so the fatal-line rules for the time before READY apply below.
  run.ready = false;
  // A frame line yields a single Connected event carrying the frame's size.
  auto events = receiver_events_from_line(run, line::Frame{1920, 1080});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::Connected>(events[0]).height, 1080u);
  events = receiver_events_from_line(run, line::Muted{true});
  EXPECT_EQ(std::get<ev::Log>(events[0]).text, "Ton aus");
  events = receiver_events_from_line(run, line::IpadFill{false});
  EXPECT_EQ(std::get<ev::Log>(events[0]).text, "iPad-Darstellung: Ganzes Bild");

  // A PIN line's PIN is kept out of every later line the log and the tail get.
  events = receiver_events_from_line(run, line::Pin{"0427"});
  // The run keeps the PIN it shows, and later lines are masked against it.
  EXPECT_EQ(std::get<ev::Pin>(events[0]).text, "0427");
  events = receiver_events_from_line(run, line::Line{"ENTER PIN = \"0427\""});
  EXPECT_EQ(std::get<ev::Log>(events[0]).text, "ENTER PIN = \"****\"");
  // Clearing the tail and the shown PIN gives the next checks a known tail and no masking.
  run.output_tail.clear();
  run.shown_pin.clear();

  // Only the first fatal line of a run is reported; every line is kept.
  events = receiver_events_from_line(run, line::Line{"error one"});
  // A fatal line yields its log entry first and the error second.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ev::Error>(events[1]).detail, "error one");
  events = receiver_events_from_line(run, line::Line{"address already in use"});
  // The second fatal line only gets its log entry, yet the tail keeps both lines, each behind a
  // line feed.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(run.output_tail, "\nerror one\naddress already in use");

  // READY without an input pipe: no MUTE written and nothing reported.
  run.started_at = Clock::now();
  events = receiver_events_from_line(run, line::Ready{});
  EXPECT_TRUE(run.ready);
  EXPECT_FALSE(run.started_at);
  EXPECT_EQ(events.size(), 1u);

  // An unexpected exit reports the code and the output; an expected one not.
  run.running = true;
  events = receiver_events_from_line(run, line::Exited{137});
  ASSERT_EQ(events.size(), 2u);
  // The detail is "Exit 137", a line feed, then the tail, which itself starts with a line feed,
  // hence the blank line.
  EXPECT_EQ(std::get<ev::Error>(events[0]).detail, "Exit 137\n\nerror one\naddress already in use");
  EXPECT_TRUE(std::holds_alternative<ev::Stopped>(events[1]));
  EXPECT_FALSE(run.running);
  EXPECT_FALSE(run.ready);
  run.stopping = true;
  // With stopping set the exit is expected: one event and no error.
  events = receiver_events_from_line(run, line::Exited{std::nullopt});
  ASSERT_EQ(events.size(), 1u);
  run.stopping = false;
  events = receiver_events_from_line(run, line::Exited{std::nullopt});
  // An exit without a code is reported with the word Absturz in place of a number.
  EXPECT_TRUE(std::get<ev::Error>(events[0]).detail.starts_with("Exit Absturz\n"));
}

TEST(CommandWriter, RefusesLineBreaksAndReportsWriteFailures) {
  std::signal(SIGPIPE, SIG_IGN);  // as in the program: a closed pipe is an error, not an end
  int fds[2];
  // pipe() fills fds with the read end first and the write end second.
  ASSERT_EQ(pipe(fds), 0);
  win::UniqueFd read_end(fds[0]);
  ReceiverRun run;
  run.stdin_pipe = win::UniqueFd(fds[1]);
  EXPECT_TRUE(send_receiver_command(run, "MUTE 1").empty());
  // Commands holding a line feed or carriage return are refused with no error event and nothing
  // reaches the pipe, as the read of only 7 bytes below shows.
  EXPECT_TRUE(send_receiver_command(run, "SNAPSHOT /tmp/a\nSTOP").empty());
  EXPECT_TRUE(send_receiver_command(run, "STOP\r").empty());
  // The buffer starts zeroed so the 7 bytes read form a terminated string for EXPECT_STREQ.
  char buffer[64] = {};
  EXPECT_EQ(read(read_end.get(), buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "MUTE 1\n");

  read_end.close();  // the receiver is gone
  // With no reader left the write fails, and because SIGPIPE is ignored that failure comes back as
  // an error event instead of ending the process.
  auto events = send_receiver_command(run, "MUTE 0");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::Error>(events[0]).message, "Der Empfänger reagiert nicht auf die Steuerung. Bitte neu starten.");
  run.stopping = true;
  EXPECT_TRUE(send_receiver_command(run, "STOP").empty()) << "no error while stopping";
}

}  // namespace
