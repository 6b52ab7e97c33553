// "HostIP", "Port" and the optional "AllowOrigin", "TlsCertificate" and
// "TlsKey", as start-up reads them.
#pragma once

#include <cstdint>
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
