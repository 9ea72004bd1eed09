#pragma once
// GStreamer video output of the receiver.

// Initialises GStreamer and checks that the plug-ins the pipelines need are
// registered; prints what is missing and returns false when any is.
bool gstreamer_init();
