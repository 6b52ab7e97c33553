#include "config/mqtt_settings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/host_name.hpp>

#include "config/config_keys.hpp"
#include "config/failure_text.hpp"
#include "config/secrets.hpp"
#include "platform/mqtt_library.hpp"

namespace mqtt {

broker_address parse_broker(std::string_view text) {
    broker_address b;
    std::string_view host = text, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("no closing \"]\"");
        host = text.substr(1, close - 1);
        auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') throw std::invalid_argument("\":port\" must follow \"]\"");
            port = rest.substr(1);
            if (port.empty()) throw std::invalid_argument("empty port");
        }
    } else {
        auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            if (text.find(':', colon + 1) != std::string_view::npos) {
                throw std::invalid_argument("more than one \":\" (write an IPv6 address as \"[address]:port\")");
            }
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) throw std::invalid_argument("empty port");
        }
    }
    if (host.empty()) throw std::invalid_argument("empty host");
    for (unsigned char c : host) {
        if (c <= ' ' || c == 0x7f || c == '/' || c == '[' || c == ']') {
            throw std::invalid_argument("the host holds a space, control character, \"/\" or bracket");
        }
    }
    if (!port.empty()) {
        unsigned long value = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || value > 65535) {
                throw std::invalid_argument("the port must be a number from 1 to 65535");
            }
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value < 1 || value > 65535) throw std::invalid_argument("the port must be a number from 1 to 65535");
        b.port = static_cast<std::uint16_t>(value);
        b.port_given = true;
    }
    b.host = std::string(host);
    return b;
}

std::optional<std::string> text_problem(std::string_view text) {
    const auto at = [](std::size_t i) { return " at byte " + std::to_string(i + 1); };
    const auto ill_formed = [](std::size_t i) { return "byte " + std::to_string(i + 1) + " is not well-formed UTF-8"; };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = byte(i);
        std::size_t length = 1;
        std::uint32_t code = lead;
        std::uint32_t least = 0;  // below it, the sequence is overlong
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1Fu, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0Fu, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07u, least = 0x10000;
        } else if (lead >= 0x80) {
            return ill_formed(i);
        }
        bool whole = i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k) {
            whole = (byte(i + k) & 0xC0u) == 0x80u;
            code = (code << 6) | (byte(i + k) & 0x3Fu);
        }
        if (!whole || code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return ill_formed(i);
        }
        char name[16];
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
        if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) return name + at(i) + " is a control character";
        if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFEu) == 0xFFFEu) {
            return name + at(i) + " is a non-character";
        }
        i += length;
    }
    return std::nullopt;
}

void check_topic_prefix(std::string_view text) {
    if (text.empty()) throw std::invalid_argument("empty topic");
    // MQTT topics are at most 65535 bytes; leave room for "/status".
    if (text.size() > 65000) throw std::invalid_argument("too long");
    if (text.find_first_of("+#") != std::string_view::npos) {
        throw std::invalid_argument("a topic to publish to cannot hold \"+\" or \"#\"");
    }
    if (auto why = text_problem(text)) throw std::invalid_argument(*why);
}

void check_discovery_prefix(std::string_view text) {
    check_topic_prefix(text);
    if (text.front() == '$') throw std::invalid_argument("starts with \"$\", which brokers keep for themselves");
    if (text.front() == '/' || text.back() == '/' || text.find("//") != std::string_view::npos) {
        throw std::invalid_argument("an empty level: \"/\" at either end or \"//\"");
    }
}

std::string shown(const broker_address& b) {
    bool v6 = b.host.find(':') != std::string::npos;
    return (v6 ? "[" + b.host + "]" : b.host) + ":" + std::to_string(b.port);
}

}  // namespace mqtt

namespace {

// Reading the optional "Mqtt*" keys.  Every one is checked, "MqttBroker"
// present or not.  The password's value appears in no error text.
std::optional<std::string> optional_string(const nlohmann::json& config, config_key key) {
    if (!config_has(config, key)) return std::nullopt;
    return config_string(config, key);
}

// A boolean key, false when absent.
bool optional_bool(const nlohmann::json& config, config_key key) {
    const nlohmann::json* value = config_find(config, key);
    if (!value) return false;
    if (!value->is_boolean()) throw std::runtime_error(quoted_key(key) + " must be true or false");
    return value->get<bool>();
}

// The value with every character beyond ASCII escaped: the one at fault
// may be invisible, or a control character of its own in a log.
std::string shown_escaped(const nlohmann::json& value) {
    return shortened(value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace), 80);
}

