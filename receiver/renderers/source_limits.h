#pragma once
// Bounds the application source of a renderer pipeline: every appsrc the
// receiver feeds (the video and audio renderers' and the recorder's two)
// holds at most source_max_buffers buffers and about source_max_bytes bytes,
// and drops its oldest buffers when a peer sends more than the pipeline takes.
// The renderers call source_limits_apply once per source while its pipeline
// is built (before it leaves the ready state), on the thread that builds it.
// The drop report comes from whichever thread pushes into the source.
#include "logger.h"

#include <gst/gst.h>

#include <cstdint>

// Far above what a real stream leaves queued (a few frames while the pipeline
// keeps up; behind a stalled one, over three seconds of 4K video at 40 Mbit/s
// or 17 s of 60 frames per second, on top of its queue) and above the largest
// burst pushed at once; a full source holds about 16 MiB, or 8 s of audio
// frames.
constexpr uint64_t source_max_buffers = 1024;
constexpr uint64_t source_max_bytes = 16 << 20;

// Sets the limits and the leaky mode on source, and logs one warning naming
// the stream ("video", "audio", ...; a string literal) each time the source
// starts dropping after it had run empty.
void source_limits_apply(GstElement *source, logger_t *logger, const char *stream);
