// The entry point.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app.hpp"
#include "console.hpp"
#include "platform.hpp"

namespace {

int start() {
    // Before anything opens a file: a closed descriptor 1 would otherwise
    // be taken by the serial port, and console lines sent to the scale.
    platform::ensure_standard_streams();
    platform::ignore_broken_pipe();
    platform::watch_stop_requests(request_stop);
    try {
        return run();
    } catch (const std::exception& e) {
        // Only a failure to write the error log gets here; both it and the
        // startup failure it was about go to standard error.
        std::cerr << "weightd: " << e.what() << '\n' << failure_trace(e);
        return 2;
    }
}

}  // namespace

int main() {
    const int status = start();
    // A reader that did not stop in time may still be mid-turn: leave
    // without running static destructors it may be using.
    // Lines still queued reach a console that keeps up; a blocked one must
    // not hold the exit.
    console::drain(std::chrono::milliseconds(200));
    std::fflush(nullptr);
    std::_Exit(status);
}
