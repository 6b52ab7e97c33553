// The service module: configuration, startup, the error log, and the HTTP
// application with its one route.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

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

// Reads and parses resource_path("config.txt").  Throws, naming the file and
// the JSON fault, if it is missing, unreadable, not JSON or not an object.
nlohmann::json load_config();

// A configuration value as JSON text, cut short: a stray megabyte string
// must not end up in a log line.
std::string shown_value(const nlohmann::json& value);

// Key lookups on a loaded configuration.  Each throws std::runtime_error
// naming the key when it is missing or its value is not acceptable.
const nlohmann::json& config_value(const nlohmann::json& config, const char* key);
std::string config_string(const nlohmann::json& config, const char* key);
// A JSON number whose value is a whole number in [min, max]; 8 and 8.0
// match, 8.5, "8" and true do not.
std::int64_t config_integer(const nlohmann::json& config, const char* key,
                            std::int64_t min, std::int64_t max);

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
// "error_log.txt" in the working directory.  Returns the process exit
// status: 0 after a normal stop, 1 after a startup failure.  Throws only if
// the error log itself cannot be written.
int run(const run_hooks& hooks = {});

// Asks the service to stop: HTTP stops, the reader closes its port and
// run() returns 0.  Safe from any thread, at any moment (also before run()
// began), more than once.  If the process has not ended about a second
// later, it exits with status 0 regardless.
void request_stop() noexcept;
