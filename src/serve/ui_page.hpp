// The status page for people (GET "/ui"): one HTML file with its script and
// style inline (src/serve/ui/page.html), compiled into the executable at build
// time, so nothing is read beside the executable or fetched from elsewhere.
// The page only reads this service's "/events" and "/status".
#pragma once

#include <string_view>

#include "serve/http_application.hpp"

namespace ui {

// The page's bytes, as built in.
std::string_view page();

// The answer to GET "/ui" (with or without "?display"): the page as
// text/html, with a content security policy that lets it reach this
// service only.
http::response page_response();

}  // namespace ui
