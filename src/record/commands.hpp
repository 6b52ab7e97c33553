// The commands the service sends to the scale on request (zero, tare, clear
// tare) and how each ended: the words the reader, the record and whoever
// asks for a command share.  The asking is in scale/commands.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "record/status.hpp"

enum class scale_command { zero, tare, clear_tare };

enum class command_outcome {
    done,          // the scale answered that it did, or the readings show it
    not_possible,  // the scale refused it for now (in motion, say)
    busy,          // another command to this scale still waits for its end
    out_of_range,  // outside the scale's zero or tare range
    timed_out,     // nothing confirmed it within "CommandTimeoutMs"
    port_closed,   // the port is closed or the reader stopped: nothing was sent, or the line went
    unsupported,   // the scale's protocol has no such command and no key sets one
};

static_assert(static_cast<std::size_t>(scale_command::clear_tare) + 1 == status::scale_command_kinds);
static_assert(static_cast<std::size_t>(command_outcome::unsupported) + 1 == status::command_outcome_kinds);

// "zero", "tare", "clear_tare"
inline const char* command_name(scale_command c) noexcept {
    static const char* const names[] = {"zero", "tare", "clear_tare"};
    return names[static_cast<std::size_t>(c)];
}

// "done", "not_possible", "busy", "out_of_range", "timed_out", "port_closed", "unsupported"
inline const char* outcome_name(command_outcome o) noexcept {
    static const char* const names[] = {"done",      "not_possible", "busy",       "out_of_range",
                                        "timed_out", "port_closed",  "unsupported"};
    return names[static_cast<std::size_t>(o)];
}

struct command_result {
    command_outcome outcome = command_outcome::timed_out;
    // A few words for a person: "not possible now", "above the zero range".
    std::string reason;
    // What the scale said (its answer, or the reading that showed the
    // command took effect), where it said anything readable.
    std::optional<status::reading> reading;
    // The answer's or the confirming frame's text, as UTF-8 ("" when none).
    std::string answer;
};
