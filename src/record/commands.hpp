// What a command to the scale (zero, tare, clear tare) ended with, as the
// reader tells whoever asked it.  The asking is in scale/commands.hpp, the
// words in record/command_words.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "record/command_words.hpp"
#include "record/status.hpp"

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

// Called once with how a command ended (scale/commands.hpp says when).
using command_done = std::function<void(const command_result&)>;
// Names a submitted command for forget_command; 0 names none.
using command_ticket = std::uint64_t;
