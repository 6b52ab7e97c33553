// The scale described to home-automation tools ("MqttDiscovery"): a device
// with a weight sensor and a stable flag, both read off <prefix>/reading,
// as retained configuration messages under the discovery prefix; and the
// marker, retained under <prefix>/discovery, that names their topics so a
// later run without them (or with others) can remove them.
#pragma once

#include <string>
#include <vector>

namespace mqtt::discovery {

// The client id made fit for a topic level and an identifier: letters,
// digits, "_" and "-" kept, anything else "_".
std::string node_id(const std::string& client_id);

struct message {
    std::string topic, payload;
};

struct device {
    std::string discovery_prefix, topic_prefix, client_id, version;
};

// The weight sensor's description ([0]) and the stable flag's ([1]); unit
// is the reading's, left out when "".
std::vector<message> descriptions(const device& d, const std::string& unit);

// The marker's payload naming these topics: {"topics":[...]}.
std::string marker(const std::vector<message>& described);

// The topics a marker names that are not among current, which are to be
// emptied.  A payload that is no such marker names none: nobody here wrote
// it.  Topics with wildcards, which cannot be published to, are skipped.
std::vector<std::string> stale(const std::string& marker_payload, const std::vector<message>& current);

// The "unit" of a reading body, or "" when it names none.
std::string unit_of(const std::string& reading_body);

}  // namespace mqtt::discovery
