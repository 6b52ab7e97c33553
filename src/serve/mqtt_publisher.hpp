// Publishes the readings to an MQTT broker, so one broker (or a bridge of
// them) carries the readings of many services to whoever wants them all.
//
// How it works: one thread of its own owns the libmosquitto client and
// drives it (the library runs no thread).  It sleeps in one wait on the
// client's socket and on a wake-up (platform/wakeup.hpp) until the socket
// has something, the keep-alive or a timer is due, or the state record's
// bell rings: a ring only ORs bits into an atomic and, if they were clear,
// signals the wake-up, so the reader never waits on the network.  The
// thread then publishes what the record holds now (latest only):
//   <prefix>/weight  the GET "/" body, QoS 0, retained; coalesced to at most
//                    one message per 100 ms, the latest always within 100 ms;
//                    none before the first weight;
//   <prefix>/reading the GET /reading object, QoS 0, retained; after every
//                    weight, every frame that changed the reading alone and
//                    every port or reader change, spaced like the weight;
//                    none before the first reading; the last, as the
//                    service stops (before "offline"), says "stopped";
//   <prefix>/status  the /status object, QoS 1, retained; on every port or
//                    reader change and at least every 60 s;
//   <prefix>/online  "online" retained once connected; "offline" retained as
//                    the last will, and sent before a clean disconnect;
//   with "MqttDiscovery", the scale's descriptions (mqtt_discovery.hpp),
//   from the first reading on and again when its unit changes, and
//   <prefix>/discovery naming their topics, QoS 1, retained;
//   with "MqttCommands", <prefix>/command/result, each command's end, QoS 1,
//   not retained (mqtt_commands.hpp).
// All of them (weight and reading once there is one) go out again after
// every (re)connect.  On connect the thread subscribes to
// <prefix>/discovery (with "MqttCommands" to the command topics too), and
// empties the descriptions an earlier run left that this one does not
// publish.  Over TLS ("MqttTls") the broker's certificate
// and host name are checked; what TLS objected to names the refusal.  A
// lost or refused
// connection, or one that gets no CONNACK within 5 s, is retried after 1 s,
// doubling up to 30 s; each change between connected and not is one line on
// standard error and a change in the record (status::mqtt_*).  Every call
// into the library is checked: one that fails in making the client counts
// as a refused connection; a refused publish is said once for its topic.
// The password never leaves the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/mqtt_settings.hpp"

namespace mqtt {

class publisher {
public:
    publisher();
    ~publisher();  // stops (as stop(0)) if still running
    publisher(const publisher&) = delete;
    publisher& operator=(const publisher&) = delete;

    // Loads the client library (mqtt_library.hpp), then starts the thread
    // and its first connection attempt; the broker being down is no
    // failure, nor is a library that cannot be loaded: that is one line on
    // standard error and the record's last error, and nothing is sent.
    // Throws if the thread or the client cannot be made.
    void start(settings s);
    // Asks the thread to end: it publishes online "offline", disconnects
    // cleanly if connected, and exits.  Returns at once.
    void ask_stop() noexcept;
    // ask_stop(), then waits up to `wait` for the thread to end; a thread
    // still stuck (in a name lookup, say) is left to finish on its own.
    void stop(std::chrono::milliseconds wait) noexcept;

private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace mqtt
