// The service manager's watchdog (systemd's WatchdogSec=): a thread that
// sends a keep-alive at half the interval the manager asked for, and only
// while the service makes progress: the reader's loop keeps turning (or the
// reader has ended for good: its configuration, or a serial log it never
// could write, which a restart would not mend) and every HTTP
// event loop runs what is posted to it.  A hung reader or loop therefore
// misses its keep-alives and the manager restarts the service.  Where no
// watchdog is asked for (no $WATCHDOG_USEC, Windows), nothing runs.
#pragma once

namespace http {
class server;
}

namespace watchdog {

// Starts the keep-alive thread if the manager wants keep-alives, watching
// server's loops (which must outlive the process's last keep-alive: the
// thread ends with the process).  Call once HTTP listens.  Never throws.
void start(http::server& server) noexcept;

}  // namespace watchdog
