#pragma once
// GStreamer audio output of the receiver: one prepared pipeline for AAC-ELD
// (screen-mirroring sound, compression type 8) and one for ALAC (music,
// compression type 2); each new stream selects one. The module also owns the
// volume and the mute state of both pipelines.
//
// Building and the bus watches belong to the main thread; selection, frames,
// volume, mute and stop may come from any thread.
#include "logger.h"

#include <cstdint>

// Builds both pipelines (they stay in the null state). audiosink is the sink's
// launch-line text; the two sync flags choose sink synchronisation for the
// ALAC and the AAC-ELD pipeline. A non-empty audio_rtp_pipeline sends the
// decoded audio as L16 RTP through that launch-line tail instead of playing
// it. A launch line that does not parse ends the process.
void audio_renderer_init(logger_t *render_logger, const char *audiosink, const bool *audio_sync,
                         const bool *video_sync, const char *audio_rtp_pipeline);

// Selects and plays the pipeline for a new stream of compression type *ct.
void audio_renderer_start(unsigned char *ct);

// Pushes one decrypted frame; *ntp_time is its presentation time on the
// real-time clock (nanoseconds since 1970), used when the pipeline
// synchronises. The sequence number is not used.
void audio_renderer_render_buffer(unsigned char *data, int *data_len, unsigned short *seqnum, uint64_t *ntp_time);

// Ends the pipeline in use; no pipeline is in use afterwards.
void audio_renderer_stop();

// 0 to 10 (clamped); takes effect only while a pipeline is in use.
void audio_renderer_set_volume(double volume);

// Mutes or unmutes both pipelines at once, also before they exist or while
// none is in use; pipelines keep the state across streams.
void audio_renderer_set_mute(bool mute);

// Nothing to do: frames are not queued outside the pipeline.
void audio_renderer_flush();

// Stops and releases both pipelines (at shut-down).
void audio_renderer_destroy();

// Installs the bus watch of pipeline id (0 AAC-ELD, 1 ALAC) on the main loop
// (a GMainLoop); an error on the bus quits that loop. Returns the source id,
// 0 when there is no such pipeline.
unsigned int audio_renderer_listen(void *loop, int id);
