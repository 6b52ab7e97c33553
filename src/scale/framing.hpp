// The framings: how the receive buffer cuts a row's text into what its
// parser reads.  Each row of the table of algorithms names one; a format
// with a framing of its own brings its framer with its parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "scale/protocols.hpp"
#include "scale/weight_parsers.hpp"

// How much the buffer may hold.  A frame still waiting for its ETX beyond
// this many characters is given up, up to the next STX after it.
constexpr std::size_t max_pending_frame = 64 * 1024;

// What the buffer reports for each weight: the weight and the text that
// gave it (the frame, or the whole buffer).
using publish_fn = std::function<void(std::uint64_t weight, std::u32string_view text)>;

// For the protocols' framings: every frame cut and what its parser made of
// it (a weight, a reading without value, a bad checksum, ...), the reading
// itself left out: parse the frame again with it for the frame that counts.
// Given, it takes the place of publish for them.
using frame_fn = std::function<void(const protocol::frame_result& result, std::u32string_view frame)>;

// A protocol's parser: one frame into its full reading (with_reading), or
// into what it is and its weight alone.
using frame_parser = protocol::frame_result (*)(std::u32string_view frame, bool with_reading);

// Where a framer hands what it cuts: the parsers and bounds of the row
// being read, and the caller's reports.
struct frame_sink {
    weight_parser parse;      // nullptr: frames are dropped
    frame_parser read_frame;  // nullptr: parse reads the frames
    std::size_t max_frame;    // the row's bound on a frame still arriving
    std::size_t min_length;   // the row's least text for a whole-buffer parser
    const publish_fn& publish;
    const frame_fn* on_frame;

    // One frame cut: counted, parsed (read_frame, else parse) and reported.
    void give(std::u32string_view frame) const;
};

// A framing.  cut hands every frame that the buffer now holds to the sink,
// the text from fresh on being new since the last call, and leaves in the
// buffer only what can still join a frame, bounded by the row's max_frame
// where the framing needs it.  at_end: the read brought nothing, the line
// fell silent (fresh is then the buffer's size); most framings do nothing.
struct framer {
    void (*cut)(std::u32string& buffer, std::size_t fresh, bool at_end, const frame_sink& to);
    // False where the parser gets the whole buffer, whatever text it holds,
    // rather than frames the text delimits.
    bool delimited;
};

namespace framing {
extern const framer stx_etx;       // each STX...ETX frame alone; text outside frames is dropped
extern const framer whole_buffer;  // the whole buffer, emptied when it gives a weight
extern const framer toledo;        // STX SWA SWB SWC digits CR [checksum] (protocol::toledo_frame)
extern const framer lf_lines;      // each line up to its LF (SICS: CR LF)
extern const framer lf_cr;         // each LF...CR frame alone (SMA)
}  // namespace framing
