#include "picture_size.h"

// The parsers' interface is marked unstable: this module alone uses it.
#define GST_USE_UNSTABLE_API
#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gsth265parser.h>

#include <algorithm>
#include <optional>

namespace {

struct h264_codec {
    using parser = GstH264NalParser;
    using unit = GstH264NalUnit;
    // The next unit, up to the end of the access unit, and the same with its own end.
    static constexpr auto find = gst_h264_parser_identify_nalu_unchecked;
    static constexpr auto identify = gst_h264_parser_identify_nalu;
    static constexpr int ok = GST_H264_PARSER_OK;
    static constexpr int last = GST_H264_PARSER_NO_NAL_END;
    static constexpr int broken = GST_H264_PARSER_BROKEN_DATA;

    static bool parameter_set(const unit &u) { return u.type == GST_H264_NAL_SPS; }

    static std::optional<picture_size> size_of(parser *p, unit &u) {
        GstH264SPS sps{};
        if (gst_h264_parser_parse_sps(p, &u, &sps) != GST_H264_PARSER_OK) return std::nullopt;
        std::optional<picture_size> size;
        if (sps.width > 0 && sps.height > 0) size = {static_cast<unsigned>(sps.width), static_cast<unsigned>(sps.height)};
        gst_h264_sps_clear(&sps);
        return size;
    }
};

struct h265_codec {
    using parser = GstH265Parser;
    using unit = GstH265NalUnit;
    static constexpr auto find = gst_h265_parser_identify_nalu_unchecked;
    static constexpr auto identify = gst_h265_parser_identify_nalu;
    static constexpr int ok = GST_H265_PARSER_OK;
    static constexpr int last = GST_H265_PARSER_NO_NAL_END;
    static constexpr int broken = GST_H265_PARSER_BROKEN_DATA;

    static bool parameter_set(const unit &u) { return u.type == GST_H265_NAL_VPS || u.type == GST_H265_NAL_SPS; }

    static std::optional<picture_size> size_of(parser *p, unit &u) {
        if (u.type == GST_H265_NAL_VPS) {
            // Kept by the parser for the sequence parameter sets that follow.
            GstH265VPS vps{};
            gst_h265_parser_parse_vps(p, &u, &vps);
            return std::nullopt;
        }
        GstH265SPS sps{};
        if (gst_h265_parser_parse_sps(p, &u, &sps, TRUE) != GST_H265_PARSER_OK) return std::nullopt;
        if (sps.width <= 0 || sps.height <= 0) return std::nullopt;
        return picture_size{static_cast<unsigned>(sps.width), static_cast<unsigned>(sps.height)};
    }
};

// Walks the access unit's NAL units at every start code, as the decoder
// splits it (whatever a unit before claims to be, such as an end of
// sequence), and judges the size of each sequence parameter set, read with
// its exact end as the pipeline's parser reads it.
template <class codec>
picture_check check_units(typename codec::parser *parser, std::span<const unsigned char> access_unit, unsigned cap) {
    picture_check result;
    const guint8 *data = access_unit.data();
    size_t size = access_unit.size();
    size_t offset = 0;
    while (offset < size) {
        typename codec::unit unit{};
        int found = codec::find(parser, data, static_cast<guint>(offset), size, &unit);
        if (found != codec::ok && found != codec::broken) break;
        if (found == codec::ok && codec::parameter_set(unit)) {
            typename codec::unit whole{};
            found = codec::identify(parser, data, static_cast<guint>(offset), size, &whole);
            if (found == codec::ok || found == codec::last) {
                if (auto declared = codec::size_of(parser, whole)) {
                    if (declared->width > cap || declared->height > cap) return {picture_check::above, *declared};
                    result = {picture_check::within, *declared};
                }
            }
        }
        // The next search begins just behind this unit's start code.
        offset = std::max<size_t>(unit.offset, offset + 1);
    }
    return result;
}

} // namespace

unsigned picture_cap(unsigned announced_width, unsigned announced_height) {
    unsigned side = std::max({picture_min_cap, announced_width, announced_height});
    return (side + 63) / 64 * 64;
}

void picture_size_reader::parser_free::operator()(GstH264NalParser *parser) const {
    gst_h264_nal_parser_free(parser);
}

void picture_size_reader::parser_free::operator()(GstH265Parser *parser) const { gst_h265_parser_free(parser); }

picture_check picture_size_reader::check(std::span<const unsigned char> access_unit, bool h265, unsigned cap) {
    if (h265) {
        if (!h265_) h265_.reset(gst_h265_parser_new());
        return check_units<h265_codec>(h265_.get(), access_unit, cap);
    }
    if (!h264_) h264_.reset(gst_h264_nal_parser_new());
    return check_units<h264_codec>(h264_.get(), access_unit, cap);
}
