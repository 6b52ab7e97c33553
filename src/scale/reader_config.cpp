// The reader's keys as --check-config and the start-up check them, apart
// from the loop that uses them.
#include <stdexcept>

#include "config/config_keys.hpp"
#include "config/serial_settings.hpp"
#include "scale/algorithms.hpp"
#include "scale/serial_reader.hpp"

std::vector<std::string> reader_config_problems(const nlohmann::json& config) {
    std::vector<std::string> problems;
    read_serial_settings(config, &problems);
    read_poll_settings(config, &problems);
    read_command_settings(config, &problems);
    try {
        const nlohmann::json& name = config_value(config, config_key::parser_algorithm);
        if (!name.is_string() || !find_algorithm(name.get_ref<const std::string&>())) {
            problems.push_back(quoted_key(config_key::parser_algorithm) + " must be " + algorithm_names(true) +
                               ", not " + shown_value(name));
        }
    } catch (const std::exception& e) {
        problems.push_back(e.what());
    }
    return problems;
}
