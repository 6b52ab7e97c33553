// The state record as its readers show it: the /status object, the
// Prometheus text of /metrics, and the answer of /health.  Each is rendered
// from one snapshot, so the weight and the counts it shows agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "record/status.hpp"

namespace status {

std::string json(const snapshot& s);
std::string metrics(const snapshot& s);

struct health_answer {
    unsigned status;   // 200 or 503
    std::string body;  // {"status":"ok"} or {"status":"<reason>"}
};
// max_age_ms: a weight older than this, or none yet, is unhealthy.
health_answer health(const snapshot& s, std::optional<std::int64_t> max_age_ms);

// The reader's state as the views name it: "starting", "running", "stopped".
const char* reader_name(reader_state s);

}  // namespace status
