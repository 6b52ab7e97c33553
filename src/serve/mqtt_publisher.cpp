#include "serve/mqtt_publisher.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/mqtt_library.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/wakeup.hpp"
#include "record/status.hpp"
#include "serve/mqtt_discovery.hpp"

namespace mqtt {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The availability words that home-automation tools expect by default.
constexpr const char* online_word = "online";
constexpr const char* offline_word = "offline";

constexpr auto weight_spacing = 100ms;  // at most 10 weight (and 10 reading) messages a second
constexpr auto status_every = 60s;
constexpr auto first_backoff = 1s;
constexpr auto last_backoff = 30s;
// While the connection is being made, the socket is also looked at this
// often, whatever the wait says: Windows' WSAPoll did not report a refused
// connection before Windows 10 2004.
constexpr auto connecting_poll = 100ms;
// After a stop request: how long the clean disconnect may take.
constexpr auto disconnect_wait = 200ms;
// Seconds: a ping goes out after one of them without traffic, and a
// silent or half-open connection is dropped one more later.
constexpr int keepalive_s = 10;
// A broker answers CONNECT at once; one that takes the connection and says
// nothing is given up on well before the keep-alive would end it.
constexpr auto connack_wait = 5s;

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

std::string describe(const mosquitto_api& mq, int rc, const std::string& tls_error = {}) {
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

}  // namespace

struct publisher::state final : status::bell {
    const mosquitto_api* lib = nullptr;
    settings cfg;
    std::string broker_text;

    // Rung on the reader's thread: note the bits, and wake the thread only
    // if they were clear (one write, no lock, no allocation).  The thread
    // consumes the wake-up before it takes the bits, so a ring after that
    // finds them clear and wakes it again: none is lost.
    std::atomic<unsigned> bits{0};
    std::atomic<bool> stopping{false};
    platform::wakeup wake;
    void ring(unsigned changes) noexcept override {
        if (bits.fetch_or(changes, std::memory_order_acq_rel) == 0) wake.signal();
    }
    bool listening = false;

    std::thread thread;
    std::promise<void> done;
    std::future<void> finished = done.get_future();

    // Set by the library's callbacks, which run inside our own calls.
    bool connack_seen = false;
    int connack = 0;
    bool dropped = false;
    std::string drop_error;
    int acked_mid = 0;
    std::string tls_error;  // the library's last TLS complaint
    std::string marker_topic;
    std::optional<std::string> marker;  // a message on it, not yet handled

    void run() noexcept;
};

namespace {

// The connection as the thread sees it, and its reports: a line on standard
// error and the record, each once per change between connected and not.
struct link {
    enum { never, up, down } reported = never;
    const std::string& broker;

