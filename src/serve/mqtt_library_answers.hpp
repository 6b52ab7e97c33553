// What the MQTT library's calls answer, as the client loop takes it: reads
// until the socket is empty, and the texts said for its codes.
#pragma once

#include <string>

#include "platform/mqtt_library.hpp"

namespace mqtt {

// Seconds: a ping goes out after one of them without traffic, and a
// silent or half-open connection is dropped one more later.
constexpr int keepalive_s = 10;

// Reads what has arrived.  more: it stopped with bytes maybe left, which a
// wait on the socket may not show (TLS holds decrypted records of its own).
int read_waiting(const mosquitto_api& mq, mosquitto* mosq, bool& more);

// The reason to say for rc; tls_error, what TLS said, comes first.
std::string describe(const mosquitto_api& mq, int rc, const std::string& tls_error = {});

// Publishing fails this way only when the connection is gone, which the
// loop then finds and reports as such.
bool connection_gone(int rc);

}  // namespace mqtt
