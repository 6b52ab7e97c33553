// Cross-origin requests: browser pages of other origins (point-of-sale
// pages, dashboards) read this service.  Every answer carries
// Access-Control-Allow-Origin, the server's own 404, 405 and 4xx answers
// too, so such a page sees their real status: "*" or one origin through the
// application's common headers, or with a list of origins the request's own
// when listed (the session adds it).  A preflight (OPTIONS) gets the methods
// and headers it asks for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "serve/http_application.hpp"

namespace http::cors {

// Makes every answer of app carry Access-Control-Allow-Origin: origin ("*"
// or one origin, as "AllowOrigin" says).
void allow_origin(application& app, const std::string& origin);

// Makes every answer of app carry Access-Control-Allow-Origin with the
// request's Origin when it is one of origins (non-empty), none otherwise,
// and Vary: Origin.
void allow_origins(application& app, std::vector<std::string> origins);

// Which of app's allowed origins the request comes from: 1 + its index, or
// 0 when it is none of them or app allows one origin or "*" to all.
std::size_t origin_index(const application& app, const request& req);

// The answer to a preflight on a path whose routes answer these methods:
// 204 with Access-Control-Allow-Methods, -Allow-Headers echoing the
// request's, -Max-Age 600, and -Allow-Private-Network when asked (a public
// page calling a private address) by a page that is allowed (allowed
// false: an origin app's list refuses).
response preflight(const request& req, std::string methods, bool allowed = true);

// The preflight on a path with guarded routes (route_entry::
// cross_origin_headers): to an allowed page, 204 with these methods and
// headers, whatever was asked, -Max-Age and -Private-Network as above; to
// a page the list refuses, 204 offering nothing, so the browser sends
// nothing.
response guarded_preflight(const request& req, std::string methods, std::string headers, bool allowed);

}  // namespace http::cors
