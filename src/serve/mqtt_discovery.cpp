#include "serve/mqtt_discovery.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace mqtt::discovery {

using nlohmann::json;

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
    return {{d.discovery_prefix + "/sensor/" + node + "/weight/config", weight.dump()},
            {d.discovery_prefix + "/binary_sensor/" + node + "/stable/config", stable.dump()}};
}

std::string marker(const std::vector<message>& described) {
    json topics = json::array();
    for (const auto& m : described) topics.push_back(m.topic);
    return json{{"topics", topics}}.dump();
}

std::vector<std::string> stale(const std::string& marker_payload, const std::vector<message>& current) {
    std::vector<std::string> out;
    const auto named = json::parse(marker_payload, nullptr, false);
    if (!named.is_object()) return out;
    const auto topics = named.find("topics");
    if (topics == named.end() || !topics->is_array()) return out;
    for (const auto& t : *topics) {
        if (!t.is_string()) continue;
        const auto& topic = t.get_ref<const std::string&>();
        if (topic.empty() || topic.find_first_of("+#") != std::string::npos) continue;
        const bool kept =
            std::any_of(current.begin(), current.end(), [&](const message& m) { return m.topic == topic; });
        if (!kept && std::find(out.begin(), out.end(), topic) == out.end()) out.push_back(topic);
    }
    return out;
}

std::string unit_of(const std::string& reading_body) {
    const auto r = json::parse(reading_body, nullptr, false);
    if (!r.is_object()) return {};
    const auto it = r.find("unit");
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace mqtt::discovery
