// The serial keys ("ComPort", "BaudRate", "DataBits", "Parity", "StopBits",
// optional "FlowControl") as the reader opens the port with them, and the
// polling keys ("PollCommand", "PollIntervalMs", both optional) for scales
// that send only when asked.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/serial_port.hpp"

// Throws std::runtime_error at the first bad key, or with problems given,
// notes each one there and goes on, so --check-config and each open apply
// the same rules.  The read timeout is left at its default for the reader
// to set.
serial::settings read_serial_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);

// What the reader writes to the scale, and how often, while the port is
// open; an empty command: nothing (the scale sends by itself).
struct poll_settings {
    std::string command;
    std::chrono::milliseconds interval{200};
};
// The same rules as read_serial_settings: a throw at the first bad key, or
// each one noted in problems.
poll_settings read_poll_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);