    void connected() {
        status::mqtt_connected(true);
        if (reported != up) platform::error_line("weightd: MQTT connected to " + broker);
        reported = up;
    }
    void failed(const std::string& error) {
        status::mqtt_connected(false, error);
        if (reported == up) {
            platform::error_line("weightd: MQTT connection to " + broker + " lost: " + error + "; reconnecting");
        } else if (reported == never) {
            platform::error_line("weightd: MQTT cannot connect to " + broker + ": " + error + "; retrying");
        }
        reported = down;
    }
};

}  // namespace

void publisher::state::run() noexcept {
    const mosquitto_api& mq = *lib;
    mosquitto* mosq = nullptr;
    struct topic {
        std::string name;
        bool failing = false;  // said once, until a publish to it succeeds
    };
    topic weight_topic{cfg.topic_prefix + "/weight"}, status_topic{cfg.topic_prefix + "/status"},
        online_topic{cfg.topic_prefix + "/online"}, reading_topic{cfg.topic_prefix + "/reading"};
    // Discovery: a description of the scale for home-automation tools, and
    // the marker naming what was described, retained beside the readings,
    // so a service that is no longer told to describe itself (or told
    // another prefix) finds and removes what an earlier run left there.
    marker_topic = cfg.topic_prefix + "/discovery";
    const discovery::device device{cfg.discovery.value_or(""), cfg.topic_prefix, cfg.client_id, status::version};
    const auto described_now = cfg.discovery ? discovery::descriptions(device, "") : std::vector<discovery::message>{};
    std::vector<topic> described;  // [0] the weight sensor, [1] the stable flag
    for (const auto& m : described_now) described.push_back({m.topic});
    topic marker_out{marker_topic};
    std::optional<std::string> described_unit;  // the unit the weight sensor's description names

    // The client with its options, will and credentials; false, with error
    // saying which call failed and why, if one did.  Every setting was
    // checked at start, so a failure here is the library's own (memory).
    auto make_client = [&](std::string& error) {
        errno = 0;
        mosq = mq.new_(cfg.client_id.c_str(), true, this);
        if (!mosq) {
            // errno tells memory apart; for any other refusal it is stale.
            error = std::string("cannot create the MQTT client: ") +
                    (errno == ENOMEM ? "out of memory" : "the library refused the client id");
            return false;
        }
        auto ok = [&](const char* what, int rc) {
            if (rc != MOSQ_ERR_SUCCESS) error = std::string("cannot set the ") + what + ": " + describe(mq, rc);
            return rc == MOSQ_ERR_SUCCESS;
        };
        // The credentials last: once the library holds the password, ours
        // is wiped and this client is never made again.
        // No callback for a key's passphrase would have OpenSSL ask for one
        // on the terminal; this one says there is none.
        const auto no_passphrase = [](char*, int, int, void*) { return 0; };
        const char* ca_dir = cfg.ca_file ? nullptr : system_ca_directory();
        auto c_str = [](const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; };
        if (!ok("protocol version", mq.int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311)) ||
            !ok("last will", mq.will_set(mosq, online_topic.name.c_str(), static_cast<int>(std::strlen(offline_word)),
                                         offline_word, 1, true)) ||
            (cfg.tls &&
             (!ok("TLS certificates", mq.tls_set(mosq, c_str(cfg.ca_file), ca_dir, c_str(cfg.certificate),
                                                 c_str(cfg.key), no_passphrase)) ||
              // The broker's certificate checked, its name included, over TLS 1.2 or later.
              !ok("TLS options", mq.tls_opts_set(mosq, 1, "tlsv1.2", nullptr)) ||
              !ok("TLS host name check", mq.tls_insecure_set(mosq, false)) ||
              (!cfg.ca_file && !ok("system certificates", mq.int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1))))) ||
            (cfg.username &&
             !ok("username and password",
                 mq.username_pw_set(mosq, cfg.username->c_str(), cfg.password ? cfg.password->c_str() : nullptr)))) {
            mq.destroy(mosq);
            mosq = nullptr;
            return false;
        }
        if (cfg.password) {
            std::fill(cfg.password->begin(), cfg.password->end(), '\0');
            cfg.password.reset();
        }
        mq.connect_callback_set(mosq, [](mosquitto*, void* self, int rc) {
            auto* st = static_cast<state*>(self);
            st->connack_seen = true;
            st->connack = rc;
        });
        mq.disconnect_callback_set(mosq, [](mosquitto*, void* self, int rc) {
            auto* st = static_cast<state*>(self);
            st->dropped = true;
            if (st->drop_error.empty())
                st->drop_error = rc == 0 ? "disconnected" : describe(*st->lib, rc, st->tls_error);
        });
        mq.publish_callback_set(mosq, [](mosquitto*, void* self, int mid) {
            static_cast<state*>(self)->acked_mid = mid;
            status::mqtt_sent();
        });
        mq.log_callback_set(mosq, [](mosquitto*, void* self, int level, const char* text) {
            // Only TLS errors are kept: the rest the publisher reports itself.
            if (level == MOSQ_LOG_ERR && text && std::strncmp(text, "OpenSSL Error", 13) == 0) {
                auto* st = static_cast<state*>(self);
                const char* tail = std::strrchr(text, ':');
                st->tls_error = tail && tail[1] == ' ' ? tail + 2 : tail ? tail + 1 : text;
            }
        });
        mq.message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* st = static_cast<state*>(self);
            if (m->topic && st->marker_topic == m->topic) {
                st->marker.emplace(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
            }
        });
        return true;
    };

    link report{link::never, broker_text};
    enum { idle, connecting, connected } conn = idle;
    bool first_attempt = true;
    auto backoff = std::chrono::duration_cast<clock::duration>(first_backoff);
    auto next_attempt = clock::now();
    auto connack_due = clock::time_point::max();
    bool weight_due = false, status_due = false, reading_due = false;
    auto last_weight = clock::time_point::min(), last_reading = clock::time_point::min();
    auto next_status = clock::time_point::max();
    // The last traffic each way, as the library's keep-alive reckons it: it
    // pings once either is a keep-alive old, so the thread wakes then.  The
    // library counts whole seconds: a second more, and it is sure to find
    // the ping due (or the broker's answer missing).
    auto last_in = clock::now(), last_out = clock::now();
    const auto keepalive_check = std::chrono::seconds(keepalive_s + 1);
    bool more_to_read = false;
    platform::wakeup::ready ready;

    // The message's id, or 0 if the library refused it.  A refusal other
    // than a lost connection is said once a topic (on standard error and
    // in the record's last error) until that topic takes a message again.
    auto publish = [&](topic& t, const std::string& payload, int qos) {
        int mid = 0;
        const int rc =
            mq.publish(mosq, &mid, t.name.c_str(), static_cast<int>(payload.size()), payload.data(), qos, true);
        if (rc == MOSQ_ERR_SUCCESS) {
            t.failing = false;
            last_out = clock::now();
            return mid;
        }
        if (connection_gone(rc)) {
            dropped = true;
            if (drop_error.empty()) drop_error = describe(mq, rc);
        } else if (!t.failing) {
            t.failing = true;
            const std::string why = describe(mq, rc);
            status::mqtt_connected(conn == connected, "cannot publish " + t.name + ": " + why);
            platform::error_line("weightd: MQTT cannot publish " + t.name + " to " + broker_text + ": " + why);
        }
        return 0;
    };
    // The unit is the reading's, so the sensor's description goes out
    // again when the scale changes its unit.
    auto publish_descriptions = [&](const std::string& unit) {
        const auto messages = discovery::descriptions(device, unit);
        for (std::size_t i = 0; i < described.size(); ++i) publish(described[i], messages[i].payload, 1);
        described_unit = unit;
    };
    // What the marker names and this run does not describe any more is
    // emptied (a retained empty message deletes the retained one); so is
    // the marker once nothing is described.
    auto remove_stale_descriptions = [&](const std::string& payload) {
        if (payload.empty()) return;
        for (auto& name : discovery::stale(payload, described_now)) {
            topic old{name};
            publish(old, "", 1);
        }
        if (described.empty()) publish(marker_out, "", 1);
    };
    // Nothing before the scale's first reading: a retained weight 0 would
    // tell a late subscriber of a weight the scale never sent.  The first
    // one rings the bell, and goes out then.
    auto publish_weight = [&](clock::time_point now) {
        weight_due = false;
        if (status::weights_published() == 0) return;
        publish(weight_topic, cfg.weight_body(), 0);
        last_weight = now;
    };
    // Its state moves with the port and the reader, so a retained reading
    // never says "live" of a scale that is gone.
    auto publish_reading = [&](clock::time_point now) {
        reading_due = false;
        if (status::readings_published() == 0) return;
        const std::string body = cfg.reading_body();
        if (!described.empty()) {
            const std::string unit = discovery::unit_of(body);
            if (unit != described_unit) publish_descriptions(unit);
        }
        publish(reading_topic, body, 0);
        last_reading = now;
    };
    auto publish_status = [&](clock::time_point now) {
        publish(status_topic, cfg.status_body(), 1);
        next_status = now + status_every;
        status_due = false;
    };
    auto fail = [&](const std::string& error, clock::time_point now) {
        conn = idle;
        report.failed(error);
        next_attempt = now + backoff;
        backoff = std::min<clock::duration>(backoff * 2, last_backoff);
    };
    const std::string no_connack =
        "no CONNACK within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(connack_wait).count()) +
        " s";
    // One turn of the library on what the last wait found: reads what
    // came, writes what waits, and lets it ping or time out.
    auto drive = [&](clock::time_point now) {
        const bool keepalive_turn = now >= std::min(last_in, last_out) + keepalive_check;
        int rc = MOSQ_ERR_SUCCESS;
        if (ready.readable || more_to_read) {
            last_in = now;
            rc = read_waiting(mq, mosq, more_to_read);
        }
        if (rc == MOSQ_ERR_SUCCESS && mq.want_write(mosq)) {
            last_out = now;
            rc = mq.loop_write(mosq, 16);
        }
        if (rc == MOSQ_ERR_SUCCESS) rc = mq.loop_misc(mosq);
        // It pinged (written at once, or waiting to be), or checked the
        // answer: the next look is a keep-alive away.
        if (keepalive_turn) last_in = last_out = now;
        return rc;
    };

    while (!stopping.load()) {
        unsigned changes = bits.exchange(0, std::memory_order_acquire);
        if (changes & status::weight_changed) weight_due = true;
        if (changes & (status::port_changed | status::reader_changed)) status_due = true;
        if (changes &
            (status::weight_changed | status::reading_changed | status::port_changed | status::reader_changed))
            reading_due = true;
        auto now = clock::now();

        if (conn == idle && now >= next_attempt) {
            std::string error;
            if (!mosq && !make_client(error)) {
                fail(error, now);
            } else {
                connack_seen = dropped = false;
                drop_error.clear();
                tls_error.clear();
                int rc = first_attempt ? mq.connect_async(mosq, cfg.broker.host.c_str(), cfg.broker.port, keepalive_s)
                                       : mq.reconnect_async(mosq);
                if (rc == MOSQ_ERR_SUCCESS) {
                    first_attempt = false;
                    conn = connecting;
                    connack_due = now + connack_wait;
                    last_in = last_out = now;
                    // The first turn goes ahead without waiting: the library
                    // may have the socket ready already.
                    ready.readable = ready.writable = true;
                } else {
                    // The first call keeps the address only once it succeeds.
                    fail(describe(mq, rc, tls_error), now);
                }
            }
        }
        if (conn != idle) {
            const int rc = drive(now);
            if (connack_seen) {
                connack_seen = false;
                if (connack == 0) {
                    conn = connected;
                    backoff = first_backoff;
                    report.connected();
                    // The marker first: the broker answers a subscription
                    // with the retained marker before it takes the new one
                    // that follows on this connection.
                    // It fails only with the connection, which the loop finds.
                    marker.reset();
                    mq.subscribe(mosq, nullptr, marker_topic.c_str(), 1);
                    // The broker may have lost the retained state: all of it again.
                    publish(online_topic, online_word, 1);
                    publish_status(now);
                    if (!described.empty()) {
                        publish_descriptions(status::readings_published() ? discovery::unit_of(cfg.reading_body())
                                                                          : "");
                        publish(marker_out, discovery::marker(described_now), 1);
                    }
                    publish_weight(now);
                    publish_reading(now);
                } else {
                    dropped = true;
                    drop_error = mq.connack_string(connack);
                }
            } else if (conn == connecting && now >= connack_due && !dropped && rc == MOSQ_ERR_SUCCESS) {
                // The socket stays with the library until the next attempt closes it.
                dropped = true;
                drop_error = no_connack;
            }
            if (dropped || rc != MOSQ_ERR_SUCCESS) {
                if (drop_error.empty()) drop_error = describe(mq, rc, tls_error);
                fail(drop_error, now);
            }
        }
        if (conn == connected) {
            if (marker) {
                const std::string payload = std::move(*marker);
                marker.reset();
                remove_stale_descriptions(payload);
            }
            // Never sent, the last times are the clock's minimum: now - min
            // would overflow.
            if (weight_due && now - weight_spacing >= last_weight) publish_weight(now);
            if (reading_due && now - weight_spacing >= last_reading) publish_reading(now);
            if (status_due || now >= next_status) publish_status(now);
        }

        // Sleep until the next thing to do, a ring or the socket.
        clock::time_point until;
        int socket = -1;
        if (conn == idle) {
            until = next_attempt;
        } else {
            socket = mq.socket(mosq);
            until = std::min(last_in, last_out) + keepalive_check;
            if (more_to_read) until = now;
            if (conn == connecting) until = std::min({until, connack_due, now + connecting_poll});
            if (conn == connected) {
                if (weight_due) until = std::min(until, last_weight + weight_spacing);
                if (reading_due) until = std::min(until, last_reading + weight_spacing);
                until = std::min(until, next_status);
            }
        }
        if (stopping.load()) break;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(std::max(until - clock::now(), clock::duration::zero()));
        ready = wake.wait(socket, socket >= 0 && mq.want_write(mosq), left);
    }

    if (conn == connected && !dropped) {
        // Subscribers learn at once that this service went away on purpose.
        // Its acknowledgement is awaited (and with it every earlier one):
        // closing a socket with unread bytes resets the connection, and the
        // broker would drop our DISCONNECT and send the will as well.
        const int goodbye = publish(online_topic, offline_word, 1);
        auto give_up = clock::now() + disconnect_wait;
        auto turn = [&] {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(give_up - clock::now(), clock::duration::zero()));
            const auto r =
                wake.wait(mq.socket(mosq), mq.want_write(mosq), std::min<std::chrono::milliseconds>(left, 20ms));
            bool more = false;
            int rc = r.readable ? read_waiting(mq, mosq, more) : MOSQ_ERR_SUCCESS;
            if (rc == MOSQ_ERR_SUCCESS && mq.want_write(mosq)) rc = mq.loop_write(mosq, 16);
            return rc == MOSQ_ERR_SUCCESS && !dropped;
        };
        while (goodbye != 0 && acked_mid != goodbye && clock::now() < give_up && turn()) {}
        if (!dropped) {
            const int rc = mq.disconnect(mosq);
            if (rc != MOSQ_ERR_SUCCESS) {
                platform::error_line("weightd: MQTT cannot disconnect from " + broker_text + ": " + describe(mq, rc));
            }
            while (rc == MOSQ_ERR_SUCCESS && !dropped && mq.want_write(mosq) && clock::now() < give_up && turn()) {}
        }
    }
    if (mosq) mq.destroy(mosq);
    done.set_value();
}

