#include "main/new_config.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/config_file.hpp"
#include "config/failure_text.hpp"
#include "config/http_settings.hpp"
#include "config/mqtt_settings.hpp"
#include "platform/files.hpp"
#include "platform/output.hpp"
#include "scale/serial_reader.hpp"

namespace new_config {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.u8string());
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.u8string());
    return text.str();
}

bool all_digits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The example with the settings applied, laid out as the example is
// (its key order, and CR LF line ends where it has them).
std::string applied(const std::string& example, const std::vector<std::string>& settings) {
    if (settings.empty()) return example;
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(example);
    if (!config.is_object()) throw std::runtime_error("the example is not a JSON object");
    bool changed = false;
    for (const auto& s : settings) {
        const auto equals = s.find('=');
        if (equals == std::string::npos || equals == 0)
            throw std::runtime_error("setting " + shortened(s) + " is not Key=Value");
        const std::string key = s.substr(0, equals);
        const std::string value = s.substr(equals + 1);
        // An installer passes every property, the ones not given as "".
        if (value.empty()) continue;
        if (all_digits(value)) {
            config[key] = std::stol(value);
        } else {
            config[key] = value;
        }
        changed = true;
    }
    if (!changed) return example;
    std::string text = config.dump(4) + '\n';
    if (example.find("\r\n") == std::string::npos) return text;
    std::string crlf;
    for (const char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

std::vector<std::string> problems_of(const std::string& text) {
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        return {std::string("not valid JSON: ") + e.what()};
    }
    std::vector<std::string> problems;
    try {
        read_http_settings(config, &problems);
    } catch (const std::exception& e) {
        problems.emplace_back(e.what());
    }
    for (auto& p : reader_config_problems(config)) problems.push_back(std::move(p));
    for (auto& p : mqtt_config_problems(config)) problems.push_back(std::move(p));
    return problems;
}

}  // namespace

int write(const fs::path& example, const fs::path& target, const std::vector<std::string>& settings) {
    const std::string name = target.u8string();
    std::error_code ignored;
    if (fs::exists(target, ignored)) {
        platform::error_line("weightd: " + name + " exists; left as it is");
        return 0;
    }
    std::string text;
    try {
        text = applied(read_all(example), settings);
    } catch (const std::exception& e) {
        platform::error_line("weightd: " + name + " not made from " + example.u8string() + ": " + e.what());
        return 1;
    }
    if (!settings.empty()) {
        const auto problems = problems_of(text);
        if (!problems.empty()) {
            std::string message = "weightd: " + name + " not written: " + std::to_string(problems.size()) +
                                  (problems.size() == 1 ? " problem" : " problems");
            for (const auto& p : problems) message += "\n  " + shortened(p);
            platform::error_line(message);
            return 1;
        }
    }
    // Written aside, then put in place only where nothing is: an
    // administrator's file is never replaced, nor a half-written one left.
    fs::path draft = target;
    draft += ".new";
    {
        std::ofstream out(draft, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            fs::remove(draft, ignored);
            platform::error_line("weightd: " + name + " not written: cannot write " + draft.u8string());
            return 1;
        }
    }
    bool exists = false;
    std::string why;
    if (!platform::place_new_file(draft, target, exists, why)) {
        fs::remove(draft, ignored);
        if (exists) {
            platform::error_line("weightd: " + name + " exists; left as it is");
            return 0;
        }
        platform::error_line("weightd: " + name + " not written: " + why);
        return 1;
    }
    platform::error_line("weightd: wrote " + name + " from " + example.filename().u8string() +
                         (settings.empty() ? "" : " with the settings given"));
    return 0;
}

void seed_if_missing() noexcept {
    try {
        const fs::path example = platform::example_config();
        if (example.empty()) return;
        const fs::path target = config_path();
        std::error_code ignored;
        if (fs::exists(target, ignored) || !fs::exists(example, ignored)) return;
        write(example, target, {});
    } catch (...) {
        // The start says what is missing.
    }
}

}  // namespace new_config
