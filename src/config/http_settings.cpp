#include "config/http_settings.hpp"

#include <stdexcept>

#include "config/config_keys.hpp"

http_settings read_http_settings(const nlohmann::json& config, std::vector<std::string>* problems) {
    http_settings s;
    auto take = [&](auto&& read) { check_key(problems, read); };
    take([&] {
        s.host = config_string(config, "HostIP");
        // "" would listen on every interface without a word; no address or
        // host name is longer than 253 characters.
        if (s.host.empty() || s.host.size() > 253) {
            throw std::runtime_error("\"HostIP\" must be an address or a host name, not " + shown_value(s.host));
        }
    });
    take([&] { s.port = static_cast<std::uint16_t>(config_integer(config, "Port", 0, 65535)); });
    take([&] {
        if (!config.contains("AllowOrigin")) return;
        s.allow_origin = config_string(config, "AllowOrigin");
        // It becomes a header line: a line break would let it write others.
        bool control = false;
        for (unsigned char c : s.allow_origin) control |= c < 0x20 || c == 0x7f;
        if (s.allow_origin.empty() || control) {
            throw std::runtime_error(
                "\"AllowOrigin\" must be an origin such as \"https://shop.example\" or \"*\", not " +
                shown_value(s.allow_origin));
        }
    });
    return s;
}
