// GET /metrics of a running service as a scraper reads it: through
// tests/metrics_check.py, the Prometheus client library's own parser and
// the table of every family and its type.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace harness {

// Sample name to value (null for NaN); a failed check or no answer fails
// the test and gives an empty object.  mqtt: the MQTT families must be
// there (else they must not).  The text is written into scratch.
inline nlohmann::json scrape_metrics(int port, const fs::path& scratch, bool mqtt = false) {
    const auto r = http_client::get(port, "/metrics");
    if (!r) {
        ADD_FAILURE() << "no answer to GET /metrics";
        return nlohmann::json::object();
    }
    const auto file = scratch / "metrics.txt";
    write_file(file, r->body);
    std::vector<std::string> argv = {"/usr/bin/python3", METRICS_CHECK};
    if (mqtt) argv.push_back("--mqtt");
    argv.push_back(file.string());
    child check = spawn(argv, scratch);
    const auto rc = check.wait_exit(30s);
    EXPECT_EQ(rc, 0) << check.err() << "\n" << r->body;
    return rc == 0 ? nlohmann::json::parse(check.out()) : nlohmann::json::object();
}

}  // namespace harness
