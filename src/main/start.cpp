// The entry point.
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "main/app.hpp"
#include "main/command_line.hpp"
#include "main/new_config.hpp"
#include "platform/platform.hpp"
#include "serve/console.hpp"

namespace {

void stop() {
    platform::notify_stopping();
    request_stop();
}

void listening(const std::string& address, std::uint16_t port, bool https) {
    const bool v6 = address.find(':') != std::string::npos;
    const std::string where =
        (https ? "https://" : "http://") + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
    // One line, so an administrator sees where it is (with "Port": 0, the
    // port the system chose).
    platform::error_line("weightd: listening on " + where);
    platform::notify_ready("listening on " + where);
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
