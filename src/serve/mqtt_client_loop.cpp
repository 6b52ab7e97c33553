#include "serve/mqtt_client_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/output.hpp"
#include "record/status.hpp"
#include "serve/mqtt_commands.hpp"
#include "serve/mqtt_discovery.hpp"
#include "serve/mqtt_library_answers.hpp"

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
// A broker answers CONNECT at once; one that takes the connection and says
// nothing is given up on well before the keep-alive would end it.
constexpr auto connack_wait = 5s;
// The library counts the keep-alive in whole seconds: a second more, and it
// is sure to find the ping due (or the broker's answer missing).
constexpr auto keepalive_check = std::chrono::seconds(keepalive_s + 1);

std::string no_connack() {
    return "no CONNACK within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(connack_wait).count()) + " s";
}

// What is left until then, in whole milliseconds for a wait; none once past.
std::chrono::milliseconds ms_until(clock::time_point then) {
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(then - clock::now(), clock::duration::zero()));
}

// A topic this thread publishes to.
struct topic {
    std::string name;
    bool failing = false;  // said once, until a publish to it succeeds
};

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

// The thread's own part: the client, the connection and its timers, which
// no other thread touches.  run() is the loop; each step below it is one
// thing the loop does, in the order it does them.
class client_loop {
public:
    explicit client_loop(loop_inbox& in);
    ~client_loop();
    client_loop(const client_loop&) = delete;
    client_loop& operator=(const client_loop&) = delete;

    void run();

private:
    // The steps of one turn of the loop, in their order, and the last.
    void take_rings();
    void connect(clock::time_point now);
    void look_after_connection(clock::time_point now);
    void on_connack(clock::time_point now);
    void announce(clock::time_point now);
    void publish_due(clock::time_point now);
    clock::time_point next_wakeup(clock::time_point now) const;
    void sleep_until(clock::time_point until);
    void goodbye();
    bool goodbye_turn(clock::time_point give_up);

    // Making the client.
    bool make_client(std::string& error);
    bool took(const char* what, int rc, std::string& error) const;
    bool set_options(std::string& error);
    bool set_tls(std::string& error);
    void set_callbacks();
    // Publishing, and the library's own turn.
    int publish(topic& t, const std::string& payload, int qos, bool retain = true);
    void publish_descriptions(const std::string& unit);
    void remove_stale_descriptions(const std::string& payload);
    void publish_weight(clock::time_point now);
    void publish_reading(clock::time_point now);
    void publish_status(clock::time_point now);
    void fail(const std::string& error, clock::time_point now);
    int drive(clock::time_point now);

    loop_inbox& in_;
    const mosquitto_api& mq_;
    settings& cfg_;
    mosquitto* mosq_ = nullptr;

    topic weight_topic_, status_topic_, online_topic_, reading_topic_, result_topic_;
    command_topics commands_;  // "MqttCommands"
    // Discovery: a description of the scale for home-automation tools, and
    // the marker naming what was described, retained beside the readings,
    // so a service that is no longer told to describe itself (or told
    // another prefix) finds and removes what an earlier run left there.
    const discovery::device device_;
    const std::vector<discovery::message> described_now_;
    std::vector<topic> described_;  // [0] the weight sensor, [1] the stable flag
    topic marker_out_;
    std::optional<std::string> described_unit_;  // the unit the weight sensor's description names

    link report_;
    enum { idle, connecting, connected } conn_ = idle;
    bool first_attempt_ = true;
    clock::duration backoff_ = first_backoff;
    clock::time_point next_attempt_ = clock::now();
    clock::time_point connack_due_ = clock::time_point::max();
    bool weight_due_ = false, status_due_ = false, reading_due_ = false;
    clock::time_point last_weight_ = clock::time_point::min(), last_reading_ = clock::time_point::min();
    // When the last reading sent as live would turn stale, if no other
    // came; stale_look_: the reading is due only for that look.
    std::optional<clock::time_point> stale_at_;
    bool stale_look_ = false;
    clock::time_point next_status_ = clock::time_point::max();
    // The last traffic each way, as the library's keep-alive reckons it: it
    // pings once either is a keep-alive old, so the thread wakes then.
    clock::time_point last_in_ = clock::now(), last_out_ = clock::now();
    bool more_to_read_ = false;
    platform::wakeup::ready ready_;

