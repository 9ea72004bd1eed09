#pragma once
// The video and audio dump files of the options "-vdmp" and "-admp": the
// streams exactly as they reach the renderers, for inspection.
#include <cstdint>

// Called on the mirror thread for every access unit (start-code form).
void dump_video_frame(const unsigned char *data, int len);
// Called on the audio thread for every decrypted audio payload.
void dump_audio_frame(const unsigned char *data, int len);
// A new audio stream of compression type ct: a dump file of another kind is closed.
void dump_audio_format(uint8_t ct);
// Closes both files; the video file ends with a start code. At shut-down.
void close_dumps();
