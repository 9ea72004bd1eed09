/*
 * Gives this process's GStreamer hooks one tracer, made on first use and held for the process, and
 * lets hooks tell elements apart by the factory that made them or by a type looked up by name.
 */
#include "process_tracer.h"

#include <cstring>

namespace {

GstTracer *process_tracer() {
    // The type is registered and its one object made on the first call only; ref_sink takes the
    // floating reference, so the tracer is never freed.
    static GstTracer *const tracer = [] {
        GType type = g_type_register_static_simple(GST_TYPE_TRACER, "VantorelProcessTracer", sizeof(GstTracerClass),
                                                   nullptr, sizeof(GstTracer), nullptr, GTypeFlags{});
        auto *made = static_cast<GstTracer *>(g_object_new(type, nullptr));
        gst_object_ref_sink(made);
        return made;
    }();
    return tracer;
}

} // namespace

void process_tracer_hook(const char *name, GCallback hook) { gst_tracing_register_hook(process_tracer(), name, hook); }

bool element_made_by(GstElement *element, const char *factory) {
    GstElementFactory *made_by = gst_element_get_factory(element);
    // An element made without a factory has none, and never matches.
    return made_by && strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(made_by)), factory) == 0;
}

bool element_is_a(GstElement *element, const char *type_name) {
    GType type = g_type_from_name(type_name);
    return type && g_type_is_a(G_OBJECT_TYPE(element), type);
}
