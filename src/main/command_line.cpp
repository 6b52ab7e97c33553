#include "main/command_line.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "config/config_file.hpp"
#include "config/config_keys.hpp"
#include "config/failure_text.hpp"
#include "config/http_settings.hpp"
#include "config/mqtt_settings.hpp"
#include "config/secrets.hpp"
#include "main/new_config.hpp"
#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/serial_port.hpp"
#include "platform/service_manager.hpp"
#include "record/status.hpp"
#include "scale/detection.hpp"
#include "scale/serial_reader.hpp"
#include "serve/tls.hpp"

namespace command_line {
namespace {

// Loads the configuration as startup does and applies every rule the
// service applies later, at startup or at each open; prints the outcome on
// standard error.  Touches no port and writes no file.
int check_config() {
    nlohmann::json config;
    const wiped_on_exit config_wiped(config);
    try {
        config = load_config();
    } catch (const std::exception& e) {
        platform::error_line(failure_message(e));
        return 1;
    }
    // Warnings leave the outcome as it is: the service runs the same with them.
    for (const std::string& w : unknown_key_warnings(config)) platform::error_line("warning: " + w);
    // Only a name the reader would take: a bad one is a problem below.
    const nlohmann::json* device = config_find(config, config_key::com_port);
    if (device && device->is_string() && !device->get_ref<const std::string&>().empty() &&
        device->get_ref<const std::string&>().find('\0') == std::string::npos &&
        !serial::device_present(device->get_ref<const std::string&>())) {
        platform::error_line(std::string("warning: ") + key_name(config_key::com_port) + ": " +
                             shortened(device->get<std::string>()) +
                             " does not exist now (the service retries it every second)");
    }
    std::vector<std::string> problems;
    const http_settings http = read_http_settings(config, &problems);
    {
        std::string token = read_command_token(config, &problems);
        wipe(token);
    }
    if (auto w = command_token_warning(config, http)) platform::error_line("warning: " + *w);
    for (const std::string& w : reader_config_warnings(config)) platform::error_line("warning: " + w);
    if (!http.tls_certificate.empty()) {
        // Loaded as serving would: a file that does not load, or a key that
        // is not the certificate's, is a problem of the configuration.
        try {
            http::load_tls({http.tls_certificate, http.tls_key});
        } catch (const std::exception& e) {
            problems.push_back(e.what());
        }
    }
    for (auto& p : reader_config_problems(config)) problems.push_back(std::move(p));
    for (auto& p : mqtt_config_problems(config)) problems.push_back(std::move(p));
    if (problems.empty()) {
        platform::error_line("configuration OK");
        return 0;
    }
    std::string text = "weightd: " + config_shown_name() + ": " + std::to_string(problems.size()) +
                       (problems.size() == 1 ? " problem" : " problems");
    for (const auto& p : problems) text += "\n  " + shortened(p);
    platform::error_line(text);
    return 1;
}

int usage_error(const std::string& why) {
    platform::error_line("weightd: " + shortened(why) + '\n' + usage());
    return 2;
}

// The environment variable that shortens the list of settings --detect
// tries, for tests: "9600-8N1,2400-7E1".
constexpr const char* detect_settings_variable = "WEIGHTD_DETECT_SETTINGS";

void stop_detection() { detection::stop(); }

// --detect: the device named, or "ComPort" of the configuration.
int detect(const std::optional<std::string>& device, bool listen_only) {
    detection::options o;
    o.listen_only = listen_only;
    if (const char* list = std::getenv(detect_settings_variable); list && *list) {
        auto settings = detection::parse_settings(list);
        if (!settings)
            return usage_error(std::string(detect_settings_variable) + " is no list like \"9600-8N1,2400-7E1\"");
        o.settings = std::move(*settings);
    }
    if (device) {
        o.device = *device;
    } else {
        try {
            nlohmann::json config = load_config();
            const wiped_on_exit config_wiped(config);
            const nlohmann::json* it = config_find(config, config_key::com_port);
            if (!it || !it->is_string() || it->get_ref<const std::string&>().empty()) {
                return usage_error("--detect needs a DEVICE, or a " + quoted_key(config_key::com_port) + " string in " +
                                   config_shown_name());
            }
            refuse_nul(config_key::com_port, it->get_ref<const std::string&>());
            o.device = it->get<std::string>();
        } catch (const std::exception& e) {
            return usage_error("--detect needs a DEVICE, or a configuration with " + quoted_key(config_key::com_port) +
                               ": " + failure_message(e));
        }
    }
    // Ctrl+C (or Ctrl+\, or any stop request) ends the run, which puts the
    // port's settings back.
    platform::watch_stop_requests(stop_detection, true);
    return detection::run(o);
}

// Where the system makes a missing configuration from an example.
std::filesystem::path example_or_none() {
    try {
        return platform::example_config();
    } catch (const std::exception&) {
        return {};
    }
}

// A name to give with --name, if any of this system's arguments takes one.
bool names_taken(const std::vector<platform::extra_argument>& extras) {
    for (const auto& e : extras) {
        if (e.takes_name) return true;
    }
    return false;
}

}  // namespace

std::string usage() {
    std::string text =
        "Usage: weightd [--config PATH]\n"
        "       weightd --check-config [--config PATH]\n"
        "       weightd --detect [DEVICE] [--listen-only] [--config PATH]\n"
        "       weightd --version | --help\n"
        "Reads a weighing scale on a serial line and serves its weight over HTTP.\n"
        "  --config PATH    read the configuration from PATH (relative to the working\n"
        "                   directory) instead of config.txt beside the executable\n"
        "  --check-config   check the configuration, serial keys included, and exit:\n"
        "                   0 and \"configuration OK\", or 1 and each problem\n"
        "  --detect [DEVICE] find the line settings and format of the scale on DEVICE\n"
        "                   (default: \"ComPort\"), print a ranked table and the\n"
        "                   config.txt lines for the best, and exit: 0, 1 when\n"
        "                   nothing readable came, 130 on Ctrl+C; it sends only read\n"
        "                   requests (SICS \"SI\", SMA \"W\") where the line stays silent\n"
        "  --listen-only    with --detect: never write to the line\n"
        "  --version        print the version and exit\n"
        "  --help           print this help and exit\n";
    const auto extras = platform::extra_arguments();
    for (const auto& a : extras) {
        std::string name = a.name;
        text += "  " + name + std::string(name.size() < 17 ? 17 - name.size() : 1, ' ') + a.help + '\n';
    }
    if (names_taken(extras))
        text += "  --name NAME      with --install or --uninstall: the second instance \"weightd-NAME\"\n";
    if (!example_or_none().empty())
        text +=
            "  --new-config [Key=Value...]\n"
            "                   make config.txt (or --config's file) from config.example.txt\n"
            "                   with these keys set, unless it exists (as the installer does)\n";
    return text;
}

std::optional<int> handle(const std::vector<std::string>& args) {
    std::optional<std::string> config;
    std::optional<std::string> name;
    bool check = false;
    bool detecting = false, listen_only = false;
    std::optional<std::string> device;
    std::optional<std::vector<std::string>> new_settings;
    const platform::extra_argument* extra = nullptr;
    const auto extras = platform::extra_arguments();
    const std::filesystem::path example = example_or_none();

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "--version") {
            if (args.size() != 1) return usage_error(a + " takes no other argument");
            if (a == "--help") {
                std::cout << usage() << std::flush;
            } else {
                std::cout << "weightd " << status::version << '\n' << std::flush;
            }
            return 0;
        }
        if (a == "--config" || a.rfind("--config=", 0) == 0) {
            if (config) return usage_error("--config given twice");
            if (a == "--config") {
                if (i + 1 == args.size()) return usage_error("--config needs a path");
                config = args[++i];
            } else {
                config = a.substr(9);
            }
            if (config->empty()) return usage_error("--config needs a path");
            continue;
        }
        if (names_taken(extras) && (a == "--name" || a.rfind("--name=", 0) == 0)) {
            if (name) return usage_error("--name given twice");
            if (a == "--name") {
                if (i + 1 == args.size()) return usage_error("--name needs a name");
                name = args[++i];
            } else {
                name = a.substr(7);
            }
            if (name->empty()) return usage_error("--name needs a name");
            continue;
        }
        if (!example.empty() && a == "--new-config" && !new_settings) {
            // The rest are its settings, or --config.
            new_settings.emplace();
            for (++i; i < args.size(); ++i) {
                if (args[i] == "--config" || args[i].rfind("--config=", 0) == 0) break;
                new_settings->push_back(args[i]);
            }
            --i;
            continue;
        }
        if (a == "--check-config") {
            if (check) return usage_error("--check-config given twice");
            check = true;
            continue;
        }
        if (a == "--detect") {
            if (detecting) return usage_error("--detect given twice");
            detecting = true;
            // The device, when one follows that is no option.
            if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                device = args[++i];
                if (device->empty()) return usage_error("--detect needs a device name, not \"\"");
            }
            continue;
        }
        if (a == "--listen-only") {
            if (listen_only) return usage_error("--listen-only given twice");
            listen_only = true;
            continue;
        }
        const platform::extra_argument* found = nullptr;
        for (const auto& e : extras) {
            if (a == e.name) found = &e;
        }
        if (found && !extra) {
            extra = found;
            continue;
        }
        return usage_error("unknown argument " + std::string(a.empty() ? "\"\"" : a));
    }
    if (extra && check) return usage_error(std::string(extra->name) + " and --check-config exclude each other");
    if (detecting && check) return usage_error("--detect and --check-config exclude each other");
    if (detecting && extra) return usage_error(std::string(extra->name) + " and --detect exclude each other");
    if (listen_only && !detecting) return usage_error("--listen-only goes with --detect");
    if (new_settings && (check || extra || detecting))
        return usage_error(std::string("--new-config and ") +
                           (check       ? "--check-config"
                            : detecting ? "--detect"
                                        : extra->name) +
                           " exclude each other");
    // What the argument would not use must not be dropped without a word.
    if (extra && config && !extra->takes_config)
        return usage_error(std::string(extra->name) + " and --config exclude each other");
    if (name && !extra) return usage_error("--name goes with --install or --uninstall");

    if (config) {
        try {
            set_config_path(std::filesystem::u8path(*config));
        } catch (const std::exception& e) {
            platform::error_line("weightd: --config " + shortened(*config) + ": " + e.what());
            return 1;
        }
    }
    if (check) return check_config();
    if (detecting) return detect(device, listen_only);
    if (new_settings) return new_config::write(example, config_path(), *new_settings);
    if (extra) {
        platform::extra_request request;
        if (config) request.config = config_path();
        if (name) request.instance = *name;
        return extra->run(request);
    }
    return std::nullopt;
}

}  // namespace command_line
