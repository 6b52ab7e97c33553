// "HostIP", "Port" and the optional "AllowOrigin", "TlsCertificate",
// "TlsKey" and "CommandToken", as start-up reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct http_settings {
    std::string host;
    std::uint16_t port = 0;
    // "AllowOrigin" as a string: the Access-Control-Allow-Origin of every
    // answer, "*" or one origin.
    std::string allow_origin = "*";
    // "AllowOrigin" as an array: the origins whose pages may read the
    // service, each answered with its own origin; empty when it is a string.
    std::vector<std::string> allow_origins;
    // "TlsCertificate" and "TlsKey": PEM files (the certificate may be a
    // chain).  Both set: the port speaks HTTPS only; both empty: HTTP.
    std::string tls_certificate;
    std::string tls_key;
};

// Whether text is one origin as a browser sends it in Origin: "http" or
// "https", "://", a lowercase host name, IPv4 or bracketed IPv6 address,
// and an optional port of 1-65535 without leading zeros that is not the
// scheme's default (browsers leave that out).  "null" is no origin: it is
// what sandboxed frames and files send, and any page can make itself one.
bool is_origin(std::string_view text);

// Throws std::runtime_error naming the key when one is missing or not
// acceptable ("HostIP" must be a non-empty address or host name, "Port" a
// whole number 0-65535, "AllowOrigin" "*", one origin, or a non-empty array
// of origins, "TlsCertificate" and "TlsKey" non-empty strings given
// together, and only in a build with TLS), or with problems given, notes
// each problem there instead.  The files themselves are read when serving
// starts.
http_settings read_http_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);

// The shortest and longest "CommandToken": 16 characters are about 95 bits
// even of letters and digits alone, past guessing at any pace a slowed door
// lets through; 1024 fits well within a request's header.
constexpr std::size_t command_token_min = 16, command_token_max = 1024;

// "CommandToken": the secret a command to the scale must carry, "" when the
// key is absent (commands are off).  Throws std::runtime_error naming the
// key, never showing the value, unless it is a string of command_token_min
// to command_token_max characters, each a letter, digit or one of
// "-._~+/=" (what RFC 6750 lets a Bearer token hold: spaces, quotes or
// other bytes could not be sent in the Authorization header as they stand);
// with problems given, notes the problem there and returns "".  The caller
// wipes what it gets (see config/secrets.hpp).
std::string read_command_token(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);

// Whether host, as "HostIP" gives it, is a loopback address (127.0.0.0/8,
// ::1, an IPv4-mapped 127.x) or the name localhost, which only this machine
// reaches.
bool is_loopback_host(std::string_view host);

// --check-config's warning when "CommandToken" is set and the port speaks
// plain HTTP on an address other machines reach: the token would cross the
// network in clear.  Nothing otherwise (no token, HTTPS, loopback).
std::optional<std::string> command_token_warning(const nlohmann::json& config, const http_settings& http);
