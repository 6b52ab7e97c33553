#include "app.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string_view>
#include <utility>
#include <memory>
#include <optional>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/ip/host_name.hpp>

#include "events.hpp"
#include "mqtt_publisher.hpp"
#include "platform.hpp"
#include "serial_reader.hpp"
#include "status.hpp"
#include "ui_page.hpp"

std::atomic<std::uint64_t> latest_weight{0};
const int sensor1 = 1;
const int sensor2 = 1;

namespace {

// "0" to "999999999999" (about 31 years): a whole number of milliseconds
// as a query gives it; nothing for anything else.
std::optional<std::int64_t> whole_milliseconds(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The record first, then the weight: the reader stores a weight before it
// counts it, so a weight read after the record is at least the one the
// record's count includes.  (As two arguments of one call, the order of
// the two reads would be the compiler's choice.)
std::string status_json() {
    const status::snapshot s = status::read();
    return status::json(s, latest_weight.load());
}

std::string status_metrics() {
    const status::snapshot s = status::read();
    return status::metrics(s, latest_weight.load());
}

http::application make_app() {
    http::application a;
    // Browser-based point-of-sale pages poll from another origin; the
    // server's own 404, 405 and 4xx answers carry it too, so such a page
    // sees their real status.
    a.common_headers = {{"Access-Control-Allow-Origin", "*"}};
    // Every answer about the scale is of the moment it was asked: a cached
    // one would show a weight or a state that no longer holds.
    const std::pair<std::string, std::string> no_store{"Cache-Control", "no-store"};
    // The answer changes only with the weight: the server keeps it
    // rendered until the next weight is published.  Counted, not compared:
    // a weight may come back to an earlier value while the answer is
    // rendered, and a count never does.
    a.get("/", [no_store](const http::request&) {
        return http::response{200, "application/json", read_data(), {no_store}};
    }).cached(status::weights_published);
    a.get("/status", [no_store](const http::request&) {
        return http::response{200, "application/json", status_json(),
                              {no_store}};
    });
    a.get("/health", [no_store](const http::request& req) {
        std::optional<std::int64_t> max_age_ms;
        if (auto text = req.param("max_age_ms")) {
            max_age_ms = whole_milliseconds(*text);
            if (!max_age_ms) {
                return http::response{400, "application/json",
                                      R"({"status":"max_age_ms must be a whole number of milliseconds"})",
                                      {no_store}};
            }
        }
        auto h = status::health(status::read(), max_age_ms);
        return http::response{h.status, "application/json", std::move(h.body), {no_store}};
    });
    a.get("/metrics", [no_store](const http::request&) {
        return http::response{200, "text/plain; version=0.0.4", status_metrics(),
                              {no_store}};
    });
    a.get("/ui", [](const http::request&) { return ui::page_response(); });
    a.get("/events", [](const http::request&) { return events::route(); });
    events::set_weight_body(read_data);
    return a;
}

void collect_chain(const std::exception& e, std::vector<std::string>& out) {
    out.push_back(shortened(e.what()));
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        collect_chain(inner, out);
    } catch (...) {
        out.emplace_back("unknown failure");
    }
}

void write_error_log(const std::exception& e) {
    const std::string text = failure_message(e) + '\n' + failure_trace(e);
    // The journal and a console see it too: the log file is readable only
    // by the service's user.
    std::cerr << text << std::flush;

    const char* name = "error_log.txt";
    // The reason is taken from the call that failed, never from whatever
    // an earlier call left in errno.
    int error = 0;
    auto failed = [&] { return errno ? errno : EIO; };
    errno = 0;
    std::FILE* log = std::fopen(name, "wb");
    if (!log) {
        error = failed();
    } else {
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), log) != text.size()) error = failed();
        errno = 0;
        // A full disk shows here, when the buffer is written.
        if (std::fclose(log) != 0 && error == 0) error = failed();
    }
    if (error == 0) return;
    throw std::runtime_error(std::string("cannot write ") + name + ": " + std::strerror(error));
}
}  // namespace

http::application app = make_app();

std::string shown_value(const nlohmann::json& value) {
    return shortened(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 80);
}

std::filesystem::path resource_path(const std::string& file_name) {
    return platform::executable_path().parent_path() / std::filesystem::u8path(file_name);
}

