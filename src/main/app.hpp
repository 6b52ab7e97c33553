// The service's start and stop: run() wires the parts together (the
// reader, the HTTP server, the MQTT publisher, the watchdog) and keeps them
// until a stop; request_stop() asks for one.
//
// This room (main/) holds the entry point, the command line, run and the
// stop; it may use every other room, and none uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What the caller of run() wants to hear about: the service manager glue
// (systemd, the Windows SCM) reports readiness from here.
struct run_hooks {
    // Once HTTP listens: the address and the port it got, and whether it
    // speaks HTTPS.
    std::function<void(const std::string& address, std::uint16_t port, bool https)> listening;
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
