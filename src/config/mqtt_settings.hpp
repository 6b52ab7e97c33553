// The optional "Mqtt*" keys: the broker to publish to, the topics, and the
// client's identity, checked as start-up and --check-config check them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mqtt {

struct broker_address {
    std::string host;
    std::uint16_t port = 1883;
};

// "host" or "host:port" ("[v6 address]:port" for IPv6); port 1..65535.
// Throws std::invalid_argument saying what is wrong.
broker_address parse_broker(std::string_view text);

// Throws std::invalid_argument if text cannot prefix the published topics
// (empty, wildcards "+" "#", a NUL, or longer than MQTT allows).
void check_topic_prefix(std::string_view text);

struct settings {
    broker_address broker;
    std::string topic_prefix;  // without the trailing "/"
    std::string client_id;
    std::optional<std::string> username, password;
    // What to publish, read at the moment of sending.
    std::function<std::string()> weight_body, status_body;
};

// The broker as shown in logs and /status: "host:port".
std::string shown(const broker_address& b);

}  // namespace mqtt

// The settings without "MqttClientId"'s default (it names the port HTTP
// got: default_client_id says it is to be made), or nothing when
// "MqttBroker" is absent.  Every key is checked, "MqttBroker" present or
// not; throws std::runtime_error naming the first bad one.  The password's
// value appears in no error text.  The bodies to publish are left for the
// caller to set.
std::optional<mqtt::settings> read_mqtt_settings(const nlohmann::json& config, bool& default_client_id);

// What is wrong with the "Mqtt*" keys, or nullopt when nothing is.
std::optional<std::string> mqtt_config_problem(const nlohmann::json& config);
