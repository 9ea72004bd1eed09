#pragma once
// The addresses an HLS playlist names, judged by their scheme. A peer names
// every address the player fetches (media playlists, segments, keys, init
// sections, parts), and the player may fetch only web addresses (http,
// https); an address without a scheme resolves against the playlist's own
// web address. Read line by line, as the players' playlist parsers read:
// the URI line after a tag, and every URI attribute of a tag, quoted
// (URI="...") or not (URI=...,). An address is judged without the white
// space around it: " file:///..." is refused, though the parsers would join
// it to the playlist's own address. Called by the HLS player's watch on the
// streaming thread that hands the demuxer its playlist (hls_picture_cap.h),
// by the HLS request handler on the HTTP thread for each playlist it serves
// the player, and by the source guard (hls_source_guard.h) on the thread
// that sets a source going; plain functions, any thread.
#include <string>
#include <string_view>

// The first address the line names that is not a web address, or an empty
// view when it names none. A line may end in a carriage return.
std::string_view hls_address_foreign(std::string_view line);

// The first such address in any line of the playlist, or an empty view.
std::string_view hls_address_foreign_in(std::string_view playlist);

// Whether an address a source is made for is a web one: its scheme, read as
// gst_uri_is_valid reads it, is http or https. One without a scheme is not.
bool hls_address_is_web(std::string_view address);

// The error line of a video refused for naming the address (its first 200
// bytes shown).
std::string hls_address_refusal(std::string_view address);
