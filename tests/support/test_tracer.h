#pragma once
// The GObject side of the tests' GStreamer tracers, one tracer type per
// plugin: each tracer runs the plugin's setup as it is made, with the
// params GST_TRACERS gave it ("" without), to read them and register its
// hooks. Included by one file of each plugin.
#include <gst/gst.h>

namespace test_tracer {

using setup_function = void (*)(GstTracer *tracer, const char *params);

struct instance {
    GstTracer tracer;
};

struct klass {
    GstTracerClass tracer_class;
};

inline GObjectClass *parent_class = nullptr;
inline setup_function setup = nullptr;

inline void constructed(GObject *object) {
    parent_class->constructed(object);
    gchar *params = nullptr;
    g_object_get(object, "params", &params, nullptr);
    setup(GST_TRACER(object), params ? params : "");
    g_free(params);
}

inline void class_init(gpointer tracer_class, gpointer) {
    parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(tracer_class));
    G_OBJECT_CLASS(tracer_class)->constructed = constructed;
}

// Registers the plugin's tracer under `name`, its type as `type_name`.
inline gboolean register_tracer(GstPlugin *plugin, const char *name, const char *type_name, setup_function run) {
    setup = run;
    GTypeInfo info{};
    info.class_size = sizeof(klass);
    info.class_init = class_init;
    info.instance_size = sizeof(instance);
    return gst_tracer_register(plugin, name, g_type_register_static(GST_TYPE_TRACER, type_name, &info, GTypeFlags{}));
}

} // namespace test_tracer
