#include "config/serial_settings.hpp"

#include <cstdint>
#include <stdexcept>

#include "config/config_keys.hpp"

namespace {

serial::parity parity_from(const nlohmann::json& config) {
    const std::string value = config_string(config, "Parity");
    if (value == "N") return serial::parity::none;
    if (value == "E") return serial::parity::even;
    if (value == "O") return serial::parity::odd;
    throw std::runtime_error("\"Parity\" must be \"N\", \"E\" or \"O\", not " + shown_value(value));
}

}  // namespace

serial::settings read_serial_settings(const nlohmann::json& config, std::vector<std::string>* problems) {
    serial::settings s;
    auto take = [&](auto&& read) { check_key(problems, read); };
    take([&] { s.device = config_string(config, "ComPort"); });
    take([&] { s.baud_rate = static_cast<std::uint32_t>(config_integer(config, "BaudRate", 1, UINT32_MAX)); });
    take([&] { s.data_bits = static_cast<int>(config_integer(config, "DataBits", 5, 8)); });
    take([&] { s.parity = parity_from(config); });
    take([&] { s.stop_bits = static_cast<int>(config_integer(config, "StopBits", 1, 2)); });
    return s;
}