    // Set by the library's callbacks, which run inside our own calls.
    bool connack_seen_ = false;
    int connack_ = 0;
    bool dropped_ = false;
    std::string drop_error_;
    int acked_mid_ = 0;
    std::string tls_error_;              // the library's last TLS complaint
    discovery::marker_watch marker_in_;  // what the marker's topic brought
};

client_loop::client_loop(loop_inbox& in)
    : in_(in),
      mq_(*in.lib),
      cfg_(in.cfg),
      weight_topic_{cfg_.topic_prefix + "/weight"},
      status_topic_{cfg_.topic_prefix + "/status"},
      online_topic_{cfg_.topic_prefix + "/online"},
      reading_topic_{cfg_.topic_prefix + "/reading"},
      result_topic_{result_topic(cfg_.topic_prefix)},
      commands_(cfg_.commands, cfg_.topic_prefix, in.wake),
      device_{cfg_.discovery.value_or(""), cfg_.topic_prefix, cfg_.client_id, status::version, cfg_.page_url,
              cfg_.commands},
      described_now_(cfg_.discovery ? discovery::descriptions(device_, "") : std::vector<discovery::message>{}),
      marker_out_{cfg_.topic_prefix + "/discovery"},
      report_{link::never, in.broker_text} {
    for (const auto& m : described_now_) described_.push_back({m.topic});
}

client_loop::~client_loop() {
    if (mosq_) mq_.destroy(mosq_);
}

// Each turn looks at what the record rang, what the socket has and which
// timer is due, does what is to be done, and sleeps in one wait on the
// socket and the wake-up until the next thing.
void client_loop::run() {
    while (!in_.stopping.load()) {
        take_rings();
        const auto now = clock::now();
        if (conn_ == idle && now >= next_attempt_) connect(now);
        if (conn_ != idle) look_after_connection(now);
        if (conn_ == connected) publish_due(now);
        const auto until = next_wakeup(now);
        if (in_.stopping.load()) break;
        sleep_until(until);
    }
    if (conn_ == connected && !dropped_) goodbye();
}

// What the record's rings make due, and the commands the reader ended.
void client_loop::take_rings() {
    const unsigned changes = in_.bits.exchange(0, std::memory_order_acquire);
    if (changes & status::weight_changed) weight_due_ = true;
    if (changes & (status::port_changed | status::reader_changed)) status_due_ = true;
    if (changes & (status::weight_changed | status::reading_changed | status::port_changed | status::reader_changed))
        reading_due_ = true;
    commands_.take();
}

// One attempt at a connection, the client made first if there is none.
void client_loop::connect(clock::time_point now) {
    std::string error;
    if (!mosq_ && !make_client(error)) {
        fail(error, now);
        return;
    }
    connack_seen_ = dropped_ = false;
    drop_error_.clear();
    tls_error_.clear();
    const int rc = first_attempt_ ? mq_.connect_async(mosq_, cfg_.broker.host.c_str(), cfg_.broker.port, keepalive_s)
                                  : mq_.reconnect_async(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The first call keeps the address only once it succeeds.
        fail(describe(mq_, rc, tls_error_), now);
        return;
    }
    first_attempt_ = false;
    conn_ = connecting;
    connack_due_ = now + connack_wait;
    last_in_ = last_out_ = now;
    // The first turn goes ahead without waiting: the library may have the
    // socket ready already.
    ready_.readable = ready_.writable = true;
}

// The library's turn, and what came of it: the broker's CONNACK, a CONNACK
// overdue, or the connection gone.
void client_loop::look_after_connection(clock::time_point now) {
    const int rc = drive(now);
    if (connack_seen_) {
        connack_seen_ = false;
        on_connack(now);
    } else if (conn_ == connecting && now >= connack_due_ && !dropped_ && rc == MOSQ_ERR_SUCCESS) {
        // The socket stays with the library until the next attempt closes it.
        dropped_ = true;
        drop_error_ = no_connack();
    }
    if (dropped_ || rc != MOSQ_ERR_SUCCESS) {
        if (drop_error_.empty()) drop_error_ = describe(mq_, rc, tls_error_);
        fail(drop_error_, now);
    }
}

void client_loop::on_connack(clock::time_point now) {
    if (connack_ != 0) {
        dropped_ = true;
        drop_error_ = mq_.connack_string(connack_);
        return;
    }
    conn_ = connected;
    backoff_ = first_backoff;
    report_.connected();
    announce(now);
}

