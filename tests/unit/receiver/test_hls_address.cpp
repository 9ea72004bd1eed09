#include "hls_address.h"

#include <gtest/gtest.h>

namespace {

// Each line and the address in it the player may not fetch ("" for none).
TEST(HlsAddress, FindsTheFirstAddressThatIsNotAWebOne) {
    struct line_case {
        const char *line, *foreign;
    } cases[] = {
        {"segment00001.ts", ""},
        {"../media/segment.ts?token=a:b", ""}, // a colon after a slash is no scheme's
        {"//cdn.example/segment.ts", ""},
        {"http://cdn.example/a.ts", ""},
        {"HTTPS://cdn.example/a.ts\r", ""},
        {"#EXTINF:3.000,", ""},
        {"", ""},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {" \tfile:///tmp/video.ts \r", "file:///tmp/video.ts"},
        {"data:video/mp2t;base64,AAAA", "data:video/mp2t;base64,AAAA"},
        {"httpx://cdn.example/a.ts", "httpx://cdn.example/a.ts"},
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"file:///k.key\",IV=0x1", "file:///k.key"},
        {"#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"1@0\"", ""},
        {"#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\",NAME=\"x\"", ""},
        {"#EXT-X-PART:URI=\"p.ts\",DURATION=1,X=\"y\",URI=\"rtsp://h/p\"", "rtsp://h/p"},
        {"#EXT-X-MAP:URI=\"giosrc:unterminated", "giosrc:unterminated"},
        // Unquoted values, as the parsers take them: up to the next comma.
        {"#EXT-X-KEY:METHOD=AES-128,URI=file:///k.key,IV=0x1", "file:///k.key"},
        {"#EXT-X-KEY:METHOD=AES-128, URI=FILE:///k.key", "FILE:///k.key"},
        {"#EXT-X-MAP:URI=file:///init.mp4", "file:///init.mp4"},
        {"#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"a,b\",URI=fd://3", "fd://3"},
        {"#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=data:x,CODECS=\"avc1\"", "data:x"},
        {"#EXT-X-SESSION-KEY:METHOD=AES-128,URI=udp://0.0.0.0:5000", "udp://0.0.0.0:5000"},
        {"#EXT-X-KEY:METHOD=AES-128,URI=key.bin,IV=0x1", ""},
        {"#EXT-X-MAP:URI=https://cdn.example/init.mp4,BYTERANGE=1@0", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(hls_address_foreign(c.line), c.foreign);
    }
}

// What a source is made for: a web address, or none; one without a scheme
// is none.
TEST(HlsAddress, TakesOnlyWebAddressesForSources) {
    struct address_case {
        const char *address;
        bool web;
    } cases[] = {
        {"http://cdn.example/a.ts", true}, {"HTTPS://cdn.example/k", true}, {"appsrc://k", false},
        {"file:///etc/passwd", false},     {"icy://cdn.example/a", false},  {"segment.ts", false},
        {"", false},                       {"1http://x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(hls_address_is_web(c.address), c.web);
    }
}

} // namespace
