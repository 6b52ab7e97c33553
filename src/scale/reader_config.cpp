// The reader's keys as --check-config and the start-up check them, apart
// from the loop that uses them.
#include <stdexcept>
#include <string_view>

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

namespace {

// "CR LF" for "\r\n".
std::string named_bytes(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (!out.empty()) out += ' ';
        out += c == '\r' ? "CR" : c == '\n' ? "LF" : std::string(1, c);
    }
    return out;
}

}  // namespace

std::vector<std::string> reader_config_warnings(const nlohmann::json& config) {
    std::vector<std::string> warnings;
    const nlohmann::json* name = config_find(config, config_key::parser_algorithm);
    const algorithm* row = name && name->is_string() ? find_algorithm(name->get_ref<const std::string&>()) : nullptr;
    if (!row || !config_has(config, config_key::poll_command)) return warnings;
    std::string poll;
    try {
        poll = config_command(config, config_key::poll_command);
    } catch (const std::exception&) {
        return warnings;  // a problem, reported as one
    }
    const std::string_view starts = row->command_starts, ends = row->command_ends;
    const bool started = poll.compare(0, starts.size(), starts) == 0;
    const bool ended = poll.size() >= ends.size() && poll.compare(poll.size() - ends.size(), ends.size(), ends) == 0;
    if (started && ended) return warnings;
    std::string lacks;
    if (!started) lacks = "the " + named_bytes(starts) + " that starts";
    if (!started && !ended) lacks += " and ";
    if (!ended) lacks += "the " + named_bytes(ends) + " that ends";
    warnings.push_back(quoted_key(config_key::poll_command) + " " +
                       shown_value(*config_find(config, config_key::poll_command)) + " lacks " + lacks + " " +
                       row->name + " commands; the scale would not take it");
    return warnings;
}