std::string shortened(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    const std::string gap = " ... ";
    const std::size_t keep = limit > gap.size() + 2 ? limit - gap.size() : 2;
    // Three quarters of what is kept from the start, the rest from the
    // end; neither cut falls inside a UTF-8 sequence.
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t head = keep * 3 / 4;
    while (head > 0 && continuation(head)) --head;
    std::size_t tail = text.size() - (keep - keep * 3 / 4);
    while (tail < text.size() && continuation(tail)) ++tail;
    return text.substr(0, head) + gap + text.substr(tail);
}

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> chosen_config_path;

std::string shown_name(const fs::path& path) {
    const std::string name = path.u8string();
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return name;
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec || target == path) {
        // A loop resolves to nothing: show the link's own target.
        ec.clear();
        target = fs::read_symlink(path, ec);
        if (ec) return name;
        if (target.is_relative()) target = path.parent_path() / target;
    }
    return name + " -> " + target.u8string();
}

nlohmann::json read_config_file(const fs::path& path) {
    const std::string shown_path = shown_name(path);

    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        // A symlink loop or a directory without search permission says
        // so, rather than "no such file".
        const bool absent = !ec || ec == std::errc::no_such_file_or_directory;
        throw std::runtime_error("cannot read " + shown_path + ": " + (absent ? "no such file" : ec.message()));
    }
    if (fs::is_directory(st)) {
        throw std::runtime_error("cannot read " + shown_path + ": it is a directory");
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + shown_path + ": " +
                                 (errno ? std::strerror(errno) : "open failed"));
    }
    // A bound, so a config.txt that is /dev/zero or a runaway file fails
    // start-up instead of taking all memory.  Real ones are under a KiB.
    constexpr std::size_t size_limit = 64 * 1024 * 1024;
    const auto too_large = [&] { return std::runtime_error(shown_path + " is larger than 64 MiB"); };
    std::string text;
    if (fs::is_regular_file(st)) {
        std::error_code size_ec;
        if (fs::file_size(path, size_ec) > size_limit && !size_ec) throw too_large();
        text = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        // A device or a FIFO has no size to look at first.
        char chunk[64 * 1024];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            text.append(chunk, static_cast<std::size_t>(in.gcount()));
            if (text.size() > size_limit) throw too_large();
        }
    }
    if (in.bad()) {
        throw std::runtime_error("cannot read " + shown_path + ": read failed");
    }

    nlohmann::json config;
    try {
        config = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The library's text carries the line and column of the fault, and
        // after "last read" the text it choked on: that may be part of a
        // secret (a password with a stray backslash), so it is left out.
        std::string why = e.what();
        if (auto quoted = why.find("; last read: "); quoted != std::string::npos) why.erase(quoted);
        throw std::runtime_error(shown_path + " is not valid JSON: " + why);
    }
    if (!config.is_object()) {
        throw std::runtime_error(shown_path + " must hold a JSON object, not " +
                                 std::string(config.type_name() == std::string("array") ? "an " : "a ") +
                                 config.type_name());
    }
    return config;
}

}  // namespace

void set_config_path(const std::filesystem::path& path) { chosen_config_path = fs::absolute(path); }

std::filesystem::path config_path() {
    return chosen_config_path ? *chosen_config_path : resource_path("config.txt");
}

std::string config_shown_name() {
    try {
        return shown_name(config_path());
    } catch (const std::exception&) {
        return "config.txt";
    }
}

