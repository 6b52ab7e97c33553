// A real MQTT broker (Debian's mosquitto) of the test's own, on a free port
// on 127.0.0.1 with a configuration file of its own, and a subscriber to it
// (libmosquitto on a thread of its own) that records every message.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

struct mosquitto;
struct mosquitto_message;

namespace harness {

// A TLS listener beside the plain one: its certificate and key, the CA
// that client certificates must come from, and whether one is required.
struct tls_listener {
    fs::path cafile, certfile, keyfile;
    bool require_certificate = false;
};

class mqtt_broker {
public:
    // extra: more lines for mosquitto.conf; "%DIR%" is replaced by the
    // broker's directory.  Starts at once and waits until it listens (on
    // tls_port too, with a TLS listener).
    explicit mqtt_broker(std::string extra = {}, std::optional<tls_listener> tls = std::nullopt);
    ~mqtt_broker();  // kills it
    mqtt_broker(const mqtt_broker&) = delete;
    mqtt_broker& operator=(const mqtt_broker&) = delete;

    void start();                                // again, on the same port, after stop()
    void stop();                                 // SIGTERM, reaped
    void kill();                                 // SIGKILL, reaped
    void signal(int sig) { proc_.signal(sig); }  // e.g. SIGSTOP: a broker gone silent
    bool running() { return proc_.running(); }
    std::string log() const;  // what it wrote on its standard error
    const fs::path& dir() const { return dir_.path; }
    int port;
    int tls_port = 0;

private:
    temp_dir dir_;
    child proc_;
};

// A relay of the test's own in front of a port on 127.0.0.1 (the broker's):
// a client connects to port instead, and each connection it accepts is
// one attempt of the client's, counted here, whatever the peer behind it
// says or logs.  Bytes go through unchanged both ways, on a thread of its
// own; what each client sent is kept.
class tcp_relay {
public:
    explicit tcp_relay(int target_port);
    ~tcp_relay();
    tcp_relay(const tcp_relay&) = delete;
    tcp_relay& operator=(const tcp_relay&) = delete;

    std::size_t accepted() const;
    // What the client of the connection (0: the first accepted) sent so far.
    std::string sent(std::size_t connection) const;
    int port = 0;

private:
    void run();
    int target_, listen_fd_ = -1, stop_[2] = {-1, -1};
    mutable std::mutex m_;
    std::vector<std::string> sent_;
    std::thread thread_;
};

// A certificate authority of the test's own, made with openssl in dir:
// ca.crt and ca.key, and the certificates it signs.
struct test_ca {
    fs::path dir, cert, key;
    explicit test_ca(const fs::path& dir);
    // name.crt and name.key in dir, signed by this CA; san is openssl's
    // subjectAltName ("IP:127.0.0.1,DNS:localhost").
    struct issued {
        fs::path cert, key;
    };
    issued issue(const std::string& name, const std::string& san) const;
};

// A password file for the broker (mosquitto_passwd), written into dir.
fs::path mqtt_password_file(const fs::path& dir, const std::string& user, const std::string& password);

struct mqtt_message {
    std::string topic, payload;
    bool retained = false;
    std::chrono::steady_clock::time_point at;
};

class mqtt_subscriber {
public:
    // Connects and subscribes to filter (QoS 1); returns once the broker
    // acknowledged the subscription.  Throws std::runtime_error on failure.
    mqtt_subscriber(int port, const std::string& filter, const std::string& user = {},
                    const std::string& password = {});
    ~mqtt_subscriber();
    mqtt_subscriber(const mqtt_subscriber&) = delete;
    mqtt_subscriber& operator=(const mqtt_subscriber&) = delete;

    std::vector<mqtt_message> messages() const;
    std::vector<mqtt_message> on(const std::string& topic) const;
    // The payload of the last message on topic.
    std::optional<std::string> last(const std::string& topic) const;
    // Polls until pred holds on the messages so far.
    bool wait(const std::function<bool(const std::vector<mqtt_message>&)>& pred,
              std::chrono::milliseconds timeout = 10s) const;
    // Until the last message on topic has this payload.
    bool wait_last(const std::string& topic, const std::string& payload, std::chrono::milliseconds timeout = 10s) const;
    void clear();
    // Publishes at QoS 1 and returns once the broker acknowledged it;
    // throws std::runtime_error if it does not.
    void publish(const std::string& topic, const std::string& payload, bool retain);

private:
    mosquitto* mosq_ = nullptr;
    mutable std::mutex m_;
    std::vector<mqtt_message> messages_;
    bool subscribed_ = false;
    std::vector<int> acked_;
    static void on_message(mosquitto*, void*, const ::mosquitto_message*);
};

}  // namespace harness
