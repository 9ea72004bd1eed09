#include "player_registry.h"

#include "hls_element_set.h"

#include <gst/gst.h>

#include <string_view>
#include <vector>

namespace {

// The name the receiver's launch lines build their sources by.
constexpr std::string_view own_source = "appsrc";

// A source that takes web addresses and nothing else: http, https, and the
// Shoutcast forms of them (icy, icyx) that the web source fetches over HTTP.
// A source that also takes others goes: GIO's, with GVfs installed, takes
// http and file alike.
bool fetches_web_addresses_only(GstElementFactory *factory) {
    const gchar *const *protocols = gst_element_factory_get_uri_protocols(factory);
    if (!protocols || !*protocols) return false;
    for (; *protocols; protocols++) {
        std::string_view protocol = *protocols;
        if (protocol != "http" && protocol != "https" && protocol != "icy" && protocol != "icyx") return false;
    }
    return true;
}

bool names_other_addresses(GstElementFactory *factory) {
    return gst_element_factory_get_uri_type(factory) == GST_URI_SRC && !fetches_web_addresses_only(factory) &&
           GST_OBJECT_NAME(factory) != own_source;
}

// Calls f with each such source; every element factory is looked at,
// whatever its class says, as GStreamer looks up an address's source among
// all of them.
template <typename F>
void for_each_other_source(GstRegistry *registry, F f) {
    GList *factories = gst_registry_get_feature_list(registry, GST_TYPE_ELEMENT_FACTORY);
    for (GList *item = factories; item; item = item->next) {
        auto *factory = GST_ELEMENT_FACTORY(item->data);
        if (names_other_addresses(factory)) f(GST_PLUGIN_FEATURE(factory));
    }
    gst_plugin_feature_list_free(factories);
}

// Loading a plugin registers anew each of its elements that the registry no
// longer holds (the mirror pipeline's first queue loads the core elements,
// and the file and descriptor sources are back). A loaded plugin is never
// loaded again (gst_plugin_load_by_name and gst_plugin_feature_load hand it
// back as it is), so each plugin holding such a source is loaded first and
// its sources are removed after: no later load by name or by element brings
// them back. The receiver scans no plugin path after start, so no plugin
// joins later.
void remove_other_sources(GstRegistry *registry) {
    for_each_other_source(registry, [](GstPluginFeature *source) {
        if (GstPluginFeature *loaded = gst_plugin_feature_load(source)) gst_object_unref(loaded);
    });
    for_each_other_source(registry, [registry](GstPluginFeature *source) {
        gst_registry_remove_feature(registry, source);
    });
}

bool in_set(GstElementFactory *factory) {
    const char *klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    return hls_element_role_of(GST_OBJECT_NAME(factory), klass ? klass : "") != hls_element_role::outside_set;
}

// What a factory's sink pads take, all templates together.
GstCaps *sink_caps(GstElementFactory *factory) {
    GstCaps *caps = gst_caps_new_empty();
    for (const GList *item = gst_element_factory_get_static_pad_templates(factory); item; item = item->next) {
        auto *pad = static_cast<GstStaticPadTemplate *>(item->data);
        if (pad->direction == GST_PAD_SINK) caps = gst_caps_merge(caps, gst_static_caps_get(&pad->static_caps));
    }
    return caps;
}

void rank_set_decoders_first() {
    GList *decoders = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_NONE);
    struct decoder {
        GstElementFactory *factory;
        GstCaps *caps;
    };
    std::vector<decoder> set, others;
    for (GList *item = decoders; item; item = item->next) {
        auto *factory = GST_ELEMENT_FACTORY(item->data);
        GstCaps *caps = sink_caps(factory);
        // Decoder bins (decodebin, in the set) take anything: they decode no kind.
        if (gst_caps_is_any(caps)) {
            gst_caps_unref(caps);
            continue;
        }
        (in_set(factory) ? set : others).push_back({factory, caps});
    }
    for (const decoder &own : set) {
        guint rank = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(own.factory));
        for (const decoder &other : others) {
            guint above = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(other.factory)) + 1;
            if (above > rank && gst_caps_can_intersect(own.caps, other.caps)) rank = above;
        }
        player_registry_rank(GST_PLUGIN_FEATURE(own.factory), rank);
    }
    for (const auto *list : {&set, &others}) {
        for (const decoder &each : *list) gst_caps_unref(each.caps);
    }
    gst_plugin_feature_list_free(decoders);
}

} // namespace

void player_registry_rank(GstPluginFeature *feature, unsigned rank) {
    if (GstPluginFeature *loaded = gst_plugin_feature_load(feature)) {
        gst_plugin_feature_set_rank(loaded, rank);
        gst_object_unref(loaded);
    }
}

void player_registry_prepare() {
    remove_other_sources(gst_registry_get());
    rank_set_decoders_first();
}
