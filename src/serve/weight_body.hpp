// The weight as clients read it: the body of GET "/", which the event
// streams' "weight" events and MQTT's <prefix>/weight carry as well.
#pragma once

#include <string>

extern const int sensor1;
extern const int sensor2;

// The handler of GET "/": {"weight":..,"sensor1":1,"sensor2":1} in that
// order, the weight as latest_weight holds it now.
std::string read_data();
