#include "serve/mqtt_discovery.hpp"

#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/mqtt_settings.hpp"

namespace mqtt::discovery {

using nlohmann::json;

namespace {

// What follows the discovery prefix in the topic of a node's description
// of the weight sensor (0) or the stable flag (1).
std::string config_topic_tail(int which, const std::string& node) {
    return which == 0 ? "/sensor/" + node + "/weight/config" : "/binary_sensor/" + node + "/stable/config";
}

// Whether topic is a description of node's, under a prefix that could be
// a discovery prefix.
bool describes(const std::string& topic, const std::string& node) {
    for (int which : {0, 1}) {
        const std::string tail = config_topic_tail(which, node);
        if (topic.size() <= tail.size() || topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) continue;
        try {
            check_discovery_prefix(std::string_view(topic).substr(0, topic.size() - tail.size()));
            return true;
        } catch (const std::invalid_argument&) {
            return false;
        }
    }
    return false;
}

}  // namespace

std::string node_id(const std::string& client_id) {
    std::string id = client_id;
    for (char& c : id) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!kept) c = '_';
    }
    return id;
}

std::vector<message> descriptions(const device& d, const std::string& unit) {
    const std::string node = node_id(d.client_id);
    const json dev = {
        {"identifiers", json::array({node})}, {"name", d.client_id}, {"model", "weightd"}, {"sw_version", d.version}};
    // Availability is the words <prefix>/online carries, which are these
    // tools' defaults anyway.
    auto common = [&](const char* name, const char* id) {
        return json{{"name", name},
                    {"unique_id", node + "_" + id},
                    {"state_topic", d.topic_prefix + "/reading"},
                    {"availability_topic", d.topic_prefix + "/online"},
                    {"payload_available", "online"},
                    {"payload_not_available", "offline"},
                    {"device", dev}};
    };
    json weight = common("Weight", "weight");
    weight["value_template"] = "{{ value_json.value }}";
    weight["device_class"] = "weight";
    weight["state_class"] = "measurement";
    if (!unit.empty()) weight["unit_of_measurement"] = unit;
    json stable = common("Stable", "stable");
    stable["value_template"] = "{{ 'ON' if value_json.stable else 'OFF' }}";
    stable["payload_on"] = "ON";
    stable["payload_off"] = "OFF";
    return {{d.discovery_prefix + config_topic_tail(0, node), weight.dump()},
            {d.discovery_prefix + config_topic_tail(1, node), stable.dump()}};
}

std::string marker(const std::vector<message>& described) {
    json topics = json::array();
    for (const auto& m : described) topics.push_back(m.topic);
    return json{{"topics", topics}}.dump();
}

std::vector<std::string> stale(const std::string& marker_payload, const device& d,
                               const std::vector<message>& current) {
    // Past the first entries of the list, and inside them, nothing is kept
    // (entries are strings): a marker's size costs no more than its reading.
    std::size_t entries = 0;
    const json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json&) {
        return depth < 2 || (depth == 2 && event == json::parse_event_t::value && ++entries <= marker_topics_read);
    };
    std::vector<std::string> out;
    const auto named = json::parse(marker_payload, cb, false);
    if (!named.is_object()) return out;
    const auto topics = named.find("topics");
    if (topics == named.end() || !topics->is_array()) return out;
    const std::string node = node_id(d.client_id);
    std::set<std::string> seen;
    for (const auto& m : current) seen.insert(m.topic);
    for (const auto& t : *topics) {
        if (!t.is_string()) continue;
        const auto& topic = t.get_ref<const std::string&>();
        if (describes(topic, node) && seen.insert(topic).second) out.push_back(topic);
    }
    return out;
}

void marker_watch::subscribed(clock::time_point now) {
    waiting_ = true;
    until_ = now + marker_wait;
    marker_.reset();
}

void marker_watch::offer(bool retained, const void* payload, int size) {
    if (!waiting_ || !retained || marker_ || size < 0) return;
    marker_.emplace(size > 0 ? static_cast<const char*>(payload) : "", static_cast<std::size_t>(size));
}

std::optional<std::string> marker_watch::end() {
    waiting_ = false;
    return std::exchange(marker_, std::nullopt);
}

std::string unit_of(const std::string& reading_body) {
    const auto r = json::parse(reading_body, nullptr, false);
    if (!r.is_object()) return {};
    const auto it = r.find("unit");
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace mqtt::discovery
