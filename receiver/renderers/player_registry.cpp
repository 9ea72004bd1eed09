#include "player_registry.h"

#include "hls_element_set.h"

#include <gst/gst.h>

#include <string_view>
#include <vector>

namespace {

// The name the receiver's launch lines build their sources by.
constexpr std::string_view own_source = "appsrc";

bool fetches_web_addresses(GstElementFactory *factory) {
    const gchar *const *protocols = gst_element_factory_get_uri_protocols(factory);
    for (; protocols && *protocols; protocols++) {
        std::string_view protocol = *protocols;
        if (protocol == "http" || protocol == "https") return true;
    }
    return false;
}

// Every element factory, whatever its class says, as GStreamer looks up an
// address's source among all of them.
void remove_other_sources(GstRegistry *registry) {
    GList *factories = gst_registry_get_feature_list(registry, GST_TYPE_ELEMENT_FACTORY);
    for (GList *item = factories; item; item = item->next) {
        auto *factory = GST_ELEMENT_FACTORY(item->data);
        if (gst_element_factory_get_uri_type(factory) != GST_URI_SRC || fetches_web_addresses(factory) ||
            GST_OBJECT_NAME(factory) == own_source) {
            continue;
        }
        gst_registry_remove_feature(registry, GST_PLUGIN_FEATURE(factory));
    }
    gst_plugin_feature_list_free(factories);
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
        // Loading a plugin registers its elements again, at their own
        // ranks: the set's are loaded before they are ranked.
        if (GstPluginFeature *loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(own.factory))) {
            gst_plugin_feature_set_rank(loaded, rank);
            gst_object_unref(loaded);
        }
    }
    for (const auto *list : {&set, &others}) {
        for (const decoder &each : *list) gst_caps_unref(each.caps);
    }
    gst_plugin_feature_list_free(decoders);
}

} // namespace

void player_registry_prepare() {
    remove_other_sources(gst_registry_get());
    rank_set_decoders_first();
}