// The value is the key's: it is there, since it has been read.
[[noreturn]] void bad_mqtt_value(const nlohmann::json& config, config_key key, const std::string& why) {
    throw std::runtime_error(quoted_key(key) + " " + why + ", not " + shown_escaped(config_value(config, key)));
}

// The client id and the user name go to the broker as MQTT's UTF-8 strings.
std::optional<std::string> mqtt_text(const nlohmann::json& config, config_key key, std::size_t least) {
    auto text = optional_string(config, key);
    if (!text) return text;
    if (text->size() < least || text->size() > 65535) {
        bad_mqtt_value(config, key, "must hold " + std::to_string(least) + " to 65535 bytes");
    }
    if (auto why = mqtt::text_problem(*text)) {
        bad_mqtt_value(config, key, "must be UTF-8 text without control characters or non-characters (" + *why + ")");
    }
    return text;
}

// A file the TLS library is to read: there and readable now, so a typo
// shows at start and in --check-config rather than at every connection.
std::optional<std::string> readable_file(const nlohmann::json& config, config_key key) {
    auto path = optional_string(config, key);
    if (!path) return path;
    if (path->empty()) throw std::runtime_error(quoted_key(key) + " must name a file, not \"\"");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec) || !std::ifstream(*path).good()) {
        bad_mqtt_value(config, key, "must name a readable file");
    }
    return path;
}

// The TLS files: each only with "MqttTls" and a library that has TLS,
// readable now; the certificate and the key together or not at all.
void take_tls_files(const nlohmann::json& config, mqtt::settings& s, std::vector<std::string>* problems) {
    auto take = [&](auto&& read) { check_key(problems, read); };
    using file_member = std::optional<std::string> mqtt::settings::*;
    const std::pair<config_key, file_member> files[] = {{config_key::mqtt_ca_file, &mqtt::settings::ca_file},
                                                        {config_key::mqtt_certificate, &mqtt::settings::certificate},
                                                        {config_key::mqtt_key, &mqtt::settings::key}};
    for (const auto& [key, member] : files) {
        take([&, key = key, member = member] {
            if (!config_has(config, key)) return;
            if (!mqtt::library_has_tls()) {
                throw std::runtime_error(quoted_key(key) +
                                         " is not supported on this system (its MQTT library has no TLS)");
            }
            auto file = readable_file(config, key);
            if (!s.tls) {
                throw std::runtime_error(quoted_key(key) + " needs " + quoted_key(config_key::mqtt_tls) + ": true");
            }
            s.*member = file;
        });
    }
    take([&] {
        if (config_has(config, config_key::mqtt_certificate) != config_has(config, config_key::mqtt_key)) {
            throw std::runtime_error(quoted_key(config_key::mqtt_certificate) + " and " +
                                     quoted_key(config_key::mqtt_key) + " go together: set both or neither");
        }
    });
}

// Whether "MqttPassword" is given (and fit to be sent); it is copied only
// once nothing else can fail.
bool password_given(const nlohmann::json& config) {
    const nlohmann::json* given = config_find(config, config_key::mqtt_password);
    if (!given) return false;
    const std::string name = quoted_key(config_key::mqtt_password);
    if (!given->is_string()) throw std::runtime_error(name + " must be a string");
    const auto& value = given->get_ref<const std::string&>();
    if (value.size() > 65535) throw std::runtime_error(name + " must hold at most 65535 bytes");
    // MQTT takes any bytes, but the library takes a C string: a NUL
    // would cut it short without a word.
    refuse_nul(config_key::mqtt_password, value);
    if (!config_has(config, config_key::mqtt_username)) {
        throw std::runtime_error(name + " needs " + quoted_key(config_key::mqtt_username));
    }
    return true;
}

