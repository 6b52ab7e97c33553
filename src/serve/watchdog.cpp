#include "serve/watchdog.hpp"

#include <thread>

#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "record/status.hpp"
#include "serve/http_server.hpp"

namespace watchdog {

namespace {

// A reader that ended as its configuration or a log it never could write
// made it end, which a restart would repeat; one that ended after running
// (its log went bad on the way, an error escaped its loop) may be mended
// by a restart, so it counts as hung.
bool stopped_for_good() {
    const status::snapshot s = status::read();
    return s.reader == status::reader_state::stopped && s.reader_for_good;
}

}  // namespace

void start(http::server& server) noexcept {
    const auto interval = platform::watchdog_interval();
    if (interval.count() <= 0) return;
    try {
        std::thread([period = interval / 2, &server] {
            platform::name_this_thread("watchdog");
            std::uint64_t turns = status::reader_turns();
            server.loops_progressing();  // posts the first no-ops
            for (;;) {
                std::this_thread::sleep_for(period);
                const std::uint64_t now = status::reader_turns();
                const bool reader_alive = now != turns || stopped_for_good();
                turns = now;
                // Probed every time, so each loop's no-op has a whole period to run.
                const bool loops_alive = server.loops_progressing();
                if (reader_alive && loops_alive) platform::notify_watchdog();
            }
        }).detach();
    } catch (...) {
        // No thread: no keep-alives, and the manager restarts the service,
        // which is better than a watchdog that cannot see a hang.
    }
}

}  // namespace watchdog
