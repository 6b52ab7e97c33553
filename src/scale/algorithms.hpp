// The table of algorithms: every "ParserAlgorithm" the service knows, with
// how the reader frames, waits for and asks for the text of each, and how
// --detect ranks it.  A new scale format is one row here plus its parser;
// nothing else lists the names or tells the formats apart: the receive
// buffer, the reader's loop and the detector ask the row.
//
// This room (scale/) is the reader's side of the road: the port's bytes,
// decoded, framed and parsed into weights that it publishes into the state
// record.  It uses record/, config/ and platform/, never serve/.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "scale/command_answers.hpp"
#include "scale/framing.hpp"
#include "scale/protocols.hpp"
#include "scale/weight_parsers.hpp"

// The commands the service sends on request (zero, tare, clear tare) and
// how it learns that one took effect (command_answers.hpp).
struct command_row {
    // The protocol's own, by scale_command; nullptr: none ("ZeroCommand"
    // and the rest may set one).
    const char* bytes[3] = {nullptr, nullptr, nullptr};
    // The scale answers each: its answer tells how the command ended (no
    // polls are written while one is awaited)...
    answer_classifier answer = nullptr;
    // ...or it does not, and the readings that follow show it.  Neither:
    // the format takes no commands.
    reading_confirms confirms = nullptr;
};

struct algorithm {
    const char* name;  // the "ParserAlgorithm" value
    weight_parser parse;
    // How the receive buffer cuts the text for the parser (framing.hpp).
    const framer* frames;
    // How long a frame still arriving may grow in the buffer before its
    // framer gives it up (0: the framing bounds itself).
    std::size_t max_frame;
    // Characters the buffer must hold before the parser can give a weight
    // (a framing that hands over the whole buffer; 0: none).
    std::size_t min_length;
    // What starts the console line of each weight.
    const char* console_label;
    // Of formats that cover about as much of what came, --detect names the
    // one of lowest rank: the more particular format.
    int detect_rank;
    // The protocols' parser (nullptr for ALG1-ALG4, whose frames give only
    // a weight and whose text the reading decoder reads).  Their bytes go
    // to the buffer one code point each, not decoded as UTF-8, so status
    // bytes and checksums above 7F arrive as sent.
    frame_parser read_frame = nullptr;
    // A command that only asks for the weight, for scales that send only
    // when asked (what --detect may send to a line it knows nothing of):
    // nullptr where the protocol has none that is harmless to every scale.
    const char* read_request = nullptr;
    // How soon a read that brings nothing counts as silence while the
    // buffer holds text (0: after the reader's usual read timeout): a frame
    // that may already be whole, waiting only for an optional last byte,
    // is then not held back long.
    std::chrono::milliseconds silence_wait{0};
    command_row commands{{nullptr, nullptr, nullptr}, nullptr, plain_confirms};
    // What starts and ends each of the protocol's commands, its poll's too
    // ("": nothing).
    const char* command_starts = "";
    const char* command_ends = "";
};

// The weight alone of a protocol's frame, as a row's parse.
template <frame_parser parse>
weight_result weight_of(std::u32string_view frame) noexcept {
    try {
        const protocol::frame_result r = parse(frame, false);
        if (r.what == protocol::frame_result::with_value) return r.weight;
    } catch (const std::exception&) {}
    return std::nullopt;
}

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

// What the reader uses for a name the table lacks: STX...ETX frames are
// cut (and counted) and dropped, and no weight is ever taken.  In no list.
const algorithm& unnamed_algorithm() noexcept;

// Every name, for messages: "\"ALG1\", \"ALG2\", ... or \"SMA\"" when
// quoted, "ALG1, ALG2, ..., SMA" when not.
std::string algorithm_names(bool quoted);
