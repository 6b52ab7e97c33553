// The keys of config.txt, each declared once in the table below.  The
// lookups (config_keys.hpp) take a config_key, not a name, so no part can
// read a key that the table (and with it the list --check-config knows)
// lacks.
#pragma once

#include <cstddef>
#include <string>

enum class config_key {
    host_ip,
    port,
    com_port,
    baud_rate,
    data_bits,
    parity,
    stop_bits,
    flow_control,
    parser_algorithm,
    poll_command,
    poll_interval_ms,
    zero_command,
    tare_command,
    clear_tare_command,
    command_timeout_ms,
    allow_origin,
    mqtt_broker,
    mqtt_topic,
    mqtt_client_id,
    mqtt_username,
    mqtt_password,
    mqtt_tls,
    mqtt_ca_file,
    mqtt_certificate,
    mqtt_key,
    mqtt_discovery,
    mqtt_commands,
    tls_certificate,
    tls_key,
    command_token,
    end_of_keys  // no key: the count of them
};

// The part of the service that reads a key.  The serial reader keeps only
// its own keys for the life of the service.
enum class config_reader { http, serial, mqtt };

struct config_key_row {
    config_key key;
    const char* name;  // as config.txt spells it
    config_reader reader;
};

// One row per key, in the order of config_key (unknown_key_warnings
// suggests the first of equally near keys).
inline constexpr config_key_row config_key_table[] = {
    {config_key::host_ip, "HostIP", config_reader::http},
    {config_key::port, "Port", config_reader::http},
    {config_key::com_port, "ComPort", config_reader::serial},
    {config_key::baud_rate, "BaudRate", config_reader::serial},
    {config_key::data_bits, "DataBits", config_reader::serial},
    {config_key::parity, "Parity", config_reader::serial},
    {config_key::stop_bits, "StopBits", config_reader::serial},
    {config_key::flow_control, "FlowControl", config_reader::serial},
    {config_key::parser_algorithm, "ParserAlgorithm", config_reader::serial},
    {config_key::poll_command, "PollCommand", config_reader::serial},
    {config_key::poll_interval_ms, "PollIntervalMs", config_reader::serial},
    {config_key::zero_command, "ZeroCommand", config_reader::serial},
    {config_key::tare_command, "TareCommand", config_reader::serial},
    {config_key::clear_tare_command, "ClearTareCommand", config_reader::serial},
    {config_key::command_timeout_ms, "CommandTimeoutMs", config_reader::serial},
    {config_key::allow_origin, "AllowOrigin", config_reader::http},
    {config_key::mqtt_broker, "MqttBroker", config_reader::mqtt},
    {config_key::mqtt_topic, "MqttTopic", config_reader::mqtt},
    {config_key::mqtt_client_id, "MqttClientId", config_reader::mqtt},
    {config_key::mqtt_username, "MqttUsername", config_reader::mqtt},
    {config_key::mqtt_password, "MqttPassword", config_reader::mqtt},
    {config_key::mqtt_tls, "MqttTls", config_reader::mqtt},
    {config_key::mqtt_ca_file, "MqttCaFile", config_reader::mqtt},
    {config_key::mqtt_certificate, "MqttCertificate", config_reader::mqtt},
    {config_key::mqtt_key, "MqttKey", config_reader::mqtt},
    {config_key::mqtt_discovery, "MqttDiscovery", config_reader::mqtt},
    {config_key::mqtt_commands, "MqttCommands", config_reader::mqtt},
    {config_key::tls_certificate, "TlsCertificate", config_reader::http},
    {config_key::tls_key, "TlsKey", config_reader::http},
    {config_key::command_token, "CommandToken", config_reader::http},
};

namespace config_key_detail {
constexpr bool table_follows_enum() {
    std::size_t i = 0;
    for (const config_key_row& row : config_key_table) {
        if (static_cast<std::size_t>(row.key) != i++) return false;
    }
    return i == static_cast<std::size_t>(config_key::end_of_keys);
}
}  // namespace config_key_detail
static_assert(config_key_detail::table_follows_enum(), "config_key_table needs one row per config_key, in its order");

constexpr const char* key_name(config_key key) { return config_key_table[static_cast<std::size_t>(key)].name; }
// The name in double quotes, as messages show it: "\"Parity\"".
inline std::string quoted_key(config_key key) { return std::string("\"") + key_name(key) + "\""; }
