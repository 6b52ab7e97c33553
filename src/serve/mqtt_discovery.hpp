// The scale described to home-automation tools ("MqttDiscovery"): a device
// with a weight sensor and a stable flag, both read off <prefix>/reading,
// and with "MqttCommands" three buttons (zero, tare, clear tare) that
// publish to the command topics (mqtt_commands.hpp), as retained
// configuration messages under the discovery prefix; and the
// marker, retained under <prefix>/discovery, that names their topics so a
// later run without them (or with others) can remove them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mqtt::discovery {

// The client id made fit for a topic level and an identifier: letters,
// digits, "_" and "-" kept, anything else "_".
std::string node_id(const std::string& client_id);

struct message {
    std::string topic, payload;
};

struct device {
    std::string discovery_prefix, topic_prefix, client_id, version;
    std::string page_url;  // the service's page (page_url()), "" for none
    bool commands = false;  // "MqttCommands": the buttons too
};

// The address of the page (/ui) on the HTTP listener at address:port, as a
// browser elsewhere on the network reaches it: a listener on every address
// (0.0.0.0, ::) is named by host_name.
std::string page_url(const std::string& address, std::uint16_t port, bool https, const std::string& host_name);

// What every entity of the device carries: its name and unique_id
// (<node>_<id>), the device (so the tool groups them), the origin, and its
// availability: <prefix>/online, and with follows_reading also the
// retained reading, available only while its state is "live" (both must
// say so), so a scale unplugged or stopped shows no last weight as current.
nlohmann::json entity(const device& d, const char* name, const char* id, bool follows_reading);

// The weight sensor's description ([0]) and the stable flag's ([1]), then
// with commands the buttons' (zero, tare, clear tare); unit is the
// reading's, left out when "".
std::vector<message> descriptions(const device& d, const std::string& unit);

// The marker's payload naming these topics: {"topics":[...]}.
std::string marker(const std::vector<message>& described);

// How many of a marker's topics are looked at, well above the five a run
// names at most; the rest are ignored.
constexpr std::size_t marker_topics_read = 16;

// The topics a marker names that are not among current, which are to be
// emptied, each once.  Only topics of the form of a description are
// taken, of any node under any discovery prefix (an earlier run may have
// had another client id or prefix): anyone who can publish the marker
// could name any topic.  A payload that is no such marker names none:
// nobody here wrote it.
std::vector<std::string> stale(const std::string& marker_payload, const std::vector<message>& current);

// The marker a new connection's subscription brings: only the retained
// one the broker answers the subscription with, and only within
// marker_wait of subscribing; a live message (anyone's, this service's
// own new marker too) is not the record of an earlier run.
class marker_watch {
public:
    using clock = std::chrono::steady_clock;
    static constexpr auto marker_wait = std::chrono::seconds(5);

    // Subscribed at now, on a new connection: waiting again.
    void subscribed(clock::time_point now);
    // A message on the marker's topic.
    void offer(bool retained, const void* payload, int size);
    // Whether the wait is over (a marker came, or marker_wait passed), so
    // the subscription is to be dropped and end() called.
    bool over(clock::time_point now) const { return waiting_ && (marker_ || now >= until_); }
    // Stops waiting; the marker, if one came.
    std::optional<std::string> end();
    // When over() turns true without a marker; max when not waiting.
    clock::time_point until() const { return waiting_ ? until_ : clock::time_point::max(); }

private:
    bool waiting_ = false;
    clock::time_point until_;
    std::optional<std::string> marker_;
};

// What the descriptions and their availability take from a reading body,
// read in one parse: its "unit" ("" when it names none) and, while its
// state is "live", how long until it would be "stale" (the availability
// above goes with it), so a scale that falls silent with its port open is
// said to be so.
struct reading_facts {
    std::string unit;
    std::optional<std::chrono::milliseconds> live_left;
};
reading_facts facts_of(const std::string& reading_body);

}  // namespace mqtt::discovery
