#include "serve/mqtt_library_answers.hpp"

#include <cerrno>
#include <system_error>

namespace mqtt {

// Reads what has arrived.  The library reads one packet a call (it stops
// when errno says EAGAIN, which it often still says from an earlier call),
// so it is called again until the socket is empty (as far as errno tells)
// or a few times.  more: it stopped with bytes maybe left, which a wait on
// the socket may not show (TLS holds decrypted records of its own).
int read_waiting(const mosquitto_api& mq, mosquitto* mosq, bool& more) {
    int rc = MOSQ_ERR_SUCCESS;
    more = true;
    for (int i = 0; i < 8 && rc == MOSQ_ERR_SUCCESS; ++i) {
        errno = 0;
        rc = mq.loop_read(mosq, 1);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            more = false;
            break;
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) more = false;
    return rc;
}

std::string describe(const mosquitto_api& mq, int rc, const std::string& tls_error) {
    if (rc == MOSQ_ERR_ERRNO) return std::system_category().message(errno);
    // What TLS said ("certificate verify failed"), from the library's log,
    // is the cause of whatever the library then says: a broker's alert (it
    // wants a client certificate) may end the connection as if it were lost.
    if (!tls_error.empty()) return "TLS: " + tls_error;
    // Codes the library has no text for (it says "Unknown error.").
    if (rc == MOSQ_ERR_KEEPALIVE) return "no answer to the keep-alive ping (" + std::to_string(keepalive_s) + " s)";
    if (rc == MOSQ_ERR_MALFORMED_PACKET) return "malformed packet from the broker";
    if (rc == MOSQ_ERR_TIMEOUT) return "timed out";
    const std::string text = mq.strerror(rc);
    return text == "Unknown error." ? "error " + std::to_string(rc) + " of the MQTT library" : text;
}

// Publishing fails this way only when the connection is gone, which the
// loop then finds and reports as such.
bool connection_gone(int rc) { return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO; }

}  // namespace mqtt
