// GET "/openapi.json": the OpenAPI 3.1 description of every route and
// answer (src/serve/openapi.json), compiled into the executable like the
// page.  The tests check every answer they receive against it.
#pragma once

#include <string_view>

#include "serve/http_application.hpp"

namespace openapi {

// The document's bytes, as built in.
std::string_view document();

// The answer to GET "/openapi.json".
http::response document_response();

}  // namespace openapi
