#include "serve/cors.hpp"

#include <algorithm>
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
response preflight(const request& req, std::string methods, bool allowed) {
    response r{204, "", "", {{"Access-Control-Allow-Methods", std::move(methods)}}};
    if (auto asked = req.header("Access-Control-Request-Headers")) {
        r.headers.emplace_back("Access-Control-Allow-Headers", std::string(*asked));
    }
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    // Sent by browsers when a public page calls a private address.
    if (auto pna = req.header("Access-Control-Request-Private-Network"); allowed && pna && iequals(*pna, "true")) {
        r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    }
    return r;
}

}  // namespace http::cors
