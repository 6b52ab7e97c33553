#include "serve/weight_body.hpp"

#include <nlohmann/json.hpp>

#include "record/status.hpp"

const int sensor1 = 1;
const int sensor2 = 1;

std::string weight_body(std::uint64_t weight) {
    // ordered_json keeps the members in the order written here; clients
    // rely on it.
    nlohmann::ordered_json body = {
        {"weight", weight},
        {"sensor1", sensor1},
        {"sensor2", sensor2},
    };
    return body.dump();
}

std::string read_data() { return weight_body(latest_weight.load()); }
