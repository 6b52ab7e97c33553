// The optional "Mqtt*" keys: the broker to publish to, the topics, and the
// client's identity, checked as start-up and --check-config check them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mqtt {

struct broker_address {
    std::string host;
    std::uint16_t port = 1883;
    bool port_given = false;  // the text named it (else TLS takes 8883)
};

// "host" or "host:port" ("[v6 address]:port" for IPv6); port 1..65535.
// Throws std::invalid_argument saying what is wrong.
broker_address parse_broker(std::string_view text);

// What keeps text from being one of MQTT's UTF-8 strings, as the client
// library checks them (it refuses the call otherwise): bytes that are not
// well-formed UTF-8 (overlong forms and surrogates included), a control
// character (U+0000-U+001F, U+007F-U+009F) or a non-character (U+FDD0-U+FDEF,
// U+xxFFFE, U+xxFFFF), e.g. "U+0007 at byte 3 is a control character";
// nullopt when there is nothing.
std::optional<std::string> text_problem(std::string_view text);

// Throws std::invalid_argument if text cannot prefix the published topics
// (empty, wildcards "+" "#", longer than MQTT allows, or a text_problem).
void check_topic_prefix(std::string_view text);

// Throws std::invalid_argument if text cannot be a discovery prefix, the
// first levels of topics that tools subscribe to with a wildcard: a topic
// prefix (check_topic_prefix) that does not start with "$" (brokers keep
// those topics apart, "$SYS" their own) and has no empty level.
void check_discovery_prefix(std::string_view text);

struct settings {
    broker_address broker;
    std::string topic_prefix;  // without the trailing "/"
    // "MqttClientId"; by default the topic prefix with each "/" made "-"
    // ("weightd-<host name>").
    std::string client_id;
    std::optional<std::string> username, password;
    // "MqttTls": the broker's certificate is checked against ca_file (else
    // the system's store), its host name included; certificate and key,
    // both or neither, are the client's own.
    bool tls = false;
    std::optional<std::string> ca_file, certificate, key;
    // "MqttDiscovery": the prefix under which home-automation tools look
    // for the devices' descriptions ("homeassistant"), or none.
    std::optional<std::string> discovery;
    // The service's page (/ui) as the descriptions name it, "" for none.
    std::string page_url;
    // "MqttCommands": zero, tare and clear tare taken from
    // <prefix>/command/..., their outcomes published (mqtt_commands.hpp).
    bool commands = false;
    // What to publish, read at the moment of sending; the last reading
    // (its state "stopped") goes out as the service stops.
    std::function<std::string()> weight_body, status_body, reading_body, stopped_reading_body;
};

// The broker as shown in logs and /status: "host:port".
std::string shown(const broker_address& b);

// Wipes the password of settings that no publisher took over (see
// config/secrets.hpp).
void forget_secrets(std::optional<settings>& s) noexcept;

}  // namespace mqtt

// The settings, or nothing when "MqttBroker" is absent.  Every key is checked, "MqttBroker" present or
// not, and with "MqttBroker" also the defaults the host name makes.  A bad
// key throws std::runtime_error naming it, or with problems, is noted there
// and the next key is checked (see check_key).  The password's value
// appears in no error text.  The bodies to publish are left for the caller
// to set.
std::optional<mqtt::settings> read_mqtt_settings(const nlohmann::json& config,
                                                 std::vector<std::string>* problems = nullptr);

// What is wrong with the "Mqtt*" keys, one text per bad key; empty when
// nothing is.
std::vector<std::string> mqtt_config_problems(const nlohmann::json& config);
