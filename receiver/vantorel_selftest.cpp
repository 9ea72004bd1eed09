/*
 * Runs the synthetic picture test: a live test-pattern pipeline whose sink draws into the embedded
 * child window, driven by a GLib loop that the normal command poll serves. The bus watch and the
 * poll share this loop. An error message sets the test_run result to 1 and quits, while STOP or a
 * lost host quits with result 0. Both sources are removed and the pipeline is set to NULL before
 * returning.
 */
#include "vantorel_selftest.h"

#include "video_renderer.h"
#include "vantorel_commands.h"
#include "vantorel_status.h"
#include "vantorel_window.h"

#include <gst/gst.h>
#include <gst/video/videooverlay.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Lets unique_ptr release GStreamer objects by dropping their reference.
struct gst_object_deleter {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
using element_ptr = std::unique_ptr<GstElement, gst_object_deleter>;

struct loop_deleter {
    void operator()(GMainLoop *loop) const { g_main_loop_unref(loop); }
};

struct test_run {
    GMainLoop *loop;
    int result;
};

void report_failure(const GError *error) {
    fprintf(stderr, "Vantorel synthetic pipeline failed: %s\n", error && error->message ? error->message : "unknown");
}

// A test picture that cannot be shown is a failed test, not a silent success.
gboolean on_bus_message(GstBus *, GstMessage *message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        report_failure(error);
        g_clear_error(&error);
        auto *run = static_cast<test_run *>(data);
        run->result = 1;
        g_main_loop_quit(run->loop);
    }
    return TRUE;
}

// Portrait 360x640 at 30 frames a second; the sink is named vantorel_test so it can be looked up
// once parsed.
std::string launch_line() {
    std::string line = "videotestsrc is-live=true pattern=ball ! "
                       "video/x-raw,width=360,height=640,framerate=30/1 ! videoconvert ! ";
    line += getenv("VANTOREL_TEST_HEADLESS") ? "fakesink name=vantorel_test sync=true"
                                             : "glimagesink name=vantorel_test force-aspect-ratio=true";
    return line;
}

void show_in_window(GstElement *sink) {
    const compat_window window = vantorel_create_video_window();
    // Nothing is attached without a child window or an overlay-capable sink, as with the headless
    // fakesink.
    if (!window || !sink || !GST_IS_VIDEO_OVERLAY(sink)) return;
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), window);
    // The sink takes no events, so pointer and key input over the window goes on to the host.
    gst_video_overlay_handle_events(GST_VIDEO_OVERLAY(sink), FALSE);
}

} // namespace

int vantorel_selftest() {
    const char *model = getenv("VANTOREL_TEST_MODEL");
    // Sets the iPad flag that the command poll reads when deciding on iPad fill.
    vantorel_is_ipad.exchange(model && std::string_view(model).starts_with("iPad") ? 1 : 0);
    gst_init(nullptr, nullptr);

    GError *error = nullptr;
    element_ptr pipeline(gst_parse_launch(launch_line().c_str(), &error));
    // gst_parse_launch can return a pipeline together with an error; the test fails in either
    // case.
    if (!pipeline || error) {
        report_failure(error);
        g_clear_error(&error);
        return 1;
    }
    element_ptr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "vantorel_test"));
    show_in_window(sink.get());
    vantorel_attach_probe(sink.get());

    std::unique_ptr<GMainLoop, loop_deleter> loop(g_main_loop_new(nullptr, FALSE));
    test_run run{loop.get(), 0};
    GstBus *bus = gst_element_get_bus(pipeline.get());
    const guint bus_watch = gst_bus_add_watch(bus, on_bus_message, &run);
    gst_object_unref(bus);
    // The poll gets this loop as its data, so STOP quits it.
    const guint poll = g_timeout_add(50, vantorel_commands, loop.get());

    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        report_failure(nullptr);
        run.result = 1;
    } else {
        vantorel_status_line("VANTOREL|READY\n");
        fputs("Synthetic test pattern only; this is not an AirPlay test.\n", stdout);
        g_main_loop_run(loop.get());
    }

    g_source_remove(poll);
    g_source_remove(bus_watch);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return run.result;
}