// Everything, as on every (re)connect: the broker may have lost the
// retained state.
void client_loop::announce(clock::time_point now) {
    // The marker first: the broker answers a subscription with the retained
    // marker before it takes the new one that follows on this connection.
    // It fails only with the connection, which the loop finds.
    mq_.subscribe(mosq_, nullptr, marker_out_.name.c_str(), 1);
    marker_in_.subscribed(now);
    commands_.subscribe(mq_, mosq_);
    publish(online_topic_, online_word, 1);
    publish_status(now);
    if (!described_.empty()) {
        // Described once a reading told the unit (publish_reading).
        if (described_unit_) publish_descriptions(*described_unit_);
        publish(marker_out_, discovery::marker(described_now_), 1);
    }
    publish_weight(now);
    publish_reading(now);
}

// While connected: the stale descriptions the retained marker named (the
// marker's topic heard no longer), and whatever the rings or the timers
// made due, weight and reading spaced.
void client_loop::publish_due(clock::time_point now) {
    if (marker_in_.over(now)) {
        mq_.unsubscribe(mosq_, nullptr, marker_out_.name.c_str());
        if (const auto payload = marker_in_.end()) remove_stale_descriptions(*payload);
    }
    // Never sent, the last times are the clock's minimum: now - min would
    // overflow.
    if (weight_due_ && now - weight_spacing >= last_weight_) publish_weight(now);
    if (stale_at_ && now >= *stale_at_) {
        stale_look_ = !reading_due_;
        reading_due_ = true;
        stale_at_.reset();
    }
    if (reading_due_ && now - weight_spacing >= last_reading_) publish_reading(now);
    if (status_due_ || now >= next_status_) publish_status(now);
    while (const auto result = commands_.due(now)) publish(result_topic_, *result, 1, false);
}

// When the next thing is to be done: the next attempt, or the keep-alive,
// what is left to read, the CONNACK's deadline and the publishing timers.
clock::time_point client_loop::next_wakeup(clock::time_point now) const {
    if (conn_ == idle) return next_attempt_;
    auto until = std::min(last_in_, last_out_) + keepalive_check;
    if (more_to_read_) until = now;
    if (conn_ == connecting) until = std::min({until, connack_due_, now + connecting_poll});
    if (conn_ == connected) {
        if (weight_due_) until = std::min(until, last_weight_ + weight_spacing);
        if (reading_due_) until = std::min(until, last_reading_ + weight_spacing);
        if (stale_at_) until = std::min(until, *stale_at_);
        until = std::min({until, next_status_, marker_in_.until(), commands_.until()});
    }
    return until;
}

// Sleeps until then, a ring or the socket (while there is a connection).
void client_loop::sleep_until(clock::time_point until) {
    const int socket = conn_ == idle ? -1 : mq_.socket(mosq_);
    ready_ = in_.wake.wait(socket, socket >= 0 && mq_.want_write(mosq_), ms_until(until));
}

// Subscribers learn at once that this service went away on purpose, and
// the retained reading says it stopped.  The goodbye's acknowledgement is
// awaited (and with it every earlier one): closing a socket with unread
// bytes resets the connection, and the broker would drop our DISCONNECT
// and send the will as well.
void client_loop::goodbye() {
    if (status::readings_published() != 0) publish(reading_topic_, cfg_.stopped_reading_body(), 0);
    const int goodbye = publish(online_topic_, offline_word, 1);
    const auto give_up = clock::now() + disconnect_wait;
    while (goodbye != 0 && acked_mid_ != goodbye && clock::now() < give_up && goodbye_turn(give_up)) {}
    if (dropped_) return;
    const int rc = mq_.disconnect(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        platform::error_line("weightd: MQTT cannot disconnect from " + in_.broker_text + ": " + describe(mq_, rc));
    }
    while (rc == MOSQ_ERR_SUCCESS && !dropped_ && mq_.want_write(mosq_) && clock::now() < give_up &&
           goodbye_turn(give_up)) {}
}

// A short wait on the socket while leaving, then what it has read and
// written; false once the connection fails or is gone.
bool client_loop::goodbye_turn(clock::time_point give_up) {
    const auto r = in_.wake.wait(mq_.socket(mosq_), mq_.want_write(mosq_),
                                 std::min<std::chrono::milliseconds>(ms_until(give_up), 20ms));
    bool more = false;
    int rc = r.readable ? read_waiting(mq_, mosq_, more) : MOSQ_ERR_SUCCESS;
    if (rc == MOSQ_ERR_SUCCESS && mq_.want_write(mosq_)) rc = mq_.loop_write(mosq_, 16);
    return rc == MOSQ_ERR_SUCCESS && !dropped_;
}

