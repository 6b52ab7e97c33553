#include "main/app.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/ip/host_name.hpp>

#include "config/config_file.hpp"
#include "config/failure_text.hpp"
#include "config/http_settings.hpp"
#include "config/mqtt_settings.hpp"
#include "config/secrets.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "record/status.hpp"
#include "scale/commands.hpp"
#include "scale/serial_reader.hpp"
#include "serve/command_door.hpp"
#include "serve/console.hpp"
#include "serve/http_server.hpp"
#include "serve/mqtt_discovery.hpp"
#include "serve/mqtt_publisher.hpp"
#include "serve/routes.hpp"
#include "serve/scale_link.hpp"
#include "serve/watchdog.hpp"
#include "serve/weight_body.hpp"

namespace {

void write_error_log(const std::exception& e) {
    const std::string text = failure_message(e) + '\n' + failure_trace(e);
    // The journal and a console see it too: the log file is readable only
    // by the service's user.
    platform::error_line(text);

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

using namespace std::chrono_literals;

// How long the process waits for the reader to close its port.
constexpr auto reader_stop_wait = 300ms;
// How long it waits for the MQTT publisher's clean disconnect.
constexpr auto mqtt_stop_wait = 300ms;
// After a stop request the process ends within this, whatever hangs: the
// second that is promised, less what a busy machine takes to run the
// deadline's thread and reap the process (over 100 ms was seen).
constexpr auto stop_deadline = 800ms;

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

// The service's one server, never destroyed: a stop may be asked for from
// any thread at any moment, and the watchdog watches its loops to the end.
http::server& the_server() {
    static http::server* s = new http::server(app);
    return *s;
}

}  // namespace

void request_stop() noexcept {
    static std::atomic<bool> asked{false};
    if (asked.exchange(true)) return;
    the_server().stop();
    stop_reader();
    try {
        std::thread([] {
            platform::name_this_thread("stop deadline");
            std::this_thread::sleep_for(stop_deadline);
            // Said, so that a clean stop that hangs is seen and not hidden.
            platform::error_line("weightd: stop did not finish within 0.8 s; exiting anyway");
            platform::exit_now(0);
        }).detach();
    } catch (...) {
        // No thread for the deadline: the normal stop still runs.
    }
}

int run(const run_hooks& hooks) {
    reader_thread reader;
    mqtt::publisher publisher;
    // Once: pages name the machine in their title, and a renamed machine
    // is seen at the next start, like the configuration.
    status::host_named(platform::host_name());
    try {
        nlohmann::json config;
        const wiped_on_exit config_wiped(config);
        try {
            config = load_config();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("run: loading the configuration"));
        }

        set_reader_console(console::line);
        try {
            reader.start();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("run: starting the reader thread"));
        }

        std::string host;
        std::uint16_t port = 0;
        std::optional<http::tls_files> tls;
        try {
            auto settings = read_http_settings(config);
            host = settings.host;
            port = settings.port;
            if (!settings.tls_certificate.empty()) tls = http::tls_files{settings.tls_certificate, settings.tls_key};
            if (settings.allow_origins.empty()) {
                set_allow_origin(settings.allow_origin);
            } else {
                set_allow_origins(settings.allow_origins);
            }
            std::string token = read_command_token(config);
            const wiped_on_exit token_wiped(token);
            commands::the_door().set_token(token);
            status::commands_enabled(commands::the_door().on());
            commands::link_scale({submit_command, forget_command, command_supported});
        } catch (...) {
            std::throw_with_nested(std::runtime_error("run: reading the HTTP settings"));
        }
        std::optional<mqtt::settings> mqtt_settings;
        const wiped_on_exit settings_wiped(mqtt_settings);
        try {
            mqtt_settings = read_mqtt_settings(config);
            if (mqtt_settings) {
                mqtt_settings->weight_body = read_data;
                mqtt_settings->status_body = status_json;
                mqtt_settings->reading_body = reading_json;
                mqtt_settings->stopped_reading_body = stopped_reading_json;
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("run: reading the MQTT settings"));
        }
        // Only the HTTP and MQTT settings were needed.
        forget_secrets(config);
        config = nullptr;
        platform::release_free_memory();

        // The publisher starts once HTTP listens: the scale's descriptions
        // name the page on the address and port HTTP got.
        auto listening = [&](const std::string& address, std::uint16_t bound) {
            if (mqtt_settings) {
                mqtt_settings->page_url =
                    mqtt::discovery::page_url(address, bound, tls.has_value(), boost::asio::ip::host_name());
                try {
                    publisher.start(std::move(*mqtt_settings));
                } catch (...) {
                    std::throw_with_nested(std::runtime_error("run: starting the MQTT publisher"));
                }
                // What a short password's move leaves in the moved-from string.
                mqtt::forget_secrets(mqtt_settings);
                mqtt_settings.reset();
            }
            if (hooks.listening) hooks.listening(address, bound, tls.has_value());
            watchdog::start(the_server());
        };
        try {
            the_server().serve(host, port, listening, tls ? &*tls : nullptr);
        } catch (...) {
            std::throw_with_nested(
                std::runtime_error("run: serving HTTP on " + host + " port " + std::to_string(port)));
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
