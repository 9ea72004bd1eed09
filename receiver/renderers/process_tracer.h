#pragma once
// The one tracer this process registers its own GStreamer hooks for (the
// source guard, the download watch, the watch of failing downloads, the
// download and output loop guards, the watch of empty streams). It has
// nothing of its own: GStreamer keeps every hook for the life of the
// process. Made on the main thread by gstreamer_init, after gst_init and
// before any pipeline is built, as GStreamer's table of hooks is not
// guarded against a hook added while others are called.
#include <gst/gst.h>

// Registers `hook` for the hook point `name` ("element-change-state-pre", ...).
void process_tracer_hook(const char *name, GCallback hook);

// Whether the element was made by the factory of that name, as hooks tell
// the elements they watch.
bool element_made_by(GstElement *element, const char *factory);

// Whether the element is of the type of that name or one derived from it
// (false while no such type is loaded).
bool element_is_a(GstElement *element, const char *type_name);
