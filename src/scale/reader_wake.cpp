#include "scale/reader_wake.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "scale/reader_commands.hpp"

namespace {

std::atomic<bool> stop_flag{false};
std::mutex wake_mutex;
std::condition_variable wake_pause;
// Under wake_mutex.
serial::wake_signal* port_wake = nullptr;

}  // namespace

namespace reader_wake {

void attach(serial::wake_signal* wake) noexcept {
    std::lock_guard<std::mutex> lock(wake_mutex);
    port_wake = wake;
}

void raise() noexcept {
    // Notified under the lock: a pause that has just found nothing to end
    // it is already waiting.
    std::lock_guard<std::mutex> lock(wake_mutex);
    if (port_wake) port_wake->raise();
    wake_pause.notify_all();
}

void seen(serial::wake_signal& wake) noexcept {
    // A stop raised after this look still ends the loop: it sets the flag
    // before it raises.
    if (!stop_flag) wake.lower();
}

void stop() noexcept {
    stop_flag = true;
    raise();
}

bool stopping() noexcept { return stop_flag; }

void reset_stop() noexcept { stop_flag = false; }

void pause(std::chrono::milliseconds how_long) {
    std::unique_lock<std::mutex> lock(wake_mutex);
    wake_pause.wait_for(lock, how_long, [] { return stop_flag.load() || reader_commands::wanted(); });
}

}  // namespace reader_wake

