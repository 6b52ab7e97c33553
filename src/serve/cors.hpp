// Cross-origin requests: browser pages of other origins (point-of-sale
// pages, dashboards) read this service.  Every answer carries
// Access-Control-Allow-Origin through the application's common headers, the
// server's own 404, 405 and 4xx answers too, so such a page sees their real
// status; a preflight (OPTIONS) gets the methods and headers it asks for.
#pragma once

#include <string>

#include "serve/http_application.hpp"

namespace http::cors {

// Makes every answer of app carry Access-Control-Allow-Origin: origin ("*"
// or one origin, as "AllowOrigin" says).
void allow_origin(application& app, const std::string& origin);

// The answer to a preflight on a path whose routes answer these methods:
// 204 with Access-Control-Allow-Methods, -Allow-Headers echoing the
// request's, -Max-Age 600, and -Allow-Private-Network when asked (a public
// page calling a private address).
response preflight(const request& req, std::string methods);

}  // namespace http::cors
