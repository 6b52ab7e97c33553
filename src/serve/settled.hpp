// GET /reading?stable=true: the reading once it is settled (stable, live,
// with a value), for a till that must charge the weight the customer sees
// come to rest.
//
// How it works: a waiting request is parked on its own loop (the session
// keeps the connection, response::later) in that loop's list of waits,
// which the loop's event hub wakes after each change of the record, as it
// wakes the streams.  No thread and no polling per wait; one timer per
// loop, at the earliest deadline, answers those whose time ran out.
#pragma once

#include <chrono>
#include <cstdint>

#include "serve/http_application.hpp"

namespace settled {

constexpr std::int64_t default_timeout_ms = 3000;
constexpr std::int64_t max_timeout_ms = 30000;

// The answer that waits up to timeout for a settled reading ("live" as
// max_age_ms judges it): 200 with the reading object as GET /reading gives
// it, at once if the current one is settled; 504 {"reason","reading"}
// when none came within the timeout; 503 {"reason","reading"} at once, or
// when it happens meanwhile, if the port is closed or the reader stopped.
http::response wait(std::chrono::milliseconds timeout, std::int64_t max_age_ms);

}  // namespace settled
