// The MQTT publisher's own thread (mqtt_publisher.hpp says what it sends
// and when): one loop that drives the client library, sleeping in one wait
// on the client's socket and on a wake-up between its steps.
#pragma once

#include <atomic>
#include <string>

#include "config/mqtt_settings.hpp"
#include "platform/mqtt_library.hpp"
#include "platform/wakeup.hpp"

namespace mqtt {

// What the thread is handed, and how the other threads reach it while it
// runs: they OR status:: change bits into bits, or set stopping, and
// signal wake.
struct loop_inbox {
    const mosquitto_api* lib = nullptr;
    settings cfg;  // the thread wipes the password once the library holds it
    std::string broker_text;
    std::atomic<unsigned> bits{0};
    std::atomic<bool> stopping{false};
    platform::wakeup wake;
};

// Connects, publishes what the record holds as it changes, and reconnects,
// until stopping; then says goodbye to the broker if connected, and returns.
void run_client_loop(loop_inbox& in) noexcept;

}  // namespace mqtt