// The defaults made of the host name, which may hold anything, checked
// where the configuration does not set them.
void check_host_defaults(const nlohmann::json& config, const std::string& host, std::vector<std::string>* problems) {
    auto take = [&](auto&& read) { check_key(problems, read); };
    take([&] {
        if (config_has(config, config_key::mqtt_topic)) return;
        const std::string topic_default = "weightd/" + host;
        try {
            mqtt::check_topic_prefix(topic_default);
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error("the default topic " + shown_escaped(topic_default) +
                                     ", made of the host name, is none to publish under (" + e.what() + "): set " +
                                     quoted_key(config_key::mqtt_topic));
        }
    });
    take([&] {
        if (config_has(config, config_key::mqtt_client_id) || config_has(config, config_key::mqtt_topic)) return;
        if (auto why = mqtt::text_problem(host)) {
            throw std::runtime_error("the host name " + shown_escaped(host) + " makes no default client id (" + *why +
                                     "): set " + quoted_key(config_key::mqtt_client_id));
        }
    });
}

}  // namespace

std::optional<mqtt::settings> read_mqtt_settings(const nlohmann::json& config, std::vector<std::string>* problems) {
    mqtt::settings s;
    auto take = [&](auto&& read) { check_key(problems, read); };
    std::optional<std::string> broker, topic, client_id, username;
    bool password = false;
    take([&] {
        broker = optional_string(config, config_key::mqtt_broker);
        if (!broker) return;
        try {
            s.broker = mqtt::parse_broker(*broker);
        } catch (const std::invalid_argument& e) {
            bad_mqtt_value(config, config_key::mqtt_broker,
                           std::string("must be \"host\" or \"host:port\" (") + e.what() + ")");
        }
    });
    take([&] {
        topic = optional_string(config, config_key::mqtt_topic);
        if (!topic) return;
        try {
            mqtt::check_topic_prefix(*topic);
        } catch (const std::invalid_argument& e) {
            bad_mqtt_value(config, config_key::mqtt_topic,
                           std::string("must be a topic to publish under (") + e.what() + ")");
        }
    });
    take([&] { client_id = mqtt_text(config, config_key::mqtt_client_id, 1); });
    take([&] {
        s.tls = optional_bool(config, config_key::mqtt_tls);
        if (s.tls && !mqtt::library_has_tls()) {
            throw std::runtime_error(quoted_key(config_key::mqtt_tls) +
                                     " is not supported on this system (its MQTT library has no TLS)");
        }
    });
    take_tls_files(config, s, problems);
    take([&] {
        s.discovery = optional_string(config, config_key::mqtt_discovery);
        if (!s.discovery) return;
        try {
            mqtt::check_discovery_prefix(*s.discovery);
        } catch (const std::invalid_argument& e) {
            bad_mqtt_value(config, config_key::mqtt_discovery,
                           std::string("must be a topic prefix (") + e.what() + ")");
        }
    });
    take([&] { s.commands = optional_bool(config, config_key::mqtt_commands); });
    take([&] { username = mqtt_text(config, config_key::mqtt_username, 0); });
    take([&] { password = password_given(config); });
    if (!broker) return std::nullopt;

    // The defaults are made of the host name, which may hold anything.
    const std::string host = boost::asio::ip::host_name();
    check_host_defaults(config, host, problems);
    if (s.tls && !s.broker.port_given) s.broker.port = 8883;
    s.topic_prefix = topic ? *topic : "weightd/" + host;
    // The default is the topic's, which tells services apart as it must
    // (two under one prefix would overwrite each other), and no port: a
    // service moved to another port stays the same device.
    if (client_id) {
        s.client_id = *client_id;
    } else {
        s.client_id = s.topic_prefix;
        std::replace(s.client_id.begin(), s.client_id.end(), '/', '-');
    }
    s.username = username;
    // Copied last, when nothing can fail any more: no copy of it goes
    // unwiped with a throw or without a broker.
    if (password) s.password = config_value(config, config_key::mqtt_password).get<std::string>();
    return s;
}

namespace mqtt {

void forget_secrets(std::optional<settings>& s) noexcept {
    if (s && s->password) wipe(*s->password);
}

}  // namespace mqtt

std::vector<std::string> mqtt_config_problems(const nlohmann::json& config) {
    std::vector<std::string> problems;
    auto checked = read_mqtt_settings(config, &problems);
    mqtt::forget_secrets(checked);
    return problems;
}
