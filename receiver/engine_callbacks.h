#pragma once
// The receiver program's answers to the protocol engine's callbacks.
#include "raop.h"
#include "vantorel_window.h"  // vantorel_is_ipad

#include <string>

// Fills the engine's callback record with the program's handlers;
// default_receiver when the program runs as the stand-in default receiver.
void fill_engine_callbacks(raop_callback_set *callbacks, bool default_receiver);

// The PIN as a picture of large characters for the log; empty when the text
// is not a decimal number.
std::string create_pin_display(const char *pin);

// Maps an AirPlay volume in dB to the GStreamer volume and records it as the
// client's current volume; returns the GStreamer volume.
double audio_volume_to_gain(float volume);
