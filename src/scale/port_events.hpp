// What happens to the serial port (opened, closed, open failed, reader
// stopped), said on standard error, so it reaches the journal and the
// Windows Event Log, and as the service manager's status line.  A scale left
// unplugged fails every open the same way, once a second: an event that
// repeats the one before is said once, then at most once an hour with how
// often it came.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/output.hpp"

// The collapsing, apart from the clock and the output so it can be tried
// with any times.
class repeat_filter {
public:
    using clock = std::chrono::steady_clock;
    explicit repeat_filter(std::chrono::milliseconds period) : period_(period) {}

    // The lines to say for this event at now (none while it repeats within
    // the period), appended to out.
    void event(std::string_view text, clock::time_point now, std::vector<std::string>& out);

private:
    std::chrono::milliseconds period_;
    std::string last_;
    clock::time_point said_at_{};
    std::uint64_t unsaid_ = 0;  // repeats of last_ since it was last said
};

// How often a repeated event is said again: an hour, unless the test-only
// environment variable WEIGHTD_TEST_REPEAT_MS says otherwise.
std::chrono::milliseconds repeat_period();

// Says the event (text without the "weightd: " prefix) through one filter
// shared by the reader: standard error, and the Windows Event Log.  status:
// the port's state for the service manager's status line, "" to keep it;
// a new one goes to the function set_port_state_out gave.  From any thread
// (the reader's, in practice).
void port_event(const std::string& text, platform::event_kind kind, const std::string& status = {});

// Where the port's state goes: main/ makes the status line of it and the
// address the service listens on.  Until set, nowhere.
using port_state_fn = void (*)(const std::string& state) noexcept;
void set_port_state_out(port_state_fn out) noexcept;
