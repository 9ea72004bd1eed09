// A GStreamer plugin of two stand-in decoders, of H.264 and of H.265,
// ranked above FFmpeg's as hardware decoder plugins are: each fails on the
// first buffer it gets. The HLS tests load it into a receiver's private
// registry to show that the player plugs its own decoders whatever else is
// installed.
#include <gst/gst.h>

namespace {

struct standin_decoder {
    GstElement element;
    GstPad *sink;
    GstPad *src;
};

struct standin_decoder_class {
    GstElementClass element_class;
};

GstFlowReturn fail_on_buffer(GstPad *, GstObject *parent, GstBuffer *buffer) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(parent, STREAM, DECODE, ("stand-in decoder: decodes nothing"), (nullptr));
    return GST_FLOW_ERROR;
}

void standin_init(GTypeInstance *instance, gpointer klass) {
    auto *self = reinterpret_cast<standin_decoder *>(instance);
    auto *element_class = static_cast<GstElementClass *>(klass);
    self->sink = gst_pad_new_from_template(gst_element_class_get_pad_template(element_class, "sink"), "sink");
    gst_pad_set_chain_function(self->sink, fail_on_buffer);
    gst_element_add_pad(&self->element, self->sink);
    self->src = gst_pad_new_from_template(gst_element_class_get_pad_template(element_class, "src"), "src");
    gst_element_add_pad(&self->element, self->src);
}

// class_data: the codec's caps text.
void standin_class_init(gpointer klass, gpointer class_data) {
    auto *element_class = static_cast<GstElementClass *>(klass);
    const auto *codec = static_cast<const char *>(class_data);
    gst_element_class_add_pad_template(
        element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(codec)));
    gst_element_class_add_pad_template(
        element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string("video/x-raw")));
    gst_element_class_set_static_metadata(element_class, "Stand-in decoder", "Codec/Decoder/Video/Hardware",
                                          "Fails on every stream", "Vantorel tests");
}

GType standin_type(const char *name, const char *codec) {
    GTypeInfo info{};
    info.class_size = sizeof(standin_decoder_class);
    info.class_init = standin_class_init;
    info.class_data = codec;
    info.instance_size = sizeof(standin_decoder);
    info.instance_init = standin_init;
    return g_type_register_static(GST_TYPE_ELEMENT, name, &info, GTypeFlags{});
}

gboolean plugin_init(GstPlugin *plugin) {
    return gst_element_register(plugin, "standinh264dec", GST_RANK_PRIMARY + 2,
                                standin_type("StandinH264Dec", "video/x-h264")) &&
           gst_element_register(plugin, "standinh265dec", GST_RANK_PRIMARY + 2,
                                standin_type("StandinH265Dec", "video/x-h265"));
}

} // namespace

#define PACKAGE "vantorel-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, standindecoders, "Stand-in decoders for the HLS tests",
                  plugin_init, "1.0", "LGPL", PACKAGE, "https://example.invalid/")
