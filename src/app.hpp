// The service module: configuration, startup, the error log, and the HTTP
// application with its one route.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.hpp"

// The latest weight the reader published.  The reader thread is its only
// writer; request handlers read it.  Lock-free so a poll never waits on the
// reader.
extern std::atomic<std::uint64_t> latest_weight;
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

extern const int sensor1;
extern const int sensor2;

// The HTTP application object with its route table.
extern http::application app;

// The directory of the running executable (symlinks resolved) joined with
// a bare file name.  The working directory plays no part.
std::filesystem::path resource_path(const std::string& file_name);

// Where the configuration is read from: the file set_config_path() named
// (--config), else resource_path("config.txt").  Set it before any thread
// starts; every loader (startup, the reader, --check-config) reads it.
// set_config_path makes a relative path absolute from the working directory.
void set_config_path(const std::filesystem::path& path);
std::filesystem::path config_path();

// The configuration file as messages name it: the path, and where it is a
// symlink also the file it leads to, so the administrator sees the one to
// edit ("/usr/lib/weightd/config.txt -> /etc/weightd/config.txt").
std::string config_shown_name();

// Reads and parses config_path().  Throws, naming the file and the JSON
// fault (or the system's reason), if it is missing, unreadable, not JSON or
// not an object.
nlohmann::json load_config();

// A configuration value as JSON text, cut short: a stray megabyte string
// must not end up in a log line.
std::string shown_value(const nlohmann::json& value);
// Any text bound for an error message or a log entry, at most about limit
// bytes: longer text keeps its start and its end (where the reason usually
// is) around " ... ", cut only between UTF-8 characters.
std::string shortened(const std::string& text, std::size_t limit = 240);

// Key lookups on a loaded configuration.  Each throws std::runtime_error
// naming the key when it is missing or its value is not acceptable.
const nlohmann::json& config_value(const nlohmann::json& config, const char* key);
std::string config_string(const nlohmann::json& config, const char* key);
// A JSON number whose value is a whole number in [min, max]; 8 and 8.0
// match, 8.5, "8" and true do not.
std::int64_t config_integer(const nlohmann::json& config, const char* key,
                            std::int64_t min, std::int64_t max);

// "HostIP", "Port" and the optional "AllowOrigin" as startup reads them:
// throws std::runtime_error naming the key when one is missing or not
// acceptable ("HostIP" must be a non-empty address or host name, "Port" a
// whole number 0-65535, "AllowOrigin" a non-empty string without control
// characters), or with problems given, notes each problem there instead.
struct http_settings {
    std::string host;
    std::uint16_t port = 0;
    std::string allow_origin = "*";  // the Access-Control-Allow-Origin of every answer
};
http_settings read_http_settings(const nlohmann::json& config, std::vector<std::string>* problems = nullptr);

// What is wrong with the optional "Mqtt*" keys as startup checks them
// (also without "MqttBroker"), or nullopt when nothing is.  The text never
// holds the password.
std::optional<std::string> mqtt_config_problem(const nlohmann::json& config);

// The handler of GET "/": {"weight":..,"sensor1":1,"sensor2":1} in that order.
std::string read_data();

// The failure's innermost message, then one line per level of the nested
// chain (outermost first), each ending with a line feed.
std::string failure_message(const std::exception& e);
std::string failure_trace(const std::exception& e);

// What the caller of run() wants to hear about: the service manager glue
// (systemd, the Windows SCM) reports readiness from here.
struct run_hooks {
    // Once HTTP listens: the address and the port it got.
    std::function<void(const std::string& address, std::uint16_t port)> listening;
};

// Startup: loads the configuration, starts the reader thread, serves HTTP
// until asked to stop, then stops the reader.  A failure is written to
// "error_log.txt" in the working directory, and the same text to standard
// error (for a console or the journal).  Returns the process exit status:
// 0 after a normal stop, 1 after a startup failure.  Throws only if the
// error log itself cannot be written (the failure is on standard error by
// then).
int run(const run_hooks& hooks = {});

// Asks the service to stop: HTTP stops, the reader closes its port and
// run() returns 0.  Safe from any thread, at any moment (also before run()
// began), more than once.  If the process has not ended about a second
// later, it exits with status 0 regardless.
void request_stop() noexcept;