publisher::publisher() = default;

publisher::~publisher() { stop(0ms); }

void publisher::start(settings s) {
    std::string broker_text = shown(s.broker);
    status::mqtt_enabled(broker_text);
    std::string error;
    const mosquitto_api* lib = load_mosquitto(error);
    if (!lib) {
        // Like a broker that is down, except that nothing is retried: the
        // rest of the service runs on, /status tells why nothing is sent.
        if (s.password) std::fill(s.password->begin(), s.password->end(), '\0');
        status::mqtt_connected(false, error);
        platform::error_line("weightd: MQTT cannot publish to " + broker_text + ": " + error);
        return;
    }
    static const int lib_ready = lib->lib_init();
    if (lib_ready != MOSQ_ERR_SUCCESS) throw std::runtime_error("cannot initialise the MQTT library");
    auto st = std::make_shared<state>();
    st->lib = lib;
    st->cfg = std::move(s);
    st->broker_text = std::move(broker_text);
    status::listen(st.get());
    st->listening = true;
    try {
        st->thread = std::thread([st] {
            platform::name_this_thread("mqtt");
            st->run();
        });
    } catch (...) {
        status::unlisten(st.get());
        throw;
    }
    state_ = std::move(st);
}

void publisher::ask_stop() noexcept {
    if (!state_) return;
    state_->stopping = true;
    state_->wake.signal();
}

void publisher::stop(std::chrono::milliseconds wait) noexcept {
    if (!state_) return;
    ask_stop();
    if (state_->listening) {
        status::unlisten(state_.get());
        state_->listening = false;
    }
    if (state_->thread.joinable()) {
        if (state_->finished.wait_for(wait) == std::future_status::ready) {
            state_->thread.join();
        } else {
            // It holds its own reference to the state.
            state_->thread.detach();
        }
    }
    state_.reset();
}

}  // namespace mqtt
