#include "config/config_keys.hpp"

#include <cmath>
#include <stdexcept>

#include "config/config_file.hpp"
#include "config/failure_text.hpp"

std::string shown_value(const nlohmann::json& value) {
    return shortened(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 80);
}

const nlohmann::json& config_value(const nlohmann::json& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end()) {
        throw std::runtime_error(config_shown_name() + " has no \"" + key + "\" key");
    }
    return *it;
}

std::string config_string(const nlohmann::json& config, const char* key) {
    const nlohmann::json& value = config_value(config, key);
    if (!value.is_string()) {
        throw std::runtime_error(std::string("\"") + key + "\" must be a string, not " + shown_value(value));
    }
    return value.get<std::string>();
}

std::int64_t config_integer(const nlohmann::json& config, const char* key, std::int64_t min, std::int64_t max) {
    const nlohmann::json& value = config_value(config, key);
    const std::string range = " between " + std::to_string(min) + " and " + std::to_string(max);
    auto reject = [&] {
        return std::runtime_error(std::string("\"") + key + "\" must be a whole number" + range + ", not " +
                                  shown_value(value));
    };
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) throw reject();
        auto s = static_cast<std::int64_t>(v);
        if (s < min) throw reject();
        return s;
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < min || v > max) throw reject();
        return v;
    }
    if (value.is_number_float()) {
        // 8.0 is the number 8; 8.5 is no whole number.
        double v = value.get<double>();
        if (!std::isfinite(v) || std::floor(v) != v || v < static_cast<double>(min) || v > static_cast<double>(max)) {
            throw reject();
        }
        return static_cast<std::int64_t>(v);
    }
    throw reject();
}
