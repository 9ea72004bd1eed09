#include "video_renderer.h"

#include <gst/gst.h>

#include <cstdio>

bool gstreamer_init() {
    gst_init(nullptr, nullptr);
    struct required_plugin {
        const char *name;
        const char *package;
    };
    static const required_plugin plugins[] = {
        {"app", "plugins-base"},
        {"libav", "libav"},
        {"playback", "plugins-base"},
        {"autodetect", "plugins-good"},
        {"videoparsersbad", "plugins-bad"},
    };
    GstRegistry *registry = gst_registry_get();
    bool all_found = true;
    for (const auto &p : plugins) {
        GstPlugin *plugin = gst_registry_find_plugin(registry, p.name);
        if (!plugin) {
            g_print("Required gstreamer plugin '%s' not found\n"
                    "Missing plugin is contained in  '[GStreamer 1.x]-%s'\n",
                    p.name, p.package);
            all_found = false;
            continue;
        }
        gst_object_unref(plugin);
    }
    if (!all_found) {
        g_print("\nif the plugin is installed, but not found, your gstreamer registry may have been corrupted.\n"
                "to rebuild it when gstreamer next starts, clear your gstreamer cache with:\n"
                "\"rm -rf ~/.cache/gstreamer-1.0\"\n\n");
    }
    return all_found;
}
