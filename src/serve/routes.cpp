#include "serve/routes.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "record/status.hpp"
#include "record/status_views.hpp"
#include "serve/command_routes.hpp"
#include "serve/cors.hpp"
#include "serve/events.hpp"
#include "serve/openapi.hpp"
#include "serve/settled.hpp"
#include "serve/ui_page.hpp"
#include "serve/weight_body.hpp"

namespace {

// "0" to "999999999999" (about 31 years): a whole number of milliseconds
// as a query gives it; nothing for anything else.
std::optional<std::int64_t> whole_milliseconds(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

http::application make_app() {
    http::application a;
    // Browser-based point-of-sale pages poll from another origin; the
    // server's own 404, 405 and 4xx answers carry it too, so such a page
    // sees their real status.
    http::cors::allow_origin(a, "*");
    // Every answer about the scale is of the moment it was asked: a cached
    // one would show a weight or a state that no longer holds.
    const std::pair<std::string, std::string> no_store{"Cache-Control", "no-store"};
    // The answer changes only with the weight: the server keeps it
    // rendered until the next weight is published.  Counted, not compared:
    // a weight may come back to an earlier value while the answer is
    // rendered, and a count never does.  The weight and the count it is
    // kept under come from one read of the pair, so a kept answer never
    // shows an older weight than its count (it would be served until the
    // next weight) nor a newer one.
    a.get("/", [no_store](const http::request&) {
         const status::weight_count now = latest_weight.pair();
         http::response r{200, "application/json", weight_body(now.weight), {no_store}};
         r.version = now.count;
         return r;
     }).cached(status::weights_published);
    // ?max_age_ms= of /reading, /status and /health: absent, a whole
    // number, or a 400 answer.
    auto bad_max_age = [no_store](const char* body) {
        return http::response{400, "application/json", body, {no_store}};
    };
    struct max_age {
        std::optional<std::int64_t> ms;
        bool bad = false;
    };
    auto max_age_of = [](const http::request& req) {
        max_age m;
        if (auto text = req.param("max_age_ms")) {
            m.ms = whole_milliseconds(*text);
            m.bad = !m.ms;
        }
        return m;
    };
    constexpr const char* bad_reading_age = R"({"error":"max_age_ms must be a whole number of milliseconds"})";
    // Not cached: its state and age are of the moment it is asked.
    // ?stable=true waits for a settled reading, up to ?timeout_ms=.
    a.get("/reading", [no_store, bad_max_age, max_age_of](const http::request& req) {
        const max_age m = max_age_of(req);
        if (m.bad) return bad_max_age(bad_reading_age);
        const auto stable = req.param("stable");
        if (stable && *stable != "true" && *stable != "false")
            return bad_max_age(R"({"error":"stable must be true or false"})");
        std::int64_t timeout_ms = settled::default_timeout_ms;
        if (auto text = req.param("timeout_ms")) {
            const auto ms = whole_milliseconds(*text);
            if (!ms || *ms > settled::max_timeout_ms)
                return bad_max_age(R"({"error":"timeout_ms must be a whole number of milliseconds, 0 to 30000"})");
            timeout_ms = *ms;
        }
        if (stable == "true") {
            return settled::wait(std::chrono::milliseconds(timeout_ms),
                                 m.ms.value_or(status::default_reading_max_age_ms));
        }
        return http::response{200,
                              "application/json",
                              status::reading_json(status::read(), m.ms.value_or(status::default_reading_max_age_ms)),
                              {no_store}};
    });
    a.get("/status", [no_store, bad_max_age, max_age_of](const http::request& req) {
        const max_age m = max_age_of(req);
        if (m.bad) return bad_max_age(bad_reading_age);
        return http::response{200,
                              "application/json",
                              status::json(status::read(), m.ms.value_or(status::default_reading_max_age_ms)),
                              {no_store}};
    });
    a.get("/health", [no_store, bad_max_age, max_age_of](const http::request& req) {
        const max_age m = max_age_of(req);
        if (m.bad) return bad_max_age(R"({"status":"max_age_ms must be a whole number of milliseconds"})");
        auto h = status::health(status::read(), m.ms);
        return http::response{h.status, "application/json", std::move(h.body), {no_store}};
    });
    a.get("/metrics", [no_store](const http::request&) {
        return http::response{200, "text/plain; version=0.0.4", status::metrics(status::read()), {no_store}};
    });
    a.get("/ui", [](const http::request&) { return ui::page_response(); });
    a.get("/events", [](const http::request&) { return events::route(); });
    a.get("/openapi.json", [](const http::request&) { return openapi::document_response(); });
    // POST /zero, /tare and /tare/clear, behind the command door.
    commands::add_routes(a);
    a.on_session_limit = events::fit_to_sessions;
    a.on_stopping = events::end_streams;
    return a;
}

}  // namespace

http::application app = make_app();

void set_allow_origin(const std::string& origin) { http::cors::allow_origin(app, origin); }

void set_allow_origins(const std::vector<std::string>& origins) { http::cors::allow_origins(app, origins); }

std::string status_json() { return status::json(status::read()); }

std::string reading_json() { return status::reading_json(status::read()); }

std::string stopped_reading_json() {
    status::snapshot s = status::read();
    s.reader = status::reader_state::stopped;
    return status::reading_json(s);
}
