// The table of algorithms: every "ParserAlgorithm" the service knows, with
// how the reader frames the text for it.  A new scale format is one row
// here plus its parser; nothing else lists the names.
//
// This room (scale/) is the reader's side of the road: the port's bytes,
// decoded, framed and parsed into weights that it publishes into the state
// record.  It uses record/, config/ and platform/, never serve/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "scale/protocols.hpp"
#include "scale/weight_parsers.hpp"

// How the receive buffer is handed to the parser.
enum class framing {
    stx_etx,       // each STX...ETX frame alone; text outside frames is dropped
    whole_buffer,  // the whole buffer, emptied when it gives a weight
    toledo,        // STX SWA SWB SWC digits CR [checksum] (protocol::toledo_frame)
    crlf_lines,    // each line up to its LF (SICS: CR LF)
    lf_cr,         // each LF...CR frame alone (SMA)
};

// A protocol's parser: one frame into its full reading (with_reading), or
// into what it is and its weight alone.
using frame_parser = protocol::frame_result (*)(std::u32string_view frame, bool with_reading);

struct algorithm {
    const char* name;  // the "ParserAlgorithm" value
    weight_parser parse;
    framing frames;
    // Characters the buffer must hold before the parser can give a weight
    // (whole_buffer only; 0: none).
    std::size_t min_length;
    // What starts the console line of each weight.
    const char* console_label;
    // The protocols' parser (nullptr for ALG1-ALG4, whose frames give only
    // a weight and whose text the reading decoder reads).  Their bytes go
    // to the buffer one code point each, not decoded as UTF-8, so status
    // bytes and checksums above 7F arrive as sent.
    frame_parser read_frame = nullptr;
    // A command that only asks for the weight, for scales that send only
    // when asked (what --detect may send to a line it knows nothing of):
    // nullptr where the protocol has none that is harmless to every scale.
    const char* read_request = nullptr;
};

// Every row, in the table's order.
struct algorithm_rows {
    const algorithm* first;
    const algorithm* past_last;
    const algorithm* begin() const noexcept { return first; }
    const algorithm* end() const noexcept { return past_last; }
};
algorithm_rows all_algorithms() noexcept;

// The row of this name (compared exactly), or nullptr.
const algorithm* find_algorithm(std::string_view name) noexcept;

// Every name, for messages: "\"ALG1\", \"ALG2\", ... or \"SMA\"" when
// quoted, "ALG1, ALG2, ..., SMA" when not.
std::string algorithm_names(bool quoted);
