#include "serve/mqtt_discovery.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/mqtt_settings.hpp"
#include "record/command_words.hpp"
#include "record/status_views.hpp"
#include "serve/mqtt_commands.hpp"

namespace mqtt::discovery {

using nlohmann::json;

namespace {

// What follows the discovery prefix in the topic of a node's description
// of the weight sensor (0) or the stable flag (1).
std::string config_topic_tail(int which, const std::string& node) {
    return which == 0 ? "/sensor/" + node + "/weight/config" : "/binary_sensor/" + node + "/stable/config";
}

// Whether c may stand in a node id (node_id's alphabet).
bool node_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether topic has the form of a description this service writes, of
// any node (an earlier run may have had another client id) under a
// prefix that could be a discovery prefix.
bool describes(std::string_view topic) {
    using part = std::pair<std::string_view, std::string_view>;  // before the node, after it
    for (const auto& [kind, what] :
         {part{"/sensor/", "/weight/config"}, part{"/binary_sensor/", "/stable/config"},
          part{"/button/", "/zero/config"}, part{"/button/", "/tare/config"}, part{"/button/", "/clear_tare/config"}}) {
        if (topic.size() <= what.size() || topic.substr(topic.size() - what.size()) != what) continue;
        const std::string_view head = topic.substr(0, topic.size() - what.size());  // <prefix>/sensor/<node>
        const auto slash = head.rfind('/');
        if (slash == std::string_view::npos) return false;
        const std::string_view node = head.substr(slash + 1), before = head.substr(0, slash + 1);
        if (node.empty() || !std::all_of(node.begin(), node.end(), node_char)) return false;
        if (before.size() <= kind.size() || before.substr(before.size() - kind.size()) != kind) return false;
        try {
            check_discovery_prefix(before.substr(0, before.size() - kind.size()));
            return true;
        } catch (const std::invalid_argument&) {
            return false;
        }
    }
    return false;
}

// The buttons that send the commands: available while the service is (a
// command to an unplugged scale is answered, not lost), no state.
void add_buttons(const device& d, const std::string& node, std::vector<message>& out) {
    const std::pair<scale_command, const char*> buttons[] = {
        {scale_command::zero, "Zero"}, {scale_command::tare, "Tare"}, {scale_command::clear_tare, "Clear tare"}};
    for (const auto& [c, name] : buttons) {
        json button = entity(d, name, command_name(c), false);
        button["command_topic"] = command_topic(d.topic_prefix, c);
        out.push_back({d.discovery_prefix + "/button/" + node + "/" + command_name(c) + "/config", button.dump()});
    }
}

}  // namespace

std::string node_id(const std::string& client_id) {
    std::string id = client_id;
    for (char& c : id) {
        if (!node_char(c)) c = '_';
    }
    return id;
}

std::string page_url(const std::string& address, std::uint16_t port, bool https, const std::string& host_name) {
    const bool any = address == "0.0.0.0" || address == "::";
    const bool v6 = !any && address.find(':') != std::string::npos;
    const std::string host = any ? host_name : v6 ? "[" + address + "]" : address;
    return (https ? "https://" : "http://") + host + ":" + std::to_string(port) + "/ui";
}

json entity(const device& d, const char* name, const char* id, bool follows_reading) {
    const std::string node = node_id(d.client_id);
    json dev = {{"identifiers", json::array({node})},
                {"name", d.client_id},
                {"manufacturer", "weightd"},
                {"model", "weightd"},
                {"sw_version", d.version}};
    if (!d.page_url.empty()) dev["configuration_url"] = d.page_url;
    // The availability words are the ones <prefix>/online carries, which
    // are these tools' defaults anyway.
    json availability = json::array({{{"topic", d.topic_prefix + "/online"},
                                      {"payload_available", "online"},
                                      {"payload_not_available", "offline"}}});
    if (follows_reading) {
        availability.push_back({{"topic", d.topic_prefix + "/reading"},
                                {"value_template", "{{ 'online' if value_json.state == 'live' else 'offline' }}"},
                                {"payload_available", "online"},
                                {"payload_not_available", "offline"}});
    }
    return json{{"name", name},
                {"unique_id", node + "_" + id},
                {"availability", std::move(availability)},
                {"availability_mode", "all"},
                {"device", std::move(dev)},
                {"origin", {{"name", "weightd"}, {"sw_version", d.version}}}};
}

std::vector<message> descriptions(const device& d, const std::string& unit) {
    const std::string node = node_id(d.client_id);
    auto common = [&](const char* name, const char* id) {
        json e = entity(d, name, id, true);
        e["state_topic"] = d.topic_prefix + "/reading";
        return e;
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
    std::vector<message> out = {{d.discovery_prefix + config_topic_tail(0, node), weight.dump()},
                                {d.discovery_prefix + config_topic_tail(1, node), stable.dump()}};
    if (d.commands) add_buttons(d, node, out);
    return out;
}

std::string marker(const std::vector<message>& described) {
    json topics = json::array();
    for (const auto& m : described) topics.push_back(m.topic);
    return json{{"topics", topics}}.dump();
}

std::vector<std::string> stale(const std::string& marker_payload, const std::vector<message>& current) {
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
    std::set<std::string> seen;
    for (const auto& m : current) seen.insert(m.topic);
    for (const auto& t : *topics) {
        if (!t.is_string()) continue;
        const auto& topic = t.get_ref<const std::string&>();
        if (describes(topic) && seen.insert(topic).second) out.push_back(topic);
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

reading_facts facts_of(const std::string& reading_body) {
    reading_facts f;
    const auto r = json::parse(reading_body, nullptr, false);
    if (!r.is_object()) return f;
    const auto unit = r.find("unit");
    if (unit != r.end() && unit->is_string()) f.unit = unit->get<std::string>();
    if (r.value("state", "") == "live") {
        const auto age = r.find("age_ms");
        const std::int64_t ms = age != r.end() && age->is_number_unsigned() ? age->get<std::int64_t>() : 0;
        // A millisecond past the bound, where the record says "stale".
        f.live_left = std::chrono::milliseconds(std::max<std::int64_t>(status::default_reading_max_age_ms - ms, 0) + 1);
    }
    return f;
}

}  // namespace mqtt::discovery
