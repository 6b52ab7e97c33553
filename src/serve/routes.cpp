#include "serve/routes.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "record/status.hpp"
#include "record/status_views.hpp"
#include "serve/cors.hpp"
#include "serve/events.hpp"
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
    // rendered, and a count never does.
    a.get("/", [no_store](const http::request&) {
         return http::response{200, "application/json", read_data(), {no_store}};
     }).cached(status::weights_published);
    a.get("/status", [no_store](const http::request&) {
        return http::response{200, "application/json", status::json(status::read()), {no_store}};
    });
    a.get("/health", [no_store](const http::request& req) {
        std::optional<std::int64_t> max_age_ms;
        if (auto text = req.param("max_age_ms")) {
            max_age_ms = whole_milliseconds(*text);
            if (!max_age_ms) {
                return http::response{400,
                                      "application/json",
                                      R"({"status":"max_age_ms must be a whole number of milliseconds"})",
                                      {no_store}};
            }
        }
        auto h = status::health(status::read(), max_age_ms);
        return http::response{h.status, "application/json", std::move(h.body), {no_store}};
    });
    a.get("/metrics", [no_store](const http::request&) {
        return http::response{200, "text/plain; version=0.0.4", status::metrics(status::read()), {no_store}};
    });
    a.get("/ui", [](const http::request&) { return ui::page_response(); });
    a.get("/events", [](const http::request&) { return events::route(); });
    a.on_session_limit = events::fit_to_sessions;
    return a;
}

}  // namespace

http::application app = make_app();

void set_allow_origin(const std::string& origin) { http::cors::allow_origin(app, origin); }

std::string status_json() { return status::json(status::read()); }
