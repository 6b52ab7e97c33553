// The serial keys ("ComPort", "BaudRate", "DataBits", "Parity", "StopBits",
// optional "FlowControl") as the reader opens the port with them, and the
// polling keys ("PollCommand", "PollIntervalMs", both optional) for scales
// that send only when asked, and the keys of the commands the service sends
// on request (zero, tare, clear tare).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/key_table.hpp"
#include "platform/serial_port.hpp"

// Throws std::runtime_error at the first bad key, or with problems given,
// notes each one there and goes on, so --check-config and each open apply
// the same rules.  The read timeout is left at its default for the reader
// to set.
serial::settings read_serial_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);

// The longest command a key may give: a few bytes in practice, and 64
// leave a line of 9600 baud idle between polls 50 ms apart.
inline constexpr std::size_t command_bytes_max = 64;

// A command to write to the scale (a key such as "PollCommand"), as bytes:
// each character of the JSON string is one byte, U+0000-U+00FF standing
// for 0x00-0xFF (the string read as ISO 8859-1), so "\u00ff" is the byte
// FF.  Throws std::runtime_error naming the key for an empty command, one
// longer than command_bytes_max, or a character above U+00FF.
std::string config_command(const nlohmann::json& config, config_key key);

// What the reader writes to the scale, and how often, while the port is
// open; an empty command: nothing (the scale sends by itself).
struct poll_settings {
    std::string command;
    std::chrono::milliseconds interval{200};
};
// The same rules as read_serial_settings: a throw at the first bad key, or
// each one noted in problems.
poll_settings read_poll_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);

// The commands to the scale as config.txt sets them ("ZeroCommand",
// "TareCommand", "ClearTareCommand", each optional and read by
// config_command, in the order of scale_command), and how long one waits
// for the scale to confirm it ("CommandTimeoutMs", 100-60000, default 5000).
// Unset: the protocol's own command, if it has one.
struct command_settings {
    std::optional<std::string> commands[3];
    std::chrono::milliseconds timeout{5000};
};
// The same rules as read_serial_settings; a bad key noted in problems is
// left unset.
command_settings read_command_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);
