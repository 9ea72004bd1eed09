#pragma once

// The worker threads of one receiver run: a reader for each output pipe,
// which cuts the bytes into lines and posts each one parsed, and the exit
// waiter, which posts the end of the process after both readers ended.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "receiver_line.h"
#include "win.h"

// Lines are cut after this many bytes when no line feed came.
inline constexpr std::size_t kMaxReceiverLine = 65536;

// Parses one trimmed line: a status line ("VANTOREL|KIND|...") or any other
// text.
ReceiverLine parse_receiver_line(std::string_view trimmed);

// Thread body: reads the pipe until its end or an error and posts every
// non-empty line with the run's generation.
void read_receiver_output(win::UniqueFd pipe, std::uint64_t generation);

// Thread body: joins the standard-output reader, then the standard-error
// reader, waits for the process, sets `exited` and posts the exit.
void wait_for_receiver_exit(int pid, std::thread stdout_reader, std::thread stderr_reader,
                            std::shared_ptr<std::atomic<bool>> exited, std::uint64_t generation);
