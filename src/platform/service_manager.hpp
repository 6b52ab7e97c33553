// The system's service manager: systemd's notifications, the Windows
// service control manager's run, and the command-line arguments only one
// system has (--install, --uninstall).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// A command-line argument only this system has (the Windows service's
// --install and --uninstall).  run() carries it out with what the other
// arguments asked for, and returns the exit status.
struct extra_request {
    // --config's path, made absolute; empty when not given.
    std::filesystem::path config;
    // --name's instance name; empty for the default instance.
    std::string instance;
};
struct extra_argument {
    const char* name;
    const char* help;  // one line for the usage
    int (*run)(const extra_request&);
    bool takes_config;  // --config may be given with it
    bool takes_name;    // --name may be given with it
};
// None on POSIX.
std::vector<extra_argument> extra_arguments();

// The service manager's notifications (systemd's, through $NOTIFY_SOCKET;
// nothing where there is none; on Windows, the service control manager's,
// when run_service made the process its service).  Each is quick and never
// fails loudly.  The status line is whole as given: what it says is
// composed above this room.
// notify_ready: the service is up (HTTP listens), with a status line.
void notify_ready(const std::string& status_line) noexcept;
// notify_status: a new status line (systemd's STATUS=; nothing on Windows).
// From any thread.
void notify_status(const std::string& status_line) noexcept;
// notify_stopping: a stop was asked for.
void notify_stopping() noexcept;
// How often the manager wants a keep-alive ($WATCHDOG_USEC, for this
// process), or zero when it wants none.
std::chrono::microseconds watchdog_interval() noexcept;
void notify_watchdog() noexcept;

// Runs body() the way the process was started.  On Windows, when the
// service control manager started it: as the service it was started as
// ("weightd", or "weightd-NAME" for a second instance), reporting
// START_PENDING, RUNNING at notify_ready(), and STOPPED with body's status
// (0, else ERROR_SERVICE_SPECIFIC_ERROR with the status as the service's
// own code); the working directory is log_directory (the configuration's:
// the executable's for the default instance); the manager's
// STOP, SHUTDOWN and PRESHUTDOWN call stop().  Otherwise (a console, a
// double click, any POSIX start) it just returns body().
int run_service(int (*body)(), void (*stop)(), const std::filesystem::path& log_directory);

}  // namespace platform
