// What a command to the scale ended with, as HTTP answers it and MQTT
// publishes it: one body for both, and the wait for the reading that
// shows a command's effect when the scale's answer held none.
#pragma once

#include <chrono>
#include <string>

#include "record/commands.hpp"

namespace commands {

// A command done, its answer holding no weight (SICS "Z A", or only the
// tare: "T S"): the next reading shows its effect rather than the weight
// before it; it is waited for up to this long after the answer.
constexpr std::chrono::milliseconds next_reading_wait{1000};
bool waits_for_next_reading(const command_result& r) noexcept;

// {"command","outcome","reading"} when done, the reading object of GET
// /reading: the one the scale confirmed the command with, as of now, where
// it gave one, else the record's; otherwise {"command","outcome","reason"}.
std::string result_json(scale_command c, const command_result& r);

}  // namespace commands