nlohmann::json load_config() {
    std::filesystem::path path;
    try {
        path = config_path();
    } catch (...) {
        std::throw_with_nested(std::runtime_error("load_config: locating config.txt"));
    }
    try {
        return read_config_file(path);
    } catch (...) {
        std::throw_with_nested(std::runtime_error("load_config: reading " + path.u8string()));
    }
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

std::int64_t config_integer(const nlohmann::json& config, const char* key, std::int64_t min,
                            std::int64_t max) {
    const nlohmann::json& value = config_value(config, key);
    const std::string range = " between " + std::to_string(min) + " and " + std::to_string(max);
    auto reject = [&] {
        return std::runtime_error(std::string("\"") + key + "\" must be a whole number" + range +
                                  ", not " + shown_value(value));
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
        if (!std::isfinite(v) || std::floor(v) != v || v < static_cast<double>(min) ||
            v > static_cast<double>(max)) {
            throw reject();
        }
        return static_cast<std::int64_t>(v);
    }
    throw reject();
}

http_settings read_http_settings(const nlohmann::json& config, std::vector<std::string>* problems) {
    http_settings s;
    auto take = [&](auto&& read) {
        try {
            read();
        } catch (const std::exception& e) {
            if (!problems) throw;
            problems->push_back(e.what());
        }
    };
    take([&] {
        s.host = config_string(config, "HostIP");
        // "" would listen on every interface without a word; no address or
        // host name is longer than 253 characters.
        if (s.host.empty() || s.host.size() > 253) {
            throw std::runtime_error("\"HostIP\" must be an address or a host name, not " + shown_value(s.host));
        }
    });
    take([&] { s.port = static_cast<std::uint16_t>(config_integer(config, "Port", 0, 65535)); });
    take([&] {
        if (!config.contains("AllowOrigin")) return;
        s.allow_origin = config_string(config, "AllowOrigin");
        // It becomes a header line: a line break would let it write others.
        bool control = false;
        for (unsigned char c : s.allow_origin) control |= c < 0x20 || c == 0x7f;
        if (s.allow_origin.empty() || control) {
            throw std::runtime_error("\"AllowOrigin\" must be an origin such as \"https://shop.example\" or \"*\", not " +
                                     shown_value(s.allow_origin));
        }
    });
    return s;
}

std::string read_data() {
    // ordered_json keeps the members in the order written here; clients
    // rely on it.
    nlohmann::ordered_json body = {
        {"weight", latest_weight.load()},
        {"sensor1", sensor1},
        {"sensor2", sensor2},
    };
    return body.dump();
}

std::string failure_message(const std::exception& e) {
    std::vector<std::string> chain;
    collect_chain(e, chain);
    return chain.back();
}

std::string failure_trace(const std::exception& e) {
    std::vector<std::string> chain;
    collect_chain(e, chain);
    std::string trace = "trace, outermost call first:\n";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        trace += "  #" + std::to_string(i) + " " + chain[i] + '\n';
    }
    return trace;
}

namespace {

using namespace std::chrono_literals;

// How long the process waits for the reader to close its port.
constexpr auto reader_stop_wait = 300ms;
// How long it waits for the MQTT publisher's clean disconnect.
constexpr auto mqtt_stop_wait = 300ms;
// After a stop request the process ends within this, whatever hangs.
constexpr auto stop_deadline = 900ms;

struct reader_thread {
    std::thread thread;
    std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();

    void start() {
        auto finished = done;
        thread = std::thread([finished] {
            platform::name_this_thread("reader");
            serial_reader();
            finished->set_value();
        });
    }
    // Asks the reader to stop and waits a short while; a reader stuck
    // elsewhere (a configuration that is a FIFO) is left behind.
    void stop() {
        if (!thread.joinable()) return;
        stop_reader();
        if (done->get_future().wait_for(reader_stop_wait) == std::future_status::ready) {
            thread.join();
        } else {
            thread.detach();
        }
    }
};

// Reading the optional "Mqtt*" keys.  Every one is checked, "MqttBroker"
// present or not.  The password's value appears in no error text.
std::optional<std::string> optional_string(const nlohmann::json& config, const char* key) {
    if (config.find(key) == config.end()) return std::nullopt;
    return config_string(config, key);
}

[[noreturn]] void bad_mqtt_value(const char* key, const std::string& why, const nlohmann::json& value) {
    throw std::runtime_error(std::string("\"") + key + "\" " + why + ", not " + shown_value(value));
}

// The settings without "MqttClientId"'s default (it names the port HTTP
// got), or nothing when "MqttBroker" is absent.
std::optional<mqtt::settings> read_mqtt_settings(const nlohmann::json& config, bool& default_client_id) {
    mqtt::settings s;
    auto broker = optional_string(config, "MqttBroker");
    if (broker) {
        try {
            s.broker = mqtt::parse_broker(*broker);
        } catch (const std::invalid_argument& e) {
            bad_mqtt_value("MqttBroker", std::string("must be \"host\" or \"host:port\" (") + e.what() + ")",
                           config["MqttBroker"]);
        }
    }
    auto topic = optional_string(config, "MqttTopic");
    if (topic) {
        try {
            mqtt::check_topic_prefix(*topic);
        } catch (const std::invalid_argument& e) {
            bad_mqtt_value("MqttTopic", std::string("must be a topic to publish under (") + e.what() + ")",
                           config["MqttTopic"]);
        }
    }
    auto client_id = optional_string(config, "MqttClientId");
    if (client_id && (client_id->empty() || client_id->size() > 65535)) {
        bad_mqtt_value("MqttClientId", "must hold 1 to 65535 bytes", config["MqttClientId"]);
    }
    auto username = optional_string(config, "MqttUsername");
    if (username && username->size() > 65535) {
        bad_mqtt_value("MqttUsername", "must hold at most 65535 bytes", config["MqttUsername"]);
    }
    if (auto it = config.find("MqttPassword"); it != config.end()) {
        if (!it->is_string()) throw std::runtime_error("\"MqttPassword\" must be a string");
        if (it->get_ref<const std::string&>().size() > 65535) {
            throw std::runtime_error("\"MqttPassword\" must hold at most 65535 bytes");
        }
        if (!username) throw std::runtime_error("\"MqttPassword\" needs \"MqttUsername\"");
        s.password = it->get<std::string>();
    }
    if (!broker) return std::nullopt;

    const std::string host = boost::asio::ip::host_name();
    s.topic_prefix = topic ? *topic : "weightd/" + host;
    default_client_id = !client_id;
    if (client_id) s.client_id = *client_id;
    s.username = username;
    s.weight_body = [] { return read_data(); };
    s.status_body = [] { return status_json(); };
    return s;
}

}  // namespace

