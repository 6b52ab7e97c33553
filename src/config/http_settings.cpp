#include "config/http_settings.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "config/config_keys.hpp"

namespace {

bool is_host_name(std::string_view h) {
    if (h.empty() || h.size() > 253 || h.front() == '.' || h.find("..") != std::string_view::npos) return false;
    return std::all_of(h.begin(), h.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

bool is_ipv6_literal(std::string_view h) {
    if (h.size() < 4 || h.front() != '[' || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    return h.find(':') != std::string_view::npos && std::all_of(h.begin(), h.end(), [](char c) {
               return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
           });
}

// 1-65535 without leading zeros.
bool is_port(std::string_view p) {
    if (p.empty() || p.size() > 5 || p.front() == '0') return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

const char* const origin_rule =
    "an origin as a browser sends it (scheme http or https, lowercase host, port only if not the default, no "
    "path), such as \"https://shop.example\"";

}  // namespace

bool is_origin(std::string_view text) {
    std::string_view default_port;
    if (text.substr(0, 7) == "http://") {
        text.remove_prefix(7);
        default_port = "80";
    } else if (text.substr(0, 8) == "https://") {
        text.remove_prefix(8);
        default_port = "443";
    } else {
        return false;
    }
    std::string_view host = text;
    const auto bracket = text.rfind(']');
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view port = text.substr(colon + 1);
        if (!is_port(port) || port == default_port) return false;
        host = text.substr(0, colon);
    }
    return is_host_name(host) || is_ipv6_literal(host);
}

http_settings read_http_settings(const nlohmann::json& config, std::vector<std::string>* problems) {
    http_settings s;
    auto take = [&](auto&& read) { check_key(problems, read); };
    take([&] {
        s.host = config_string(config, config_key::host_ip);
        // "" would listen on every interface without a word; no address or
        // host name is longer than 253 characters.
        if (s.host.empty() || s.host.size() > 253) {
            throw std::runtime_error(quoted_key(config_key::host_ip) + " must be an address or a host name, not " +
                                     shown_value(s.host));
        }
    });
    take([&] { s.port = static_cast<std::uint16_t>(config_integer(config, config_key::port, 0, 65535)); });
    take([&] {
        const nlohmann::json* found = config_find(config, config_key::allow_origin);
        if (!found) return;
        const nlohmann::json& value = *found;
        // A browser takes one origin or "*" in the header and refuses
        // anything else (two origins, a path), so nothing else is sent.
        if (value.is_string()) {
            const std::string origin = value.get<std::string>();
            if (origin != "*" && !is_origin(origin)) {
                throw std::runtime_error(quoted_key(config_key::allow_origin) + " must be \"*\", " + origin_rule +
                                         ", or an array of such origins, not " + shown_value(value));
            }
            s.allow_origin = origin;
            return;
        }
        if (!value.is_array() || value.empty()) {
            throw std::runtime_error(quoted_key(config_key::allow_origin) +
                                     " must be \"*\", one origin, or a non-empty array of origins, not " +
                                     shown_value(value));
        }
        for (const auto& item : value) {
            if (!item.is_string() || !is_origin(item.get_ref<const std::string&>())) {
                throw std::runtime_error("each origin of " + quoted_key(config_key::allow_origin) + " must be " +
                                         origin_rule + ", not " + shown_value(item));
            }
            const std::string& origin = item.get_ref<const std::string&>();
            if (std::find(s.allow_origins.begin(), s.allow_origins.end(), origin) == s.allow_origins.end()) {
                s.allow_origins.push_back(origin);
            }
        }
    });
    take([&] {
        const bool certificate = config_has(config, config_key::tls_certificate);
        const bool key = config_has(config, config_key::tls_key);
        if (!certificate && !key) return;
        // The build sets WEIGHTD_TLS: 1 where OpenSSL was found.
        if (!WEIGHTD_TLS) {
            throw std::runtime_error(quoted_key(config_key::tls_certificate) + " and " +
                                     quoted_key(config_key::tls_key) +
                                     " are not supported in this build, which has no TLS (on Windows the page and "
                                     "the service share the PC, and browsers treat loopback as secure)");
        }
        if (certificate != key) {
            const config_key given = certificate ? config_key::tls_certificate : config_key::tls_key;
            const config_key missing = certificate ? config_key::tls_key : config_key::tls_certificate;
            throw std::runtime_error(quoted_key(given) + " is set without " + quoted_key(missing) +
                                     ": HTTPS needs both");
        }
        const std::pair<config_key, std::string*> files[] = {{config_key::tls_certificate, &s.tls_certificate},
                                                             {config_key::tls_key, &s.tls_key}};
        for (const auto& [name, path] : files) {
            *path = config_string(config, name);
            if (path->empty()) throw std::runtime_error(quoted_key(name) + " must name a PEM file, not \"\"");
        }
    });
    return s;
}
