// What the scale's answers and readings say about a command it was sent
// (zero, tare, clear tare): each protocol's classifier of answers, or its
// test of the readings where the scale does not answer.  Their rows of the
// table of algorithms name them.  Pure.
#pragma once

#include <optional>
#include <string_view>

#include "record/commands.hpp"
#include "record/status.hpp"

struct command_verdict {
    command_outcome outcome = command_outcome::done;
    const char* reason = "";
    std::optional<status::reading> reading;  // what the answer says, if anything
};

// A frame as the row's framer cut it: the answer to the command, or
// nothing when the frame is no answer to it (a weight that was on its way).
using answer_classifier = std::optional<command_verdict> (*)(scale_command, std::u32string_view frame);
// Whether a reading that came after the command was sent shows it done.
using reading_confirms = bool (*)(scale_command, const status::reading&);

// SICS: "Z A", "Z I", "Z +", "Z -"; "T S <tare> <unit>", "T I", "T +",
// "T -"; "TAC A", "TAC I"; "ES" (a command the scale does not know), "ET",
// "EL" (it could not carry it out).
std::optional<command_verdict> sics_answer(scale_command c, std::u32string_view line);
// SMA: a standard frame with status Z (zero), mode N (tare) or mode G
// (clear tare) is done; a zero error (E, I) or tare error (T) frame, not
// possible now; "?" a command the scale does not know.
std::optional<command_verdict> sma_answer(scale_command c, std::u32string_view frame);

// Toledo continuous: zero is a stable gross reading of 0, tare a net
// reading, clear tare a gross one.
bool toledo_confirms(scale_command c, const status::reading& r);
// Plain text formats (ALG1-ALG4): zero and tare are a reading of 0 not in
// motion, clear tare the next reading not in motion.
bool plain_confirms(scale_command c, const status::reading& r);
