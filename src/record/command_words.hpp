// The words for commands to the scale (zero, tare, clear tare) that the
// reader, the record, the command door and the views share: what a command
// asks and how it ended, whether the door refused it or the scale answered.
#pragma once

#include <cstddef>

enum class scale_command { zero, tare, clear_tare };

enum class command_outcome {
    off,           // no "CommandToken": commands are off
    unauthorized,  // no token, or a wrong one
    done,          // the scale answered that it did, or the readings show it
    not_possible,  // the scale refused it for now (in motion, say)
    busy,          // another command to this scale still waits for its end
    out_of_range,  // outside the scale's zero or tare range
    timed_out,     // nothing confirmed it within "CommandTimeoutMs"
    port_closed,   // the port is closed or the reader stopped: nothing was sent, or the line went
    unsupported,   // the scale's protocol has no such command and no key sets one
};

inline constexpr std::size_t scale_command_kinds = 3, command_outcome_kinds = 9;
static_assert(static_cast<std::size_t>(scale_command::clear_tare) + 1 == scale_command_kinds);
static_assert(static_cast<std::size_t>(command_outcome::unsupported) + 1 == command_outcome_kinds);

// As the log lines, /status and /metrics name them: "zero", "tare", "clear_tare".
inline const char* command_name(scale_command c) noexcept {
    static const char* const names[scale_command_kinds] = {"zero", "tare", "clear_tare"};
    return names[static_cast<std::size_t>(c)];
}

// "off", "unauthorized", "done", "not_possible", "busy", "out_of_range",
// "timed_out", "port_closed", "unsupported".
inline const char* outcome_name(command_outcome o) noexcept {
    static const char* const names[command_outcome_kinds] = {"off",          "unauthorized", "done",
                                                             "not_possible", "busy",         "out_of_range",
                                                             "timed_out",    "port_closed",  "unsupported"};
    return names[static_cast<std::size_t>(o)];
}
