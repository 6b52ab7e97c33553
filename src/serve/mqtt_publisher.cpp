#include "serve/mqtt_publisher.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/mqtt_library.hpp"
#include "platform/platform.hpp"
#include "record/status.hpp"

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
// Idle, the socket is only looked at this often: what arrives then is a
// ping reply or the broker going away.  Outgoing messages never wait for it.
constexpr auto idle_poll = 100ms;
// While bytes wait to be written (or the connection is being made).
constexpr auto busy_poll = 5ms;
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
// or a few times.
int read_waiting(const mosquitto_api& mq, mosquitto* mosq) {
    int rc = MOSQ_ERR_SUCCESS;
    for (int i = 0; i < 8 && rc == MOSQ_ERR_SUCCESS; ++i) {
        errno = 0;
        rc = mq.loop_read(mosq, 1);
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    }
    return rc;
}

std::string describe(const mosquitto_api& mq, int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::system_category().message(errno);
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

    // Rung on the reader's thread: note and notify, nothing else.  A ring
    // that falls between the thread's check and its wait is seen at the
    // next poll at the latest.
    std::atomic<unsigned> bits{0};
    std::atomic<bool> stopping{false};
    std::mutex m;
    std::condition_variable cv;
    void ring(unsigned changes) noexcept override {
        bits.fetch_or(changes, std::memory_order_release);
        cv.notify_one();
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
        if (!ok("protocol version", mq.int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311)) ||
            !ok("last will", mq.will_set(mosq, online_topic.name.c_str(), static_cast<int>(std::strlen(offline_word)),
                                         offline_word, 1, true)) ||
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
            if (st->drop_error.empty()) st->drop_error = rc == 0 ? "disconnected" : describe(*st->lib, rc);
        });
        mq.publish_callback_set(mosq, [](mosquitto*, void* self, int mid) {
            static_cast<state*>(self)->acked_mid = mid;
            status::mqtt_sent();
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

    // The message's id, or 0 if the library refused it.  A refusal other
    // than a lost connection is said once a topic (on standard error and
    // in the record's last error) until that topic takes a message again.
    auto publish = [&](topic& t, const std::string& payload, int qos) {
        int mid = 0;
        const int rc =
            mq.publish(mosq, &mid, t.name.c_str(), static_cast<int>(payload.size()), payload.data(), qos, true);
        if (rc == MOSQ_ERR_SUCCESS) {
            t.failing = false;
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
        publish(reading_topic, cfg.reading_body(), 0);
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
                int rc = first_attempt ? mq.connect_async(mosq, cfg.broker.host.c_str(), cfg.broker.port, keepalive_s)
                                       : mq.reconnect_async(mosq);
                if (rc == MOSQ_ERR_SUCCESS) {
                    first_attempt = false;
                    conn = connecting;
                    connack_due = now + connack_wait;
                } else {
                    // The first call keeps the address only once it succeeds.
                    fail(describe(mq, rc), now);
                }
            }
        }
        if (conn != idle) {
            int rc = read_waiting(mq, mosq);
            if (rc == MOSQ_ERR_SUCCESS && mq.want_write(mosq)) rc = mq.loop_write(mosq, 16);
            if (rc == MOSQ_ERR_SUCCESS) rc = mq.loop_misc(mosq);
            if (connack_seen) {
                connack_seen = false;
                if (connack == 0) {
                    conn = connected;
                    backoff = first_backoff;
                    report.connected();
                    // The broker may have lost the retained state: all of it again.
                    publish(online_topic, online_word, 1);
                    publish_status(now);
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
                if (drop_error.empty()) drop_error = describe(mq, rc);
                fail(drop_error, now);
            }
        }
        if (conn == connected) {
            // Never sent, the last times are the clock's minimum: now - min
            // would overflow.
            if (weight_due && now - weight_spacing >= last_weight) publish_weight(now);
            if (reading_due && now - weight_spacing >= last_reading) publish_reading(now);
            if (status_due || now >= next_status) publish_status(now);
        }

        // Sleep until the next thing to do, or a ring.
        clock::time_point until;
        if (conn == idle) {
            until = next_attempt;
        } else {
            until = now + (conn == connecting || mq.want_write(mosq) ? busy_poll : idle_poll);
            if (conn == connected) {
                if (weight_due) until = std::min(until, last_weight + weight_spacing);
                if (reading_due) until = std::min(until, last_reading + weight_spacing);
                until = std::min(until, next_status);
            }
        }
        std::unique_lock<std::mutex> lock(m);
        cv.wait_until(lock, until, [&] { return stopping.load() || bits.load(std::memory_order_acquire) != 0; });
    }

    if (conn == connected && !dropped) {
        // Subscribers learn at once that this service went away on purpose.
        // Its acknowledgement is awaited (and with it every earlier one):
        // closing a socket with unread bytes resets the connection, and the
        // broker would drop our DISCONNECT and send the will as well.
        const int goodbye = publish(online_topic, offline_word, 1);
        auto give_up = clock::now() + disconnect_wait;
        auto turn = [&] {
            int rc = read_waiting(mq, mosq);
            if (rc == MOSQ_ERR_SUCCESS && mq.want_write(mosq)) rc = mq.loop_write(mosq, 16);
            return rc == MOSQ_ERR_SUCCESS && !dropped;
        };
        while (goodbye != 0 && acked_mid != goodbye && clock::now() < give_up && turn()) {
            std::this_thread::sleep_for(1ms);
        }
        if (!dropped) {
            const int rc = mq.disconnect(mosq);
            if (rc != MOSQ_ERR_SUCCESS) {
                platform::error_line("weightd: MQTT cannot disconnect from " + broker_text + ": " + describe(mq, rc));
            }
            while (rc == MOSQ_ERR_SUCCESS && !dropped && mq.want_write(mosq) && clock::now() < give_up && turn()) {
                std::this_thread::sleep_for(1ms);
            }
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
    {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->stopping = true;
    }
    state_->cv.notify_one();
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
