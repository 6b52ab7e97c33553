// "HostIP", "Port" and the optional "AllowOrigin", as start-up reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct http_settings {
    std::string host;
    std::uint16_t port = 0;
    std::string allow_origin = "*";  // the Access-Control-Allow-Origin of every answer
};

// Throws std::runtime_error naming the key when one is missing or not
// acceptable ("HostIP" must be a non-empty address or host name, "Port" a
// whole number 0-65535, "AllowOrigin" a non-empty string without control
// characters), or with problems given, notes each problem there instead.
http_settings read_http_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);
