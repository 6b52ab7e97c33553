#include "config/mqtt_settings.hpp"

#include <stdexcept>

#include <boost/asio/ip/host_name.hpp>

#include "config/config_keys.hpp"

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
    }
    b.host = std::string(host);
    return b;
}

void check_topic_prefix(std::string_view text) {
    if (text.empty()) throw std::invalid_argument("empty topic");
    // MQTT topics are at most 65535 bytes; leave room for "/status".
    if (text.size() > 65000) throw std::invalid_argument("too long");
    if (text.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument("a topic to publish to cannot hold \"+\", \"#\" or NUL");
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
std::optional<std::string> optional_string(const nlohmann::json& config, const char* key) {
    if (config.find(key) == config.end()) return std::nullopt;
    return config_string(config, key);
}

[[noreturn]] void bad_mqtt_value(const char* key, const std::string& why, const nlohmann::json& value) {
    throw std::runtime_error(std::string("\"") + key + "\" " + why + ", not " + shown_value(value));
}

// The settings without "MqttClientId"'s default (it names the port HTTP
// got), or nothing when "MqttBroker" is absent.
}  // namespace

std::optional<mqtt::settings> read_mqtt_settings(const nlohmann::json& config, bool& default_client_id) {
    mqtt::settings s;
    auto broker = optional_string(config, "MqttBroker");
    if (broker) {
        try {
            s.broker = mqtt::parse_broker(*broker);
        } catch (const std::invalid_argument& e) {
            bad_mqtt_value("MqttBroker", std::string("must be \"host\" or \"host:port\" (") + e.what() + ")",
                           config["MqttBroker"]);
        }
    }
    auto topic = optional_string(config, "MqttTopic");
    if (topic) {
        try {
            mqtt::check_topic_prefix(*topic);
        } catch (const std::invalid_argument& e) {
            bad_mqtt_value("MqttTopic", std::string("must be a topic to publish under (") + e.what() + ")",
                           config["MqttTopic"]);
        }
    }
    auto client_id = optional_string(config, "MqttClientId");
    if (client_id && (client_id->empty() || client_id->size() > 65535)) {
        bad_mqtt_value("MqttClientId", "must hold 1 to 65535 bytes", config["MqttClientId"]);
    }
    auto username = optional_string(config, "MqttUsername");
    if (username && username->size() > 65535) {
        bad_mqtt_value("MqttUsername", "must hold at most 65535 bytes", config["MqttUsername"]);
    }
    if (auto it = config.find("MqttPassword"); it != config.end()) {
        if (!it->is_string()) throw std::runtime_error("\"MqttPassword\" must be a string");
        if (it->get_ref<const std::string&>().size() > 65535) {
            throw std::runtime_error("\"MqttPassword\" must hold at most 65535 bytes");
        }
        if (!username) throw std::runtime_error("\"MqttPassword\" needs \"MqttUsername\"");
        s.password = it->get<std::string>();
    }
    if (!broker) return std::nullopt;

    const std::string host = boost::asio::ip::host_name();
    s.topic_prefix = topic ? *topic : "weightd/" + host;
    default_client_id = !client_id;
    if (client_id) s.client_id = *client_id;
    s.username = username;
    return s;
}

std::optional<std::string> mqtt_config_problem(const nlohmann::json& config) {
    try {
        bool default_client_id = false;
        read_mqtt_settings(config, default_client_id);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}
