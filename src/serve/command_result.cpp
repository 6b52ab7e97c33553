#include "serve/command_result.hpp"

#include "record/json_text.hpp"
#include "record/status.hpp"
#include "record/status_views.hpp"

namespace commands {

namespace {

std::string reading_of(const command_result& r) {
    status::snapshot s = status::read();
    if (r.reading) {
        s.last_reading = r.reading;
        s.reading_age_ms = 0;
        if (s.readings == 0) s.readings = 1;
    }
    return status::reading_json(s);
}

}  // namespace

bool waits_for_next_reading(const command_result& r) noexcept {
    return r.outcome == command_outcome::done && !(r.reading && r.reading->value);
}

std::string result_json(scale_command c, const command_result& r) {
    std::string body = "{\"command\":\"";
    body.append(command_name(c)).append("\",\"outcome\":\"").append(outcome_name(r.outcome)).append("\",");
    if (r.outcome == command_outcome::done) {
        body.append("\"reading\":").append(reading_of(r));
    } else {
        body.append("\"reason\":");
        append_json_string(body, r.reason);
    }
    body += '}';
    return body;
}

}  // namespace commands
