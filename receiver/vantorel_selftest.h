#pragma once
// The synthetic picture test of the embedded receiver ("--vantorel-selftest"):
// a moving test picture instead of a mirror stream, shown in the embedded
// window and served by the command poll like a mirrored picture, with no
// AirPlay service at all.

// Runs until "STOP", a closed standard input or a vanished host window.
// "VANTOREL_TEST_MODEL" beginning with "iPad" makes it behave as for an iPad
// client; with "VANTOREL_TEST_HEADLESS" the picture goes to a sink without a
// window. Returns the exit code: 0, or 1 when the test pipeline fails.
int vantorel_selftest();
