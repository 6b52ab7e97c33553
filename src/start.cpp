// The entry point.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app.hpp"
#include "platform.hpp"

namespace {

int start() {
    platform::ignore_broken_pipe();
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
    // The reader thread is never joined: leave without running static
    // destructors it may still be using mid-turn.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
