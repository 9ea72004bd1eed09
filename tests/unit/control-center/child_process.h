#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "win.h"

// A child started through the process layer together with its job, which
// kills and reaps it when the test drops it.
struct TestChild {
  win::ChildProcess process;
  win::Job job;
};

// Runs a /bin/sh script; `arguments` become $1, $2, ...
inline win::ProcessSpec shell_spec(const std::string& script, const std::vector<std::string>& arguments = {}) {
  win::ProcessSpec spec{"/bin/sh", {"-c", script, "sh"}, win::current_environment(),
                        std::filesystem::temp_directory_path()};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  return spec;
}

inline std::optional<TestChild> start_child(const win::ProcessSpec& spec) {
  auto process = win::create_process(spec);
  auto job = win::Job::create();
  if (!process || !job) {
    ADD_FAILURE() << "child not started: " << process.error() << job.error();
    return std::nullopt;
  }
  TestChild child{std::move(process).value(), std::move(job).value()};
  if (auto error = child.job.assign(child.process.pid)) {
    ADD_FAILURE() << "child not assigned: " << *error;
    return std::nullopt;
  }
  return child;
}

// Everything until end of file; nothing when the end does not come within
// ten seconds or the read fails.
inline std::optional<std::string> read_until_end(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const Result<std::size_t> got = win::read_some(fd, buffer);
    if (!got) return std::nullopt;
    if (got.value() == 0) return text;
    text.append(buffer.data(), got.value());
  }
}
