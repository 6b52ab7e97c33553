// The serial keys ("ComPort", "BaudRate", "DataBits", "Parity", "StopBits")
// as the reader opens the port with them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/serial_port.hpp"

// Throws std::runtime_error at the first bad key, or with problems given,
// notes each one there and goes on, so --check-config and each open apply
// the same rules.  The read timeout is left at its default for the reader
// to set.
serial::settings read_serial_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);
