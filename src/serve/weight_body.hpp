// The weight as clients read it: the body of GET "/", which the event
// streams' "weight" events and MQTT's <prefix>/weight carry as well.
#pragma once

#include <cstdint>
#include <string>

extern const int sensor1;
extern const int sensor2;

// The body of GET "/": {"weight":..,"sensor1":1,"sensor2":1} in that order.
std::string weight_body(std::uint64_t weight);
// That body with the weight as latest_weight holds it now (for a reader
// that wants no count with it).
std::string read_data();
