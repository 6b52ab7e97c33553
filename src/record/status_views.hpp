// The state record as its readers show it: the /status object, the
// Prometheus text of /metrics, and the answer of /health.  Each is rendered
// from one snapshot, so the weight and the counts it shows agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record/status.hpp"

namespace status {

// A reading older than this is "stale" unless the asker says otherwise.
constexpr std::int64_t default_reading_max_age_ms = 3000;

// The reading as every outlet shows it (GET /reading, /status's "reading",
// the "reading" event, MQTT's <prefix>/reading): value (a JSON number with
// the decimals sent, from the decimal text, never through a double),
// display, unit, stable, net, tare, overload, underload, state and age_ms,
// the last two as of the snapshot.  max_age_ms: older is "stale".
std::string reading_json(const snapshot& s, std::int64_t max_age_ms = default_reading_max_age_ms);

// "stopped" (reader stopped), "none" (no reading yet), "disconnected" (port
// closed), "stale" (older than max_age_ms) or "live", the first that holds.
const char* reading_state(const snapshot& s, std::int64_t max_age_ms);

// A decimal as readings keep it ("12.50", without sign) as a JSON number:
// "-12.5"; trailing fraction zeros go and a zero has no sign ("0").
// Nothing if decimal is not digits with at most one point.
std::optional<std::string> json_number(bool negative, std::string_view decimal);

// What the snapshot suggests to whoever sets the service up, or nothing:
// bytes have arrived for unparsed_window_ms() and none gave a weight or a
// reading ("bytes arrive but nothing parses as ALG3: ...").  A weight or
// reading clears it at once; so does a silence that long (a silent scale is
// another matter), or a closed port.
std::optional<std::string> hint(const snapshot& s);

std::string json(const snapshot& s, std::int64_t reading_max_age_ms = default_reading_max_age_ms);
std::string metrics(const snapshot& s);

struct health_answer {
    unsigned status;   // 200 or 503
    std::string body;  // {"status":"ok"} or {"status":"<reason>"}
};
// max_age_ms: a weight older than this, or none yet, is unhealthy.  Without
// it, a hint (see hint()) is unhealthy, with the hint as the reason.
health_answer health(const snapshot& s, std::optional<std::int64_t> max_age_ms);

// The reader's state as the views name it: "starting", "running", "stopped".
const char* reader_name(reader_state s);

}  // namespace status
