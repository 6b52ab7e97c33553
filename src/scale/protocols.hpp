// The scale makers' own protocols: Toledo continuous, SICS and SMA.  Each
// parser takes one frame as the receive buffer cuts it (every byte one code
// point, so status bytes with bit 7 set survive) and says what the frame
// holds: a weight with its full reading, a reading without a value
// (overload, busy, error), a checksum that does not match, or nothing.
//
// Framing, as their rows' framers cut it (framing.hpp):
// - Toledo: STX SWA SWB SWC, 6 weight digits, optionally 6 tare digits, CR,
//   optionally a checksum byte.  toledo_frame() finds the next frame.
// - SICS: lines ending CR LF; the parser gets one line with its line feed.
// - SMA: LF ... CR; the parser gets the frame from its LF to its CR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "record/status.hpp"

namespace protocol {

struct frame_result {
    enum kind {
        ignored,       // not a frame of the protocol, or nothing to report
        with_value,    // a value: weight and reading are set
        no_value,      // the reading changed but carries no value
        bad_checksum,  // dropped: the checksum did not match
        scale_error,   // an error answer; reading says "no value"
        answer,        // an answer to a command (SICS "Z A", "T S ...", "TAC I"): no reading
    };
    kind what = ignored;
    // The integer part of the value's magnitude (ALG3 gives 25 for +025.5).
    std::uint64_t weight = 0;
    status::reading reading;
};

// with_reading false: what and weight only, the reading left empty, which
// is all a frame that is not the last of a read needs, and much cheaper.
frame_result parse_toledo(std::u32string_view frame, bool with_reading = true);
frame_result parse_sics(std::u32string_view line, bool with_reading = true);
frame_result parse_sma(std::u32string_view frame, bool with_reading = true);

// Where the next Toledo frame lies in text, from `from` on.
struct toledo_span {
    enum kind {
        none,      // no frame can start before `resume`; drop text before it
        partial,   // a frame starts at begin and is still arriving
        complete,  // [begin, end) is a frame (with its checksum, if any)
    };
    kind what = none;
    std::size_t begin = 0, end = 0;
    std::size_t resume = 0;  // none: where to look next
};
// at_end: no more text will follow for now (the line fell silent), so a
// frame ending in CR has no checksum.
toledo_span toledo_frame(std::u32string_view text, std::size_t from, bool at_end) noexcept;

// The Toledo checksum of the bytes (STX through CR): the two's complement
// of the sum of their low 7 bits, low 7 bits kept.
std::uint8_t toledo_checksum(std::u32string_view bytes) noexcept;

// The SICS and SMA frames longest that can be valid; longer ones are junk.
constexpr std::size_t sics_max_line = 64;
constexpr std::size_t sma_frame_length = 20;  // LF, 18 characters, CR

}  // namespace protocol
