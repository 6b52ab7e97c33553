#include "config/http_settings.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/address.hpp>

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

std::string read_command_token(const nlohmann::json& config, std::vector<std::string>* problems) {
    std::string token;
    check_key(problems, [&] {
        const nlohmann::json* found = config_find(config, config_key::command_token);
        if (!found) return;
        // No message shows the value: it is a secret even when it is wrong.
        const std::string name = quoted_key(config_key::command_token);
        if (!found->is_string()) throw std::runtime_error(name + " must be a string");
        const std::string& value = found->get_ref<const std::string&>();
        refuse_nul(config_key::command_token, value);
        const bool sendable = std::all_of(value.begin(), value.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("-._~+/=").find(c) != std::string_view::npos;
        });
        if (!sendable) {
            throw std::runtime_error(name +
                                     " may hold only letters, digits and - . _ ~ + / = (a Bearer token sends "
                                     "nothing else)");
        }
        if (value.size() < command_token_min || value.size() > command_token_max) {
            throw std::runtime_error(name + " must be " + std::to_string(command_token_min) + " to " +
                                     std::to_string(command_token_max) + " characters long");
        }
        token = value;
    });
    return token;
}

bool is_loopback_host(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) {
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
        }
        return address.is_loopback();
    }
    // Names under "localhost" resolve to loopback only (RFC 6761); any
    // other name may resolve anywhere.
    std::string name(host);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name == "localhost" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0);
}

std::optional<std::string> command_token_warning(const nlohmann::json& config, const http_settings& http) {
    const nlohmann::json* token = config_find(config, config_key::command_token);
    if (!token || http.host.empty() || !http.tls_certificate.empty() || is_loopback_host(http.host)) {
        return std::nullopt;
    }
    return quoted_key(config_key::command_token) + " is set, and " + quoted_key(config_key::host_ip) + " " +
           shown_value(http.host) + " serves plain HTTP to other machines: the token would cross the network in " +
           "clear; set " + quoted_key(config_key::tls_certificate) + " and " + quoted_key(config_key::tls_key) +
           " for HTTPS, or listen on 127.0.0.1";
}
