#pragma once

#include <chrono>

// Every deadline of the control center is a reading of the monotonic clock.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