// The client with its options, will and credentials; false, with error
// saying which call failed and why, if one did.  Every setting was
// checked at start, so a failure here is the library's own (memory).
bool client_loop::make_client(std::string& error) {
    errno = 0;
    mosq_ = mq_.new_(cfg_.client_id.c_str(), true, this);
    if (!mosq_) {
        // errno tells memory apart; for any other refusal it is stale.
        error = std::string("cannot create the MQTT client: ") +
                (errno == ENOMEM ? "out of memory" : "the library refused the client id");
        return false;
    }
    if (!set_options(error)) {
        mq_.destroy(mosq_);
        mosq_ = nullptr;
        return false;
    }
    if (cfg_.password) {
        std::fill(cfg_.password->begin(), cfg_.password->end(), '\0');
        cfg_.password.reset();
    }
    set_callbacks();
    return true;
}

// Whether the library took a setting; if not, error names it and says why.
bool client_loop::took(const char* what, int rc, std::string& error) const {
    if (rc != MOSQ_ERR_SUCCESS) error = std::string("cannot set the ") + what + ": " + describe(mq_, rc);
    return rc == MOSQ_ERR_SUCCESS;
}

// The credentials last: once the library holds the password, ours is
// wiped and this client is never made again.
bool client_loop::set_options(std::string& error) {
    return took("protocol version", mq_.int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), error) &&
           took("last will",
                mq_.will_set(mosq_, online_topic_.name.c_str(), static_cast<int>(std::strlen(offline_word)),
                             offline_word, 1, true),
                error) &&
           (!cfg_.tls || set_tls(error)) &&
           (!cfg_.username ||
            took("username and password",
                 mq_.username_pw_set(mosq_, cfg_.username->c_str(), cfg_.password ? cfg_.password->c_str() : nullptr),
                 error));
}

// The broker's certificate checked, its name included, over TLS 1.2 or
// later; against the CA file, else the system's store.
bool client_loop::set_tls(std::string& error) {
    // No callback for a key's passphrase would have OpenSSL ask for one
    // on the terminal; this one says there is none.
    const auto no_passphrase = [](char*, int, int, void*) { return 0; };
    const char* ca_dir = cfg_.ca_file ? nullptr : system_ca_directory();
    auto c_str = [](const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; };
    return took(
               "TLS certificates",
               mq_.tls_set(mosq_, c_str(cfg_.ca_file), ca_dir, c_str(cfg_.certificate), c_str(cfg_.key), no_passphrase),
               error) &&
           took("TLS options", mq_.tls_opts_set(mosq_, 1, "tlsv1.2", nullptr), error) &&
           took("TLS host name check", mq_.tls_insecure_set(mosq_, false), error) &&
           (cfg_.ca_file || took("system certificates", mq_.int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), error));
}

// The library calls these inside our own calls, on this thread; they only
// note what happened, for the loop to act on.
void client_loop::set_callbacks() {
    mq_.connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
        auto* loop = static_cast<client_loop*>(self);
        loop->connack_seen_ = true;
        loop->connack_ = rc;
    });
    mq_.disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
        auto* loop = static_cast<client_loop*>(self);
        loop->dropped_ = true;
        if (loop->drop_error_.empty())
            loop->drop_error_ = rc == 0 ? "disconnected" : describe(loop->mq_, rc, loop->tls_error_);
    });
    mq_.publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
        static_cast<client_loop*>(self)->acked_mid_ = mid;
        status::mqtt_sent();
    });
    mq_.log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
        // Only TLS errors are kept: the rest the publisher reports itself.
        if (level == MOSQ_LOG_ERR && text && std::strncmp(text, "OpenSSL Error", 13) == 0) {
            auto* loop = static_cast<client_loop*>(self);
            const char* tail = std::strrchr(text, ':');
            loop->tls_error_ = tail && tail[1] == ' ' ? tail + 2 : tail ? tail + 1 : text;
        }
    });
    mq_.message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* loop = static_cast<client_loop*>(self);
        if (m->topic && loop->marker_out_.name == m->topic)
            loop->marker_in_.offer(m->retain, m->payload, m->payloadlen);
        else if (m->topic)
            loop->commands_.offer(m->topic, m->retain);
    });
}