std::optional<std::string> mqtt_config_problem(const nlohmann::json& config) {
    try {
        bool default_client_id = false;
        read_mqtt_settings(config, default_client_id);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void request_stop() noexcept {
    static std::atomic<bool> asked{false};
    if (asked.exchange(true)) return;
    http::stop();
    stop_reader();
    try {
        std::thread([] {
            platform::name_this_thread("stop deadline");
            std::this_thread::sleep_for(stop_deadline);
            platform::exit_now(0);
        }).detach();
    } catch (...) {
        // No thread for the deadline: the normal stop still runs.
    }
}

int run(const run_hooks& hooks) {
    reader_thread reader;
    mqtt::publisher publisher;
    try {
        nlohmann::json config;
        try {
            config = load_config();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("run: loading the configuration"));
        }

        try {
            reader.start();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("run: starting the reader thread"));
        }

        std::string host;
        std::uint16_t port = 0;
        try {
            auto settings = read_http_settings(config);
            host = settings.host;
            port = settings.port;
            for (auto& [name, value] : app.common_headers) {
                if (name == "Access-Control-Allow-Origin") value = settings.allow_origin;
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("run: reading the HTTP settings"));
        }
        std::optional<mqtt::settings> mqtt_settings;
        bool default_client_id = false;
        try {
            mqtt_settings = read_mqtt_settings(config, default_client_id);
        } catch (...) {
            std::throw_with_nested(std::runtime_error("run: reading the MQTT settings"));
        }
        config = nullptr;  // only the HTTP and MQTT settings were needed
        platform::release_free_memory();

        // The publisher starts once HTTP listens: its default client id
        // names the port HTTP got.
        auto listening = [&](const std::string& address, std::uint16_t bound) {
            if (mqtt_settings) {
                if (default_client_id) {
                    mqtt_settings->client_id =
                        "weightd-" + boost::asio::ip::host_name() + "-" + std::to_string(bound);
                }
                try {
                    publisher.start(std::move(*mqtt_settings));
                } catch (...) {
                    std::throw_with_nested(std::runtime_error("run: starting the MQTT publisher"));
                }
                mqtt_settings.reset();
            }
            if (hooks.listening) hooks.listening(address, bound);
        };
        try {
            http::serve(app, host, port, listening);
        } catch (...) {
            std::throw_with_nested(std::runtime_error("run: serving HTTP on " + host + " port " +
                                                      std::to_string(port)));
        }
        // Both stop at once: the publisher's goodbye overlaps the reader's.
        publisher.ask_stop();
        reader.stop();
        publisher.stop(mqtt_stop_wait);
        return 0;
    } catch (const std::exception& e) {
        publisher.ask_stop();
        reader.stop();
        publisher.stop(mqtt_stop_wait);
        platform::report_event("weightd did not start: " + failure_message(e) + "\n" + failure_trace(e));
        write_error_log(e);
        return 1;
    }
}
