#include "soup_session_type.h"

#include <gst/gst.h>

#include <dlfcn.h>

#include <initializer_list>

GType soup_session_type_load() {
    GstPluginFeature *source = GST_PLUGIN_FEATURE(gst_element_factory_find("souphttpsrc"));
    if (!source) return 0;
    GstPluginFeature *loaded = gst_plugin_feature_load(source);
    gst_object_unref(source);
    if (!loaded) return 0;
    gst_object_unref(loaded);
    // The library the plugin loaded, never another one.
    for (const char *name : {"libsoup-3.0.so.0", "libsoup-2.4.so.1"}) {
        void *library = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        if (!library) continue;
        auto session_type = reinterpret_cast<GType (*)()>(dlsym(library, "soup_session_get_type"));
        GType type = session_type ? session_type() : 0;
        // The plugin keeps the library loaded for the life of the process.
        dlclose(library);
        if (!type) continue;
        // Its signals exist once its class is made; the class is kept, as
        // libsoup is never unloaded.
        g_type_class_ref(type);
        return type;
    }
    return 0;
}