// The message's id, or 0 if the library refused it.  A refusal other
// than a lost connection is said once a topic (on standard error and
// in the record's last error) until that topic takes a message again.
int client_loop::publish(topic& t, const std::string& payload, int qos, bool retain) {
    int mid = 0;
    const int rc =
        mq_.publish(mosq_, &mid, t.name.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        t.failing = false;
        last_out_ = clock::now();
        return mid;
    }
    if (connection_gone(rc)) {
        dropped_ = true;
        if (drop_error_.empty()) drop_error_ = describe(mq_, rc);
    } else if (!t.failing) {
        t.failing = true;
        const std::string why = describe(mq_, rc);
        status::mqtt_connected(conn_ == connected, "cannot publish " + t.name + ": " + why);
        platform::error_line("weightd: MQTT cannot publish " + t.name + " to " + in_.broker_text + ": " + why);
    }
    return 0;
}

// The unit is the reading's: the descriptions go out with the first
// reading, and again when the scale changes its unit.
void client_loop::publish_descriptions(const std::string& unit) {
    const auto messages = discovery::descriptions(device_, unit);
    for (std::size_t i = 0; i < described_.size(); ++i) publish(described_[i], messages[i].payload, 1);
    described_unit_ = unit;
}

// What the marker names and this run does not describe any more is
// emptied (a retained empty message deletes the retained one); so is
// the marker once nothing is described.
void client_loop::remove_stale_descriptions(const std::string& payload) {
    if (payload.empty()) return;
    for (auto& name : discovery::stale(payload, described_now_)) {
        topic old{name};
        publish(old, "", 1);
    }
    if (described_.empty()) publish(marker_out_, "", 1);
}

// Nothing before the scale's first reading: a retained weight 0 would
// tell a late subscriber of a weight the scale never sent.  The first
// one rings the bell, and goes out then.
void client_loop::publish_weight(clock::time_point now) {
    weight_due_ = false;
    if (status::weights_published() == 0) return;
    publish(weight_topic_, cfg_.weight_body(), 0);
    last_weight_ = now;
}

// Its state moves with the port and the reader, so a retained reading
// never says "live" of a scale that is gone.
void client_loop::publish_reading(clock::time_point now) {
    reading_due_ = false;
    if (status::readings_published() == 0) return;
    const std::string body = cfg_.reading_body();
    const auto facts = discovery::facts_of(body);
    const auto& left = facts.live_left;
    stale_at_.reset();
    if (left) stale_at_ = now + *left;
    if (std::exchange(stale_look_, false) && left) return;  // spoken since: nothing new
    if (!described_.empty()) {
        // A reading that names no unit changes none.
        const std::string& unit = facts.unit;
        if (!described_unit_ || (!unit.empty() && unit != *described_unit_)) publish_descriptions(unit);
    }
    publish(reading_topic_, body, 0);
    last_reading_ = now;
}

void client_loop::publish_status(clock::time_point now) {
    publish(status_topic_, cfg_.status_body(), 1);
    next_status_ = now + status_every;
    status_due_ = false;
}

// The attempt failed or the connection is gone: said (once a change), and
// tried again after the backoff, which doubles.
void client_loop::fail(const std::string& error, clock::time_point now) {
    conn_ = idle;
    report_.failed(error);
    next_attempt_ = now + backoff_;
    backoff_ = std::min<clock::duration>(backoff_ * 2, last_backoff);
}

// One turn of the library on what the last wait found: reads what
// came, writes what waits, and lets it ping or time out.
int client_loop::drive(clock::time_point now) {
    const bool keepalive_turn = now >= std::min(last_in_, last_out_) + keepalive_check;
    int rc = MOSQ_ERR_SUCCESS;
    if (ready_.readable || more_to_read_) {
        last_in_ = now;
        rc = read_waiting(mq_, mosq_, more_to_read_);
    }
    if (rc == MOSQ_ERR_SUCCESS && mq_.want_write(mosq_)) {
        last_out_ = now;
        rc = mq_.loop_write(mosq_, 16);
    }
    if (rc == MOSQ_ERR_SUCCESS) rc = mq_.loop_misc(mosq_);
    // It pinged (written at once, or waiting to be), or checked the
    // answer: the next look is a keep-alive away.
    if (keepalive_turn) last_in_ = last_out_ = now;
    return rc;
}

}  // namespace

void run_client_loop(loop_inbox& in) noexcept { client_loop(in).run(); }

}  // namespace mqtt
