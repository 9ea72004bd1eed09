#pragma once
// GStreamer video output of the receiver: the mirror stream (H.264 or H.265
// access units), the cover-art still picture, an HLS video played by
// GStreamer's player element, and in embedded mode the frame probe that keeps
// the last decoded frame for the display ratio and snapshots.
#include "logger.h"

#include <glib.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdint>

// Initialises GStreamer and checks that the plug-ins the pipelines need are
// registered; prints what is missing and returns false when any is. The
// automatic video sinks never choose DirectFB's sink: it crashes the process
// where no display runs.
bool gstreamer_init();

// Whether the sink named is one that chooses the real sink itself
// (autovideosink, fpsdisplaysink): it needs a display server to find one.
bool video_sink_is_automatic(const char *videosink);

// Prepares every pipeline in the ready state: H.264, then H.265 with
// h265_support, then the cover-art picture with coverart_support; with an
// HLS address (uri) only the player ("playbin" for playbin_version 2,
// "playbin3" for 3), which is then the pipeline in use. Ends the process with
// exit code 1 when a pipeline cannot be built or made ready.
// initial_fullscreen is not used here.
void video_renderer_init(logger_t *render_logger, const char *server_name, const int32_t videoflip[2],
                         const char *parser, const char *rtp_pipeline, const char *decoder,
                         const char *converter, const char *videosink, const char *videosink_options,
                         bool initial_fullscreen, bool video_sync, bool h265_support,
                         bool coverart_support, unsigned int playbin_version, const char *uri);

// A new session: no pipeline in use until the next codec announcement; the
// HLS player is pointed at its address and paused (buffering starts it).
void video_renderer_start();

// The largest picture width and height a mirror stream may declare (see
// picture_cap); 4096 until set. The setting outlives every rebuild.
void video_renderer_set_picture_cap(unsigned side);

// Selects and starts the pipeline for the stream (0), or refuses it (-1): an
// H.265 stream without an H.265 pipeline, or a pipeline of another kind in use.
int video_renderer_choose_codec_and_size(bool video_is_jpeg, bool video_is_h265, int32_t width_source,
                                         int32_t height_source, int32_t x_offset, int32_t y_offset,
                                         int32_t width, int32_t height);

// Pushes one access unit. Returns 0, or, with video sync, by how many ns the
// time lies before the pipeline's base time (the caller raises its clock
// offset by it and presents the unit again). nal_count is not used. Once a
// unit's sequence parameter set declares a picture above the cap, that unit
// and the ones after it are dropped (with one error per declared size) until
// a unit brings one within the cap; a new session starts without refusal.
uint64_t video_renderer_render_buffer(unsigned char *data, int *data_len, int *nal_count, uint64_t *ntp_time);

// Shows a JPEG picture while the cover-art pipeline is the one in use. The
// covers a restart after a failed one drops are counted in a warning.
void video_renderer_display_jpeg(const void *data, int *data_len);

// Puts artist and title on the cover-art picture (the album is not shown).
void video_renderer_set_track_metadata(const char *title, const char *artist, const char *album);

// Pauses or plays the pipeline in use. For the HLS player they are the rate
// the sender asked for, which its buffering, scrubs and start keep: a resume
// while it fills its buffer plays once the buffer is full, and a pause that
// comes before the video's player is built holds for that player.
void video_renderer_pause();
void video_renderer_resume();
// Stops the pipeline in use, forgets the last frame and, in embedded mode,
// prints "VANTOREL|IDLE".
void video_renderer_stop();
// True while a mirror pipeline (H.264 or H.265) is selected and not stopped.
bool video_renderer_mirror_in_use();
// True once a bus error has taken the pipeline out of use and quit the main
// loop, until the next video_renderer_init: the pipeline, still selected, can
// show nothing more.
bool video_renderer_failed();
// Clears the cover-art picture by stopping and restarting its pipeline: 0, or
// -1 when the cover-art pipeline is not in use or does not come back.
int video_renderer_cycle();
// Takes every pipeline out of use and down; the HLS player goes down on its
// own thread (hls_player_worker.h), so that nothing here waits for it.
void video_renderer_destroy();
// Waits at most `bound` until every HLS player went down; true when all
// did. For the process's end.
bool video_renderer_wait_players_down(std::chrono::milliseconds bound);
void video_renderer_flush();
void video_renderer_set_device_model(const char *model, const char *name);

// HLS playback controls, called from the engine's HLS callbacks (server
// thread) and the main loop's end-of-stream watch. The player's state
// changes and seeks they ask for are made on the HLS players' own thread
// (hls_player_worker.h): none of them waits for the player.
// A video handed over: the start position to seek to once the player can
// seek; it plays unless the sender pauses it.
void video_renderer_set_start(float seconds);
// Seeks within the duration and goes on paused or playing as the sender last
// asked; while the player cannot tell the duration, the seek waits until it
// can. playbin3 seeks one at a time, the next 3 s after the last one
// completed (or failed, or was made 6 s ago without completing); a scrub
// meanwhile waits, the newest replacing the one before.
void video_renderer_seek(float seconds);
// Takes the player to the ready state (stop, end of stream), for good: nothing
// queued before (its buffering, a held scrub) nor a later control starts it
// again; the next video gets a new player.
void video_renderer_hls_ready();
// video_renderer_hls_ready for the sender's /stop: the video is not handed
// over again after it, and the end of stream watch tells it (hls_end::stopped).
void video_renderer_hls_stop();
enum class hls_end {
    none,
    ended,
    // playbin3's demuxer gave up on the video before exposing its streams,
    // though no download failed (hls_demuxer_give_up.h); not after a /stop.
    demuxer_gave_up,
    // The sender's /stop: the player is kept no longer, the sender's
    // connections are.
    stopped,
};
// Each end of the player once: its end of stream, its error (a refusal of
// its picture cap among them), or the sender's /stop, which still follows a
// give-up. The player is then taken to the ready state at once; from then
// on its bus, scrubs, pauses and resumes set it going no more.
hls_end video_renderer_eos_watch();
// The player's volume, clamped to 0..10.
void video_renderer_hls_set_volume(double volume);
// Duration and position (-1 unknown) in seconds, the seekable range, the rate
// (1 playing, 0 otherwise; a player stopped for good is told as ready, also
// before its change is made) and the buffer flags. Without a player the buffer
// flags are left as they are.
void video_get_playback_info(double *duration, double *position, double *seek_start, double *seek_duration,
                             float *rate, bool *buffer_empty, bool *buffer_full);

// Installs the bus watch of pipeline id on the loop's context: errors quit
// the loop. Returns the source id, 0 when there is no such pipeline.
guint video_renderer_listen(GMainLoop *loop, int id);

// The native window (X11 window id) every video sink that asks for one gets.
void video_renderer_set_window_handle(guintptr handle);

// Embedded mode: keeps the last frame that reaches the sink and reports size changes.
GstPadProbeReturn vantorel_frame_probe(GstPad *pad, GstPadProbeInfo *info, gpointer data);
void vantorel_attach_probe(GstElement *element);
// Display aspect ratio of the last frame as a reduced fraction; false without one.
bool vantorel_display_size(int *numerator, int *denominator);
// Writes the last frame as a binary PPM file; false on any failure.
bool vantorel_snapshot(const char *path);
