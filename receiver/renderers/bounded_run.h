#pragma once
// Work that may never return, waited for a bounded time. GStreamer's state
// changes down to null wait for streaming threads, and a thread that never
// ends (a write to a hung disk, a library's own fault) would keep the caller
// for good: the recorder's stop of its pipeline. The work runs on a thread
// of its own; the caller waits at most the bound it names, and work that has
// not returned by then is left to its thread with what it holds (the caller
// hands it owning references), released whenever it returns. Called from
// any thread; the work runs on its own.
#include <chrono>
#include <functional>

// Whether the work returned within the bound. Where no thread can be
// started, the work runs on the caller's, without the bound.
bool bounded_run(std::function<void()> work, std::chrono::milliseconds bound);
