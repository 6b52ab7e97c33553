// The entry point.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "main/app.hpp"
#include "main/command_line.hpp"
#include "main/new_config.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "scale/port_events.hpp"
#include "serve/console.hpp"

namespace {

void stop() {
    platform::notify_stopping();
    request_stop();
}

// The service manager's status line has two parts: what the port does and
// where the service listens ("serial port open: COM3 9600 8N1; listening
// on http://..."); whichever comes second shows both.  The ready
// notification carries where it listens alone.
struct status_line {
    std::mutex mutex;
    std::string port, ready;

    std::string text() const {
        std::string line = port;
        if (!line.empty() && !ready.empty()) line += "; ";
        return line + ready;
    }
};

status_line& the_status_line() {
    static status_line line;
    return line;
}

void port_state(const std::string& state) noexcept {
    try {
        status_line& s = the_status_line();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.port = state;
        const std::string line = s.text();
        if (!line.empty()) platform::notify_status(line);
    } catch (...) {}
}

void listening(const std::string& address, std::uint16_t port, bool https) {
    const bool v6 = address.find(':') != std::string::npos;
    const std::string where =
        (https ? "https://" : "http://") + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
    // One line, so an administrator sees where it is (with "Port": 0, the
    // port the system chose).
    platform::error_line("weightd: listening on " + where);
    try {
        status_line& s = the_status_line();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ready = "listening on " + where;
        platform::notify_ready(s.ready);
        if (!s.port.empty()) platform::notify_status(s.text());
    } catch (...) {}
}

// The service itself, as a console run or the Windows service runs it.
int serve() {
    try {
        run_hooks hooks;
        hooks.listening = listening;
        const int status = run(hooks);
        // Here, before a Windows service reports STOPPED: an installer
        // replaces weightd.exe once it reads STOPPED, and a process still
        // draining its console then holds the file (the installer would
        // leave the new one for a reboot).
        console::drain(std::chrono::milliseconds(200));
        return status;
    } catch (const std::exception& e) {
        // Only a failure to write the error log gets here; the startup
        // failure it was about is on standard error already.
        platform::error_line(std::string("weightd: ") + e.what());
        return 1;
    }
}

int start(const std::vector<std::string>& args) {
    // Before anything opens a file: a closed descriptor 1 would otherwise
    // be taken by the serial port, and console lines sent to the scale.
    platform::ensure_standard_streams();
    platform::keep_large_blocks_apart();
    if (auto status = command_line::handle(args)) return *status;
    platform::ignore_broken_pipe();
    platform::ignore_file_size_signal();
    platform::watch_stop_requests(stop);
    set_port_state_out(port_state);
    // An unpacked zip or a fresh install has only the example.
    new_config::seed_if_missing();
    // As a Windows service when the service manager started the process;
    // its logs go beside its configuration.
    return platform::run_service(serve, stop, config_path().parent_path());
}

}  // namespace

int main(int argc, char** argv) {
    const int status = start(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)));
    // A reader that did not stop in time may still be mid-turn: leave
    // without running static destructors it may be using.
    // Lines still queued reach a console that keeps up; a blocked one must
    // not hold the exit.
    console::drain(std::chrono::milliseconds(200));
    platform::exit_now(status);
}
