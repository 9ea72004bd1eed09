#pragma once

// Supervision of the receiver on the UI thread: its lines and its exit
// become receiver events, which change the status, the connection, the PIN
// and the hint; fatal output, restarts and the one switch to the classic
// receiver per program run.

#include <string>
#include <string_view>

#include "receiver_events.h"
#include "receiver_line.h"

struct App;
struct ReceiverRun;

// Output kept for error details, in bytes.
inline constexpr std::size_t kOutputTailLimit = 12000;

// The receiver branch of the event pump, for a line of the current run: what
// it changes in the run and the events it means.
ReceiverEvents receiver_events_from_line(ReceiverRun& run, ReceiverLine line);

// Applies the events in order, then synchronises the windows.
void handle_receiver_events(App& app, ReceiverEvents events);

// Marks the run as stopping and sends "STOP" (noting when it was first
// sent): the events of that write, or Stopped when no receiver runs.
ReceiverEvents ask_receiver_to_stop(ReceiverRun& run);

// Stops the receiver; the tick starts it again 300 ms after it stopped.
void restart_receiver(App& app);

// The receiver and an update installation. ForUpdate (from the tick, once
// an installation is due): stops the receiver and holds it stopped, unless a
// mirroring session runs. Resume: starts a receiver held stopped for an
// installation that no longer runs. UpdateApplied: the framework took over;
// the program quits without stopping the receiver, which has ended already.
enum class ReceiverStopMode { Resume = 0, ForUpdate = 1, UpdateApplied = 2 };
void request_receiver_stop(App& app, ReceiverStopMode mode);

// Switches once per program run from the default to the classic receiver;
// true when it did.
bool fallback_to_classic(App& app, std::string_view reason);

// Whether an output line reports a failure the user must see.
bool is_fatal_line(std::string_view line, bool ready);

// The text with every run of digits that equals `pin` turned into
// asterisks; the text unchanged for an empty PIN.
std::string mask_pin(std::string_view text, std::string_view pin);

// Appends a line feed and the line, keeping the last kOutputTailLimit bytes
// without splitting a UTF-8 character.
void append_output_tail(std::string& tail, std::string_view line);
