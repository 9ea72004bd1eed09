#pragma once
// The streams of playbin3's HLS demuxer (hlsdemux2, GStreamer 1.22) that end
// before any of their data came. The demuxer takes a failed download of a
// video's last segment (its connection cut in the body) as the video's end,
// and ends each stream with what came of it; a stream whose data lay past
// the cut ends with nothing (a fragmented MP4 segment holds all its video
// before its audio). playbin3 then sat for good at position 0:
// - with the stream's caps known, its decodebin3 holds the stream's end
//   until every other stream has ended, while the stream's sink, which got
//   neither data nor end, keeps the player from playing (it waits for every
//   sink's first data): the others never get to their ends;
// - with none, decodebin3 never builds the stream's decoder and output, and
//   playbin3 plays no stream before every chosen one has its output.
// So each stream the demuxer puts out is watched; one that ends having
// carried neither a buffer nor a gap since it started or was last flushed,
// while the demuxer is to play on:
// - with caps, gets a gap at its segment's start right before its end: its
//   sink is ready on the gap, and the others play on to their ends;
// - without, ends the video: an error from the demuxer.
// The demuxer also ends each stream it lets go of as it goes down: those are
// left alone.
// Started once by gstreamer_init, on the main thread right after gst_init,
// before any pipeline is built (GStreamer's table of hooks is not guarded
// against a hook added while others are called). The hook runs on the
// thread that adds the demuxer's pads; the watch on the threads that push on
// them: the demuxer's output thread (all its streams), the one that flushes
// them for a seek and the one that sets the demuxer down.

void hls_empty_streams_start();
