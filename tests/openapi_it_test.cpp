// GET /openapi.json: the description the service serves is the one built
// in, and it names every route the service has, with each of its methods.
// (Every answer the tests receive is held against it after the suite:
// tests/answers_check.py.)
#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"
#include "serve/openapi.hpp"
#include "serve/routes.hpp"

namespace {

using namespace harness;

TEST(OpenApi, DescribesEveryRouteWithItsMethods) {
    const auto doc = nlohmann::json::parse(openapi::document());
    ASSERT_EQ(doc.at("openapi"), "3.1.0");
    std::set<std::string> described, routed;
    for (const auto& [path, item] : doc.at("paths").items()) {
        described.insert(path);
        // OPTIONS is answered on every known path; a GET route brings
        // HEAD, described beside it, and a path without one (a command's)
        // answers HEAD 405.
        EXPECT_TRUE(item.contains("options")) << path;
        EXPECT_EQ(item.contains("head"), item.contains("get")) << path;
    }
    for (const auto& [path, methods] : app.routes) {
        routed.insert(path);
        for (const auto& [method, entry] : methods) {
            std::string m = method;
            for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_TRUE(doc.at("paths").contains(path) && doc["paths"][path].contains(m))
                << method << " " << path << " is answered but not described in src/serve/openapi.json";
        }
    }
    EXPECT_EQ(described, routed);
}

TEST(OpenApi, TheServiceServesTheBuiltInDescriptionToAnyOrigin) {
    service_dir dir;
    dir.write_config(config().port(dir.port));
    child service = dir.start_ready();
    ASSERT_TRUE(service.running());
    auto r = http_client::get(dir.port, "/openapi.json", "GET", {{"Origin", "https://tools.example"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Cache-Control"), "no-cache");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(r->body == openapi::document());
}

}  // namespace
