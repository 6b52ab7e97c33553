#include "config/serial_settings.hpp"

#include <cstdint>
#include <stdexcept>

#include "config/config_keys.hpp"

namespace {

serial::parity parity_from(const nlohmann::json& config) {
    const std::string value = config_string(config, config_key::parity);
    if (value == "N") return serial::parity::none;
    if (value == "E") return serial::parity::even;
    if (value == "O") return serial::parity::odd;
    throw std::runtime_error(quoted_key(config_key::parity) + " must be \"N\", \"E\" or \"O\", not " +
                             shown_value(value));
}

serial::flow_control flow_from(const nlohmann::json& config) {
    if (!config_has(config, config_key::flow_control)) return serial::flow_control::none;
    const std::string value = config_string(config, config_key::flow_control);
    if (value == "none") return serial::flow_control::none;
    if (value == "rtscts") return serial::flow_control::rtscts;
    if (value == "xonxoff") return serial::flow_control::xonxoff;
    throw std::runtime_error(quoted_key(config_key::flow_control) +
                             " must be \"none\", \"rtscts\" or \"xonxoff\", not " + shown_value(value));
}

}  // namespace

std::string config_command(const nlohmann::json& config, config_key key) {
    const nlohmann::json& value = config_value(config, key);
    if (!value.is_string()) throw std::runtime_error(quoted_key(key) + " must be a string, not " + shown_value(value));
    // The parser leaves well-formed UTF-8: U+0080-U+00FF are C2 or C3 and
    // one continuation byte, anything above starts with a higher byte.
    const std::string& text = value.get_ref<const std::string&>();
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            bytes += static_cast<char>(lead);
        } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[++i]);
            bytes += static_cast<char>(((lead & 0x03u) << 6) | (next & 0x3Fu));
        } else {
            throw std::runtime_error(quoted_key(key) + " can hold only U+0000-U+00FF, one byte each (\"\\u00ff\" " +
                                     "is the byte FF), not character " + std::to_string(bytes.size() + 1) + " of " +
                                     shown_value(value));
        }
    }
    if (bytes.empty()) throw std::runtime_error(quoted_key(key) + " must not be empty (leave it out to send nothing)");
    if (bytes.size() > command_bytes_max) {
        throw std::runtime_error(quoted_key(key) + " must be at most " + std::to_string(command_bytes_max) +
                                 " bytes, not " + std::to_string(bytes.size()));
    }
    return bytes;
}

serial::settings read_serial_settings(const nlohmann::json& config, std::vector<std::string>* problems) {
    serial::settings s;
    auto take = [&](auto&& read) { check_key(problems, read); };
    take([&] { s.device = config_string(config, config_key::com_port); });
    take([&] {
        s.baud_rate = static_cast<std::uint32_t>(config_integer(config, config_key::baud_rate, 1, UINT32_MAX));
    });
    take([&] { s.data_bits = static_cast<int>(config_integer(config, config_key::data_bits, 5, 8)); });
    take([&] { s.parity = parity_from(config); });
    take([&] { s.stop_bits = static_cast<int>(config_integer(config, config_key::stop_bits, 1, 2)); });
    take([&] { s.flow = flow_from(config); });
    return s;
}

poll_settings read_poll_settings(const nlohmann::json& config, std::vector<std::string>* problems) {
    poll_settings p;
    check_key(problems, [&] {
        if (!config_has(config, config_key::poll_command)) return;
        p.command = config_command(config, config_key::poll_command);
    });
    check_key(problems, [&] {
        if (!config_has(config, config_key::poll_interval_ms)) return;
        p.interval = std::chrono::milliseconds(config_integer(config, config_key::poll_interval_ms, 50, 60000));
    });
    return p;
}

command_settings read_command_settings(const nlohmann::json& config, std::vector<std::string>* problems) {
    command_settings c;
    const config_key keys[] = {config_key::zero_command, config_key::tare_command, config_key::clear_tare_command};
    for (std::size_t i = 0; i < 3; ++i) {
        check_key(problems, [&] {
            if (config_has(config, keys[i])) c.commands[i] = config_command(config, keys[i]);
        });
    }
    check_key(problems, [&] {
        if (!config_has(config, config_key::command_timeout_ms)) return;
        c.timeout = std::chrono::milliseconds(config_integer(config, config_key::command_timeout_ms, 100, 60000));
    });
    return c;
}
