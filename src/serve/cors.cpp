#include "serve/cors.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "serve/http_message.hpp"

namespace http::cors {

namespace {
constexpr const char* allow_origin_field = "Access-Control-Allow-Origin";
}  // namespace

void allow_origin(application& app, const std::string& origin) {
    for (auto& [name, value] : app.common_headers) {
        if (name == allow_origin_field) {
            value = origin;
            return;
        }
    }
    app.common_headers.emplace_back(allow_origin_field, origin);
}

void allow_origins(application& app, std::vector<std::string> origins) {
    auto& h = app.common_headers;
    h.erase(std::remove_if(h.begin(), h.end(), [](const auto& f) { return f.first == allow_origin_field; }), h.end());
    app.allowed_origins = std::move(origins);
}

std::size_t origin_index(const application& app, const request& req) {
    if (app.allowed_origins.empty()) return 0;
    const auto origin = req.header("Origin");
    if (!origin) return 0;
    for (std::size_t i = 0; i < app.allowed_origins.size(); ++i) {
        if (app.allowed_origins[i] == *origin) return i + 1;
    }
    return 0;
}

// A browser asks before a cross-origin request that carries custom
// headers or a JSON content type; without this answer it sends none.
// Access-Control-Allow-Origin comes with the common headers.
namespace {
response preflight_answer(const request& req, std::string methods, std::optional<std::string> headers, bool allowed) {
    response r{204, "", "", {{"Access-Control-Allow-Methods", std::move(methods)}}};
    if (headers) r.headers.emplace_back("Access-Control-Allow-Headers", std::move(*headers));
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    // Sent by browsers when a public page calls a private address.
    if (auto pna = req.header("Access-Control-Request-Private-Network"); allowed && pna && iequals(*pna, "true")) {
        r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    }
    return r;
}
}  // namespace

response preflight(const request& req, std::string methods, bool allowed) {
    std::optional<std::string> headers;
    if (auto asked = req.header("Access-Control-Request-Headers")) headers = std::string(*asked);
    return preflight_answer(req, std::move(methods), std::move(headers), allowed);
}

response guarded_preflight(const request& req, std::string methods, std::string headers, bool allowed) {
    // A refused page gets no allowances at all, not even a method: its
    // browser then never sends the command.
    if (!allowed) return {204, "", "", {}};
    return preflight_answer(req, std::move(methods), std::move(headers), true);
}

}  // namespace http::cors
