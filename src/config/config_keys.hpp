// Key lookups on a loaded configuration, by the keys of key_table.hpp.
// Keys are case-sensitive.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/key_table.hpp"

// The value, or nullptr when the key is absent.
const nlohmann::json* config_find(const nlohmann::json& config, config_key key);
inline bool config_has(const nlohmann::json& config, config_key key) { return config_find(config, key) != nullptr; }

// Each throws std::runtime_error naming the key when it is missing or its
// value is not acceptable.
const nlohmann::json& config_value(const nlohmann::json& config, config_key key);
// No string read so may hold U+0000: the device, the address and the file
// names go to calls that take C strings (they would use the name cut short)
// and the values end up in the logs.
std::string config_string(const nlohmann::json& config, config_key key);
// The rule of config_string for a value read otherwise (a secret's, which
// the message must not show): throws naming the key if text holds a NUL.
void refuse_nul(config_key key, const std::string& text);
// A JSON number whose value is a whole number in [min, max]; 8 and 8.0
// match, 8.5, "8" and true do not.
std::int64_t config_integer(const nlohmann::json& config, config_key key, std::int64_t min, std::int64_t max);

// A configuration value as JSON text, cut short: a stray megabyte string
// must not end up in a log line.
std::string shown_value(const nlohmann::json& value);

// Runs read(), which throws on a bad key.  Without problems the throw goes
// on; with them it is noted there and the caller goes on to the next key,
// so --check-config reports every bad key while start-up stops at the
// first, by the same rules.
template <class Read>
void check_key(std::vector<std::string>* problems, Read&& read) {
    try {
        read();
    } catch (const std::exception& e) {
        if (!problems) throw;
        problems->push_back(e.what());
    }
}

// The names of config_key_table: every key some part of the service reads.
const std::vector<std::string>& known_config_keys();

// A warning for each key of config that no part reads (the service ignores
// them), naming the known key it most likely meant: the one that differs
// only in case, else the nearest by edit distance if it is near enough.
// "MQTTBroker: unknown key; did you mean MqttBroker?"
std::vector<std::string> unknown_key_warnings(const nlohmann::json& config);
