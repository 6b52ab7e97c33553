#include "serve/cors.hpp"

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

// A browser asks before a cross-origin request that carries custom
// headers or a JSON content type; without this answer it sends none.
// Access-Control-Allow-Origin comes with the common headers.
response preflight(const request& req, std::string methods) {
    response r{204, "", "", {{"Access-Control-Allow-Methods", std::move(methods)}}};
    if (auto asked = req.header("Access-Control-Request-Headers")) {
        r.headers.emplace_back("Access-Control-Allow-Headers", std::string(*asked));
    }
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    // Sent by browsers when a public page calls a private address.
    if (auto pna = req.header("Access-Control-Request-Private-Network"); pna && iequals(*pna, "true")) {
        r.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    }
    return r;
}

}  // namespace http::cors
